// The one active call: audio or video with a linked peer, and screen sharing during it. Call
// control travels as peer messages on the peer's data channel; the media travels on the same
// connection as that channel, renegotiated when tracks are added. A call to a bot uses a second,
// audio-only connection instead, negotiated over the data channel itself (`voice-sdp`,
// `voice-ice`).
//
// Everything runs on the page's single event loop; `call` is replaced on every change, and every
// step that awaits checks afterwards that the call it started for is still the current one.

import { getLogger } from "../../lib/logger";
import { readPref } from "../../lib/prefs";
import { ChangeNotifier } from "../../lib/store";
import { id8, wire, type PeerMessage } from "../dispatch/envelope";
import type { IceServerEntry } from "../signaling/protocol";

export type MediaType = "audio" | "video";

export interface ActiveCall {
  readonly peerId: string;
  readonly state: "ringing" | "active";
  readonly mediaType: MediaType;
  readonly direction: "outgoing" | "incoming";
  readonly localStream: MediaStream | null;
  readonly remoteStream: MediaStream | null;
  readonly startedAt: number | null;
  readonly isMuted: boolean;
  readonly isVideoOff: boolean;
  readonly isScreenSharing: boolean;
  readonly remoteIsScreenSharing: boolean;
}

/** What a call needs of a peer's link. */
export interface CallLink {
  isOpen(): boolean;
  send(text: string): boolean;
  addTrack(track: MediaStreamTrack, ...streams: MediaStream[]): RTCRtpSender;
  removeTrack(sender: RTCRtpSender): void;
  /** Sends a new offer on the link (media changed). */
  renegotiate(): Promise<void>;
}

/** The platform's capture operations. */
export interface MediaCapture {
  getUserMedia(constraints: MediaStreamConstraints): Promise<MediaStream>;
  getDisplayMedia(options: DisplayMediaStreamOptions): Promise<MediaStream>;
}

export interface CallControllerDeps {
  /** The link of a peer, open or not. */
  getConnection(peerId: string): CallLink | undefined;
  localPeerId(): string | null;
  isBot(peerId: string): boolean;
  /** The ICE servers the signaling server handed out. */
  iceServers(): readonly IceServerEntry[];
  /** Used for the voice connection when the server handed out no ICE servers (may be empty). */
  fallbackStunUrl?: string;
  media?: MediaCapture;
  createPeerConnection?: (config: RTCConfiguration) => RTCPeerConnection;
  newStream?: (tracks: MediaStreamTrack[]) => MediaStream;
  now?: () => number;
}

export const CALL_ERROR_MS = 5_000;
export const PERMISSION_DENIED_TEXT = "Microphone/camera permission denied";
export const CAPTURE_FAILED_TEXT = "Could not access microphone/camera";

/** The STUN server of the voice connection without server-given ICE servers; a build setting. */
export const BUILD_VOICE_STUN_URL: string = import.meta.env.VITE_VOICE_STUN_URL ?? "";

const log = getLogger("webrtc");

function isPermissionError(err: unknown): boolean {
  const name = (err as { name?: unknown } | null)?.name;
  return name === "NotAllowedError" || name === "PermissionDeniedError";
}

/** A call that has just begun to ring. */
function ringingCall(
  peerId: string,
  mediaType: MediaType,
  direction: ActiveCall["direction"],
): ActiveCall {
  return {
    peerId,
    state: "ringing",
    mediaType,
    direction,
    localStream: null,
    remoteStream: null,
    startedAt: null,
    isMuted: false,
    isVideoOff: false,
    isScreenSharing: false,
    remoteIsScreenSharing: false,
  };
}

function browserMedia(): MediaCapture {
  return {
    getUserMedia: (c) => navigator.mediaDevices.getUserMedia(c),
    getDisplayMedia: (o) => navigator.mediaDevices.getDisplayMedia(o),
  };
}

/** Microphone constraints: the chosen input device, else the default. */
export function microphoneConstraints(): MediaTrackConstraints | true {
  const device = readPref("audioInputDeviceId");
  return device ? { deviceId: { exact: device } } : true;
}

