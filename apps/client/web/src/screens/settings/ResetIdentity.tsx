// "Reset Identity" inside the Danger Zone: forgets the identity and reloads into set-up.

import { useId, useState } from "react";
import { invoke } from "../../lib/bridge";
import { reloadPage, showAlert } from "../../lib/page";
import { errorText } from "../errorText";

export function ResetIdentity() {
  const headingId = useId();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);

  const reset = async () => {
    if (busy) return;
    setBusy(true);
    try {
      await invoke("reset_identity");
    } catch (err) {
      setBusy(false);
      showAlert(errorText(err));
      return;
    }
    reloadPage();
  };

  return (
    <div className="subsection" role="group" aria-labelledby={headingId}>
      <h4 id={headingId}>Reset Identity</h4>
      {!confirming ? (
        <button type="button" className="danger" onClick={() => setConfirming(true)}>
          Reset identity
        </button>
      ) : (
        <>
          <p className="muted">
            Delete your identity and return to setup. You can re-enter the same username and
            password to get the same keypair back.
          </p>
          <div className="button-row">
            <button type="button" className="danger" onClick={reset} disabled={busy}>
              Confirm reset
            </button>
            <button type="button" onClick={() => setConfirming(false)} disabled={busy}>
              Cancel
            </button>
          </div>
        </>
      )}
    </div>
  );
}
