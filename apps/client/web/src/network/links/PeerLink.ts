// One WebRTC connection to one remote peer with its single data channel. Negotiation goes
// through the signaling server (`sendSignal`); ICE is supervised: a link that does not open
// within 30 s is closed, and a failed ICE connection is restarted up to twice.
//
// Liveness: an open link sends a small keepalive whenever it has sent nothing for 2 s, and once
// the peer has shown that it does the same, 7 s without a word from it close the link ("peer-
// silent"): a crashed, frozen or cut-off peer is noticed within seconds, not by the ICE timers.
// A link that is left on purpose says goodbye first, so the peer closes its side at once.
//
// Negotiation after the first offer (media changes, ICE restarts) may start on both sides at
// once. The side that sent the first offer stands firm and ignores a crossing offer; the other
// side ("polite") rolls its own offer back, answers, and makes its change again once the link is
// stable. Either side may so renegotiate at any time without the two offers deadlocking.

import { getLogger } from "../../lib/logger";
import type { IceServerEntry, SignalPayload } from "../signaling/protocol";
import { id8, wire } from "../dispatch/envelope";
import { testSwitch } from "../testSwitches";

export const DATA_CHANNEL_LABEL = "data";
export const ICE_TIMEOUT_MS = 30_000;
export const MAX_ICE_RESTARTS = 2;
/** An open link sends a keepalive when it has sent nothing for this long. */
export const KEEPALIVE_INTERVAL_MS = 2_000;
/** A peer that keeps its links alive and says nothing for this long is taken to be gone. */
export const SILENCE_TIMEOUT_MS = 7_000;
/** How often an open link looks at its keepalive and silence clocks. */
export const LIVENESS_TICK_MS = 1_000;
/**
 * ICE that reports "disconnected" mostly recovers by itself (a peer busy for a moment misses a
 * few connectivity checks); only a path still disconnected after this long is restarted.
 */
export const DISCONNECTED_GRACE_MS = 5_000;

/** Link-level messages, handled by the link itself and never passed on to the dispatcher. */
export const KEEPALIVE_TYPE = "keepalive";
export const GOODBYE_TYPE = "goodbye";
const KEEPALIVE_TEXT = wire({ type: KEEPALIVE_TYPE });
const GOODBYE_TEXT = wire({ type: GOODBYE_TYPE });
/** Longer texts are never link-level messages (they are not even parsed here). */
const MAX_LINK_MESSAGE_LENGTH = 64;

export type CloseReason =
  | "ice-failed"
  | "ice-timeout"
  | "data-channel-error"
  /** The peer said goodbye. */
  | "peer-left"
  /** Nothing arrived from a peer that keeps its links alive. */
  | "peer-silent"
  /** A new link to the same peer took this one's place. */
  | "replaced";

export interface PeerLinkHandlers {
  onOpen(): void | Promise<void>;
  onClose(reason: CloseReason | null): void;
  onMessage(data: unknown): void;
  onTrack?(event: RTCTrackEvent): void;
  /** The peer opened a channel of its own beside the link's (a file's); the handler owns it. */
  onSideChannel?(channel: RTCDataChannel): void;
}

export type SendSignal = (payload: SignalPayload) => void;

export type PeerConnectionFactory = (config: RTCConfiguration) => RTCPeerConnection;

export const browserPeerConnection: PeerConnectionFactory = (config) =>
  new RTCPeerConnection(config);

const log = getLogger("webrtc");

/** A random id for a new link: 96 bits as hex. */
export function newLinkId(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(12));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The type of a link-level message, or null for anything else. */
function linkMessageType(data: unknown): string | null {
  if (typeof data !== "string" || data.length > MAX_LINK_MESSAGE_LENGTH) return null;
  if (data === KEEPALIVE_TEXT) return KEEPALIVE_TYPE;
  if (data === GOODBYE_TEXT) return GOODBYE_TYPE;
  try {
    const type = (JSON.parse(data) as { type?: unknown } | null)?.type;
    return type === KEEPALIVE_TYPE || type === GOODBYE_TYPE ? type : null;
  } catch {
    return null;
  }
}