export class CallController extends ChangeNotifier {
  private call: ActiveCall | null = null;
  private error: string | null = null;
  private errorTimer: ReturnType<typeof setTimeout> | null = null;
  /** Senders this call added to the peer's connection. */
  private senders: RTCRtpSender[] = [];
  private screenTrack: MediaStreamTrack | null = null;
  /** The sender that carries the screen while sharing. */
  private screenSender: RTCRtpSender | null = null;
  /** The camera track the screen took the place of. */
  private cameraTrack: MediaStreamTrack | null = null;
  private voicePc: RTCPeerConnection | null = null;
  private readonly media: MediaCapture;
  private readonly createPeerConnection: (config: RTCConfiguration) => RTCPeerConnection;
  private readonly newStream: (tracks: MediaStreamTrack[]) => MediaStream;
  private readonly now: () => number;

  constructor(private readonly deps: CallControllerDeps) {
    super();
    this.media = deps.media ?? browserMedia();
    this.createPeerConnection = deps.createPeerConnection ?? ((c) => new RTCPeerConnection(c));
    this.newStream = deps.newStream ?? ((tracks) => new MediaStream(tracks));
    this.now = deps.now ?? Date.now;
  }

  get activeCall(): ActiveCall | null {
    return this.call;
  }

  get callError(): string | null {
    return this.error;
  }

  // Operations for the screens.

  async startCall(peerId: string, mediaType: MediaType): Promise<void> {
    if (this.call || !this.openLink(peerId)) return;
    this.setError(null);
    const call = this.update(ringingCall(peerId, mediaType, "outgoing"));
    try {
      if (!(await this.capture(call))) return;
      this.sendTo(peerId, { type: "call-offer", mediaType });
      log.info(`started ${mediaType} call with ${id8(peerId)}...`);
    } catch (err) {
      log.error("failed to start call:", err);
      if (this.sameCall(call)) this.cleanup();
      this.setError(isPermissionError(err) ? PERMISSION_DENIED_TEXT : CAPTURE_FAILED_TEXT);
    }
  }

  async answerCall(): Promise<void> {
    const call = this.call;
    if (!call || call.state !== "ringing" || call.direction !== "incoming") return;
    if (!this.openLink(call.peerId)) return;
    try {
      if (!(await this.capture(call))) return;
      this.update({ ...this.call!, state: "active", startedAt: this.now() });
      this.sendTo(call.peerId, { type: "call-answer", accepted: true });
      log.info(`answered ${call.mediaType} call from ${id8(call.peerId)}...`);
    } catch (err) {
      log.error("failed to answer call:", err);
      this.sendTo(call.peerId, { type: "call-answer", accepted: false });
      if (this.sameCall(call)) this.cleanup();
      this.setError(isPermissionError(err) ? PERMISSION_DENIED_TEXT : CAPTURE_FAILED_TEXT);
    }
  }

  declineCall(): void {
    const call = this.call;
    if (!call || call.state !== "ringing") return;
    this.sendTo(call.peerId, { type: "call-answer", accepted: false });
    this.cleanup();
  }

  endCall(): void {
    const call = this.call;
    if (!call) return;
    this.sendTo(call.peerId, { type: "call-end" });
    this.cleanup();
  }

  toggleMute(): void {
    const call = this.call;
    if (!call?.localStream) return;
    const isMuted = !call.isMuted;
    for (const track of call.localStream.getAudioTracks()) track.enabled = !isMuted;
    this.update({ ...call, isMuted });
  }

  /**
   * Turns the camera off (its tracks are disabled: the sender stays and sends nothing visible)
   * or on again. A call without a camera track captures one, adds it and renegotiates.
   */
  async toggleVideo(): Promise<void> {
    const call = this.call;
    if (!call?.localStream) return;
    const videoTracks = call.localStream.getVideoTracks();
    if (!call.isVideoOff && videoTracks.length > 0) {
      for (const track of videoTracks) track.enabled = false;
      this.update({ ...call, isVideoOff: true });
      return;
    }
    if (videoTracks.length > 0) {
      for (const track of videoTracks) track.enabled = true;
      this.update({ ...call, isVideoOff: false });
      return;
    }
    try {
      const camera = await this.media.getUserMedia({ video: true });
      const [track] = camera.getVideoTracks();
      if (!track) return;
      const current = this.call;
      if (!current || !this.sameCall(call) || !current.localStream) {
        track.stop();
        return;
      }
      const link = this.deps.getConnection(call.peerId);
      if (!link) {
        track.stop();
        return;
      }
      current.localStream.addTrack(track);
      this.addSender(link, track, current.localStream);
      this.update({ ...current, isVideoOff: false, mediaType: "video" });
      await link.renegotiate();
    } catch (err) {
      log.error("failed to re-enable video:", err);
    }
  }

