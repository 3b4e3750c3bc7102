// The component alive while the main screen is shown. It loads the local state, opens the
// signaling connection, keeps the peer links and publishes network state and operations to the
// screens. Its start-up sequence runs once when mounted; it stops when the main screen goes
// away (only by a reload). Features beyond the link layer plug in through PeerFeatureHooks; the
// peer features (keys, contacts, presence, typing) and calls are installed by default and
// published here. Messaging (chat, groups, files) is not the network's: the app plugs it in
// through the same hooks and hands it to the screens itself.

import { createContext, useContext, useEffect, type ReactNode } from "react";
import { invoke, invokeRows, onBackendLost, rowsOver } from "../lib/bridge";
import { loadAppConfig, BUILD_DEFAULT_SIGNALING_URL, type AppConfig } from "../lib/config";
import { getLogger } from "../lib/logger";
import { ChangeNotifier, useStoreVersion } from "../lib/store";
import { networkFeaturesModule } from "./dispatch/networkModule";
import type { KeyRotation, KeyWarning } from "./contacts/PeerKeys";
import type { CallController } from "./calls/CallController";
import type { PeerMessage } from "./dispatch/envelope";
import type { PeerFeatures } from "./dispatch/PeerFeatures";
import type { IdentityInfo } from "./identity";
import type { PeerPresence } from "./presence/PresenceTracker";
import { ConnectionManager } from "./links/ConnectionManager";
import { wire, type DispatchContext, type Ref, type SendContext } from "./links/context";
import {
  combineHooks,
  noContacts,
  type ContactDirectory,
  type FeatureEnvironment,
  type PeerFeatureHooks,
  type PeerFeaturesFactory,
} from "./links/hooks";
import { DIAL_INTERVAL_MS, FIRST_DIAL_DELAY_MS, LinkCoordinator } from "./links/LinkCoordinator";
import { PeerLink, browserPeerConnection, type PeerConnectionFactory } from "./links/PeerLink";
import { findPosition, readCachedGeo, type GeoSources } from "./signaling/geo";
import { sanitizeIceServers, type IceServerEntry, type Topology } from "./signaling/protocol";
import { KnownServerList } from "./signaling/serverUrls";
import { SignalingClient } from "./signaling/SignalingClient";

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const cryptoLog = getLogger("crypto");
const authLog = getLogger("auth");
const webrtcLog = getLogger("webrtc");
const syncLog = getLogger("sync");
const appLog = getLogger("app");

export interface NetworkServiceOptions {
  call?: Invoke;
  /** Feature modules, each supplying some hooks (and at most one the contact directory). */
  features?: readonly PeerFeaturesFactory[];
  createSocket?: (url: string) => WebSocket;
  createPeerConnection?: PeerConnectionFactory;
  loadConfig?: () => Promise<AppConfig>;
  geoSources?: GeoSources;
  /** Subscribes to the loss of the backend (the page bridge's by default). */
  onBackendLost?: (listener: () => void) => () => void;
  /** Where the page's `pagehide` is heard (the window by default; none outside a page). */
  pageEvents?: Pick<EventTarget, "addEventListener" | "removeEventListener"> | null;
}

/** The app setting that holds this installation's device id. */
export const DEVICE_ID_SETTING = "device_id";
const DEVICE_ID_PATTERN = /^[0-9a-f-]{36}$/;

/** Feature modules installed when none are given: the network's own (no messaging). */
export const installedFeatures: PeerFeaturesFactory[] = [(env) => networkFeaturesModule(env)];

interface KnownKeyRow {
  peerId: string;
  x25519Public: string;
  displayName?: string;
}

function isKnownKeyRow(value: unknown): value is KnownKeyRow {
  const row = value as Partial<KnownKeyRow> | null;
  return typeof row?.peerId === "string" && typeof row.x25519Public === "string";
}

export class NetworkService extends ChangeNotifier {
  // Published to the screens.
  connected = false;
  reconnectAttempt = 0;
  hopping = false;
  connectedServerUrl = "";
  topology: Topology | null = null;
  connectedPeerIds: ReadonlySet<string> = new Set();
  reconnectingPeerIds: ReadonlySet<string> = new Set();
  /** The backend went away: the network was stopped and stays stopped. */
  backendLost = false;

