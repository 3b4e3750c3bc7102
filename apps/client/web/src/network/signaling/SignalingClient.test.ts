import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RECONNECT_MAX_MS, SignalingClient, type SignalingHandlers } from "./SignalingClient";
import { isTopology, sanitizeIceServers } from "./protocol";
import { KnownServerList } from "./serverUrls";

const A = "wss://a.example.org";
const B = "wss://b.example.org";
const C = "wss://c.example.org";
const PEER = "ab".repeat(32);

/** A WebSocket stand-in driven by the test; close() fires the close event like a browser. */
class FakeSocket {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: ((ev: Event) => void) | null = null;
  onclose: ((ev: Event) => void) | null = null;
  onerror: ((ev: Event) => void) | null = null;
  onmessage: ((ev: MessageEvent) => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string): void {
    this.sent.push(JSON.parse(text));
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.(new Event("open"));
  }
  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.(new Event("close"));
  }
  receive(data: unknown): void {
    this.onmessage?.(
      new MessageEvent("message", { data: typeof data === "string" ? data : JSON.stringify(data) }),
    );
  }
  types(): unknown[] {
    return this.sent.map((f) => f.type);
  }
}

function setUp(options: { handlers?: SignalingHandlers; random?: number; geo?: boolean } = {}) {
  const sockets: FakeSocket[] = [];
  const known = new KnownServerList(A);
  known.add([B, C]);
  const client = new SignalingClient(
    PEER,
    "Ada",
    options.handlers ?? {},
    options.geo ? { lat: 1.5, lng: -2 } : null,
    {
      knownServers: known,
      createSocket: (url) => {
        const s = new FakeSocket(url);
        sockets.push(s);
        return s as unknown as WebSocket;
      },
      random: () => options.random ?? 0,
      deviceId: () => "device-1",
    },
  );
  const last = (): FakeSocket => sockets.at(-1)!;
  return { client, sockets, known, last };
}