  async toggleScreenShare(): Promise<void> {
    const call = this.call;
    if (!call || call.state !== "active") return;
    if (call.isScreenSharing) {
      this.stopScreenShare();
      return;
    }
    try {
      const stream = await this.media.getDisplayMedia({ video: true, audio: false });
      const [track] = stream.getVideoTracks();
      for (const other of stream.getTracks()) if (other !== track) other.stop();
      if (!track) return;
      const link = this.deps.getConnection(call.peerId);
      if (!this.sameCall(call) || this.call?.state !== "active" || !link) {
        track.stop();
        return;
      }
      this.screenTrack = track;
      // The user may stop sharing from the system's own control.
      track.onended = () => {
        if (this.screenTrack === track) this.stopScreenShare();
      };
      const videoSender = this.senders.find((s) => s.track?.kind === "video");
      if (videoSender) {
        // The screen takes the camera's place on the same sender: nothing to negotiate.
        this.cameraTrack = videoSender.track;
        this.screenSender = videoSender;
        await videoSender.replaceTrack(track);
      } else {
        this.screenSender = this.addSender(link, track, call.localStream ?? this.newStream([]));
        await link.renegotiate();
      }
      if (this.screenTrack !== track) return;
      this.sendTo(call.peerId, { type: "screen-share", sharing: true });
      this.update({ ...this.call!, isScreenSharing: true });
      log.info("started screen sharing");
    } catch (err) {
      log.error("failed to start screen sharing:", err);
    }
  }

  // Operations for the network service.

  /** Every call message of a peer (the four control types and the voice connection's two). */
  handleCallSignal(peerId: string, message: PeerMessage): void {
    switch (message.type) {
      case "call-offer":
        this.onOffer(peerId, message.mediaType);
        return;
      case "call-answer":
        if (typeof message.accepted === "boolean") this.onAnswer(peerId, message.accepted);
        return;
      case "call-end":
        if (this.call?.peerId === peerId) this.cleanup();
        return;
      case "screen-share":
        if (this.call?.peerId === peerId && typeof message.sharing === "boolean") {
          this.update({ ...this.call, remoteIsScreenSharing: message.sharing });
        }
        return;
      case "voice-sdp":
        void this.onVoiceSdp(peerId, message);
        return;
      case "voice-ice":
        void this.onVoiceIce(peerId, message);
        return;
    }
  }

  /** A track arrived on a peer's connection. */
  handleTrack(peerId: string, event: Pick<RTCTrackEvent, "track" | "streams">): void {
    const call = this.call;
    if (!call || call.peerId !== peerId) return;
    this.update({ ...call, remoteStream: event.streams[0] ?? this.newStream([event.track]) });
  }

  /** The data channel of a peer closed: a call with it ends. */
  cleanupForPeer(peerId: string): void {
    if (this.call?.peerId === peerId) this.cleanup();
  }

  /** Teardown of the page's network: the call ends without a word. */
  stop(): void {
    if (this.call) this.cleanup();
    this.setError(null);
  }

  // Inbound control.

  private onOffer(peerId: string, mediaType: unknown): void {
    if (mediaType !== "audio" && mediaType !== "video") return;
    const call = this.call;
    if (call) {
      if (this.isGlare(call, peerId)) {
        const local = this.deps.localPeerId() ?? "";
        // Both called each other at once: the offer of the greater PeerId stands. Ours is the
        // lesser: drop it and ring for theirs. Ours is the greater: theirs is dropped over there.
        if (peerId < local) return;
        log.info(`${id8(peerId)}... called at the same moment — taking their call`);
        this.cleanup();
      } else {
        if (this.openLink(peerId)) this.sendTo(peerId, { type: "call-answer", accepted: false });
        return;
      }
    }
    this.update(ringingCall(peerId, mediaType, "incoming"));
  }

