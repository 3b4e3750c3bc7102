// Stand-in for the formatted message text: the text with its line breaks kept.
// TODO: switch to FormattedText from messaging/format once it lands.

export function MessageText({ text }: { text: string }) {
  return <div className="message-text">{text}</div>;
}
