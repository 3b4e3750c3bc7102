// The points where features outside the link layer plug into the network service. Every hook is
// optional; a missing one does nothing. Each feature module supplies a partial set through a
// `PeerFeaturesFactory`; when several supply the same hook, all run in the order given.
// The network layer declares these hooks and knows nothing of what implements them: the
// messaging features (chat, groups, sync, files) are plugged in by the app's composition root.

import type { DispatchContext, SendContext } from "./context";
import type { InvokeRows } from "../../lib/bridge";
import type { CallController } from "../calls/CallController";
import type { PeerFeatures } from "../dispatch/PeerFeatures";
import type { IdentityInfo } from "../identity";
import type { IceServerEntry, MailboxFrame, Topology } from "../signaling/protocol";
import type { KnownServerList } from "../signaling/serverUrls";
import type { SignalingClient } from "../signaling/SignalingClient";

/**
 * The peers the link layer links with, as it sees them. The dial pass reaches `dialTargets()`
 * (contacts with status "accepted", "pending" with direction "outgoing", and the members of the
 * groups held here); only those get an answer to an offer request; a dropped link to a peer for
 * which `isAccepted` is true (an accepted contact or a group co-member) is retried.
 */
export interface ContactDirectory {
  dialTargets(): string[];
  isAccepted(peerId: string): boolean;
}

export const noContacts: ContactDirectory = {
  dialTargets: () => [],
  isAccepted: () => false,
};

/**
 * The contacts plus the peers that share a group with us (`coMembers`, the own id left out by
 * the caller or here): a co-member is linked, answered and retried like an accepted contact
 * without becoming one.
 */
export function withCoMembers(
  contacts: ContactDirectory,
  coMembers: () => ReadonlySet<string>,
): ContactDirectory {
  return {
    dialTargets: () => {
      const targets = contacts.dialTargets();
      const seen = new Set(targets);
      for (const peerId of coMembers()) if (!seen.has(peerId)) targets.push(peerId);
      return targets;
    },
    isAccepted: (peerId) => contacts.isAccepted(peerId) || coMembers().has(peerId),
  };
}

export interface PeerFeatureHooks {
  // Start-up: the loads run side by side and beside the identity's steps; the notifications are
  // prepared once they are all in, and signaling opens after. A failure is logged and start-up
  // goes on.
  /** Ask for the notification permission (not awaited) and preload the message sound. */
  prepareNotifications(): void;
  /** Load groups and their keys. */
  loadGroups(): Promise<void>;
  /** Prune and load deleted-message ids, load messages and reactions, start the expiry sweep. */
  loadMessages(): Promise<void>;
  /** Load the contacts, then run the one-time migration of known peers to contacts. */
  loadContacts(): Promise<void>;
  /** Load the saved CRDT sync positions. */
  loadSyncStates(): Promise<void>;
  /** The identity is known; `x25519` is the local X25519 public key when it could be derived. */
  identityLoaded(identity: IdentityInfo, x25519: string | null): void;
  /** A pinned key row carried a display name: enter it into the display name cache. */
  rememberDisplayName(peerId: string, displayName: string): void;
  /** The pinned keys are in the peer key map: screens that decrypt may read again. */
  knownKeysLoaded(): void;
  /** Mount time: start activity tracking and the contact request relay. */
  startBackground(): void;
  /** Teardown: stop the typing manager and activity tracking, clear the contact request queue. */
  stopBackground(): void;
  /**
   * The page is going away or the service stops, before the signaling connection closes: the
   * last moment to send on it (synchronously).
   */
  leaving(): void;

  /** The signaling server registered this identity (each time the connection is made). */
  signalingRegistered(): void;
  /** A mailbox frame from the signaling server (its shape checked). */
  onMailboxFrame(frame: MailboxFrame): void;

  /** A contact request relayed by the signaling server (sender already checked to be a string). */
  onServerContactRequest(fromPeerId: string, displayName: string): void;

  // Data channel opening sequence, awaited in this order. A rejection ends the sequence
  // (logged as "onOpen error:"), except for `redistributeGroupKeys`, whose failure is logged
  // as "failed to redistribute group keys:" and the sequence goes on.
  /** Step 2: sign the local X25519 key and send `key-exchange` (logs its own signing failure). */
  sendKeyExchange(peerId: string): Promise<void>;
  /** Step 3: start history synchronisation with the peer. */
  startHistorySync(peerId: string): Promise<void>;
  /** Step 5: re-send the keys of groups both sides belong to. */
  redistributeGroupKeys(peerId: string): Promise<void>;
  /** Steps 6 and 7: send a pending outgoing request not yet issued, or re-confirm acceptance. */
  settleContactRequests(peerId: string): void | Promise<void>;
  /** Step 8: send `presence` when the local presence is "online" or "away". */
  announcePresence(peerId: string): void;
  /** Step 9: flush the queued chat messages for the peer. */
  flushOutboundQueue(peerId: string): Promise<void>;
  /** Step 10: ask the peer to resume interrupted incoming transfers. */
  resumeTransfers(peerId: string): Promise<void>;