  private isGlare(call: ActiveCall, peerId: string): boolean {
    return call.peerId === peerId && call.state === "ringing" && call.direction === "outgoing";
  }

  private onAnswer(peerId: string, accepted: boolean): void {
    const call = this.call;
    if (!call || call.peerId !== peerId || call.state !== "ringing") return;
    if (!accepted) {
      // Declined, busy, or the caller gave up while it rang here.
      this.cleanup();
      return;
    }
    if (call.direction !== "outgoing") return;
    const active = this.update({ ...call, state: "active", startedAt: this.now() });
    if (this.deps.isBot(peerId)) {
      this.setUpVoice(active).catch((err: unknown) => log.error("bot voice PC setup failed:", err));
      return;
    }
    const link = this.deps.getConnection(peerId);
    link?.renegotiate().catch((err: unknown) => log.error("call renegotiation failed:", err));
  }

  // The separate voice connection of a call with a bot.

  private async setUpVoice(call: ActiveCall): Promise<void> {
    const peerId = call.peerId;
    const servers = this.deps.iceServers();
    const stun = this.deps.fallbackStunUrl ?? BUILD_VOICE_STUN_URL;
    const config: RTCConfiguration =
      servers.length > 0
        ? { iceServers: [...servers] }
        : stun
          ? { iceServers: [{ urls: stun }] }
          : {};
    const pc = this.createPeerConnection(config);
    this.voicePc = pc;
    pc.onicecandidate = (event) => {
      const candidate = event.candidate;
      if (!candidate) return;
      this.sendTo(peerId, {
        type: "voice-ice",
        candidate: candidate.candidate,
        mid: candidate.sdpMid ?? null,
      });
    };
    pc.ontrack = (event) => {
      const current = this.call;
      if (this.voicePc !== pc || current?.peerId !== peerId) return;
      this.update({ ...current, remoteStream: event.streams[0] ?? this.newStream([event.track]) });
    };
    pc.oniceconnectionstatechange = () => {
      const state = pc.iceConnectionState;
      if (state === "failed" || state === "closed") {
        log.warn(`bot voice PC ICE ${state} for ${id8(peerId)}...`);
      }
    };
    let stream = this.call?.localStream ?? null;
    if (!stream) {
      stream = await this.media.getUserMedia({ audio: microphoneConstraints() });
      if (this.voicePc !== pc || !this.sameCall(call)) {
        for (const track of stream.getTracks()) track.stop();
        return;
      }
      this.update({ ...this.call!, localStream: stream });
    }
    for (const track of stream.getAudioTracks()) pc.addTrack(track, stream);
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (this.voicePc !== pc) return;
    this.sendTo(peerId, {
      type: "voice-sdp",
      sdp: pc.localDescription?.sdp ?? offer.sdp ?? "",
      sdpType: "offer",
    });
    log.info(`bot voice PC created for ${id8(peerId)}...`);
  }

  private async onVoiceSdp(peerId: string, message: PeerMessage): Promise<void> {
    const pc = this.voicePc;
    if (!pc || this.call?.peerId !== peerId) return;
    if (message.sdpType !== "answer" || typeof message.sdp !== "string") return;
    try {
      await pc.setRemoteDescription({ type: "answer", sdp: message.sdp });
    } catch (err) {
      log.error("failed to set bot voice answer:", err);
    }
  }

  private async onVoiceIce(peerId: string, message: PeerMessage): Promise<void> {
    const pc = this.voicePc;
    if (!pc || this.call?.peerId !== peerId) return;
    if (typeof message.candidate !== "string") return;
    const mid = typeof message.mid === "string" ? message.mid : null;
    try {
      await pc.addIceCandidate(
        mid !== null
          ? { candidate: message.candidate, sdpMid: mid }
          : // The voice connection carries one media section.
            { candidate: message.candidate, sdpMLineIndex: 0 },
      );
    } catch (err) {
      log.error("failed to add bot voice ICE candidate:", err);
    }
  }

