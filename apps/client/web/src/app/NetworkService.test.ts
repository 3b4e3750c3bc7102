import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePeerConnection, fakePeerConnection, flush } from "../test/fakeRtc";
import type { PeerFeatureHooks, PeerFeaturesFactory } from "../network/links/hooks";
import { NetworkService, type NetworkServiceOptions } from "../network/NetworkService";
import { peerFeaturesModule, type AppFeatureModule } from "./features";

const LOCAL = "f".repeat(64);
const CONTACT = "0".repeat(64);
const X25519 = "12".repeat(32);

class FakeSocket {
  readyState = 0;
  sent: Record<string, unknown>[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  constructor(readonly url: string) {}
  send(text: string): void {
    this.sent.push(JSON.parse(text));
  }
  open(): void {
    this.readyState = 1;
    this.onopen?.();
  }
  close(): void {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.();
  }
  receive(frame: unknown): void {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
}

function setUp(
  commands: Record<string, (args: Record<string, unknown>) => unknown> = {},
  installed?: PeerFeaturesFactory[],
  extra: Partial<NetworkServiceOptions> = {},
) {
  const calls: string[] = [];
  const order: string[] = [];
  const sockets: FakeSocket[] = [];
  const settings = new Map<string, string>();
  const table: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_identity_info: () => ({ public_key: LOCAL, fingerprint: "ffffff", display_name: "Ada" }),
    get_x25519_public_key: () => X25519,
    db_get_all_known_keys: () => [
      {
        peerId: CONTACT,
        x25519Public: "34".repeat(32),
        firstSeen: 1,
        lastSeen: 2,
        displayName: "Bo",
      },
      { peerId: LOCAL, x25519Public: "99".repeat(32), firstSeen: 1, lastSeen: 2, displayName: "" },
      { bogus: true },
    ],
    db_get_site_id: () => "0123456789abcdef0123456789abcdef",
    db_get_app_setting: (args) => settings.get(String(args.key)) ?? null,
    db_set_app_setting: (args) => void settings.set(String(args.key), String(args.value)),
    sign_key_exchange: (args) => `sig(${String(args.x25519PublicHex)})`,
    ...commands,
  };
  const step = (name: string) => async () => void order.push(name);
  const hooks: Partial<PeerFeatureHooks> = {
    prepareNotifications: () => void order.push("notifications"),
    loadGroups: step("groups"),
    loadMessages: step("messages"),
    loadContacts: step("contacts"),
    loadSyncStates: step("sync"),
    rememberDisplayName: (peerId, name) => void order.push(`name:${peerId.slice(0, 2)}=${name}`),
    startBackground: () => void order.push("background"),
    stopBackground: () => void order.push("stop"),
  };
  const service = new NetworkService({
    call: async <T>(cmd: string, args: Record<string, unknown> = {}) => {
      calls.push(cmd);
      const handler = table[cmd];
      if (!handler) throw `unexpected command ${cmd}`;
      return handler(args) as T;
    },
    features: installed ?? [
      () => ({
        hooks,
        contacts: { dialTargets: () => [CONTACT], isAccepted: (p) => p === CONTACT },
      }),
    ],
    createSocket: (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s as unknown as WebSocket;
    },
    createPeerConnection: fakePeerConnection,
    loadConfig: async () => ({ signalingUrl: "ws://127.0.0.1:7730" }),
    geoSources: { geolocation: null },
    pageEvents: null,
    ...extra,
  });
  return { service, calls, order, sockets, settings };
}

describe("NetworkService", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakePeerConnection.instances = [];
  });
  afterEach(() => vi.useRealTimers());

  it("starts up in order, registers, answers the challenge and dials after 500 ms", async () => {
    const { service, calls, order, sockets, settings } = setUp();
    await service.start();
    expect(order).toEqual([
      "background",
      "groups",
      "messages",
      "contacts",
      "sync",
      "name:00=Bo",
      "notifications",
    ]);
    // The keys are asked for beside the identity, and taken in after it.
    expect(calls).toEqual([
      "get_x25519_public_key",
      "db_get_all_known_keys",
      "get_identity_info",
      "db_get_site_id",
      "db_get_app_setting",
      "db_set_app_setting",
    ]);
    // The own key stays in the key map; the known peer's key is entered beside it.
    const keys = service.dispatchContext.peerX25519Ref.current;
    expect(keys.get(LOCAL)).toBe(X25519);
    expect(keys.get(CONTACT)).toBe("34".repeat(32));
    expect(service.dispatchContext.localSiteId.current).toBe("0123456789abcdef0123456789abcdef");

    const socket = sockets[0]!;
    expect(socket.url).toBe("ws://127.0.0.1:7730");
    socket.open();
    expect(service.connected).toBe(true);
    // The device id is the installation's, kept in its store.
    expect(settings.get("device_id")).toMatch(/^[0-9a-f-]{36}$/);
    expect(socket.sent[0]).toMatchObject({
      type: "register",
      peerId: LOCAL,
      displayName: "Ada",
      deviceId: settings.get("device_id"),
    });
    socket.receive({ type: "challenge", nonce: "00ff" });
    await flush();
    expect(socket.sent.at(-1)).toEqual({ type: "challenge-response", signature: "sig(00ff)" });

    vi.advanceTimersByTime(499);
    expect(socket.sent.some((f) => f.type === "connect-to-peer")).toBe(false);
    vi.advanceTimersByTime(1);
    // The contacts, and the own identity's other devices.
    const dialled = () =>
      socket.sent.filter((f) => f.type === "connect-to-peer").map((f) => f.targetPeerId);
    expect(dialled()).toEqual([CONTACT, LOCAL]);
    vi.advanceTimersByTime(10_000);
    expect(dialled()).toHaveLength(4);

    // The server reports the contact online: the local id is greater, so it offers.
    socket.receive({ type: "connect-result", targetPeerId: CONTACT, connected: true });
    await flush();
    expect(socket.sent.at(-1)).toMatchObject({ type: "signal", targetPeerId: CONTACT });
    FakePeerConnection.instances[0]!.channels[0]!.open();
    await flush();
    expect(service.connectedPeerIds).toEqual(new Set([CONTACT]));
    service.stop();
  });

  it("loads side by side, and signaling waits for all", async () => {
    const pending = new Map<string, () => void>();
    const started: string[] = [];
    const held = (name: string) => () => {
      started.push(name);
      return new Promise<void>((resolve) => pending.set(name, resolve));
    };
    const { service, sockets, calls } = setUp({}, [
      () => ({
        hooks: {
          loadGroups: held("groups"),
          loadMessages: held("messages"),
          loadContacts: held("contacts"),
          loadSyncStates: held("sync"),
        },
      }),
    ]);
    const done = service.start();
    await flush();
    // Slow loads hold up nothing but signaling.
    expect(started).toEqual(["groups", "messages", "contacts", "sync"]);
    expect(calls).toContain("db_get_site_id");
    expect(service.identity?.public_key).toBe(LOCAL);
    for (const name of ["contacts", "sync", "groups"]) pending.get(name)!();
    await flush();
    expect(sockets).toHaveLength(0);
    pending.get("messages")!();
    await done;
    expect(sockets).toHaveLength(1);
    service.stop();
  });

  it("stops without networking when there is no identity", async () => {
    const { service, sockets, calls } = setUp({ get_identity_info: () => null });
    await service.start();
    expect(calls).toEqual(["get_x25519_public_key", "db_get_all_known_keys", "get_identity_info"]);
    expect(sockets).toHaveLength(0);
    expect(service.identity).toBeNull();
    service.stop();
  });

  it("goes on when keys and site id fail; a failing identity call rejects", async () => {
    const fail = () => {
      throw "No identity loaded";
    };
    const { service, sockets } = setUp({
      get_x25519_public_key: fail,
      db_get_all_known_keys: fail,
      db_get_site_id: fail,
    });
    await service.start();
    expect(sockets).toHaveLength(1);
    service.stop();

    const broken = setUp({ get_identity_info: fail });
    await expect(broken.service.start()).rejects.toBe("No identity loaded");
    broken.service.stop();
  });

  it("keeps the map, learns servers and ICE servers, and switches node", async () => {
    const { service, sockets } = setUp();
    await service.start();
    const socket = sockets[0]!;
    socket.open();
    socket.receive({
      type: "network-map",
      topology: {
        servers: [{ url: "wss://b.example.org", peerCount: 3, geo: null }],
        peers: [],
      },
    });
    expect(service.topology?.servers).toHaveLength(1);
    expect(service.knownServers.read()).toEqual(["ws://127.0.0.1:7730", "wss://b.example.org"]);
    socket.receive({
      type: "ice-servers",
      servers: [{ urls: "stun:127.0.0.1:3478" }, { urls: 1 }],
    });
    socket.receive({ type: "signal", fromPeerId: CONTACT, payload: { type: "offer", sdp: "o" } });
    await flush();
    expect(FakePeerConnection.instances[0]!.config).toEqual({
      iceServers: [{ urls: "stun:127.0.0.1:3478" }],
    });

    service.switchNode("wss://b.example.org");
    expect(service.hopping).toBe(true);
    expect(service.connMgr.connections.size).toBe(0);
    expect(socket.readyState).toBe(3);
    expect(service.connected).toBe(true); // the detached socket raised nothing
    expect(sockets[1]!.url).toBe("wss://b.example.org");
    expect(service.knownServers.getPreferred()).toBe("wss://b.example.org");
    sockets[1]!.open();
    expect(service.hopping).toBe(false);
    expect(service.connectedServerUrl).toBe("wss://b.example.org");
    service.stop();
  });

  it.each([
    [
      "teardown",
      (_page: EventTarget, _lose: () => void, service: NetworkService) => service.stop(),
    ],
    ["the page going away", (page: EventTarget) => page.dispatchEvent(new Event("pagehide"))],
    ["the loss of the backend", (_page: EventTarget, lose: () => void) => lose()],
  ])("%s says goodbye on every link, disconnects and stops the timers", async (what, end) => {
    const page = new EventTarget();
    let lose: () => void = () => {};
    const { service, sockets, order } = setUp({}, undefined, {
      pageEvents: page,
      onBackendLost: (listener) => {
        lose = listener;
        return () => (lose = () => {});
      },
    });
    await service.start();
    sockets[0]!.open();
    sockets[0]!.receive({
      type: "signal",
      fromPeerId: CONTACT,
      payload: { type: "offer", sdp: "o" },
    });
    await flush();
    const pc = FakePeerConnection.instances[0]!;
    const channel = pc.receiveChannel();
    channel.open();
    await flush();
    expect(service.connectedPeerIds).toEqual(new Set([CONTACT]));

    end(page, lose, service);
    expect(order.at(-1)).toBe("stop");
    expect(channel.sent.at(-1)).toBe('{"type":"goodbye","v":1}');
    expect(sockets[0]!.readyState).toBe(3);
    expect(pc.connectionState).toBe("closed");
    vi.advanceTimersByTime(120_000);
    expect(sockets).toHaveLength(1);
    expect(sockets[0]!.sent.filter((f) => f.type === "connect-to-peer")).toHaveLength(0);
    expect(service.backendLost).toBe(what === "the loss of the backend");
    if (service.backendLost) expect(service.connectedPeerIds.size).toBe(0);
    // Once stopped, neither event does anything more.
    page.dispatchEvent(new Event("pagehide"));
    lose();
    expect(order.filter((o) => o === "stop")).toHaveLength(1);
  });

  it("runs the peer features over its links: keys, contacts, presence, dispatch", async () => {
    const saved: unknown[] = [];
    const contactKey = "ab".repeat(32);
    const { service, sockets } = setUp(
      {
        db_get_contacts: () => [
          {
            peerId: CONTACT,
            displayName: "Bo",
            addedAt: 1,
            status: "accepted",
            direction: "incoming",
          },
        ],
        db_get_app_setting: () => "true",
        db_get_known_key: () => null,
        db_save_known_key: (args) => void saved.push(args),
        db_update_known_key_display_name: () => null,
        verify_key_exchange: (args) => args.signatureHex === "good",
      },
      [(env) => peerFeaturesModule(env, { appVersion: "9.9.9" })],
    );
    await service.start();
    const features = service.peerFeatures!;
    expect(features.identity?.public_key).toBe(LOCAL);
    const socket = sockets[0]!;
    socket.open();
    vi.advanceTimersByTime(500);
    // The contact book is what the dial pass reaches (and the own identity).
    expect(socket.sent.at(-2)).toEqual({ type: "connect-to-peer", targetPeerId: CONTACT });
    socket.receive({ type: "connect-result", targetPeerId: CONTACT, connected: true });
    await flush();
    const channel = FakePeerConnection.instances[0]!.channels[0]!;
    channel.open();
    await flush();

    // Opening sequence: signed key exchange, known servers, re-confirmed acceptance, presence;
    // the history sync's request once the whole history is loaded.
    const sent = channel.sent
      .map((t) => JSON.parse(t) as Record<string, unknown>)
      .filter((m) => m.type !== "keepalive");
    expect(sent.map((m) => m.type)).toEqual([
      "key-exchange",
      "known-servers",
      "contact-response",
      "presence",
      "sync-request",
    ]);
    expect(sent[0]).toEqual({
      type: "key-exchange",
      x25519PublicKey: X25519,
      signature: `sig(${X25519})`,
      appVersion: "9.9.9",
      displayName: "Ada",
      v: 1,
    });
    expect(service.getPeerPresence(CONTACT)).toBe("online");

    // Inbound: garbage changes nothing; a verified key is pinned, published and shared.
    const keyVersion = service.peerKeyVersion;
    channel.deliver("{not json");
    channel.deliver(
      JSON.stringify({ type: "key-exchange", x25519PublicKey: contactKey, signature: "bad" }),
    );
    await flush();
    expect(saved).toEqual([]);
    channel.deliver(
      JSON.stringify({
        type: "key-exchange",
        x25519PublicKey: contactKey,
        signature: "good",
        appVersion: "1.2.3",
      }),
    );
    await flush();
    expect(saved).toEqual([{ peerId: CONTACT, x25519Public: contactKey }]);
    expect(service.getPeerX25519Key(CONTACT)).toBe(contactKey);
    expect(service.dispatchContext.peerX25519Ref.current.get(CONTACT)).toBe(contactKey);
    expect(service.peerKeyVersion).toBe(keyVersion + 1);
    expect(service.peerVersions.get(CONTACT)).toBe("1.2.3");
    expect(service.connectedPeerIds).toEqual(new Set([CONTACT]));

    // Closing: the accepted contact goes offline and is retried.
    channel.remoteClose();
    expect(service.getPeerPresence(CONTACT)).toBe("offline");
    expect(service.reconnectingPeerIds).toEqual(new Set([CONTACT]));
    service.stop();
  });

  it("links with group co-members that are no contacts until they share no group", async () => {
    const MEMBER = "7".repeat(64);
    const GROUP = "01JGROUP0000000000000000G1";
    let app: AppFeatureModule | undefined;
    const { service, sockets } = setUp(
      {
        db_get_groups: () => [
          { id: GROUP, name: "Friends", members: [CONTACT, LOCAL, MEMBER], creatorPeerId: CONTACT },
        ],
        db_get_contacts: () => [
          {
            peerId: CONTACT,
            displayName: "Bo",
            addedAt: 1,
            status: "accepted",
            direction: "outgoing",
          },
        ],
        db_delete_group: () => null,
      },
      [(env) => (app = peerFeaturesModule(env))],
    );
    await service.start();
    const socket = sockets[0]!;
    socket.open();
    const dialled = () =>
      socket.sent.filter((f) => f.type === "connect-to-peer").map((f) => f.targetPeerId);
    vi.advanceTimersByTime(500);
    expect(dialled()).toEqual([CONTACT, MEMBER, LOCAL]);
    socket.receive({ type: "connect-result", targetPeerId: MEMBER, connected: true });
    await flush();
    const pc = FakePeerConnection.instances[0]!;
    pc.channels[0]!.open();
    await flush();
    expect(service.connectedPeerIds).toEqual(new Set([MEMBER]));
    // Not a contact for it.
    expect(service.peerFeatures!.contacts.get(MEMBER)).toBeUndefined();

    // Leaving the group: the member is no longer linked, dialled or answered; the contact stays.
    await app!.groups.leaveGroup(GROUP);
    expect(pc.connectionState).toBe("closed");
    expect(service.connectedPeerIds).toEqual(new Set());
    expect(service.reconnectingPeerIds).toEqual(new Set());
    socket.sent.length = 0;
    vi.advanceTimersByTime(10_000);
    expect(dialled()).toEqual([CONTACT, LOCAL]);
    socket.receive({ type: "signal", fromPeerId: MEMBER, payload: { type: "offer", sdp: "o" } });
    await flush();
    expect(FakePeerConnection.instances).toHaveLength(1);
    service.stop();
  });
});
