// The component alive while the main screen is shown: it loads the local state, holds the
// current identity record and publishes network operations to the screens. It runs its start-up
// sequence once when mounted and stops when the main screen goes away (only by a reload).

import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { invoke } from "../lib/bridge";
import { getLogger } from "../lib/logger";
import { ChangeNotifier, useStoreVersion } from "../lib/store";
import type { IdentityInfo } from "./identity";

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const log = getLogger("crypto");

export class NetworkService extends ChangeNotifier {
  private identityValue: IdentityInfo | null = null;
  private stopped = false;

  constructor(private readonly call: Invoke = invoke) {
    super();
  }

  /** The identity record read at start-up; kept until the user interface is next loaded. */
  get identity(): IdentityInfo | null {
    return this.identityValue;
  }

  /**
   * The start-up sequence. A failing `get_identity_info` ends it with a rejection (left
   * unhandled by the caller, so it reaches the crash capture); when it answers nothing, or the
   * service was stopped meanwhile, the main screen stays up without networking.
   */
  async start(): Promise<void> {
    const info = await this.call<IdentityInfo | null>("get_identity_info");
    if (!info || this.stopped) return;
    this.identityValue = info;
    this.changed();
  }

  stop(): void {
    this.stopped = true;
  }

  /** Tells every peer with an open data channel that this identity moved to a new key. */
  broadcastKeyRotation(oldPublicKey: string, newPublicKey: string, signature: string): void {
    // No peer links exist yet, so there is nobody to tell.
    log.info("key rotation: no connected peers to notify", {
      oldPublicKey: oldPublicKey.slice(0, 8),
      newPublicKey: newPublicKey.slice(0, 8),
      signatureLength: signature.length,
    });
  }
}

const NetworkContext = createContext<NetworkService | null>(null);

export function NetworkServiceProvider({ children }: { children: ReactNode }) {
  const [service] = useState(() => new NetworkService());
  useEffect(() => {
    void service.start();
    return () => service.stop();
  }, [service]);
  return <NetworkContext.Provider value={service}>{children}</NetworkContext.Provider>;
}

/** The running service; re-renders the caller when it changes. */
export function useNetwork(): NetworkService {
  const service = useContext(NetworkContext);
  if (!service) throw new Error("useNetwork outside NetworkServiceProvider");
  useStoreVersion(service);
  return service;
}
