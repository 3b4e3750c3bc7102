// "Updates": a manual check and installation, with a state of its own (the banner's is
// separate).

import { useState } from "react";
import {
  checkForUpdate,
  installUpdate,
  pageUpdater,
  type UpdaterPort,
} from "../../messaging/updates";
import { Section } from "./Section";

type Step =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "up-to-date" }
  | { kind: "available"; version: string }
  | { kind: "downloading" }
  | { kind: "error"; text: string };

export function UpdatesSection({ port = pageUpdater }: { port?: UpdaterPort }) {
  const [step, setStep] = useState<Step>({ kind: "idle" });

  const check = async (): Promise<void> => {
    setStep({ kind: "checking" });
    try {
      const handle = await checkForUpdate(port);
      setStep(handle ? { kind: "available", version: handle.version } : { kind: "up-to-date" });
    } catch (err) {
      setStep({ kind: "error", text: String(err) });
    }
  };

  // Checks again and installs what that check finds; the app restarts when it is done.
  const install = async (): Promise<void> => {
    setStep({ kind: "downloading" });
    try {
      const handle = await checkForUpdate(port);
      if (handle === null) {
        setStep({ kind: "up-to-date" });
        return;
      }
      await installUpdate(port, handle);
    } catch (err) {
      setStep({ kind: "error", text: String(err) });
    }
  };

  return (
    <Section title="Updates">
      {step.kind === "checking" && <p className="muted">Checking...</p>}
      {step.kind === "up-to-date" && <p>You're on the latest version</p>}
      {step.kind === "available" && (
        <p>
          Update available: <strong>{step.version}</strong>
        </p>
      )}
      {step.kind === "downloading" && <p className="muted">Downloading update...</p>}
      {step.kind === "error" && (
        <p className="error-line" role="alert">
          {step.text}
        </p>
      )}
      <div className="button-row">
        {step.kind === "idle" && (
          <button type="button" onClick={() => void check()}>
            Check for updates
          </button>
        )}
        {step.kind === "up-to-date" && (
          <button type="button" onClick={() => void check()}>
            Check again
          </button>
        )}
        {step.kind === "available" && (
          <button type="button" onClick={() => void install()}>
            Download and install
          </button>
        )}
        {step.kind === "error" && (
          <button type="button" onClick={() => void check()}>
            Retry
          </button>
        )}
      </div>
    </Section>
  );
}
