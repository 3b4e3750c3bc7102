// "Add Contact": asks for a peer id and sends a contact request to it.

import { useEffect, useId, useState } from "react";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";

const PEER_ID = /^[0-9a-fA-F]{64}$/;

export function AddContactDialog({ onClose }: { onClose: () => void }) {
  const features = usePeerFeatures();
  const [value, setValue] = useState("");
  const inputId = useId();
  const titleId = useId();
  const trimmed = value.trim();
  const valid = PEER_ID.test(trimmed);
  const invalid = value !== "" && !valid;

  useEffect(() => {
    const onKey = (event: KeyboardEvent): void => {
      if (event.key === "Escape") onClose();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [onClose]);

  const send = (): void => {
    if (!valid) return;
    // Peer ids are written in lower case everywhere else; a pasted upper-case id is the same peer.
    features.sendContactRequest(trimmed.toLowerCase());
    onClose();
  };

  return (
    <div className="dialog-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="dialog card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <h3 id={titleId}>Add Contact</h3>
        <p className="muted">Enter the peer ID to send a contact request</p>
        <form
          className="stacked-form"
          onSubmit={(e) => {
            e.preventDefault();
            send();
          }}
        >
          <label htmlFor={inputId}>Peer ID</label>
          <input
            id={inputId}
            type="text"
            className="mono"
            placeholder="e.g., a1b2c3d4e5f6..."
            value={value}
            autoFocus
            onChange={(e) => setValue(e.target.value)}
            aria-invalid={invalid}
          />
          <p className={invalid ? "hint error-line" : "hint"}>
            {invalid
              ? "Invalid peer ID format (must be 64 hex characters)"
              : "The hexadecimal peer ID (public key)"}
          </p>
          <div className="button-row">
            <button type="button" onClick={onClose}>
              Cancel
            </button>
            <button type="submit" disabled={!valid}>
              Send Request
            </button>
          </div>
        </form>
      </div>
    </div>
  );
}
