import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePeerConnection, flush } from "../../test/fakeRtc";
import {
  CAPTURE_FAILED_TEXT,
  CallController,
  PERMISSION_DENIED_TEXT,
  type CallLink,
  type MediaCapture,
} from "./CallController";

const LOCAL = "5".repeat(64);
const PEER = "7".repeat(64);
const OTHER = "3".repeat(64);

class FakeTrack {
  enabled = true;
  stopped = false;
  onended: (() => void) | null = null;
  constructor(readonly kind: "audio" | "video") {}
  stop(): void {
    this.stopped = true;
  }
}

class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getTracks = (): FakeTrack[] => [...this.tracks];
  getAudioTracks = (): FakeTrack[] => this.tracks.filter((t) => t.kind === "audio");
  getVideoTracks = (): FakeTrack[] => this.tracks.filter((t) => t.kind === "video");
  addTrack = (t: FakeTrack): void => void this.tracks.push(t);
}

class FakeSender {
  replaced: (FakeTrack | null)[] = [];
  constructor(public track: FakeTrack | null) {}
  async replaceTrack(track: FakeTrack | null): Promise<void> {
    this.replaced.push(track);
    this.track = track;
  }
}

class FakeLink implements CallLink {
  open = true;
  sent: Record<string, unknown>[] = [];
  senders: FakeSender[] = [];
  removed: FakeSender[] = [];
  renegotiations = 0;
  /** Where sent messages go (the other side's controller), when wired. */
  deliver: ((message: Record<string, unknown>) => void) | null = null;
  isOpen = (): boolean => this.open;
  send(text: string): boolean {
    const message = JSON.parse(text) as Record<string, unknown>;
    this.sent.push(message);
    this.deliver?.(message);
    return true;
  }
  addTrack(track: MediaStreamTrack): RTCRtpSender {
    const sender = new FakeSender(track as unknown as FakeTrack);
    this.senders.push(sender);
    return sender as unknown as RTCRtpSender;
  }
  removeTrack(sender: RTCRtpSender): void {
    this.removed.push(sender as unknown as FakeSender);
  }
  async renegotiate(): Promise<void> {
    this.renegotiations += 1;
  }
  types(): string[] {
    return this.sent.map((m) => `${m.type}${"accepted" in m ? `:${m.accepted}` : ""}`);
  }
}

/** Camera, microphone and screen that hand out fresh fake tracks and remember them. */
class FakeMedia implements MediaCapture {
  captured: FakeTrack[] = [];
  fail: Error | null = null;
  userMediaCalls: MediaStreamConstraints[] = [];
  /** When set, capture waits until the test resolves it. */
  gate: Promise<void> | null = null;
  async getUserMedia(c: MediaStreamConstraints): Promise<MediaStream> {
    this.userMediaCalls.push(c);
    if (this.gate) await this.gate;
    if (this.fail) throw this.fail;
    const tracks: FakeTrack[] = [];
    if (c.audio) tracks.push(new FakeTrack("audio"));
    if (c.video) tracks.push(new FakeTrack("video"));
    this.captured.push(...tracks);
    return new FakeStream(tracks) as unknown as MediaStream;
  }
  async getDisplayMedia(): Promise<MediaStream> {
    const track = new FakeTrack("video");
    this.captured.push(track);
    return new FakeStream([track]) as unknown as MediaStream;
  }
}

function domError(name: string): Error {
  const err = new Error(name);
  err.name = name;
  return err;
}

function setUp({ local = LOCAL, bot = false, iceServers = [] as RTCIceServer[], stun = "" } = {}) {
  const links = new Map<string, FakeLink>([
    [PEER, new FakeLink()],
    [OTHER, new FakeLink()],
  ]);
  const media = new FakeMedia();
  const voicePcs: FakePeerConnection[] = [];
  const calls = new CallController({
    getConnection: (peerId) => links.get(peerId),
    localPeerId: () => local,
    isBot: () => bot,
    iceServers: () => iceServers as never,
    fallbackStunUrl: stun,
    media,
    createPeerConnection: (config) => {
      const pc = new FakePeerConnection(config);
      voicePcs.push(pc);
      return pc as unknown as RTCPeerConnection;
    },
    newStream: (tracks) =>
      new FakeStream(tracks as unknown as FakeTrack[]) as unknown as MediaStream,
    now: () => 1000,
  });
  const link = links.get(PEER)!;
  return { calls, link, links, media, voicePcs };
}

