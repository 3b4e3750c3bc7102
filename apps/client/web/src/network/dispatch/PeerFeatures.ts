// The peer features the links carry, wired together: the dispatcher with its handlers, keys and
// trust on first use, contacts and contact requests, presence and typing. The network service
// creates one, hands it its ports and calls its hooks; the screens read its stores.

import { invoke } from "../../lib/bridge";
import { APP_VERSION } from "../../lib/config";
import { getLogger } from "../../lib/logger";
import { ChangeNotifier } from "../../lib/store";
import { ContactBook, type Invoke } from "../contacts/ContactBook";
import { ContactRequestRetryQueue, ContactRequests } from "../contacts/ContactRequests";
import { DisplayNames } from "../contacts/DisplayNames";
import { migrateKnownPeersToContacts } from "../contacts/migration";
import { ContactNotices } from "../contacts/notices";
import { OwnDeviceContacts } from "../contacts/ownDevices";
import { PeerKeys, type KeyEvents } from "../contacts/PeerKeys";
import type { IdentityInfo } from "../identity";
import { PresenceTracker, type PeerPresence } from "../presence/PresenceTracker";
import { TypingManager, TypingSender } from "../presence/TypingManager";
import { id8, isDisplayName, wire } from "./envelope";
import { MessageDispatcher, rejectMessage } from "./MessageDispatcher";
import type { LinkPort, NetworkPorts } from "./ports";
import { RateLimiter } from "./RateLimiter";
import { ReplayGuard } from "./ReplayGuard";

const log = getLogger("crypto");

/** Links with nobody connected: what the features see until the links exist. */
const NO_LINKS: LinkPort = {
  sendTo: () => false,
  isConnected: () => false,
  getConnectedPeerIds: () => new Set(),
};

export const OFFLINE_PORTS: NetworkPorts = {
  links: NO_LINKS,
  signaling: () => null,
  knownServers: { add: () => {} },
};

export interface PeerFeaturesOptions {
  ports?: NetworkPorts;
  call?: Invoke;
  appVersion?: string;
  now?: () => number;
  /** The network service's peer key map (a map of its own when absent). */
  keyMap?: Map<string, string>;
  /** Where key exchange results are reported (straight into `keys` when absent). */
  keyEvents?: KeyEvents;
}

export class PeerFeatures extends ChangeNotifier {
  readonly contacts: ContactBook;
  readonly names: DisplayNames;
  readonly keys: PeerKeys;
  readonly presence: PresenceTracker;
  readonly typing: TypingManager;
  readonly typingSender: TypingSender;
  readonly requestQueue: ContactRequestRetryQueue;
  readonly requests: ContactRequests;
  readonly dispatcher: MessageDispatcher;
  readonly replayGuard: ReplayGuard;

  private readonly ports: NetworkPorts;
  private readonly call: Invoke;
  private readonly appVersion: string;
  private identityValue: IdentityInfo | null = null;
  private unsubscribePresence: (() => void) | null = null;
  private readonly ownDevices: OwnDeviceContacts;

  constructor(options: PeerFeaturesOptions = {}) {
    super();
    const now = options.now ?? Date.now;
    this.ports = options.ports ?? OFFLINE_PORTS;
    this.call = options.call ?? invoke;
    this.appVersion = options.appVersion ?? APP_VERSION;
    this.contacts = new ContactBook(this.call, now);
    this.names = new DisplayNames(this.call);
    this.keys = new PeerKeys(this.call, this.names, now, options.keyMap);
    this.ownDevices = new OwnDeviceContacts(this.contacts, this.keys, () => this.localPeerId);
    if (options.keyEvents) this.keys.events = options.keyEvents;
    this.presence = new PresenceTracker(now);
    this.typing = new TypingManager();
    this.typingSender = new TypingSender((peerId, typing) =>
      this.sendTypingIndicator(peerId, typing),
    );
    this.requestQueue = new ContactRequestRetryQueue(now);
    this.replayGuard = new ReplayGuard(now);
    this.requests = new ContactRequests({
      book: this.contacts,
      names: this.names,
      links: this.ports.links,
      signaling: this.ports.signaling,
      notices: new ContactNotices(this.call),
      localName: () => this.localName(),
      isBot: (peerId) => this.presence.isBot(peerId),
      queue: this.requestQueue,
    });
    this.dispatcher = new MessageDispatcher(
      new RateLimiter(undefined, now),
      this.ports.knownServers,
    );
    this.registerHandlers();
  }

