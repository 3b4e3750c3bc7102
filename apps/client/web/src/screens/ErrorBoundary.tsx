// Catches rendering errors below the main screen, records them as crash reports and offers to
// render the main screen again.

import { Component, type ErrorInfo, type ReactNode } from "react";
import { getLogger } from "../lib/logger";
import { crashReports } from "../messaging/crashReports";

const log = getLogger("app");

interface State {
  error: unknown;
  failed: boolean;
}

function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

export class MainErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const message = messageOf(error);
    log.error("uncaught error:", message);
    const stack = (error instanceof Error && error.stack) || info.componentStack || "";
    void crashReports.record(message, stack, "view-error-boundary");
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="error-panel" role="alert">
        <h2>Something went wrong</h2>
        <p className="error-message">{messageOf(this.state.error)}</p>
        <button type="button" onClick={() => this.setState({ error: null, failed: false })}>
          try again
        </button>
      </main>
    );
  }
}