type Env = ReturnType<typeof setUp>;

const signal = (env: Env, message: Record<string, unknown>, from = PEER) =>
  env.calls.handleCallSignal(from, message as never);

function stateOf(calls: CallController): string {
  const c = calls.activeCall;
  return c ? `${c.state} ${c.direction}` : "none";
}

// Ways to reach each state of the call.
const reach: Record<string, (env: Env) => Promise<void>> = {
  none: async () => {},
  "ringing outgoing": (env) => env.calls.startCall(PEER, "video"),
  "ringing incoming": async (env) => signal(env, { type: "call-offer", mediaType: "video" }),
  "active outgoing": async (env) => {
    await env.calls.startCall(PEER, "video");
    signal(env, { type: "call-answer", accepted: true });
  },
  "active incoming": async (env) => {
    signal(env, { type: "call-offer", mediaType: "video" });
    await env.calls.answerCall();
  },
};

// Events, each as the user or the peer does it.
const events: Record<string, (env: Env) => Promise<void> | void> = {
  startCall: (env) => env.calls.startCall(PEER, "audio"),
  "call-offer": (env) => signal(env, { type: "call-offer", mediaType: "audio" }),
  "call-answer accepted": (env) => signal(env, { type: "call-answer", accepted: true }),
  "call-answer declined": (env) => signal(env, { type: "call-answer", accepted: false }),
  "call-end": (env) => signal(env, { type: "call-end" }),
  answerCall: (env) => env.calls.answerCall(),
  declineCall: (env) => env.calls.declineCall(),
  endCall: (env) => env.calls.endCall(),
  "link closed": (env) => env.calls.cleanupForPeer(PEER),
};

