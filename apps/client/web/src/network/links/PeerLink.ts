// One WebRTC connection to one remote peer with its single data channel. Negotiation goes
// through the signaling server (`sendSignal`); ICE is supervised: a link that does not open
// within 30 s is closed, and a failed ICE connection is restarted up to twice.

import { getLogger } from "../../lib/logger";
import type { IceServerEntry, SignalPayload } from "../signaling/protocol";
import { id8 } from "../dispatch/envelope";

export const DATA_CHANNEL_LABEL = "data";
export const ICE_TIMEOUT_MS = 30_000;
export const MAX_ICE_RESTARTS = 2;

export type CloseReason = "ice-failed" | "ice-timeout" | "data-channel-error";

export interface PeerLinkHandlers {
  onOpen(): void | Promise<void>;
  onClose(reason: CloseReason | null): void;
  onMessage(data: unknown): void;
  onTrack?(event: RTCTrackEvent): void;
}

export type SendSignal = (payload: SignalPayload) => void;

export type PeerConnectionFactory = (config: RTCConfiguration) => RTCPeerConnection;

export const browserPeerConnection: PeerConnectionFactory = (config) =>
  new RTCPeerConnection(config);

const log = getLogger("webrtc");

export class PeerLink {
  readonly pc: RTCPeerConnection;
  dataChannel: RTCDataChannel | null = null;
  iceRestartCount = 0;
  closeReason: CloseReason | null = null;
  private iceTimer: ReturnType<typeof setTimeout> | null = null;
  /** ICE is "connected" or "completed" (a channel can still report "open" on a dead path). */
  private iceConnected = false;
  private closed = false;

  constructor(
    readonly remotePeerId: string,
    private readonly sendSignal: SendSignal,
    private readonly handlers: PeerLinkHandlers,
    iceServers: readonly IceServerEntry[] = [],
    createPeerConnection: PeerConnectionFactory = browserPeerConnection,
  ) {
    this.pc = createPeerConnection(iceServers.length > 0 ? { iceServers: [...iceServers] } : {});
    this.pc.onicecandidate = (event) => {
      const c = event.candidate;
      if (!c) return;
      this.sendSignal({
        type: "ice-candidate",
        candidate: c.candidate,
        sdpMid: c.sdpMid ?? null,
        sdpMLineIndex: c.sdpMLineIndex ?? null,
      });
    };
    this.pc.ontrack = (event) => this.handlers.onTrack?.(event);
    this.pc.ondatachannel = (event) => this.attachDataChannel(event.channel);
    this.pc.oniceconnectionstatechange = () => this.onIceState(this.pc.iceConnectionState);
  }

  private get tag(): string {
    return `${id8(this.remotePeerId)}...`;
  }

  /** Caller side: creates the data channel and sends an offer. */
  async createOffer(): Promise<void> {
    this.attachDataChannel(this.pc.createDataChannel(DATA_CHANNEL_LABEL, { ordered: true }));
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    this.sendSignal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? offer.sdp ?? "" });
    this.startIceTimer();
  }

  /** Applies an offer, answer or ICE candidate from the remote peer. */
  async handleSignal(payload: SignalPayload): Promise<void> {
    switch (payload.type) {
      case "offer": {
        await this.pc.setRemoteDescription({ type: "offer", sdp: payload.sdp });
        const answer = await this.pc.createAnswer();
        await this.pc.setLocalDescription(answer);
        this.sendSignal({ type: "answer", sdp: this.pc.localDescription?.sdp ?? answer.sdp ?? "" });
        this.startIceTimer();
        return;
      }
      case "answer":
        await this.pc.setRemoteDescription({ type: "answer", sdp: payload.sdp });
        return;
      case "ice-candidate":
        await this.pc.addIceCandidate({
          candidate: payload.candidate,
          sdpMid: payload.sdpMid,
          sdpMLineIndex: payload.sdpMLineIndex,
        });
        return;
    }
  }

  /** Sends on the data channel when it is open; never throws. */
  send(text: string): boolean {
    const channel = this.dataChannel;
    if (channel?.readyState === "open") {
      try {
        channel.send(text);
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

  /** True while an offer or answer went out and the ICE timer is still running. */
  isNegotiating(): boolean {
    return !this.closed && this.iceTimer !== null;
  }

  addTrack(track: MediaStreamTrack, ...streams: MediaStream[]): RTCRtpSender {
    return this.pc.addTrack(track, ...streams);
  }

  removeTrack(sender: RTCRtpSender): void {
    this.pc.removeTrack(sender);
  }

  /** Makes and sends a new offer (media changes) without touching the ICE timer. */
  async renegotiate(): Promise<void> {
    const offer = await this.pc.createOffer();
    await this.pc.setLocalDescription(offer);
    this.sendSignal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? offer.sdp ?? "" });
  }

  /** Closes quietly: every handler is detached first, so no onClose follows. */
  close(): void {
    this.closed = true;
    this.clearIceTimer();
    const channel = this.dataChannel;
    if (channel) {
      channel.onopen = null;
      channel.onclose = null;
      channel.onerror = null;
      channel.onmessage = null;
      try {
        channel.close();
      } catch {
        // Already closed.
      }
    }
    this.pc.onicecandidate = null;
    this.pc.ontrack = null;
    this.pc.ondatachannel = null;
    this.pc.oniceconnectionstatechange = null;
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

  private attachDataChannel(channel: RTCDataChannel): void {
    this.dataChannel = channel;
    channel.onopen = () => {
      this.clearIceTimer();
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
    channel.onerror = (event) => {
      log.warn(`data channel error for ${this.tag}:`, event);
      this.closeReason ??= "data-channel-error";
    };
    channel.onmessage = (event) => this.handlers.onMessage(event.data);
  }

  private onIceState(state: RTCIceConnectionState): void {
    if (this.closed) return;
    this.iceConnected = state === "connected" || state === "completed";
    if (state === "connected" || state === "completed") {
      this.clearIceTimer();
      this.iceRestartCount = 0;
      this.closeReason = null;
    } else if (state === "disconnected") {
      void this.restartIce();
    } else if (state === "failed") {
      if (this.iceRestartCount < MAX_ICE_RESTARTS) {
        void this.restartIce();
      } else {
        log.warn(`ICE restart exhausted for ${this.tag} — closing`);
        this.closeWithReason("ice-failed");
      }
    }
  }

  private async restartIce(): Promise<void> {
    this.iceRestartCount += 1;
    log.info(`ICE restart attempt ${this.iceRestartCount}/${MAX_ICE_RESTARTS} for ${this.tag}`);
    try {
      const offer = await this.pc.createOffer({ iceRestart: true });
      await this.pc.setLocalDescription(offer);
      if (this.closed) return;
      this.sendSignal({ type: "offer", sdp: this.pc.localDescription?.sdp ?? offer.sdp ?? "" });
      this.startIceTimer();
    } catch (err) {
      log.warn(`ICE restart failed for ${this.tag}:`, err);
      this.closeWithReason("ice-failed");
    }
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
