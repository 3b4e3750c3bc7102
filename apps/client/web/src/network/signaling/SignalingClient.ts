// The one link to a signaling server: a WebSocket that registers the local identity, answers
// the server's challenge and pings, relays WebRTC negotiation and contact requests, and
// reconnects on its own, rotating through the KnownServerList.

import { getLogger } from "../../lib/logger";
import { getDeviceId } from "./deviceId";
import {
  asMailboxFrame,
  MAX_SIGNALING_MESSAGE_CHARS,
  PROTOCOL_VERSION,
  isSignalPayload,
  isTopology,
  type ConnectResult,
  type GeoPosition,
  type MailboxFrame,
  type SignalPayload,
  type Topology,
} from "./protocol";
import type { KnownServerList } from "./serverUrls";

export const HEARTBEAT_TIMEOUT_MS = 40_000;
export const RECONNECT_BASE_MS = 1000;
export const RECONNECT_MAX_MS = 30_000;
export const RECONNECT_JITTER_MS = 500;

const SOCKET_OPEN = 1;
const log = getLogger("discovery");

export interface SignalingHandlers {
  onConnected?(serverUrl: string): void;
  onDisconnected?(): void;
  onReconnecting?(attempt: number): void;
  onChallenge?(nonce: string): void;
  onSignal?(fromPeerId: string, payload: SignalPayload): void;
  onContactRequest?(fromPeerId: string, displayName: string): void;
  onNetworkMap?(topology: Topology): void;
  onIceServers?(servers: unknown[]): void;
  onConnectResult?(result: ConnectResult): void;
  /** The server accepted the challenge's answer: frames that need registration may go. */
  onRegistered?(): void;
  onMailbox?(frame: MailboxFrame): void;
}

export interface SignalingOptions {
  knownServers: KnownServerList;
  createSocket?: (url: string) => WebSocket;
  /** Uniform in [0, 1); used for the reconnect jitter. */
  random?: () => number;
  deviceId?: () => string;
}

/** Delay before reconnect attempt n (1-based), before jitter. */
export function reconnectBaseDelay(attempt: number): number {
  return Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** (attempt - 1));
}

type Timer = ReturnType<typeof setTimeout>;

export class SignalingClient {
  private ws: WebSocket | null = null;
  private heartbeatTimeout: Timer | null = null;
  private reconnectTimeout: Timer | null = null;
  private shouldReconnect = true;
  private reconnectAttempt = 0;
  private serverIndex = 0;
  private currentServerUrlValue = "";
  private registeredValue = false;
  private targetUrl: string | null = null;
  private geo: GeoPosition | null;
  private readonly knownServers: KnownServerList;
  private readonly createSocket: (url: string) => WebSocket;
  private readonly random: () => number;
  private readonly deviceId: () => string;

  constructor(
    readonly peerId: string,
    readonly displayName: string,
    private readonly handlers: SignalingHandlers,
    geo: GeoPosition | null,
    options: SignalingOptions,
  ) {
    this.geo = geo;
    this.knownServers = options.knownServers;
    this.createSocket = options.createSocket ?? ((url) => new WebSocket(url));
    this.random = options.random ?? Math.random;
    this.deviceId = options.deviceId ?? (() => getDeviceId());
  }

  get currentServerUrl(): string {
    return this.currentServerUrlValue;
  }

  get isOpen(): boolean {
    return this.ws?.readyState === SOCKET_OPEN;
  }

  /** True once the server registered this connection (until it closes). */
  get isRegistered(): boolean {
    return this.isOpen && this.registeredValue;
  }

