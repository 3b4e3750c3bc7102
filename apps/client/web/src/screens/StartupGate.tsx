// Route "/": asks the backend for the identity state each time the route is entered and either
// replaces the route with the set-up or unlock screen or shows its children (the app gives the
// main screen with the services it runs on). The unlock and set-up screens, which have just
// unlocked the identity, say so in the route's state: the main screen then shows at once, and the
// same questions are asked once the page is idle (the state outlives a reload, the unlock may
// not).

import { useEffect, useRef, useState, type ReactNode } from "react";
import { useLocation, useNavigate } from "react-router";
import { invoke } from "../lib/bridge";

/** The route state of a screen that has just unlocked the identity. */
export const UNLOCKED = { unlocked: true } as const;

/** At the latest this long after a screen that has just unlocked, the gate asks its questions. */
const GATE_CHECK_DELAY_MS = 2000;

function saysUnlocked(state: unknown): boolean {
  return (
    typeof state === "object" &&
    state !== null &&
    (state as { unlocked?: unknown }).unlocked === true
  );
}

export function StartupGate({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const justUnlocked = saysUnlocked(useLocation().state);
  const justUnlockedRef = useRef(justUnlocked);
  const [ready, setReady] = useState(justUnlocked);

  useEffect(() => {
    let left = false;
    const go = (path: string, state?: unknown): void => {
      if (!left) navigateRef.current(path, { replace: true, state });
    };
    const check = async (): Promise<void> => {
      if (!(await invoke<boolean>("has_identity"))) return go("/setup");
      if (await invoke<boolean>("needs_migration")) return go("/unlock", { migrate: true });
      if (!(await invoke<boolean>("is_unlocked"))) return go("/unlock");
      if (!left) setReady(true);
    };
    if (!justUnlockedRef.current) {
      // A failing command leaves the gate blank; the rejection reaches the crash capture.
      void check();
      return () => {
        left = true;
      };
    }
    // Just unlocked: the main screen is up already, and its start-up comes first (pages
    // without idle callbacks ask after the current task).
    const idle = typeof requestIdleCallback === "function";
    const handle = idle
      ? requestIdleCallback(() => void check(), { timeout: GATE_CHECK_DELAY_MS })
      : setTimeout(() => void check(), 0);
    return () => {
      left = true;
      if (idle) cancelIdleCallback(handle as number);
      else clearTimeout(handle);
    };
  }, []);

  if (!ready) return null;
  return children;
}