  private registerHandlers(): void {
    const d = this.dispatcher;
    d.on("key-exchange", async (peer, m) => {
      await this.keys.handleKeyExchange(peer, m);
      // The name a peer announces with its key: what a group co-member that is no contact shows.
      const name = m.displayName;
      if (peer !== this.localPeerId && isDisplayName(name)) this.names.record(peer, name);
    });
    d.on("key-rotated", (peer, m) => this.keys.handleKeyRotated(peer, m));
    d.on("contact-request", (peer, m) => this.requests.handleContactRequest(peer, m));
    d.on("contact-response", (peer, m) => this.requests.handleContactResponse(peer, m));
    d.on("presence", (peer, m) => this.presence.handlePresence(peer, m));
    d.on("device-contacts", (peer, m) => this.ownDevices.handle(peer, m));
    d.on("typing", (peer, m) => {
      if (typeof m.isTyping !== "boolean") {
        rejectMessage("rejected invalid typing from", peer);
        return;
      }
      this.typing.handleTyping(peer, m.isTyping);
    });
    const onCallSignal = this.ports.onCallSignal;
    if (onCallSignal) {
      d.on("voice-sdp", onCallSignal);
      d.on("voice-ice", onCallSignal);
    }
  }

  get identity(): IdentityInfo | null {
    return this.identityValue;
  }

  get localPeerId(): string | null {
    return this.identityValue?.public_key ?? null;
  }

  /** The name sent in contact messages: the display name, else the short peer id; ≤ 50 chars. */
  localName(): string | null {
    const identity = this.identityValue;
    if (!identity) return null;
    const name = identity.display_name?.trim() || id8(identity.public_key);
    return name.slice(0, 50);
  }

  // Start-up and teardown steps, called by the network service in its order.

  /** Loads the contacts, then runs the one-time migration of known peers. */
  async loadContacts(): Promise<void> {
    await this.contacts.load();
    await migrateKnownPeersToContacts(this.call, this.contacts);
  }

  /** The identity is known; `x25519` is the local X25519 public key when it could be derived. */
  setIdentity(identity: IdentityInfo, x25519: string | null): void {
    this.identityValue = identity;
    if (x25519) this.keys.setLocalKey(identity.public_key, x25519);
    this.changed();
  }

  loadKnownKeys(): Promise<void> {
    return this.keys.loadKnownKeys();
  }

  /** Starts the activity tracking, its announcements and the contact request resends. */
  start(target: Window = window): void {
    this.presence.start(target);
    this.unsubscribePresence ??= this.presence.onLocalChange((status) => {
      const text = wire({ type: "presence", status });
      for (const peerId of this.ports.links.getConnectedPeerIds()) {
        this.ports.links.sendTo(peerId, text);
      }
    });
    this.requestQueue.setResend((target, name) =>
      this.ports.signaling()?.sendContactRequest(target, name),
    );
  }

  stop(): void {
    this.typing.destroy();
    this.typingSender.destroy();
    this.presence.stop();
    this.unsubscribePresence?.();
    this.unsubscribePresence = null;
    this.requestQueue.clear();
  }

  // Steps of the links' data channel opening and closing sequences and their inbound path.

  /**
   * The feature steps of a channel opening, for a link layer without the full sequence (the
   * in-memory test network); the network service calls the steps one by one between its own.
   */
  async onChannelOpen(peerId: string): Promise<void> {
    await this.sendKeyExchange(peerId);
    this.settleContactRequests(peerId);
    this.announcePresence(peerId);
  }