  connect(): void {
    this.shouldReconnect = true;
    const list = this.knownServers.read();
    if (this.targetUrl === null && list.length === 0) {
      log.warn("no server URLs available, skipping connection");
      return;
    }
    let url: string;
    if (this.targetUrl !== null) {
      url = this.targetUrl;
      this.targetUrl = null;
    } else if (this.serverIndex === 0) {
      const preferred = this.knownServers.getPreferred();
      url = preferred !== null && list.includes(preferred) ? preferred : list[0]!;
    } else {
      url = list[this.serverIndex % list.length]!;
    }
    this.currentServerUrlValue = url;
    log.info(`connecting to ${url}`);
    let socket: WebSocket;
    try {
      socket = this.createSocket(url);
    } catch (err) {
      // An address the platform refuses: treat it like a socket that closed at once.
      log.warn(`cannot open socket to ${url}:`, err);
      this.ws = null;
      this.afterClose();
      return;
    }
    this.ws = socket;
    this.registeredValue = false;
    this.armHeartbeat();
    socket.onopen = () => {
      if (this.ws !== socket) return;
      this.reconnectAttempt = 0;
      this.serverIndex = 0;
      const register: Record<string, unknown> = {
        type: "register",
        peerId: this.peerId,
        displayName: this.displayName,
        deviceId: this.deviceId(),
        protocolVersion: PROTOCOL_VERSION,
      };
      if (this.geo) register.geo = this.geo;
      this.send(register);
      this.handlers.onConnected?.(this.currentServerUrlValue);
    };
    socket.onerror = () => {
      // The close event that follows does the work.
    };
    socket.onclose = () => {
      if (this.ws !== socket) return;
      this.ws = null;
      this.afterClose();
    };
    socket.onmessage = (event: MessageEvent) => {
      if (this.ws !== socket) return;
      this.receive(event.data);
    };
  }

  disconnect(): void {
    this.shouldReconnect = false;
    this.clearTimers();
    const socket = this.ws;
    if (socket) {
      try {
        socket.close();
      } catch {
        // Already closing.
      }
    }
  }

  /** Switches to the given server at once; the old socket is dropped without a disconnect. */
  connectToServer(url: string): void {
    this.targetUrl = url;
    const socket = this.ws;
    this.ws = null;
    if (socket) {
      socket.onopen = null;
      socket.onmessage = null;
      socket.onclose = null;
      socket.onerror = null;
      try {
        socket.close();
      } catch {
        // Already closing.
      }
    }
    this.clearTimers();
    this.connect();
  }

  updateGeo(geo: GeoPosition): void {
    this.geo = geo;
    if (this.isOpen) this.send({ type: "geo-update", geo });
  }

  sendChallengeResponse(signature: string): void {
    this.send({ type: "challenge-response", signature });
  }

  connectToPeer(targetPeerId: string): void {
    this.send({ type: "connect-to-peer", targetPeerId });
  }

  /** Relays a negotiation message; it names this device as its sender. */
  sendSignal(targetPeerId: string, payload: SignalPayload): void {
    this.send({ type: "signal", targetPeerId, payload: { ...payload, deviceId: this.deviceId() } });
  }

  /** This device's id, as registered with the server. */
  get localDeviceId(): string {
    return this.deviceId();
  }

  sendContactRequest(targetPeerId: string, displayName: string): void {
    this.send({ type: "contact-request", targetPeerId, displayName });
  }

  /** Leaves an envelope for an identity in the server's mailbox; false when it could not go. */
  depositEnvelope(
    targetPeerId: string,
    messageId: string,
    envelope: Record<string, unknown>,
  ): boolean {
    if (!this.isRegistered) return false;
    return this.send({ type: "mailbox-deposit", targetPeerId, messageId, envelope });
  }

  /** Asks for the envelopes kept for this identity (and the expiry of those it left). */
  collectMailbox(): void {
    if (this.isRegistered) this.send({ type: "mailbox-collect" });
  }

  /** Deletes collected envelopes from this identity's mailbox (at most 100 ids a frame). */
  ackMailbox(ids: readonly string[]): void {
    for (let start = 0; start < ids.length; start += 100) {
      this.send({ type: "mailbox-ack", ids: ids.slice(start, start + 100) });
    }
  }

  /** Sends a frame while the socket is open; otherwise it is lost (there is no queue). */
  private send(frame: Record<string, unknown>): boolean {
    const socket = this.ws;
    if (!socket || socket.readyState !== SOCKET_OPEN) return false;
    const text = JSON.stringify(frame);
    if (text.length > MAX_SIGNALING_MESSAGE_CHARS) {
      log.warn("outgoing signaling message too large, dropping");
      return false;
    }
    socket.send(text);
    return true;
  }

  /** The first frame the server sends after registration (ICE servers, then the map). */
  private noteRegistered(): void {
    if (this.registeredValue) return;
    this.registeredValue = true;
    this.handlers.onRegistered?.();
  }

