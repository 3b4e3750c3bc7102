// The records the network service hands to message handlers (DispatchContext) and to outbound
// operations (SendContext). Values that change over the service's life are held in `Ref`s, so
// that a record built once always shows the current value.

import { wire } from "../dispatch/envelope";
import type { IdentityInfo } from "../identity";
import type { SignalingClient } from "../signaling/SignalingClient";
import type { ConnectionManager } from "./ConnectionManager";

export interface Ref<T> {
  current: T;
}

/** Turns a message into its wire text: the JSON of its own fields with `v` = 1 after them. */
export type Wire = typeof wire;
export { wire };

/**
 * Where the change feed sync with one peer (another device of this identity) stands: the peer's
 * site id (empty until it asked) and the last of its versions applied here.
 */
export interface SyncPosition {
  siteId: string;
  lastSeenVersion: number;
}

export interface DispatchContext {
  connMgr: ConnectionManager;
  /** The file transfer manager, once that feature is installed. */
  fileMgr: unknown;
  /** The typing manager, once that feature is installed. */
  typingMgr: unknown;
  identityRef: Ref<IdentityInfo | null>;
  /** `PeerId` → that peer's X25519 public key in hex; holds the local key under the local id. */
  peerX25519Ref: Ref<Map<string, string>>;
  /** Sync positions by peer, filled by the sync feature. */
  crSyncMap: Ref<Map<string, SyncPosition>>;
  localSiteId: Ref<string | null>;
  localPeerId: Ref<string | null>;
  /** A key exchange verified: the peer's key is in `peerX25519Ref`. */
  onKeyVerified: (peerId: string) => void;
  /** The peer presented a key other than the pinned one. */
  onKeyWarning: (peerId: string, oldKey: string, newKey: string) => void;
  /** The peer announced, with a valid signature, that its identity moved to `newPeerId`. */
  onKeyRotated: (oldPeerId: string, newPeerId: string) => void;
  onPeerVersion: (peerId: string, version: string) => void;
  onCallSignal: (peerId: string, message: Record<string, unknown>) => void;
}

export interface SendContext {
  connMgr: ConnectionManager;
  identityRef: Ref<IdentityInfo | null>;
  peerX25519Ref: Ref<Map<string, string>>;
  wire: Wire;
  /** The signaling client, for operations that may have to ask the server for a connection. */
  discoveryClient: Ref<SignalingClient | null>;
}