describe("SignalingClient", () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it("sends mailbox frames only once registered, and hands valid ones from the server on", () => {
    const onRegistered = vi.fn();
    const onMailbox = vi.fn();
    const { client, last } = setUp({ handlers: { onRegistered, onMailbox } });
    client.connect();
    last().open();
    expect(client.depositEnvelope(PEER, "m1", { v: 1 })).toBe(false);
    client.collectMailbox();
    expect(last().types()).toEqual(["register"]);
    last().receive({ type: "ice-servers", servers: [] });
    last().receive({ type: "network-map", topology: { servers: [], peers: [] } });
    expect(onRegistered).toHaveBeenCalledTimes(1);
    expect(client.depositEnvelope(PEER, "m1", { v: 1 })).toBe(true);
    client.collectMailbox();
    client.ackMailbox(Array.from({ length: 150 }, (_, i) => `${i}-1`));
    expect(last().sent.slice(1)).toEqual([
      { type: "mailbox-deposit", targetPeerId: PEER, messageId: "m1", envelope: { v: 1 } },
      { type: "mailbox-collect" },
      { type: "mailbox-ack", ids: Array.from({ length: 100 }, (_, i) => `${i}-1`) },
      { type: "mailbox-ack", ids: Array.from({ length: 50 }, (_, i) => `${i + 100}-1`) },
    ]);
    const valid = [
      {
        type: "mailbox-envelope",
        id: "1-1",
        fromPeerId: PEER,
        messageId: "m",
        depositedAt: 5,
        envelope: {},
      },
      { type: "mailbox-collected", count: 1, more: false },
      { type: "mailbox-deposited", targetPeerId: PEER, messageId: "m", id: "1-1" },
      {
        type: "mailbox-refused",
        targetPeerId: PEER,
        messageId: "m",
        reason: "deposit rate exceeded",
      },
      { type: "mailbox-expired", items: [{ targetPeerId: PEER, messageId: "m" }] },
    ];
    const invalid = [
      {
        type: "mailbox-envelope",
        id: "1-1",
        fromPeerId: PEER,
        messageId: "m",
        depositedAt: 5,
        envelope: "x",
      },
      { type: "mailbox-collected", count: "1", more: false },
      { type: "mailbox-refused", targetPeerId: PEER, messageId: "m" },
      { type: "mailbox-expired", items: [{ targetPeerId: PEER }] },
    ];
    for (const frame of [...valid, ...invalid]) last().receive(frame);
    expect(onMailbox.mock.calls.map((c) => c[0])).toEqual(valid);
    // A new connection registers anew.
    last().close();
    vi.advanceTimersByTime(RECONNECT_MAX_MS + 1000);
    last().open();
    expect(client.isRegistered).toBe(false);
    last().receive({ type: "ice-servers", servers: [] });
    expect(onRegistered).toHaveBeenCalledTimes(2);
  });

  it("registers on open, with the position only when one is known", () => {
    const onConnected = vi.fn();
    const plain = setUp({ handlers: { onConnected } });
    plain.client.connect();
    plain.last().open();
    expect(plain.last().sent).toEqual([
      {
        type: "register",
        peerId: PEER,
        displayName: "Ada",
        deviceId: "device-1",
        protocolVersion: 2,
      },
    ]);
    expect(onConnected).toHaveBeenCalledWith(A);

    const located = setUp({ geo: true });
    located.client.connect();
    located.last().open();
    expect(located.last().sent[0]).toMatchObject({ type: "register", geo: { lat: 1.5, lng: -2 } });
    located.client.updateGeo({ lat: 3, lng: 4 });
    expect(located.last().sent[1]).toEqual({ type: "geo-update", geo: { lat: 3, lng: 4 } });
  });

  it("reconnects after 1, 2, 4, 8, 16 then 30 seconds, rotating A, B, A, A, B, A", () => {
    const onReconnecting = vi.fn();
    const { client, sockets, last } = setUp({ handlers: { onReconnecting }, random: 0.999 });
    client.connect();
    expect(last().url).toBe(A);
    const delays = [1000, 2000, 4000, 8000, 16000, 30000, 30000];
    for (const [i, base] of delays.entries()) {
      const count = sockets.length;
      last().close();
      expect(onReconnecting).toHaveBeenLastCalledWith(i + 1);
      // Jitter is 0 to 499 ms: with random just below 1 the wait is base + 499.
      vi.advanceTimersByTime(base + 498);
      expect(sockets).toHaveLength(count);
      vi.advanceTimersByTime(1);
      expect(sockets).toHaveLength(count + 1);
    }
    expect(sockets.slice(1, 7).map((s) => s.url)).toEqual([A, B, A, A, B, A]);
  });

  it("goes to the preferred server first, and back to it after a successful open", () => {
    const { client, known, last } = setUp();
    known.setPreferred(C);
    client.connect();
    expect(last().url).toBe(C);
    last().open();
    last().close();
    vi.advanceTimersByTime(1000);
    expect(last().url).toBe(C);
  });

  it("answers pings with pong; 40 s without a ping closes and reconnects", () => {
    const onDisconnected = vi.fn();
    const { client, sockets, last } = setUp({ handlers: { onDisconnected } });
    client.connect();
    last().open();
    vi.advanceTimersByTime(39_000);
    last().receive({ type: "ping" });
    expect(last().sent.at(-1)).toEqual({ type: "pong" });
    vi.advanceTimersByTime(39_999);
    expect(last().readyState).toBe(1);
    vi.advanceTimersByTime(1);
    expect(last().readyState).toBe(3);
    expect(onDisconnected).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1000);
    expect(sockets).toHaveLength(2);
  });

  it("does not reconnect after disconnect()", () => {
    const { client, sockets, last } = setUp();
    client.connect();
    last().open();
    client.disconnect();
    vi.advanceTimersByTime(120_000);
    expect(sockets).toHaveLength(1);
  });

  it("switches server at once; the detached socket's close raises nothing", () => {
    const onDisconnected = vi.fn();
    const onReconnecting = vi.fn();
    const { client, sockets, last } = setUp({ handlers: { onDisconnected, onReconnecting } });
    client.connect();
    const first = last();
    first.open();
    client.connectToServer(C);
    expect(first.readyState).toBe(3);
    expect(sockets).toHaveLength(2);
    expect(last().url).toBe(C);
    expect(onDisconnected).not.toHaveBeenCalled();
    expect(onReconnecting).not.toHaveBeenCalled();
    // A frame that still arrives on the old socket is ignored.
    first.onmessage?.(new MessageEvent("message", { data: '{"type":"ping"}' }));
    expect(first.sent).toHaveLength(1);
    vi.advanceTimersByTime(60_000); // heartbeat of the new socket only
    expect(sockets).toHaveLength(3);
    expect(sockets[2]!.url).toBe(C);
  });

  it("sends nothing while closed, drops outgoing frames over 65536 characters and names this device in signals", () => {
    const { client, last } = setUp();
    client.connect();
    client.connectToPeer(PEER); // not open yet
    last().open();
    client.sendContactRequest(PEER, "x".repeat(70_000));
    client.sendSignal(PEER, { type: "offer", sdp: "v=0" });
    expect(last().types()).toEqual(["register", "signal"]);
    expect(last().sent[1]).toEqual({
      type: "signal",
      targetPeerId: PEER,
      payload: { type: "offer", sdp: "v=0", deviceId: "device-1" },
    });
  });

  it("validates server frames before handing them on", () => {
    const handlers = {
      onChallenge: vi.fn(),
      onSignal: vi.fn(),
      onContactRequest: vi.fn(),
      onNetworkMap: vi.fn(),
      onIceServers: vi.fn(),
      onConnectResult: vi.fn(),
    };
    const { client, last } = setUp({ handlers });
    client.connect();
    const s = last();
    s.open();
    const server = { url: A, peerCount: 2, geo: { lat: 1, lng: 2 }, version: "1.0" };
    const peer = {
      peerId: PEER,
      displayName: "Ada",
      fingerprint: "abcdef",
      serverUrl: A,
      geo: null,
    };
    const frames: unknown[] = [
      "{not json",
      JSON.stringify({ type: "challenge", nonce: "ab" }).padEnd(65_537, " "), // oversized
      { type: "challenge", nonce: 5 },
      { type: "challenge", nonce: "00ff" },
      { type: "signal", fromPeerId: PEER, payload: { type: "offer" } },
      { type: "signal", fromPeerId: PEER, payload: { type: "rollback", sdp: "" } },
      {
        type: "signal",
        fromPeerId: PEER,
        payload: { type: "ice-candidate", candidate: "c", sdpMid: null, sdpMLineIndex: 1.5 },
      },
      {
        type: "signal",
        fromPeerId: PEER,
        payload: { type: "ice-candidate", candidate: "c", sdpMid: "0", sdpMLineIndex: null },
      },
      { type: "contact-request", fromPeerId: PEER },
      { type: "contact-request", fromPeerId: PEER, displayName: "Ada" },
      { type: "network-map", topology: { servers: [{ ...server, geo: { lat: 1 } }], peers: [] } },
      { type: "network-map", topology: { servers: [server], peers: [peer, { ...peer, geo: 0 }] } },
      { type: "network-map", topology: { servers: [server], peers: [peer, peer] } },
      { type: "ice-servers", servers: "stun:x" },
      { type: "ice-servers", servers: [{ urls: "stun:127.0.0.1:3478" }] },
      { type: "connect-result", targetPeerId: PEER, connected: "yes", reason: 3 },
      { type: "connect-result", targetPeerId: PEER, connected: true, reason: "ok" },
      { type: "mystery" },
    ];
    for (const f of frames) s.receive(f);
    expect(handlers.onChallenge.mock.calls).toEqual([["00ff"]]);
    expect(handlers.onSignal.mock.calls).toEqual([
      [PEER, { type: "ice-candidate", candidate: "c", sdpMid: "0", sdpMLineIndex: null }],
    ]);
    expect(handlers.onContactRequest.mock.calls).toEqual([[PEER, "Ada"]]);
    expect(handlers.onNetworkMap).toHaveBeenCalledTimes(1);
    expect(handlers.onNetworkMap.mock.calls[0]![0].peers).toHaveLength(2);
    expect(handlers.onIceServers.mock.calls).toEqual([[[{ urls: "stun:127.0.0.1:3478" }]]]);
    expect(handlers.onConnectResult.mock.calls).toEqual([
      [{ targetPeerId: PEER, connected: false }],
      [{ targetPeerId: PEER, connected: true, reason: "ok" }],
    ]);
    expect(s.readyState).toBe(1);
  });

  it("warns and does not connect when the list is empty", () => {
    const sockets: unknown[] = [];
    const known = { read: () => [], getPreferred: () => null } as unknown as KnownServerList;
    const client = new SignalingClient(PEER, "Ada", {}, null, {
      knownServers: known,
      createSocket: (url) => {
        sockets.push(url);
        return {} as WebSocket;
      },
    });
    client.connect();
    expect(sockets).toHaveLength(0);
  });
});

