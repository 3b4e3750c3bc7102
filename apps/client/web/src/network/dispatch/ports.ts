// The seams between the peer features (envelope dispatch, keys and contacts, presence and
// typing) and the peer links and signaling client that carry them.
//
// The links side implements the *Port interfaces below and hands them to `PeerFeatures`; in
// return it calls the `PeerFeatureHooks` from its data channel opening and closing sequences,
// from its inbound message path, from the signaling client's contact-request callback and from
// the dial pass.

import type { PeerMessage } from "./envelope";

/** What the features need from the connection manager. */
export interface LinkPort {
  /** Sends the text on the peer's open data channel; false (and nothing sent) when none is open. */
  sendTo(peerId: string, text: string): boolean;
  /** True while the peer's data channel is open. */
  isConnected(peerId: string): boolean;
  /** The peers whose data channel is open. */
  getConnectedPeerIds(): ReadonlySet<string>;
}

/** What the features need from the signaling client (absent while there is no client). */
export interface SignalingPort {
  /** Asks the server to put us in touch with the peer (`connect-to-peer`). */
  connectToPeer(targetPeerId: string): void;
  /** Relays a contact request through the server (`contact-request`). */
  sendContactRequest(targetPeerId: string, displayName: string): void;
}

/** The links side's known-server list, fed by the `known-servers` peer message. */
export interface KnownServersPort {
  /** Adds the valid, non-private server URLs among `urls`; invalid entries are skipped. */
  add(urls: string[]): void;
}

export interface NetworkPorts {
  links: LinkPort;
  /** The current signaling client, or null before it exists and after teardown. */
  signaling: () => SignalingPort | null;
  knownServers: KnownServersPort;
  /** Receives `voice-sdp` and `voice-ice` unchecked (the call controller). */
  onCallSignal?: (peerId: string, message: PeerMessage) => void;
  /** True when the current network map lists this peer (own presence counts as connected). */
  isInNetworkMap?: (peerId: string) => boolean;
}

/** What the features offer to the links side. */
export interface PeerFeatureHooks {
  /**
   * The feature steps of a data channel opening, in order: key exchange, then the contact
   * request settlement, then the presence announcement. The links side may instead call the
   * three steps below one by one to interleave its own (sync, known-servers, group keys).
   */
  onChannelOpen(peerId: string): Promise<void>;
  /** Signs the local X25519 key and sends `key-exchange`; logs and sends nothing on failure. */
  sendKeyExchange(peerId: string): Promise<void>;
  /** Sends a pending outgoing request not yet issued this run, or re-sends an acceptance. */
  settleContactRequests(peerId: string): void;
  /** Sends the current local presence. */
  announcePresence(peerId: string): void;
  /** Feature steps of a data channel closing: typing, announced version and presence. */
  onChannelClose(peerId: string): void;
  /** Every inbound data channel message of the peer. Never throws. */
  dispatch(peerId: string, data: unknown): Promise<void>;
  /** A contact request the signaling server relayed. */
  onServerContactRequest(fromPeerId: string, displayName: string): void;
  /** Contacts the dial pass asks for: accepted ones and pending outgoing ones. */
  dialTargets(): string[];
  /** True for a contact with status "accepted" (the closing sequence schedules a retry). */
  isAcceptedContact(peerId: string): boolean;
  /** Called from the connection manager's change callback, so presence shown is redrawn. */
  connectionsChanged(): void;
}