  sendKeyExchange(peerId: string): Promise<void> {
    return this.keys.sendKeyExchange(
      peerId,
      this.ports.links,
      this.appVersion,
      this.identity?.display_name ?? "",
    );
  }

  /** Settles contact requests with a peer; another device of this identity gets the contacts. */
  settleContactRequests(peerId: string): void {
    if (peerId === this.localPeerId) this.ownDevices.share(this.ports.links);
    else this.requests.settle(peerId);
  }

  announcePresence(peerId: string): void {
    this.ports.links.sendTo(peerId, wire({ type: "presence", status: this.presence.status }));
  }

  onChannelClose(peerId: string): void {
    this.typing.clearPeer(peerId);
    this.keys.forgetPeerVersion(peerId);
    this.presence.removePeer(peerId);
    this.changed();
  }

  dispatch(peerId: string, data: unknown): Promise<void> {
    return this.dispatcher.dispatch(peerId, data);
  }

  onServerContactRequest(fromPeerId: string, displayName: string): void {
    this.requests.onServerRequest(fromPeerId, displayName);
  }

  /** Contacts the dial pass asks for: accepted ones and pending outgoing ones. */
  dialTargets(): string[] {
    return this.contacts
      .list()
      .filter((c) => c.status === "accepted" || c.direction === "outgoing")
      .map((c) => c.peerId);
  }

  isAcceptedContact(peerId: string): boolean {
    return this.contacts.is(peerId, "accepted");
  }

  /** The set of open links changed: presence shown on the screens may have changed too. */
  connectionsChanged(): void {
    this.changed();
  }

  // Operations for the screens.

  sendContactRequest(peerId: string): void {
    this.requests.sendContactRequest(peerId);
  }

  respondToContactRequest(peerId: string, accepted: boolean): void {
    this.requests.respondToContactRequest(peerId, accepted);
  }

  cancelContactRequest(peerId: string): void {
    this.requests.cancelContactRequest(peerId);
  }

  dismissKeyWarning(peerId: string): Promise<void> {
    return this.keys.dismissKeyWarning(peerId);
  }

  dismissKeyRotation(oldPeerId: string): void {
    this.keys.dismissKeyRotation(oldPeerId);
  }

  broadcastKeyRotation(oldPublicKey: string, newPublicKey: string, signature: string): void {
    this.keys.broadcastKeyRotation(this.ports.links, oldPublicKey, newPublicKey, signature);
    log.info(`key rotation announced to ${this.ports.links.getConnectedPeerIds().size} peer(s)`);
  }

  getPeerX25519Key(peerId: string): string | undefined {
    return this.keys.getPeerX25519Key(peerId);
  }

  isConnected(peerId: string): boolean {
    if (this.ports.links.isConnected(peerId)) return true;
    return peerId === this.localPeerId && (this.ports.isInNetworkMap?.(peerId) ?? false);
  }

  getPeerPresence(peerId: string): PeerPresence {
    return this.presence.presenceOf(peerId, this.isConnected(peerId));
  }

  get typingPeerIds(): Set<string> {
    return this.typing.getTypingPeers();
  }

  sendTypingIndicator(peerId: string, typing: boolean): void {
    if (!this.ports.links.isConnected(peerId)) return;
    this.ports.links.sendTo(peerId, wire({ type: "typing", isTyping: typing }));
  }

  /** The name to show for a peer: its contact name, the cached name, else "Unknown (…)". */
  displayName(peerId: string): string {
    const contactName = this.contacts.get(peerId)?.displayName;
    return contactName || this.names.label(peerId);
  }

  /** Forgets every pinned key; the key map in memory keeps its entries until the next start. */
  clearKnownKeys(): Promise<void> {
    return this.call("db_clear_known_keys").then(() => undefined);
  }
}
