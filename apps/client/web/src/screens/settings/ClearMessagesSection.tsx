// "Clear Messages": deletes the whole chat history on this device after a confirmation. Peers
// are told nothing and keep their copies. Without networking there is no history to clear and
// the button stays disabled.

import { useState } from "react";
import { showAlert } from "../../lib/page";
import { useOptionalChat } from "../../messaging/ChatContext";
import { errorText } from "../errorText";
import { Section } from "./Section";

export function ClearMessagesSection() {
  const chat = useOptionalChat();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);

  const clear = async (): Promise<void> => {
    if (!chat || busy) return;
    setBusy(true);
    try {
      await chat.edits.clearAllMessages();
      setConfirming(false);
    } catch (err) {
      showAlert(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section title="Clear Messages">
      {!confirming ? (
        <button
          type="button"
          className="danger"
          disabled={!chat}
          onClick={() => setConfirming(true)}
        >
          Delete all messages
        </button>
      ) : (
        <>
          <p className="muted">Permanently delete all chat history.</p>
          <div className="button-row">
            <button type="button" className="danger" onClick={() => void clear()} disabled={busy}>
              Confirm
            </button>
            <button type="button" onClick={() => setConfirming(false)} disabled={busy}>
              Cancel
            </button>
          </div>
        </>
      )}
    </Section>
  );
}