describe("CallController", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "error").mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it.each([
    ["none", "startCall", "ringing outgoing"],
    ["none", "call-offer", "ringing incoming"],
    ["ringing outgoing", "call-answer accepted", "active outgoing"],
    ["ringing outgoing", "call-answer declined", "none"],
    ["ringing outgoing", "call-end", "none"],
    ["ringing outgoing", "declineCall", "none"],
    ["ringing outgoing", "endCall", "none"],
    ["ringing outgoing", "link closed", "none"],
    ["ringing incoming", "answerCall", "active incoming"],
    ["ringing incoming", "declineCall", "none"],
    ["ringing incoming", "endCall", "none"],
    ["ringing incoming", "call-end", "none"],
    ["ringing incoming", "link closed", "none"],
    // The caller gave up while it rang here.
    ["ringing incoming", "call-answer declined", "none"],
    ["active outgoing", "endCall", "none"],
    ["active outgoing", "call-end", "none"],
    ["active outgoing", "link closed", "none"],
    ["active incoming", "endCall", "none"],
    ["active incoming", "call-end", "none"],
    ["active incoming", "link closed", "none"],
    // Events that do not apply leave the call as it is.
    ["active outgoing", "call-answer declined", "active outgoing"],
    ["active outgoing", "declineCall", "active outgoing"],
    ["active incoming", "answerCall", "active incoming"],
    ["ringing outgoing", "answerCall", "ringing outgoing"],
    ["none", "call-answer accepted", "none"],
    ["none", "call-end", "none"],
  ])("%s + %s → %s", async (from, event, to) => {
    const env = setUp();
    await reach[from]!(env);
    expect(stateOf(env.calls)).toBe(from);
    await events[event]!(env);
    await flush();
    expect(stateOf(env.calls)).toBe(to);
    if (to === "none") {
      // Every track captured for the call is stopped and every sender it added removed.
      expect(env.media.captured.every((t) => t.stopped)).toBe(true);
      expect(env.link.removed).toEqual(env.link.senders);
    }
  });

  it("becomes active on the answer and renegotiates the link so that the tracks travel", async () => {
    const env = setUp();
    await env.calls.startCall(PEER, "video");
    expect(env.link.types()).toEqual(["call-offer"]);
    expect(env.link.sent[0]!.mediaType).toBe("video");
    expect(env.link.senders.map((s) => s.track?.kind)).toEqual(["audio", "video"]);
    expect(env.link.renegotiations).toBe(0);
    signal(env, { type: "call-answer", accepted: true });
    expect(env.calls.activeCall).toMatchObject({ state: "active", startedAt: 1000 });
    expect(env.link.renegotiations).toBe(1);
  });

  it("rings nobody when the link is not open, and a second start does nothing", async () => {
    const env = setUp();
    env.link.open = false;
    await env.calls.startCall(PEER, "audio");
    expect(env.calls.activeCall).toBeNull();
    env.link.open = true;
    await env.calls.startCall(PEER, "audio");
    await env.calls.startCall(OTHER, "audio");
    expect(env.calls.activeCall?.peerId).toBe(PEER);
    expect(env.media.userMediaCalls).toHaveLength(1);
  });

  it("answers a second caller busy during a call and keeps the call", async () => {
    const env = setUp();
    await reach["active outgoing"]!(env);
    signal(env, { type: "call-offer", mediaType: "video" }, OTHER);
    expect(env.links.get(OTHER)!.types()).toEqual(["call-answer:false"]);
    expect(stateOf(env.calls)).toBe("active outgoing");
    expect(env.calls.activeCall?.peerId).toBe(PEER);
    expect(env.media.captured.some((t) => t.stopped)).toBe(false);
  });

  it("declining sends exactly one refusal and releases nothing that was never captured", async () => {
    const env = setUp();
    signal(env, { type: "call-offer", mediaType: "video" });
    env.calls.declineCall();
    env.calls.declineCall();
    expect(env.link.types()).toEqual(["call-answer:false"]);
    expect(env.media.userMediaCalls).toEqual([]);
    expect(env.link.removed).toEqual([]);
    expect(env.calls.activeCall).toBeNull();
  });

  it.each([
    ["start", domError("NotAllowedError"), PERMISSION_DENIED_TEXT],
    ["start", domError("NotFoundError"), CAPTURE_FAILED_TEXT],
    ["answer", domError("NotAllowedError"), PERMISSION_DENIED_TEXT],
    ["answer", domError("NotReadableError"), CAPTURE_FAILED_TEXT],
  ])(
    "a capture failure on %s (%s) leaves no call and shows the error for 5 s",
    async (step, err, text) => {
      const env = setUp();
      env.media.fail = err;
      if (step === "start") await env.calls.startCall(PEER, "video");
      else {
        signal(env, { type: "call-offer", mediaType: "video" });
        await env.calls.answerCall();
      }
      expect(env.calls.activeCall).toBeNull();
      expect(env.calls.callError).toBe(text);
      // The caller is told the answer is no; a failed start sends nothing.
      expect(env.link.types()).toEqual(step === "start" ? [] : ["call-answer:false"]);
      vi.advanceTimersByTime(4999);
      expect(env.calls.callError).toBe(text);
      vi.advanceTimersByTime(1);
      expect(env.calls.callError).toBeNull();
    },
  );

  it("a call that ends while the capture is under way keeps nothing of it", async () => {
    const env = setUp();
    let release!: () => void;
    env.media.gate = new Promise((resolve) => (release = resolve));
    const starting = env.calls.startCall(PEER, "video");
    env.calls.endCall();
    release();
    await starting;
    expect(env.calls.activeCall).toBeNull();
    expect(env.media.captured.length).toBe(2);
    expect(env.media.captured.every((t) => t.stopped)).toBe(true);
    expect(env.link.senders).toEqual([]);
    expect(env.link.types()).toEqual(["call-end"]);
  });

  it("mute and camera switch the local tracks; nothing is sent", async () => {
    const env = setUp();
    await reach["active outgoing"]!(env);
    const [audio, video] = env.media.captured;
    env.calls.toggleMute();
    expect([env.calls.activeCall?.isMuted, audio!.enabled]).toEqual([true, false]);
    env.calls.toggleMute();
    expect([env.calls.activeCall?.isMuted, audio!.enabled]).toEqual([false, true]);
    await env.calls.toggleVideo();
    expect([env.calls.activeCall?.isVideoOff, video!.enabled]).toEqual([true, false]);
    await env.calls.toggleVideo();
    expect([env.calls.activeCall?.isVideoOff, video!.enabled]).toEqual([false, true]);
    // The same camera track on the same sender: no second capture, no renegotiation.
    expect(env.media.userMediaCalls).toHaveLength(1);
    expect(env.link.senders).toHaveLength(2);
    expect(env.link.renegotiations).toBe(1);
    expect(env.link.types()).toEqual(["call-offer"]);
  });

  it("turning the camera on in an audio call captures one, adds it and renegotiates", async () => {
    const env = setUp();
    await env.calls.startCall(PEER, "audio");
    signal(env, { type: "call-answer", accepted: true });
    await env.calls.toggleVideo(); // nothing to turn off: it turns on
    expect(env.calls.activeCall).toMatchObject({ mediaType: "video", isVideoOff: false });
    expect(env.link.senders.map((s) => s.track?.kind)).toEqual(["audio", "video"]);
    expect(env.link.renegotiations).toBe(2);
    expect(env.calls.activeCall?.localStream?.getVideoTracks()).toHaveLength(1);
  });

  it("screen sharing replaces the camera on its sender, and stopping puts it back, without renegotiation", async () => {
    const env = setUp();
    await reach["active incoming"]!(env);
    const videoSender = env.link.senders.find((s) => s.track?.kind === "video")!;
    const camera = videoSender.track;
    await env.calls.toggleScreenShare();
    const screen = env.media.captured[env.media.captured.length - 1]!;
    expect(videoSender.track).toBe(screen);
    expect(env.calls.activeCall?.isScreenSharing).toBe(true);
    await env.calls.toggleScreenShare();
    expect(screen.stopped).toBe(true);
    expect(videoSender.track).toBe(camera);
    expect(camera!.stopped).toBe(false);
    expect(env.link.senders).toHaveLength(2);
    expect(env.link.renegotiations).toBe(0);
    expect(env.link.sent.filter((m) => m.type === "screen-share")).toEqual([
      { type: "screen-share", sharing: true, v: 1 },
      { type: "screen-share", sharing: false, v: 1 },
    ]);
    expect(env.calls.activeCall?.isScreenSharing).toBe(false);
  });

  it("sharing in an audio call adds a video sender and renegotiates; the system's stop ends it", async () => {
    const env = setUp();
    await env.calls.startCall(PEER, "audio");
    signal(env, { type: "call-answer", accepted: true });
    await env.calls.toggleScreenShare();
    const screen = env.media.captured[env.media.captured.length - 1]!;
    expect(env.link.senders.map((s) => s.track?.kind)).toEqual(["audio", "video"]);
    expect(env.link.renegotiations).toBe(2);
    screen.onended?.();
    expect(screen.stopped).toBe(true);
    expect(env.link.senders[1]!.track).toBeNull();
    expect(env.calls.activeCall?.isScreenSharing).toBe(false);
  });

  it("sharing needs an active call; the peer's sharing is shown only for its own call", async () => {
    const env = setUp();
    await env.calls.startCall(PEER, "video");
    await env.calls.toggleScreenShare();
    expect(env.calls.activeCall?.isScreenSharing).toBe(false);
    signal(env, { type: "screen-share", sharing: true }, OTHER);
    expect(env.calls.activeCall?.remoteIsScreenSharing).toBe(false);
    signal(env, { type: "screen-share", sharing: true });
    expect(env.calls.activeCall?.remoteIsScreenSharing).toBe(true);
  });

  it("the link closing during a share ends the call and stops every track", async () => {
    const env = setUp();
    await reach["active outgoing"]!(env);
    await env.calls.toggleScreenShare();
    env.calls.cleanupForPeer(OTHER);
    expect(env.calls.activeCall).not.toBeNull();
    env.link.open = false;
    env.calls.cleanupForPeer(PEER);
    expect(env.calls.activeCall).toBeNull();
    expect(env.media.captured).toHaveLength(3);
    expect(env.media.captured.every((t) => t.stopped)).toBe(true);
    expect(env.link.removed).toEqual(env.link.senders);
    expect(env.link.types()).toEqual(["call-offer", "screen-share"]);
  });

  it("remote tracks of the call's peer become the remote stream", async () => {
    const env = setUp();
    await reach["active outgoing"]!(env);
    const track = new FakeTrack("video") as unknown as MediaStreamTrack;
    env.calls.handleTrack(OTHER, { track, streams: [] });
    expect(env.calls.activeCall?.remoteStream).toBeNull();
    env.calls.handleTrack(PEER, { track, streams: [] });
    expect(env.calls.activeCall?.remoteStream?.getTracks()).toEqual([track]);
    const stream = new FakeStream([]) as unknown as MediaStream;
    env.calls.handleTrack(PEER, { track, streams: [stream] });
    expect(env.calls.activeCall?.remoteStream).toBe(stream);
  });

  it("two peers calling each other at once end up in one call: the greater PeerId's", async () => {
    const low = setUp({ local: OTHER });
    const high = setUp({ local: PEER });
    // Each side's link to the other delivers into the other's controller, on a later task.
    const queue: (() => void)[] = [];
    low.links.get(PEER)!.deliver = (m) =>
      queue.push(() => high.calls.handleCallSignal(OTHER, m as never));
    high.links.set(OTHER, new FakeLink());
    high.links.get(OTHER)!.deliver = (m) =>
      queue.push(() => low.calls.handleCallSignal(PEER, m as never));
    const drain = () => {
      while (queue.length > 0) queue.shift()!();
    };

    await low.calls.startCall(PEER, "audio");
    await high.calls.startCall(OTHER, "video");
    drain();
    // The lesser side dropped its attempt (its capture released) and rings for the other's.
    expect(stateOf(low.calls)).toBe("ringing incoming");
    expect(low.calls.activeCall?.mediaType).toBe("video");
    expect(low.media.captured.every((t) => t.stopped)).toBe(true);
    expect(stateOf(high.calls)).toBe("ringing outgoing");
    // Nobody was told busy.
    expect(low.links.get(PEER)!.types()).toEqual(["call-offer"]);
    expect(high.links.get(OTHER)!.types()).toEqual(["call-offer"]);

    await low.calls.answerCall();
    drain();
    expect(stateOf(low.calls)).toBe("active incoming");
    expect(stateOf(high.calls)).toBe("active outgoing");
  });

  describe("a call with a bot", () => {
    async function botCall(options: Parameters<typeof setUp>[0] = {}) {
      const env = setUp({ bot: true, ...options });
      await env.calls.startCall(PEER, "audio");
      signal(env, { type: "call-answer", accepted: true });
      await flush();
      return env;
    }

    it("offers on a voice connection of its own, applies the answer and trades candidates", async () => {
      const env = await botCall();
      expect(env.link.renegotiations).toBe(0);
      const [pc] = env.voicePcs;
      expect(pc!.config).toEqual({});
      expect(pc!.tracks.map((t) => t.kind)).toEqual(["audio"]);
      const offer = env.link.sent.find((m) => m.type === "voice-sdp");
      expect(offer).toMatchObject({ sdpType: "offer", sdp: pc!.localDescription!.sdp });

      pc!.gather("candidate:1 1 udp 1 127.0.0.1 5000 typ host", "0", 0);
      expect(env.link.sent[env.link.sent.length - 1]).toEqual({
        type: "voice-ice",
        candidate: "candidate:1 1 udp 1 127.0.0.1 5000 typ host",
        mid: "0",
        v: 1,
      });
      signal(env, { type: "voice-sdp", sdpType: "answer", sdp: "bot-answer" }, OTHER);
      signal(env, { type: "voice-sdp", sdpType: "offer", sdp: "not an answer" });
      signal(env, { type: "voice-sdp", sdpType: "answer", sdp: "bot-answer" });
      signal(env, { type: "voice-ice", candidate: "candidate:2", mid: "0" });
      signal(env, { type: "voice-ice", candidate: "candidate:3", mid: null });
      signal(env, { type: "voice-ice", candidate: 7, mid: "0" });
      await flush();
      expect(pc!.remoteDescription).toEqual({ type: "answer", sdp: "bot-answer" });
      expect(pc!.candidates).toEqual([
        { candidate: "candidate:2", sdpMid: "0" },
        { candidate: "candidate:3", sdpMLineIndex: 0 },
      ]);

      env.calls.endCall();
      expect(pc!.connectionState).toBe("closed");
    });

    it.each([
      [
        [{ urls: "turn:127.0.0.1:3478", username: "u", credential: "c" }],
        "",
        "turn:127.0.0.1:3478",
      ],
      [[], "stun:127.0.0.1:3478", "stun:127.0.0.1:3478"],
    ])(
      "uses the server's ICE servers, else the build's STUN address",
      async (servers, stun, url) => {
        const env = await botCall({ iceServers: servers, stun });
        expect(env.voicePcs[0]!.config.iceServers?.[0]?.urls).toBe(url);
      },
    );

    it("ignores voice messages while no voice connection exists", async () => {
      const env = setUp({ bot: true });
      await env.calls.startCall(PEER, "audio");
      signal(env, { type: "voice-sdp", sdpType: "answer", sdp: "x" });
      signal(env, { type: "voice-ice", candidate: "candidate:1", mid: "0" });
      await flush();
      expect(env.voicePcs).toEqual([]);
      expect(stateOf(env.calls)).toBe("ringing outgoing");
    });
  });
});
