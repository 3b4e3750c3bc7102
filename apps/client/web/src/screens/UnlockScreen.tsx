// Unlocks the stored identity, or (migration mode) encrypts an old unprotected one.

import { useEffect, useId, useState, type FormEvent } from "react";
import { useLocation, useNavigate } from "react-router";
import { invoke } from "../lib/bridge";
import { getLogger } from "../lib/logger";
import { Brand } from "./Brand";
import { validateUnlock } from "./validation";
import { UNLOCKED } from "./StartupGate";

const log = getLogger("auth");

function isMigration(state: unknown): boolean {
  return (state as { migrate?: unknown } | null)?.migrate === true;
}

/** `onUnlocked` runs the moment the identity is unlocked, before the main screen is shown. */
export function UnlockScreen({ onUnlocked }: { onUnlocked?: () => void }) {
  const navigate = useNavigate();
  const location = useLocation();
  const migrate = isMigration(location.state);
  const id = useId();
  // null until the backend says whether it knows the username.
  const [usernameAsked, setUsernameAsked] = useState<boolean | null>(null);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let left = false;
    invoke<boolean>("has_stored_username").then(
      (stored) => {
        if (!left) setUsernameAsked(!stored);
      },
      (err: unknown) => {
        // Without the answer, asking for the username is the form that works in every case.
        log.warn("has_stored_username failed", err);
        if (!left) setUsernameAsked(true);
      },
    );
    return () => {
      left = true;
    };
  }, []);

  const asked = usernameAsked === true;
  const description = migrate
    ? "Set a password to encrypt your identity key. You'll need this password each time you launch."
    : asked
      ? "Enter your username and password. Same credentials on any device = same identity."
      : "Enter your password to unlock your identity.";
  const buttonText = migrate
    ? busy
      ? "Encrypting..."
      : "Encrypt & Unlock"
    : busy
      ? "Unlocking..."
      : "Unlock";

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    if (busy || usernameAsked === null) return;
    const problem = validateUnlock(asked, username, password);
    if (problem) {
      setError(problem);
      return;
    }
    setError("");
    setBusy(true);
    try {
      const started = performance.now();
      await invoke(migrate ? "migrate_identity" : "unlock_identity", {
        password,
        username: asked ? username.trim() : null,
      });
      performance.measure("start-up: unlock", { start: started });
      onUnlocked?.();
      navigate("/", { state: UNLOCKED });
    } catch (err) {
      log.warn("unlock failed", err);
      setError(asked ? "Wrong username or password" : "Wrong password");
      setBusy(false);
    }
  };

  return (
    <main className="auth-screen">
      <div className="card auth-card">
        <Brand subtitle={false} />
        {usernameAsked !== null && (
          <>
            <p className="description">{description}</p>
            <form
              onSubmit={submit}
              noValidate
              aria-label={migrate ? "Encrypt identity" : "Unlock identity"}
            >
              {asked && (
                <>
                  <label htmlFor={`${id}-username`}>Username</label>
                  <input
                    id={`${id}-username`}
                    name="username"
                    autoComplete="username"
                    value={username}
                    onChange={(e) => setUsername(e.target.value)}
                    autoFocus
                  />
                </>
              )}
              <label htmlFor={`${id}-password`}>Password</label>
              <input
                id={`${id}-password`}
                name="password"
                type="password"
                autoComplete={migrate ? "new-password" : "current-password"}
                value={password}
                onChange={(e) => setPassword(e.target.value)}
                autoFocus={!asked}
              />
              <p className="error-line" role="alert">
                {error}
              </p>
              <button type="submit" className="primary wide" disabled={busy}>
                {buttonText}
              </button>
            </form>
          </>
        )}
      </div>
    </main>
  );
}