describe("network map and ICE server checks", () => {
  const peer = { peerId: PEER, displayName: "", fingerprint: "", serverUrl: A, geo: null };
  const server = { url: A, peerCount: 0, geo: null };

  it.each([
    ["5000 peers", { servers: [server], peers: Array(5000).fill(peer) }, true],
    ["5001 peers", { servers: [], peers: Array(5001).fill(peer) }, false],
    ["5001 servers", { servers: Array(5001).fill(server), peers: [] }, false],
    ["geo without lng", { servers: [{ ...server, geo: { lat: 1 } }], peers: [] }, false],
    ["numeric version", { servers: [{ ...server, version: 2 }], peers: [] }, false],
    ["peers missing", { servers: [] }, false],
  ])("%s accepted: %j", (_name, topology, expected) => {
    expect(isTopology(topology)).toBe(expected);
  });

  it("keeps only ICE server entries a peer connection accepts", () => {
    expect(
      sanitizeIceServers([
        { urls: "stun:a" },
        { urls: ["turn:b"], username: "u", credential: "c", extra: 1 },
        { urls: 5 },
        { urls: [] },
        "stun:c",
        { urls: "turn:d", username: 7 },
      ]),
    ).toEqual([
      { urls: "stun:a" },
      { urls: ["turn:b"], username: "u", credential: "c" },
      { urls: "turn:d" },
    ]);
  });
});