export class PeerLink {
  readonly pc: RTCPeerConnection;
  /** This link's own id, sent with every negotiation message. */
  readonly linkId: string = newLinkId();
  /** The id of the peer's side of this link, once its offer or answer named one. */
  remoteLinkId: string | null = null;
  /**
   * The peer's device on the other end, once its offer or answer named one (or set beforehand
   * when this link answers that device's request); negotiation messages are addressed to it.
   */
  remoteDeviceId: string | null = null;
  dataChannel: RTCDataChannel | null = null;
  /** Senders waiting for the channel's queue to drain (see `drained`). */
  private drainWaiters: (() => void)[] = [];
  iceRestartCount = 0;
  closeReason: CloseReason | null = null;
  private iceTimer: ReturnType<typeof setTimeout> | null = null;
  /** ICE is "connected" or "completed" (a channel can still report "open" on a dead path). */
  private iceConnected = false;
  private closed = false;
  private negotiationStarted = false;
  private livenessTimer: ReturnType<typeof setInterval> | null = null;
  private disconnectedTimer: ReturnType<typeof setTimeout> | null = null;
  private lastSent = 0;
  private lastHeard = 0;
  private lastTick = 0;
  /**
   * Whether this side yields when both sides offer at once: the side that answered the link's
   * first offer does, the side that made it does not.
   */
  polite = false;
  /** An offer of ours is being made (between createOffer and sending it). */
  private makingOffer = false;
  /** The last offer from the peer was ignored as a collision (its candidates may not apply). */
  private ignoreOffer = false;
  /** A renegotiation or ICE restart that waits until the current negotiation is settled. */
  private pendingOffer: { iceRestart: boolean } | null = null;
  /** What the last renegotiation offer we sent was for. */
  private lastOffer: { iceRestart: boolean } = { iceRestart: false };
  private signalQueue: Promise<void> = Promise.resolve();
  /** The peer sends keepalives, so its silence means it is gone. */
  private peerKeepsAlive = false;