  readonly knownServers = new KnownServerList(BUILD_DEFAULT_SIGNALING_URL);
  readonly connMgr: ConnectionManager;
  readonly dispatchContext: DispatchContext;
  readonly sendContext: SendContext;
  /** The installed peer features (contacts, keys, presence, typing), or null without them. */
  readonly peerFeatures: PeerFeatures | null;
  /** Calls, or null without them. */
  readonly calls: CallController | null;

  private readonly identityRef: Ref<IdentityInfo | null> = { current: null };
  private readonly localPeerIdRef: Ref<string | null> = { current: null };
  private readonly peerX25519Ref: Ref<Map<string, string>> = { current: new Map() };
  private readonly localSiteIdRef: Ref<string | null> = { current: null };
  private readonly signalingRef: Ref<SignalingClient | null> = { current: null };
  private localX25519: string | null = null;
  private deviceId: string | null = null;
  private iceServers: IceServerEntry[] = [];
  private stopped = false;
  private started = false;
  private dialInterval: ReturnType<typeof setInterval> | null = null;
  private firstDialTimers = new Set<ReturnType<typeof setTimeout>>();
  private unsubscribeBackendLost: (() => void) | null = null;
  private readonly onPageHide = (): void => this.stop();
  private readonly call: Invoke;
  private readonly hooks: PeerFeatureHooks;
  private readonly contacts: ContactDirectory;
  private readonly coordinator: LinkCoordinator;
  private readonly options: NetworkServiceOptions;

  constructor(options: NetworkServiceOptions = {}) {
    super();
    this.options = options;
    this.call = options.call ?? invoke;
    const createPeerConnection = options.createPeerConnection ?? browserPeerConnection;
    this.connMgr = new ConnectionManager(
      () => this.publishConnections(),
      (peerId, sendSignal, handlers) =>
        new PeerLink(peerId, sendSignal, handlers, this.iceServers, createPeerConnection),
    );
    this.dispatchContext = {
      connMgr: this.connMgr,
      fileMgr: null,
      typingMgr: null,
      identityRef: this.identityRef,
      peerX25519Ref: this.peerX25519Ref,
      crSyncMap: { current: new Map() },
      localSiteId: this.localSiteIdRef,
      localPeerId: this.localPeerIdRef,
      // Key exchange results land in the key state and are republished to the screens.
      onKeyVerified: (peerId) => {
        this.peerFeatures?.keys.keyVerified(peerId);
        this.changed();
      },
      onKeyWarning: (peerId, oldKey, newKey) => {
        this.peerFeatures?.keys.addKeyWarning(peerId, oldKey, newKey);
        this.changed();
      },
      onKeyRotated: (oldPeerId, newPeerId) => {
        this.peerFeatures?.keys.addKeyRotation(oldPeerId, newPeerId);
        this.changed();
      },
      onPeerVersion: (peerId, version) => {
        this.peerFeatures?.keys.setPeerVersion(peerId, version);
        this.changed();
      },
      // The voice connection's messages, which skip the dispatcher's checks.
      onCallSignal: (peerId, message) =>
        this.calls?.handleCallSignal(peerId, message as PeerMessage),
    };
    this.sendContext = {
      connMgr: this.connMgr,
      identityRef: this.identityRef,
      peerX25519Ref: this.peerX25519Ref,
      wire,
      discoveryClient: this.signalingRef,
    };
    const env: FeatureEnvironment = {
      call: this.call,
      // A service given its own bridge uses it for everything.
      callRows: options.call ? rowsOver(options.call) : invokeRows,
      dispatch: this.dispatchContext,
      send: this.sendContext,
      knownServers: this.knownServers,
      signaling: () => this.signalingRef.current,
      topology: () => this.topology,
      iceServers: () => this.iceServers,
      publish: () => this.changed(),
      // The coordinator exists by the time a feature asks.
      unlink: (peerId) => this.coordinator.unlink(peerId),
    };
    const features = (options.features ?? installedFeatures).map((make) => make(env));
    this.peerFeatures = features.find((f) => f.peerFeatures)?.peerFeatures ?? null;
    this.calls = features.find((f) => f.calls)?.calls ?? null;
    this.hooks = combineHooks(features.map((f) => f.hooks ?? {}));
    this.contacts = features.reduce<ContactDirectory>((c, f) => f.contacts ?? c, noContacts);
    this.coordinator = new LinkCoordinator({
      connMgr: this.connMgr,
      hooks: this.hooks,
      contacts: this.contacts,
      knownServers: this.knownServers,
      wire,
      signaling: () => this.signalingRef.current,
      localPeerId: () => this.localPeerIdRef.current,
      localDeviceId: () => this.signalingRef.current?.localDeviceId ?? null,
    });
  }

