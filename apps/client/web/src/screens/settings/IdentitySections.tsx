// "Display Name" and "Identity".

import { useEffect, useId, useRef, useState, type FormEvent } from "react";
import { invoke } from "../../lib/bridge";
import { getLogger } from "../../lib/logger";
import { useNetwork } from "../../network/NetworkService";
import { errorText } from "../errorText";
import { useTimedFlag } from "../hooks";
import { MAX_NAME_LENGTH, validateDisplayName } from "../validation";
import { Section } from "./Section";

const CONFIRMATION_MS = 2000;
const log = getLogger("app");

export function DisplayNameSection() {
  const { identity } = useNetwork();
  const id = useId();
  const [name, setName] = useState(identity?.display_name ?? "");
  const edited = useRef(false);
  const [error, setError] = useState("");
  const [saving, setSaving] = useState(false);
  const [saved, showSaved] = useTimedFlag(CONFIRMATION_MS);

  // Prefill once the identity record arrives, unless the user has typed already.
  useEffect(() => {
    if (!edited.current) setName(identity?.display_name ?? "");
  }, [identity]);

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (saving) return;
    const problem = validateDisplayName(name);
    if (problem) {
      setError(problem);
      return;
    }
    setError("");
    setSaving(true);
    try {
      await invoke("update_display_name", { displayName: name.trim() });
      showSaved();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setSaving(false);
    }
  };

  return (
    <Section title="Display Name">
      <form className="inline-form" onSubmit={save} noValidate>
        <label htmlFor={id} className="visually-hidden">
          Display name
        </label>
        <input
          id={id}
          value={name}
          maxLength={MAX_NAME_LENGTH}
          onChange={(e) => {
            edited.current = true;
            setName(e.target.value);
          }}
        />
        <button type="submit" disabled={saving}>
          {saving ? "..." : "Save"}
        </button>
      </form>
      <p className={error ? "status-line danger" : "status-line success"} role="status">
        {error || (saved ? "Saved" : "")}
      </p>
    </Section>
  );
}

export function IdentitySection() {
  const { identity } = useNetwork();
  const [copied, showCopied] = useTimedFlag(CONFIRMATION_MS);

  const copy = async () => {
    if (!identity) return;
    try {
      await navigator.clipboard.writeText(identity.public_key);
      showCopied();
    } catch (err) {
      log.warn("copy to clipboard failed", err);
    }
  };

  return (
    <Section title="Identity">
      <dl className="identity-details">
        <dt>Fingerprint</dt>
        <dd className="mono" aria-label="Fingerprint">
          {identity?.fingerprint ?? ""}
        </dd>
        <dt>Public key</dt>
        <dd className="mono public-key" aria-label="Public key">
          {identity?.public_key ?? ""}
        </dd>
      </dl>
      <button type="button" onClick={copy} disabled={!identity}>
        {copied ? "Copied" : "Copy"}
      </button>
    </Section>
  );
}
