// Records of the signaling protocol and the checks applied to what the server sends.

export const PROTOCOL_VERSION = 2;
export const MAX_SIGNALING_MESSAGE_CHARS = 65536;
export const MAX_TOPOLOGY_ENTRIES = 5000;

export interface GeoPosition {
  lat: number;
  lng: number;
}

export interface TopologyServer {
  url: string;
  peerCount: number;
  geo: GeoPosition | null;
  version?: string;
}

export interface TopologyPeer {
  peerId: string;
  displayName: string;
  fingerprint: string;
  serverUrl: string;
  geo: GeoPosition | null;
}

/** The network map: the servers of the network and the peers on them. */
export interface Topology {
  servers: TopologyServer[];
  peers: TopologyPeer[];
}

/**
 * Which connection a negotiation message belongs to. Every link has a random id of its own;
 * `linkId` names the sender's link and `toLinkId` the receiver's link once the sender knows it.
 * A new link of a peer (it restarted, or gave up on the old link) shows as an offer under a new
 * `linkId`, while renegotiation and ICE restarts of a live link keep theirs. Peers that send
 * neither are handled as before.
 *
 * The server passes a signal to every device of the target identity, so each message also names
 * the sending device (`deviceId`) and, once known, the device it is meant for (`toDeviceId`);
 * the other devices of that identity ignore it.
 */
export interface LinkIds {
  linkId?: string;
  toLinkId?: string;
  deviceId?: string;
  toDeviceId?: string;
}

export type SignalPayload = LinkIds &
  (
    | { type: "offer"; sdp: string }
    | { type: "answer"; sdp: string }
    | {
        type: "ice-candidate";
        candidate: string;
        sdpMid: string | null;
        sdpMLineIndex: number | null;
      }
    // The side that waits for the other to offer asks for an offer: it has no live link.
    | { type: "offer-request" }
  );

/** Longest link id accepted from a peer. */
export const MAX_LINK_ID_LENGTH = 64;
/** Longest device id accepted from a peer (the server's own limit). */
export const MAX_DEVICE_ID_LENGTH = 128;

export interface IceServerEntry {
  urls: string | string[];
  username?: string;
  credential?: string;
}

export interface ConnectResult {
  targetPeerId: string;
  connected: boolean;
  reason?: string;
}

/**
 * The mailbox frames the server sends (envelopes kept for identities that are offline; the
 * server cannot read them). Checked for shape only: what an envelope holds is the mailbox
 * feature's question.
 */
export type MailboxFrame =
  | {
      type: "mailbox-envelope";
      id: string;
      fromPeerId: string;
      messageId: string;
      depositedAt: number;
      envelope: Record<string, unknown>;
    }
  | { type: "mailbox-collected"; count: number; more: boolean }
  | { type: "mailbox-deposited"; targetPeerId: string; messageId: string; id: string }
  | { type: "mailbox-refused"; targetPeerId: string; messageId: string; reason: string }
  | { type: "mailbox-expired"; items: { targetPeerId: string; messageId: string }[] };

type Obj = Record<string, unknown>;