  /** The identity record read at start-up; kept until the user interface is next loaded. */
  get identity(): IdentityInfo | null {
    return this.identityRef.current;
  }

  get localPeerId(): string | null {
    return this.localPeerIdRef.current;
  }

  get signalingClient(): SignalingClient | null {
    return this.signalingRef.current;
  }

  /**
   * The start-up sequence. Every step logs its own failure and the sequence goes on, except
   * `get_identity_info`: its failure ends the sequence with a rejection (left unhandled by the
   * caller, so it reaches the crash capture); when it answers nothing, or the service was
   * stopped meanwhile, the main screen stays up without networking.
   */
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    // Leaving the page (window closed, reload, app exit) closes every link with a goodbye, so
    // that peers see this side go at once instead of waiting for their timers.
    this.pageEvents()?.addEventListener("pagehide", this.onPageHide);
    // Without the backend nothing can be stored, so nothing may be received or acknowledged.
    this.unsubscribeBackendLost = (this.options.onBackendLost ?? onBackendLost)(() =>
      this.loseBackend(),
    );
    this.startBackground();

    // No load waits for another: the contacts, the groups, the newest messages, the sync
    // positions and the identity's own steps all run at once (a feature whose loads depend on
    // each other orders them itself). Signaling opens when every one is in, so that nothing from
    // a peer arrives before the state it lands in.
    const loads = Promise.all([
      this.step("load groups", () => this.hooks.loadGroups()),
      this.step("load messages", () => this.hooks.loadMessages()),
      this.step("load contacts", () => this.hooks.loadContacts()),
      this.step("load sync states", () => this.hooks.loadSyncStates()),
    ]);
    const [info] = await Promise.all([this.loadIdentity(), loads]);
    // The notification permission and the sound, which the first screen does not need, are
    // prepared once it has its data and before anything can arrive.
    await this.step("prepare notifications", () => this.hooks.prepareNotifications());
    if (!info || this.stopped) return;
    await this.openSignaling(info);
  }

  /** The identity, its keys, the site id and the device id; null when there is no identity. */
  private async loadIdentity(): Promise<IdentityInfo | null> {
    // The own key and the pinned keys (which the first conversation's decryption waits for) are
    // asked for beside the identity, and taken in, in this order, once it is known.
    const ownKey = this.call<string>("get_x25519_public_key");
    const knownKeys = this.call<unknown[]>("db_get_all_known_keys");
    for (const early of [ownKey, knownKeys]) early.catch(() => {}); // Taken below.
    const info = await this.call<IdentityInfo | null>("get_identity_info");
    if (!info || this.stopped) return null;
    this.identityRef.current = info;
    this.localPeerIdRef.current = info.public_key;
    this.changed();

    await this.loadOwnKey(info.public_key, ownKey);
    await this.step("identity loaded", () => this.hooks.identityLoaded(info, this.localX25519));
    await Promise.all([this.loadKnownKeys(knownKeys), this.loadSiteId(), this.loadDeviceId()]);
    return info;
  }

  /** Teardown: no reconnects, no links, no timers. */
  stop(): void {
    if (this.stopped) return;
    this.stopped = true;
    this.pageEvents()?.removeEventListener("pagehide", this.onPageHide);
    try {
      this.hooks.leaving();
    } catch (err) {
      appLog.error("failed to finish before leaving:", err);
    }
    this.unsubscribeBackendLost?.();
    this.unsubscribeBackendLost = null;
    this.signalingRef.current?.disconnect();
    this.connMgr.closeAll();
    if (this.dialInterval !== null) clearInterval(this.dialInterval);
    this.dialInterval = null;
    for (const timer of this.firstDialTimers) clearTimeout(timer);
    this.firstDialTimers.clear();
    try {
      this.hooks.stopBackground();
    } catch (err) {
      appLog.error("failed to stop background work:", err);
    }
  }

  private loseBackend(): void {
    appLog.error("the backend is gone — network stopped; the app must be restarted");
    this.backendLost = true;
    this.stop();
    this.publishConnections();
  }

  private pageEvents(): Pick<EventTarget, "addEventListener" | "removeEventListener"> | null {
    if (this.options.pageEvents !== undefined) return this.options.pageEvents;
    return typeof window === "undefined" ? null : window;
  }

  /** Switches to another signaling server: closes every peer link and prefers that server. */
  switchNode(url: string): void {
    const client = this.signalingRef.current;
    if (!client) return;
    this.hopping = true;
    this.connMgr.closeAll();
    this.publishConnections();
    client.connectToServer(url);
    this.knownServers.setPreferred(url);
    this.changed();
  }

  /** The link of a peer, for the call controller. */
  getConnection(peerId: string): PeerLink | undefined {
    return this.connMgr.get(peerId);
  }

  /** Runs the dial pass now (it also runs every 10 s and shortly after each connect). */
  dialPass(): void {
    if (!this.stopped) this.coordinator.dialPass();
  }

  // Key, contact, presence and typing state and operations (held by the peer features).

  /** Tells every peer with an open data channel that this identity moved to a new key. */
  broadcastKeyRotation(oldPublicKey: string, newPublicKey: string, signature: string): void {
    this.peerFeatures?.broadcastKeyRotation(oldPublicKey, newPublicKey, signature);
  }

  getPeerX25519Key(peerId: string): string | undefined {
    return this.peerX25519Ref.current.get(peerId);
  }

  get peerKeyVersion(): number {
    return this.peerFeatures?.keys.peerKeyVersion ?? 0;
  }

  get keyWarnings(): ReadonlyMap<string, KeyWarning> {
    return this.peerFeatures?.keys.keyWarnings ?? new Map();
  }

  dismissKeyWarning(peerId: string): Promise<void> {
    return this.peerFeatures?.dismissKeyWarning(peerId) ?? Promise.resolve();
  }

  get keyRotations(): readonly KeyRotation[] {
    return this.peerFeatures?.keys.keyRotations ?? [];
  }

  dismissKeyRotation(oldPeerId: string): void {
    this.peerFeatures?.dismissKeyRotation(oldPeerId);
  }

  get peerVersions(): ReadonlyMap<string, string> {
    return this.peerFeatures?.keys.peerVersions ?? new Map();
  }

  sendContactRequest(peerId: string): void {
    this.peerFeatures?.sendContactRequest(peerId);
  }

  respondToContactRequest(peerId: string, accepted: boolean): void {
    this.peerFeatures?.respondToContactRequest(peerId, accepted);
  }

  get typingPeerIds(): ReadonlySet<string> {
    return this.peerFeatures?.typingPeerIds ?? new Set();
  }

  getPeerPresence(peerId: string): PeerPresence {
    return this.peerFeatures?.getPeerPresence(peerId) ?? "offline";
  }

  sendTypingIndicator(peerId: string, typing: boolean): void {
    this.peerFeatures?.sendTypingIndicator(peerId, typing);
  }

  private startBackground(): void {
    this.dialInterval = setInterval(() => this.dialPass(), DIAL_INTERVAL_MS);
    void this.step("start background work", () => this.hooks.startBackground());
  }

  private async step(name: string, run: () => unknown): Promise<void> {
    const started = performance.now();
    try {
      await run();
    } catch (err) {
      appLog.warn(`start-up step failed (${name}):`, err);
    }
    // Each step's span, for the performance panel and the start-up benchmark.
    performance.measure(`start-up: ${name}`, { start: started });
  }

  private async loadOwnKey(peerId: string, asked: Promise<string>): Promise<void> {
    try {
      const key = await asked;
      if (typeof key !== "string") throw new Error("no key");
      this.localX25519 = key;
      this.peerX25519Ref.current.set(peerId, key);
      cryptoLog.info("X25519 public key:", key.slice(0, 8));
    } catch (err) {
      cryptoLog.warn("failed to derive X25519 key", err);
    }
  }

  private async loadKnownKeys(asked: Promise<unknown[]>): Promise<void> {
    try {
      const rows = await asked;
      const valid = Array.isArray(rows) ? rows.filter(isKnownKeyRow) : [];
      const keys = this.peerX25519Ref.current;
      for (const row of valid) {
        if (!keys.has(row.peerId)) keys.set(row.peerId, row.x25519Public);
        if (typeof row.displayName === "string" && row.displayName !== "") {
          this.hooks.rememberDisplayName(row.peerId, row.displayName);
        }
      }
      cryptoLog.info(`loaded ${valid.length} known peer keys`);
      this.hooks.knownKeysLoaded();
    } catch (err) {
      cryptoLog.warn("failed to load known keys", err);
    }
  }

  private async loadSiteId(): Promise<void> {
    try {
      const siteId = await this.call<string | null>("db_get_site_id");
      this.localSiteIdRef.current = typeof siteId === "string" ? siteId : null;
      syncLog.info("local site ID:", this.localSiteIdRef.current?.slice(0, 8) ?? null);
    } catch (err) {
      syncLog.warn("failed to get site id", err);
    }
  }

  /**
   * This installation's device id, kept in its store: two installations of one identity are two
   * devices, and an installation stays the same device across starts (the page's own storage
   * does not outlive a start). Without the store the page's id serves.
   */
  private async loadDeviceId(): Promise<void> {
    try {
      const stored = await this.call<string | null>("db_get_app_setting", {
        key: DEVICE_ID_SETTING,
      });
      if (typeof stored === "string" && DEVICE_ID_PATTERN.test(stored)) {
        this.deviceId = stored;
        return;
      }
      const id = crypto.randomUUID();
      await this.call("db_set_app_setting", { key: DEVICE_ID_SETTING, value: id });
      this.deviceId = id;
    } catch (err) {
      webrtcLog.warn("failed to load the device id:", err);
    }
  }

  private async openSignaling(info: IdentityInfo): Promise<void> {
    const config = await (this.options.loadConfig ?? loadAppConfig)();
    if (this.stopped) return;
    this.knownServers.setDefaultServer(config.signalingUrl);
    const client = new SignalingClient(
      info.public_key,
      info.display_name ?? "",
      {
        onConnected: (url) => this.onConnected(url),
        onDisconnected: () => {
          this.connected = false;
          this.changed();
        },
        onReconnecting: (attempt) => {
          this.reconnectAttempt = attempt;
          this.changed();
        },
        onChallenge: (nonce) => void this.answerChallenge(nonce),
        onSignal: (from, payload) => this.coordinator.handleSignal(from, payload),
        onConnectResult: (result) => this.coordinator.handleConnectResult(result),
        onContactRequest: (from, name) => this.hooks.onServerContactRequest(from, name),
        onNetworkMap: (topology) => {
          this.topology = topology;
          this.knownServers.add(topology.servers.map((s) => s.url));
          this.changed();
        },
        onRegistered: () => this.hooks.signalingRegistered(),
        onMailbox: (frame) => this.hooks.onMailboxFrame(frame),
        onIceServers: (servers) => {
          this.iceServers = sanitizeIceServers(servers);
          webrtcLog.info(`ICE servers updated: ${this.iceServers.length} server(s)`);
        },
      },
      readCachedGeo(),
      {
        knownServers: this.knownServers,
        createSocket: this.options.createSocket,
        ...(this.deviceId ? { deviceId: () => this.deviceId! } : {}),
      },
    );
    this.signalingRef.current = client;
    client.connect();
    const position = await findPosition(this.options.geoSources);
    if (position && !this.stopped) client.updateGeo(position);
  }

  private onConnected(url: string): void {
    this.connected = true;
    this.reconnectAttempt = 0;
    this.connectedServerUrl = url;
    this.hopping = false;
    this.changed();
    const timer = setTimeout(() => {
      this.firstDialTimers.delete(timer);
      this.dialPass();
    }, FIRST_DIAL_DELAY_MS);
    this.firstDialTimers.add(timer);
  }

  private async answerChallenge(nonce: string): Promise<void> {
    try {
      const signature = await this.call<string>("sign_key_exchange", { x25519PublicHex: nonce });
      this.signalingRef.current?.sendChallengeResponse(signature);
    } catch (err) {
      authLog.error("failed to sign challenge:", err);
    }
  }

  private publishConnections(): void {
    this.connectedPeerIds = this.connMgr.getConnectedPeerIds();
    this.reconnectingPeerIds = this.connMgr.getReconnectingPeerIds();
    this.changed();
    try {
      this.hooks.connectionsChanged();
    } catch (err) {
      webrtcLog.error("connections changed hook failed:", err);
    }
  }

  /** The local X25519 public key, once known. */
  get localX25519PublicKey(): string | null {
    return this.localX25519;
  }
}

/** Exported so that screen tests can supply a service of their own. */
export const NetworkContext = createContext<NetworkService | null>(null);

/** Runs the given service while mounted (start on mount, stop on unmount) and hands it down. */
export function NetworkServiceProvider({
  service,
  children,
}: {
  service: NetworkService;
  children: ReactNode;
}) {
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