  // Internals.

  /**
   * Captures the microphone (and for video the camera), adds every track to the peer's
   * connection and stores the stream. False when the call ended meanwhile (nothing is kept).
   */
  private async capture(call: ActiveCall): Promise<boolean> {
    const stream = await this.media.getUserMedia({
      audio: microphoneConstraints(),
      video: call.mediaType === "video",
    });
    const link = this.deps.getConnection(call.peerId);
    if (!this.sameCall(call) || !link) {
      for (const track of stream.getTracks()) track.stop();
      return false;
    }
    for (const track of stream.getTracks()) this.addSender(link, track, stream);
    this.update({ ...this.call!, localStream: stream });
    return true;
  }

  private addSender(link: CallLink, track: MediaStreamTrack, stream: MediaStream): RTCRtpSender {
    const sender = link.addTrack(track, stream);
    this.senders.push(sender);
    return sender;
  }

  private stopScreenShare(): void {
    const call = this.call;
    const track = this.screenTrack;
    if (!call || !track) return;
    track.onended = null;
    track.stop();
    const sender =
      this.screenSender ??
      this.senders.find((s) => s.track?.kind === "video") ??
      this.senders.find((s) => s.track === null);
    const camera = this.cameraTrack;
    this.screenTrack = null;
    this.screenSender = null;
    this.cameraTrack = null;
    sender
      ?.replaceTrack(camera)
      .catch((err: unknown) => log.warn("failed to put the camera back:", err));
    this.sendTo(call.peerId, { type: "screen-share", sharing: false });
    this.update({ ...call, isScreenSharing: false });
    log.info("stopped screen sharing");
  }

  /** Ends the call here: every local track stopped, every sender removed, nothing sent. */
  private cleanup(): void {
    const call = this.call;
    if (call?.localStream) for (const track of call.localStream.getTracks()) track.stop();
    if (this.screenTrack) {
      this.screenTrack.onended = null;
      this.screenTrack.stop();
    }
    this.screenTrack = null;
    this.screenSender = null;
    this.cameraTrack = null;
    const link = call ? this.deps.getConnection(call.peerId) : undefined;
    for (const sender of this.senders) {
      try {
        link?.removeTrack(sender);
      } catch {
        // The connection is closed already.
      }
    }
    this.senders = [];
    if (this.voicePc) {
      const pc = this.voicePc;
      this.voicePc = null;
      pc.onicecandidate = null;
      pc.ontrack = null;
      pc.oniceconnectionstatechange = null;
      try {
        pc.close();
      } catch {
        // Already closed.
      }
    }
    this.call = null;
    this.changed();
  }

  /** Sends on the peer's link when it is open. */
  private sendTo(peerId: string, message: { type: string } & Record<string, unknown>): void {
    const link = this.deps.getConnection(peerId);
    if (link?.isOpen()) link.send(wire(message));
  }

  private openLink(peerId: string): CallLink | null {
    const link = this.deps.getConnection(peerId);
    return link?.isOpen() ? link : null;
  }

  /** `call` is a state of the current call (it has not ended since). */
  private sameCall(call: ActiveCall): boolean {
    return this.call !== null && this.callIds.get(call) === this.callId;
  }

  /** Every call gets a number when it starts; its later states carry it on. */
  private callId = 0;
  private readonly callIds = new WeakMap<ActiveCall, number>();

  private update(next: ActiveCall): ActiveCall {
    if (this.call === null) this.callId += 1;
    this.callIds.set(next, this.callId);
    this.call = next;
    this.changed();
    return next;
  }

  private setError(text: string | null): void {
    if (this.errorTimer !== null) clearTimeout(this.errorTimer);
    this.errorTimer = null;
    this.error = text;
    if (text !== null) {
      this.errorTimer = setTimeout(() => {
        this.errorTimer = null;
        this.error = null;
        this.changed();
      }, CALL_ERROR_MS);
    }
    this.changed();
  }
}
