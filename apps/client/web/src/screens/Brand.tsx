import { APP_NAME } from "../lib/config";

export const SUBTITLE = "Peer to peer comms system";

/** The product name with the subtitle, at the top of the set-up and unlock screens. */
export function Brand({ subtitle = true }: { subtitle?: boolean }) {
  return (
    <header className="brand">
      <h1 className="brand-name">{APP_NAME}</h1>
      {subtitle && <p className="brand-subtitle">{SUBTITLE}</p>}
    </header>
  );
}