  constructor(
    readonly remotePeerId: string,
    private readonly sendSignal: SendSignal,
    private readonly handlers: PeerLinkHandlers,
    iceServers: readonly IceServerEntry[] = [],
    createPeerConnection: PeerConnectionFactory = browserPeerConnection,
  ) {
    const config: RTCConfiguration = iceServers.length > 0 ? { iceServers: [...iceServers] } : {};
    if (testSwitch("relay-only")) config.iceTransportPolicy = "relay";
    this.pc = createPeerConnection(config);
    this.pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c) return;
      this.signal({
        type: "ice-candidate",
        candidate: c.candidate,
        sdpMid: c.sdpMid ?? null,
        sdpMLineIndex: c.sdpMLineIndex ?? null,
      });
    };
    this.pc.ontrack = (event) => this.handlers.onTrack?.(event);
    this.pc.ondatachannel = (event) => {
      const channel = event.channel;
      if (channel.label === DATA_CHANNEL_LABEL) this.attachDataChannel(channel);
      else if (this.handlers.onSideChannel) this.handlers.onSideChannel(channel);
      else channel.close();
    };
    this.pc.oniceconnectionstatechange = () => this.onIceState(this.pc.iceConnectionState);
    this.pc.onsignalingstatechange = () => {
      if (this.pc.signalingState === "stable") this.offerPending();
    };
  }

  private get tag(): string {
    return `${id8(this.remotePeerId)}...`;
  }

  /** Caller side: creates the data channel and sends an offer. */
  async createOffer(): Promise<void> {
    this.negotiationStarted = true;
    this.polite = false;
    this.attachDataChannel(this.pc.createDataChannel(DATA_CHANNEL_LABEL, { ordered: true }));
    this.makingOffer = true;
    try {
      const offer = await this.pc.createOffer();
      await this.pc.setLocalDescription(offer);
      this.signal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? offer.sdp ?? "" });
    } finally {
      this.makingOffer = false;
    }
    this.startIceTimer();
  }

  /**
   * Applies an offer, answer or ICE candidate from the remote peer. Messages are applied one at a
   * time in arrival order: each decision about a crossing offer needs the state the one before
   * it left.
   */
  handleSignal(payload: SignalPayload): Promise<void> {
    if (payload.type === "offer" || payload.type === "answer") {
      // Known at once, so that the next message is matched against this link right away.
      this.remoteLinkId ??= payload.linkId ?? null;
      this.remoteDeviceId ??= payload.deviceId ?? null;
    }
    if (payload.type === "offer" && !this.negotiationStarted) {
      // The first offer of a link comes from its offering side: this one answers and yields.
      this.negotiationStarted = true;
      this.polite = true;
    }
    const applied = this.signalQueue.then(() => this.applySignal(payload));
    this.signalQueue = applied.catch(() => {});
    return applied;
  }

  private async applySignal(payload: SignalPayload): Promise<void> {
    if (this.closed) return;
    switch (payload.type) {
      case "offer": {
        const collision = this.makingOffer || this.pc.signalingState !== "stable";
        this.ignoreOffer = collision && !this.polite;
        if (this.ignoreOffer) {
          log.debug(`ignored a crossing offer from ${this.tag} — ours stands`);
          return;
        }
        if (this.pc.signalingState === "have-local-offer") {
          // Ours crossed theirs: theirs goes first, ours is made again once it is settled.
          await this.pc.setLocalDescription({ type: "rollback" });
          this.pendingOffer ??= this.lastOffer;
        }
        await this.pc.setRemoteDescription({ type: "offer", sdp: payload.sdp });
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.signal({ type: "answer", sdp: this.pc.localDescription?.sdp ?? answer.sdp ?? "" });
        this.startIceTimer();
        return;
      }
      case "answer":
        if (this.pc.signalingState !== "have-local-offer") {
          // The offer it answers was rolled back or already answered.
          log.debug(`dropped an answer from ${this.tag} for no offer of ours`);
          return;
        }
        await this.pc.setRemoteDescription({ type: "answer", sdp: payload.sdp });
        return;
      case "ice-candidate":
        try {
          await this.pc.addIceCandidate({
            candidate: payload.candidate,
            sdpMid: payload.sdpMid,
            sdpMLineIndex: payload.sdpMLineIndex,
          });
        } catch (err) {
          // Candidates of an offer that was ignored do not apply; any other failure is real.
          if (!this.ignoreOffer) throw err;
        }
        return;
      case "offer-request":
        // Answered by the link coordinator, which decides whether to offer.
        return;
    }
  }

  /** Bytes queued on the open data channel, or null when it is not open. */
  bufferedAmount(): number | null {
    const channel = this.dataChannel;
    return channel?.readyState === "open" ? channel.bufferedAmount : null;
  }

  /**
   * Resolves once the channel's queue has drained to `lowWater` bytes (its
   * `bufferedAmountLowThreshold`), or the channel is no longer open. A sender that keeps the
   * queue bounded this way never overflows it (Chromium closes a channel whose queue overflows).
   */
  drained(lowWater: number): Promise<void> {
    const channel = this.dataChannel;
    if (channel?.readyState !== "open" || channel.bufferedAmount <= lowWater) {
      return Promise.resolve();
    }
    channel.bufferedAmountLowThreshold = lowWater;
    return new Promise((resolve) => this.drainWaiters.push(resolve));
  }

  private releaseDrainWaiters(): void {
    const waiters = this.drainWaiters;
    this.drainWaiters = [];
    for (const resolve of waiters) resolve();
  }

  /** Sends on the data channel when it is open; never throws. */
  send(text: string): boolean {
    const channel = this.dataChannel;
    if (channel?.readyState === "open") {
      try {
        channel.send(text);
        this.lastSent = Date.now();
        return true;
      } catch (err) {
        log.error(`send threw for ${this.tag}:`, err);
        return false;
      }
    }
    log.warn(`send failed to ${this.tag} — data channel state: ${channel?.readyState ?? "null"}`);
    return false;
  }

  isOpen(): boolean {
    return this.dataChannel?.readyState === "open";
  }

  isAlive(): boolean {
    if (this.closed) return false;
    const state = this.pc.connectionState;
    return state !== "closed" && state !== "failed";
  }

  /**
   * True from the first offer or answer until the channel opens or the link closes (the ICE timer
   * closes a link that never opens), including the moment between ICE connecting and the channel
   * opening.
   */
  isNegotiating(): boolean {
    return !this.closed && this.negotiationStarted && !this.isOpen();
  }

  addTrack(track: MediaStreamTrack, ...streams: MediaStream[]): RTCRtpSender {
    return this.pc.addTrack(track, ...streams);
  }

  removeTrack(sender: RTCRtpSender): void {
    this.pc.removeTrack(sender);
  }

  /**
   * Makes and sends a new offer (media changes) without touching the ICE timer. While another
   * negotiation is under way it is made once that one is settled.
   */
  async renegotiate(): Promise<void> {
    await this.offerAgain(false);
  }

  /**
   * A new offer on this link: one negotiation at a time, so an offer asked for while another is
   * under way (ours or the peer's) waits for the link to be stable again.
   */
  private async offerAgain(iceRestart: boolean): Promise<boolean> {
    if (this.closed) return false;
    if (this.makingOffer || this.pc.signalingState !== "stable") {
      this.pendingOffer = { iceRestart: iceRestart || (this.pendingOffer?.iceRestart ?? false) };
      return false;
    }
    this.makingOffer = true;
    try {
      const offer = await this.pc.createOffer(iceRestart ? { iceRestart: true } : undefined);
      if (this.closed) return false;
      if (this.pc.signalingState !== "stable") {
        // The peer's offer came first and was taken: ours follows it.
        this.pendingOffer = { iceRestart: iceRestart || (this.pendingOffer?.iceRestart ?? false) };
        return false;
      }
      await this.pc.setLocalDescription(offer);
      if (this.closed) return false;
      this.lastOffer = { iceRestart };
      this.signal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? offer.sdp ?? "" });
      return true;
    } finally {
      this.makingOffer = false;
    }
  }

  /** Makes the offer that waited for the link to be stable. */
  private offerPending(): void {
    const pending = this.pendingOffer;
    if (!pending || this.closed || this.makingOffer) return;
    this.pendingOffer = null;
    // The peer's own restart may have mended the path meanwhile.
    if (pending.iceRestart && this.iceConnected) return;
    const sent = pending.iceRestart ? this.restartIce(false) : this.offerAgain(false);
    sent.catch((err: unknown) => log.warn(`renegotiation failed for ${this.tag}:`, err));
  }

  /**
   * Leaves on purpose (the page goes away, the network stops): says goodbye on an open channel
   * so that the peer closes its side at once, then closes quietly.
   */
  leave(): void {
    if (this.closed) return;
    if (this.isOpen()) {
      try {
        this.dataChannel!.send(GOODBYE_TEXT);
      } catch {
        // The channel went down meanwhile; closing tells the peer as well.
      }
    }
    this.close();
  }

  /** Closes quietly: every handler is detached first, so no onClose follows. */
  close(): void {
    this.closed = true;
    this.clearIceTimer();
    this.clearDisconnectedTimer();
    this.pendingOffer = null;
    this.stopLiveness();
    const channel = this.dataChannel;
    if (channel) {
      channel.onopen = null;
      channel.onclose = null;
      channel.onerror = null;
      channel.onclosing = null;
      channel.onmessage = null;
      channel.onbufferedamountlow = null;
      try {
        channel.close();
      } catch {
        // Already closed.
      }
    }
    this.releaseDrainWaiters();
    this.pc.onicecandidate = null;
    this.pc.ontrack = null;
    this.pc.ondatachannel = null;
    this.pc.oniceconnectionstatechange = null;
    this.pc.onsignalingstatechange = null;
    this.pc.onnegotiationneeded = null;
    try {
      this.pc.close();
    } catch {
      // Already closed.
    }
  }

  /** Closes and reports the reason through onClose, once. */
  closeWithReason(reason: CloseReason): void {
    if (this.closed) return;
    this.closeReason = reason;
    this.close();
    this.handlers.onClose(reason);
  }

  /**
   * Opens an ordered channel of its own beside the link's (negotiated in-band: the peer gets it
   * through `onSideChannel`), so that bulk data on it never holds the link's messages up. Null
   * while the link is not open.
   */
  openSideChannel(label: string): RTCDataChannel | null {
    if (!this.isOpen() || label === DATA_CHANNEL_LABEL) return null;
    try {
      return this.pc.createDataChannel(label, { ordered: true });
    } catch (err) {
      log.warn(`cannot open a channel beside the link to ${this.tag}:`, err);
      return null;
    }
  }

  private attachDataChannel(channel: RTCDataChannel): void {
    this.dataChannel = channel;
    channel.onbufferedamountlow = () => this.releaseDrainWaiters();
    channel.onopen = () => {
      this.clearIceTimer();
      this.startLiveness();
      try {
        Promise.resolve(this.handlers.onOpen()).catch((err: unknown) =>
          log.error("onOpen error:", err),
        );
      } catch (err) {
        log.error("onOpen error:", err);
      }
    };
    channel.onclose = () => {
      // The link carries one channel; once it is gone the connection is of no further use, and
      // closing it keeps its ICE supervision from restarting a link nobody holds any more.
      const reason = this.closeReason;
      if (this.closed) return;
      this.close();
      this.handlers.onClose(reason);
    };
    // The peer closed its side: the channel stays "closing" until the close is acknowledged,
    // which a peer that closed and died at once never does.
    channel.onclosing = () => this.peerClosing();
    channel.onerror = (event) => {
      log.warn(`data channel error for ${this.tag}:`, event);
      this.closeReason ??= "data-channel-error";
    };
    channel.onmessage = (event) => {
      this.lastHeard = Date.now();
      const linkType = linkMessageType(event.data);
      if (linkType === KEEPALIVE_TYPE) {
        this.peerKeepsAlive = true;
      } else if (linkType === GOODBYE_TYPE) {
        log.info(`${this.tag} said goodbye`);
        this.closeWithReason("peer-left");
      } else {
        this.handlers.onMessage(event.data);
      }
    };
  }

  private peerClosing(): void {
    if (this.closed) return;
    log.info(`${this.tag} closed its side of the link`);
    this.closeWithReason(this.closeReason ?? "peer-left");
  }

  private startLiveness(): void {
    this.stopLiveness();
    const now = Date.now();
    this.lastHeard = now;
    this.lastTick = now;
    this.lastSent = 0;
    this.livenessTimer = setInterval(() => this.checkLiveness(), LIVENESS_TICK_MS);
    // The first keepalive goes out at once: it tells the peer that this side keeps the link
    // alive, so that its silence timer applies from the start.
    this.checkLiveness();
  }

  private stopLiveness(): void {
    if (this.livenessTimer !== null) clearInterval(this.livenessTimer);
    this.livenessTimer = null;
  }

  private checkLiveness(): void {
    if (this.closed) return;
    if (this.dataChannel?.readyState === "closing") {
      this.peerClosing();
      return;
    }
    if (!this.isOpen()) return;
    const now = Date.now();
    // A tick that comes late means this page was held (a long task, a busy machine): what the
    // peer sent meanwhile may still wait in the queue behind this tick, so the time this page
    // did not run does not count as the peer's silence.
    const stalled = now - this.lastTick - LIVENESS_TICK_MS;
    if (stalled > LIVENESS_TICK_MS) this.lastHeard += stalled;
    this.lastTick = now;
    // A peer that never sent a keepalive (an older build) may be idle; once its ICE path is down
    // as well, its silence means it is gone all the same.
    const silenceCounts = this.peerKeepsAlive || !this.iceConnected;
    if (silenceCounts && now - this.lastHeard >= SILENCE_TIMEOUT_MS) {
      log.warn(
        `no word from ${this.tag} for ${Math.round((now - this.lastHeard) / 1000)} s — closing`,
      );
      this.closeWithReason("peer-silent");
      return;
    }
    if (now - this.lastSent >= KEEPALIVE_INTERVAL_MS) {
      try {
        this.dataChannel!.send(KEEPALIVE_TEXT);
        this.lastSent = now;
      } catch {
        // A channel that cannot send is about to report its close.
      }
    }
  }

  /** Sends a negotiation message carrying this link's id and, once known, the peer's ids. */
  private signal(payload: SignalPayload): void {
    this.sendSignal({
      ...payload,
      linkId: this.linkId,
      ...(this.remoteLinkId !== null ? { toLinkId: this.remoteLinkId } : {}),
      ...(this.remoteDeviceId !== null ? { toDeviceId: this.remoteDeviceId } : {}),
    });
  }

  private onIceState(state: RTCIceConnectionState): void {
    if (this.closed) return;
    this.iceConnected = state === "connected" || state === "completed";
    if (state !== "disconnected") this.clearDisconnectedTimer();
    if (state === "connected" || state === "completed") {
      this.clearIceTimer();
      this.iceRestartCount = 0;
      this.closeReason = null;
    } else if (state === "disconnected") {
      if (this.disconnectedTimer === null) {
        this.disconnectedTimer = setTimeout(() => {
          this.disconnectedTimer = null;
          if (!this.closed && this.pc.iceConnectionState === "disconnected") void this.restartIce();
        }, DISCONNECTED_GRACE_MS);
      }
    } else if (state === "failed") {
      if (this.iceRestartCount < MAX_ICE_RESTARTS) {
        void this.restartIce();
      } else {
        log.warn(`ICE restart exhausted for ${this.tag} — closing`);
        this.closeWithReason("ice-failed");
      }
    }
  }

  /**
   * Restarts ICE with a new offer. One that must wait for a negotiation under way (the peer's
   * crossing offer) is made when that one is settled; `count` is false for that second try.
   */
  private async restartIce(count = true): Promise<void> {
    if (count) {
      this.iceRestartCount += 1;
      log.info(`ICE restart attempt ${this.iceRestartCount}/${MAX_ICE_RESTARTS} for ${this.tag}`);
    }
    try {
      if (await this.offerAgain(true)) this.startIceTimer();
    } catch (err) {
      log.warn(`ICE restart failed for ${this.tag}:`, err);
      this.closeWithReason("ice-failed");
    }
  }

  private clearDisconnectedTimer(): void {
    if (this.disconnectedTimer !== null) clearTimeout(this.disconnectedTimer);
    this.disconnectedTimer = null;
  }

  private startIceTimer(): void {
    this.clearIceTimer();
    this.iceTimer = setTimeout(() => {
      this.iceTimer = null;
      // After an ICE restart the data channel keeps reporting "open" while the path is dead
      // (the peer went away and will never answer): only recovered ICE keeps the link.
      if (this.isOpen() && (this.iceConnected || this.iceRestartCount === 0)) return;
      log.warn(`ICE timeout for ${this.tag} — closing`);
      this.closeWithReason("ice-timeout");
    }, ICE_TIMEOUT_MS);
  }

  private clearIceTimer(): void {
    if (this.iceTimer !== null) clearTimeout(this.iceTimer);
    this.iceTimer = null;
  }
}