  private afterClose(): void {
    this.clearTimers();
    this.handlers.onDisconnected?.();
    if (!this.shouldReconnect) return;
    this.reconnectAttempt += 1;
    const attempt = this.reconnectAttempt;
    const list = this.knownServers.read();
    if (list.length > 0) {
      const current = list.indexOf(this.currentServerUrlValue);
      const u = current < 0 ? 0 : current;
      this.serverIndex = (u + attempt - 1) % list.length;
      log.info(`will try ${list[this.serverIndex]} (attempt #${attempt})`);
    }
    this.handlers.onReconnecting?.(attempt);
    const delay = reconnectBaseDelay(attempt) + Math.floor(this.random() * RECONNECT_JITTER_MS);
    this.reconnectTimeout = setTimeout(() => {
      this.reconnectTimeout = null;
      this.connect();
    }, delay);
  }

  private armHeartbeat(): void {
    if (this.heartbeatTimeout !== null) clearTimeout(this.heartbeatTimeout);
    this.heartbeatTimeout = setTimeout(() => {
      this.heartbeatTimeout = null;
      log.warn("heartbeat timeout, closing");
      try {
        this.ws?.close();
      } catch {
        // Already closing.
      }
    }, HEARTBEAT_TIMEOUT_MS);
  }

  private clearTimers(): void {
    if (this.heartbeatTimeout !== null) clearTimeout(this.heartbeatTimeout);
    if (this.reconnectTimeout !== null) clearTimeout(this.reconnectTimeout);
    this.heartbeatTimeout = null;
    this.reconnectTimeout = null;
  }

  private receive(data: unknown): void {
    if (typeof data !== "string") return;
    if (data.length > MAX_SIGNALING_MESSAGE_CHARS) {
      log.warn("rejected oversized signaling message");
      return;
    }
    let frame: unknown;
    try {
      frame = JSON.parse(data);
    } catch (err) {
      log.error("failed to parse server message:", err);
      return;
    }
    if (typeof frame !== "object" || frame === null || Array.isArray(frame)) return;
    const msg = frame as Record<string, unknown>;
    switch (msg.type) {
      case "challenge":
        if (typeof msg.nonce !== "string") {
          log.warn("invalid challenge payload");
          return;
        }
        this.handlers.onChallenge?.(msg.nonce);
        return;
      case "ping":
        this.send({ type: "pong" });
        this.armHeartbeat();
        return;
      case "signal":
        if (typeof msg.fromPeerId !== "string" || !isSignalPayload(msg.payload)) {
          log.warn("invalid signal payload");
          return;
        }
        this.handlers.onSignal?.(msg.fromPeerId, msg.payload);
        return;
      case "contact-request":
        if (typeof msg.fromPeerId !== "string" || typeof msg.displayName !== "string") {
          log.warn("invalid contact-request payload");
          return;
        }
        this.handlers.onContactRequest?.(msg.fromPeerId, msg.displayName);
        return;
      case "network-map":
        if (!isTopology(msg.topology)) {
          log.warn("invalid network-map payload");
          return;
        }
        this.handlers.onNetworkMap?.(msg.topology);
        this.noteRegistered();
        return;
      case "ice-servers":
        if (Array.isArray(msg.servers)) this.handlers.onIceServers?.(msg.servers);
        this.noteRegistered();
        return;
      case "connect-result": {
        if (typeof msg.targetPeerId !== "string") {
          log.warn("invalid connect-result payload");
          return;
        }
        const result: ConnectResult = {
          targetPeerId: msg.targetPeerId,
          connected: msg.connected === true,
        };
        if (typeof msg.reason === "string") result.reason = msg.reason;
        this.handlers.onConnectResult?.(result);
        return;
      }
      case "error":
        if (typeof msg.message === "string") log.error(msg.message);
        return;
      default: {
        const mailbox = asMailboxFrame(msg);
        if (mailbox) this.handlers.onMailbox?.(mailbox);
        else if (typeof msg.type === "string" && msg.type.startsWith("mailbox-")) {
          log.warn(`invalid ${msg.type} payload`);
        }
        return;
      }
    }
  }
}