function isObject(value: unknown): value is Obj {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

function isOptionalId(value: unknown, max: number): boolean {
  return value === undefined || (typeof value === "string" && value.length <= max);
}

function isLinkId(value: unknown): boolean {
  return isOptionalId(value, MAX_LINK_ID_LENGTH);
}

function isDeviceId(value: unknown): boolean {
  return isOptionalId(value, MAX_DEVICE_ID_LENGTH);
}

export function isSignalPayload(value: unknown): value is SignalPayload {
  if (!isObject(value)) return false;
  if (!isLinkId(value.linkId) || !isLinkId(value.toLinkId)) return false;
  if (!isDeviceId(value.deviceId) || !isDeviceId(value.toDeviceId)) return false;
  switch (value.type) {
    case "offer-request":
      return true;
    case "offer":
    case "answer":
      return typeof value.sdp === "string";
    case "ice-candidate":
      return (
        typeof value.candidate === "string" &&
        (value.sdpMid === null || typeof value.sdpMid === "string") &&
        (value.sdpMLineIndex === null || Number.isInteger(value.sdpMLineIndex))
      );
    default:
      return false;
  }
}

function isGeoOrNull(value: unknown): boolean {
  return (
    value === null || (isObject(value) && isFiniteNumber(value.lat) && isFiniteNumber(value.lng))
  );
}

function isTopologyServer(value: unknown): value is TopologyServer {
  return (
    isObject(value) &&
    typeof value.url === "string" &&
    isFiniteNumber(value.peerCount) &&
    isGeoOrNull(value.geo) &&
    (value.version === undefined || typeof value.version === "string")
  );
}

function isTopologyPeer(value: unknown): value is TopologyPeer {
  return (
    isObject(value) &&
    typeof value.peerId === "string" &&
    typeof value.displayName === "string" &&
    typeof value.fingerprint === "string" &&
    typeof value.serverUrl === "string" &&
    isGeoOrNull(value.geo)
  );
}

/** A map is accepted whole or not at all: one bad entry rejects it. */
export function isTopology(value: unknown): value is Topology {
  if (!isObject(value)) return false;
  const { servers, peers } = value;
  if (!Array.isArray(servers) || !Array.isArray(peers)) return false;
  if (servers.length > MAX_TOPOLOGY_ENTRIES || peers.length > MAX_TOPOLOGY_ENTRIES) return false;
  return servers.every(isTopologyServer) && peers.every(isTopologyPeer);
}

/**
 * The usable entries of an `ice-servers` list. A malformed entry would make every new
 * RTCPeerConnection throw, so such entries are left out and stray fields dropped.
 */
export function sanitizeIceServers(servers: unknown[]): IceServerEntry[] {
  const result: IceServerEntry[] = [];
  for (const entry of servers) {
    if (!isObject(entry)) continue;
    const { urls, username, credential } = entry;
    const urlsOk =
      (typeof urls === "string" && urls !== "") ||
      (Array.isArray(urls) && urls.length > 0 && urls.every((u) => typeof u === "string"));
    if (!urlsOk) continue;
    const clean: IceServerEntry = { urls: urls as string | string[] };
    if (typeof username === "string") clean.username = username;
    if (typeof credential === "string") clean.credential = credential;
    result.push(clean);
  }
  return result;
}

/** A position passes when latitude and longitude lie in their ranges. */
export function isPlausiblePosition(lat: unknown, lng: unknown): boolean {
  return (
    isFiniteNumber(lat) &&
    isFiniteNumber(lng) &&
    lat >= -90 &&
    lat <= 90 &&
    lng >= -180 &&
    lng <= 180
  );
}

/** The frame as a mailbox frame, or null when it is none or malformed. */
export function asMailboxFrame(msg: Obj): MailboxFrame | null {
  const str = (v: unknown): v is string => typeof v === "string";
  switch (msg.type) {
    case "mailbox-envelope":
      return str(msg.id) &&
        str(msg.fromPeerId) &&
        str(msg.messageId) &&
        isFiniteNumber(msg.depositedAt) &&
        isObject(msg.envelope)
        ? (msg as MailboxFrame)
        : null;
    case "mailbox-collected":
      return isFiniteNumber(msg.count) && typeof msg.more === "boolean"
        ? (msg as MailboxFrame)
        : null;
    case "mailbox-deposited":
      return str(msg.targetPeerId) && str(msg.messageId) && str(msg.id)
        ? (msg as MailboxFrame)
        : null;
    case "mailbox-refused":
      return str(msg.targetPeerId) && str(msg.messageId) && str(msg.reason)
        ? (msg as MailboxFrame)
        : null;
    case "mailbox-expired":
      return Array.isArray(msg.items) &&
        msg.items.every((i) => isObject(i) && str(i.targetPeerId) && str(i.messageId))
        ? (msg as MailboxFrame)
        : null;
    default:
      return null;
  }
}
