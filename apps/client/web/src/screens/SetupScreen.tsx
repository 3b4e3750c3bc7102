// First run (or after a reset): a landing view, then the form that creates the identity.

import { useEffect, useId, useState, type FormEvent } from "react";
import { useNavigate } from "react-router";
import { invoke } from "../lib/bridge";
import { loadAppConfig } from "../lib/config";
import { Brand } from "./Brand";
import { errorText } from "./errorText";
import { checkHealth } from "./health";
import { PasswordHint } from "./PasswordHint";
import { charCount, MAX_NAME_LENGTH, MIN_PASSWORD_LENGTH, validateSetup } from "./validation";
import { UNLOCKED } from "./StartupGate";

type Health = { state: "connecting" } | { state: "online"; text: string } | { state: "offline" };

/** Asks the default signaling server's health endpoint once, when the screen mounts. */
function useServerHealth(): Health {
  const [health, setHealth] = useState<Health>({ state: "connecting" });
  useEffect(() => {
    const abort = new AbortController();
    void (async () => {
      const { signalingUrl } = await loadAppConfig();
      if (abort.signal.aborted) return;
      const text = await checkHealth(signalingUrl, abort.signal);
      if (abort.signal.aborted) return;
      setHealth(text === null ? { state: "offline" } : { state: "online", text });
    })();
    return () => abort.abort();
  }, []);
  return health;
}

function ServerStatus({ health }: { health: Health }) {
  return (
    <p className="server-status" role="status" aria-label="Server status">
      <span className={`dot ${health.state}`} aria-hidden="true" />
      {health.state === "connecting" && "connecting..."}
      {health.state === "online" && health.text}
      {health.state === "offline" && "offline"}
    </p>
  );
}

function Landing({ onEnter }: { onEnter: () => void }) {
  return (
    <div className="card auth-card">
      <Brand />
      <ul className="feature-list">
        <li>End-to-end encrypted messaging</li>
        <li>Direct peer-to-peer — no servers store your data</li>
        <li>Your username + password generate your cryptographic identity</li>
        <li>Same credentials = same identity on any device</li>
      </ul>
      <button type="button" className="primary wide" onClick={onEnter} autoFocus>
        Enter
      </button>
    </div>
  );
}

function SetupForm({ health, onUnlocked }: { health: Health; onUnlocked?: () => void }) {
  const navigate = useNavigate();
  const id = useId();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  const disabled =
    busy ||
    username.trim() === "" ||
    charCount(password) < MIN_PASSWORD_LENGTH ||
    password !== confirm;

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    const problem = validateSetup(username, password, confirm);
    if (problem) {
      setError(problem);
      return;
    }
    const name = username.trim();
    setError("");
    setBusy(true);
    try {
      await invoke("setup_identity", { username: name, password, displayName: name });
      onUnlocked?.();
      navigate("/", { state: UNLOCKED });
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="card auth-card">
      <Brand />
      <ServerStatus health={health} />
      <form onSubmit={submit} noValidate aria-label="Create identity">
        <label htmlFor={`${id}-username`}>Username</label>
        <input
          id={`${id}-username`}
          name="username"
          autoComplete="username"
          maxLength={MAX_NAME_LENGTH}
          value={username}
          onChange={(e) => setUsername(e.target.value)}
          autoFocus
        />
        <label htmlFor={`${id}-password`}>Password (min 8 characters)</label>
        <input
          id={`${id}-password`}
          name="password"
          type="password"
          autoComplete="new-password"
          value={password}
          onChange={(e) => setPassword(e.target.value)}
        />
        <label htmlFor={`${id}-confirm`}>Confirm password</label>
        <input
          id={`${id}-confirm`}
          name="confirm"
          type="password"
          autoComplete="new-password"
          value={confirm}
          onChange={(e) => setConfirm(e.target.value)}
        />
        <PasswordHint password={password} />
        <p className="error-line" role="alert">
          {error}
        </p>
        <button type="submit" className="primary wide" disabled={disabled}>
          {busy ? "Deriving identity..." : "Create Identity"}
        </button>
      </form>
      <p className="footnote">
        Your username and password derive your keypair. Remember them to recover your identity on
        any device.
      </p>
    </div>
  );
}

/** `onUnlocked` runs the moment the new identity is unlocked, before the main screen is shown. */
export function SetupScreen({ onUnlocked }: { onUnlocked?: () => void }) {
  const [view, setView] = useState<"landing" | "form">("landing");
  const health = useServerHealth();
  return (
    <main className="auth-screen">
      {view === "landing" ? (
        <Landing onEnter={() => setView("form")} />
      ) : (
        <SetupForm health={health} onUnlocked={onUnlocked} />
      )}
    </main>
  );
}
