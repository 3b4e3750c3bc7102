// "Clear Known Keys" inside the Danger Zone: forgets every pinned peer key.

import { useId, useState } from "react";
import { invoke } from "../../lib/bridge";
import { showAlert } from "../../lib/page";
import { errorText } from "../errorText";

export function ClearKnownKeys() {
  const headingId = useId();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);

  const clear = async (): Promise<void> => {
    setBusy(true);
    try {
      await invoke("db_clear_known_keys");
      setConfirming(false);
    } catch (err) {
      showAlert(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="subsection" role="group" aria-labelledby={headingId}>
      <h4 id={headingId}>Clear Known Keys</h4>
      <p className="muted">
        Remove all TOFU-pinned peer keys. Keys will be re-pinned on next connection.
      </p>
      {!confirming ? (
        <button type="button" className="danger" onClick={() => setConfirming(true)}>
          Delete all known keys
        </button>
      ) : (
        <div className="button-row">
          <button type="button" className="danger" onClick={() => void clear()} disabled={busy}>
            Confirm
          </button>
          <button type="button" onClick={() => setConfirming(false)} disabled={busy}>
            Cancel
          </button>
        </div>
      )}
    </div>
  );
}