  // Data channel closing sequence (step 3), called after the link left the manager.
  /** Clear the peer's typing state, forget its announced version and its presence. */
  onChannelClose(peerId: string): void;
  /** Mark the peer's running transfers interrupted or failed. */
  interruptTransfers(peerId: string): void;
  /** End a call with the peer. */
  endCall(peerId: string): void;

  /** A media track arrived on the peer's connection (a call's remote media). */
  onTrack(peerId: string, event: RTCTrackEvent): void;

  /**
   * The peer opened a channel beside the link (a file's data); the hook that knows its label
   * takes it, and one that does not closes it.
   */
  onSideChannel(peerId: string, channel: RTCDataChannel): void;

  /** Inbound data from the peer's data channel (the message dispatcher). */
  onPeerMessage(peerId: string, data: unknown): void | Promise<void>;

  /** The set of open or reconnecting links changed (after the service published it). */
  connectionsChanged(): void;
}

/** What a feature module gets to build its hooks. */
export interface FeatureEnvironment {
  /** The backend command bridge the service uses. */
  call: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  /** Runs a command with a very large list answer (off the main thread in the app). */
  callRows: InvokeRows;
  dispatch: DispatchContext;
  send: SendContext;
  knownServers: KnownServerList;
  /** The signaling client once created, else null. */
  signaling(): SignalingClient | null;
  /** The current network map, or null before the first one. */
  topology(): Topology | null;
  /** The ICE servers the signaling server handed out (none before it did). */
  iceServers(): readonly IceServerEntry[];
  /** Raise the network service's version so that screens re-read published state. */
  publish(): void;
  /**
   * This side no longer links with the peer (it left every group we shared and is no contact):
   * closes its link with a goodbye, stops retrying it and refuses its offers and offer requests
   * for as long as it is not among the dial targets.
   */
  unlink(peerId: string): void;
}

export interface FeatureModule {
  hooks?: Partial<PeerFeatureHooks>;
  contacts?: ContactDirectory;
  /** The contact, key and presence features, which the service publishes to the screens. */
  peerFeatures?: PeerFeatures;
  /** Calls, which the service publishes to the screens. */
  calls?: CallController;
}

export type PeerFeaturesFactory = (env: FeatureEnvironment) => FeatureModule;

type HookName = keyof PeerFeatureHooks;

const HOOK_NAMES: HookName[] = [
  "prepareNotifications",
  "loadGroups",
  "loadMessages",
  "loadContacts",
  "loadSyncStates",
  "identityLoaded",
  "rememberDisplayName",
  "knownKeysLoaded",
  "startBackground",
  "stopBackground",
  "leaving",
  "signalingRegistered",
  "onMailboxFrame",
  "onServerContactRequest",
  "sendKeyExchange",
  "startHistorySync",
  "redistributeGroupKeys",
  "settleContactRequests",
  "announcePresence",
  "flushOutboundQueue",
  "resumeTransfers",
  "onChannelClose",
  "interruptTransfers",
  "endCall",
  "onTrack",
  "onSideChannel",
  "onPeerMessage",
  "connectionsChanged",
];

/**
 * One complete hook set from several partial ones: each hook runs every supplied
 * implementation in order (awaiting those that return a promise) and does nothing without one.
 */
export function combineHooks(parts: readonly Partial<PeerFeatureHooks>[]): PeerFeatureHooks {
  const combined: Record<string, unknown> = {};
  for (const name of HOOK_NAMES) {
    const fns = parts
      .map((p) => p[name] as ((...args: unknown[]) => unknown) | undefined)
      .filter((f): f is (...args: unknown[]) => unknown => typeof f === "function");
    combined[name] = (...args: unknown[]): unknown => {
      let pending: Promise<unknown> | null = null;
      for (const fn of fns) {
        pending = pending ? pending.then(() => fn(...args)) : toPromiseOrNull(fn(...args));
      }
      return pending ?? undefined;
    };
  }
  return combined as unknown as PeerFeatureHooks;
}

function toPromiseOrNull(value: unknown): Promise<unknown> | null {
  return value instanceof Promise ? value : null;
}
