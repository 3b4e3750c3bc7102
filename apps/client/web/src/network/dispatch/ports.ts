// The seams between the peer features (envelope dispatch, keys and contacts, presence and
// typing) and the peer links and signaling client that carry them.
//
// The network service implements the *Port interfaces below over its connection manager,
// signaling client and known-server list and hands them to `PeerFeatures`; in return it calls
// the features through the hooks of `links/hooks.ts` (see `networkModule.ts`).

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
