import { getLogger } from "../../lib/logger";
import { useTimedFlag } from "../hooks";

const log = getLogger("app");

/** Copies `text` to the clipboard and shows `done` for two seconds. */
export function CopyButton({ text, label, done }: { text: string; label: string; done: string }) {
  const [copied, showCopied] = useTimedFlag(2000);
  const copy = async (): Promise<void> => {
    try {
      await navigator.clipboard.writeText(text);
      showCopied();
    } catch (err) {
      log.warn("failed to copy to the clipboard", err);
    }
  };
  return (
    <button type="button" onClick={() => void copy()}>
      {copied ? done : label}
    </button>
  );
}
