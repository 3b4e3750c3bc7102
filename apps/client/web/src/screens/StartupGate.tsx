// Route "/": asks the backend for the identity state each time the route is entered and either
// replaces the route with the set-up or unlock screen or shows the main screen.

import { useEffect, useRef, useState } from "react";
import { useNavigate } from "react-router";
import { invoke } from "../lib/bridge";
import { NetworkServiceProvider } from "../network/NetworkService";
import { MainErrorBoundary } from "./ErrorBoundary";
import { MainScreen } from "./MainScreen";

export function StartupGate() {
  const navigate = useNavigate();
  const navigateRef = useRef(navigate);
  navigateRef.current = navigate;
  const [ready, setReady] = useState(false);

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
    // A failing command leaves the gate blank; the rejection reaches the crash capture.
    void check();
    return () => {
      left = true;
    };
  }, []);

  if (!ready) return null;
  return (
    <NetworkServiceProvider>
      <MainErrorBoundary>
        <MainScreen />
      </MainErrorBoundary>
    </NetworkServiceProvider>
  );
}
