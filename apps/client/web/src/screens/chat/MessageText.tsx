// The text of a message row, with its inline formatting.

import { FormattedText } from "../../messaging/format";

export function MessageText({ text, highlight }: { text: string; highlight?: string }) {
  return (
    <div className="message-text">
      <FormattedText text={text} highlight={highlight} />
    </div>
  );
}
