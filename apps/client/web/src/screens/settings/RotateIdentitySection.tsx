// "Rotate Identity": replaces the keypair, tells connected peers and reloads the interface.

import { useId, useState, type FormEvent } from "react";
import { invoke } from "../../lib/bridge";
import { reloadPage } from "../../lib/page";
import type { RotationRecord } from "../../network/identity";
import { useNetwork } from "../../network/NetworkService";
import { errorText } from "../errorText";
import { validateRotation } from "../validation";
import { Section } from "./Section";

export const RELOAD_AFTER_ROTATION_MS = 200;

export function RotateIdentitySection() {
  const network = useNetwork();
  const id = useId();
  const [open, setOpen] = useState(false);
  const [currentPassword, setCurrentPassword] = useState("");
  const [newUsername, setNewUsername] = useState("");
  const [newPassword, setNewPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const cancel = () => {
    setOpen(false);
    setCurrentPassword("");
    setNewUsername("");
    setNewPassword("");
    setConfirm("");
    setError("");
  };

  const rotate = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const problem = validateRotation(currentPassword, newUsername, newPassword, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    setError("");
    setBusy(true);
    let record: RotationRecord;
    try {
      record = await invoke<RotationRecord>("rotate_identity", {
        currentPassword,
        newUsername: newUsername.trim(),
        newPassword,
      });
    } catch (err) {
      setError(errorText(err));
      setBusy(false);
      return;
    }
    network.broadcastKeyRotation(record.old_public_key, record.new_public_key, record.signature);
    // Start again under the new identity; the form stays busy until the page goes.
    setTimeout(reloadPage, RELOAD_AFTER_ROTATION_MS);
  };

  return (
    <Section title="Rotate Identity">
      {!open ? (
        <>
          <p className="muted">
            Generate a new keypair for a compromised device. Connected peers will be notified of the
            rotation.
          </p>
          <button type="button" onClick={() => setOpen(true)}>
            Rotate keypair
          </button>
        </>
      ) : (
        <form className="stacked-form" onSubmit={rotate} noValidate aria-label="Rotate identity">
          <label htmlFor={`${id}-current`}>Current password</label>
          <input
            id={`${id}-current`}
            type="password"
            autoComplete="current-password"
            value={currentPassword}
            onChange={(e) => setCurrentPassword(e.target.value)}
            autoFocus
          />
          <label htmlFor={`${id}-username`}>New username</label>
          <input
            id={`${id}-username`}
            autoComplete="username"
            value={newUsername}
            onChange={(e) => setNewUsername(e.target.value)}
          />
          <label htmlFor={`${id}-password`}>New password (min 8 characters)</label>
          <input
            id={`${id}-password`}
            type="password"
            autoComplete="new-password"
            value={newPassword}
            onChange={(e) => setNewPassword(e.target.value)}
          />
          <label htmlFor={`${id}-confirm`}>Confirm new password</label>
          <input
            id={`${id}-confirm`}
            type="password"
            autoComplete="new-password"
            value={confirm}
            onChange={(e) => setConfirm(e.target.value)}
          />
          <p className="error-line" role="alert">
            {error}
          </p>
          <div className="button-row">
            <button type="submit" className="primary" disabled={busy}>
              {busy ? "Rotating..." : "Confirm rotation"}
            </button>
            <button type="button" onClick={cancel} disabled={busy}>
              Cancel
            </button>
          </div>
        </form>
      )}
    </Section>
  );
}
