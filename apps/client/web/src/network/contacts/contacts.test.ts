import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { counters } from "../../lib/metrics";
import { fakeBackend, fakeSignature, FakeNetwork, xKeyOf } from "../../test/peerFakes";
import { wire } from "../dispatch/envelope";
import { PeerFeatures } from "../dispatch/PeerFeatures";
import { identicon } from "./identicon";
import { migrateKnownPeersToContacts, MIGRATION_SETTING } from "./migration";
import { ContactBook } from "./ContactBook";
import { PENDING_KEY_EXCHANGE } from "./PeerKeys";
import { safetyNumber } from "./safetyNumber";

const A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const B = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const C = "c".repeat(64);
const KEY1 = "1".repeat(64);
const KEY2 = "2".repeat(64);

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());

function delta(name: Parameters<typeof counters.get>[0]) {
  const before = counters.get(name);
  return () => counters.get(name) - before;
}

/** A single peer B receiving messages from A over an open link that records what B sends. */
function receiver() {
  const backend = fakeBackend(B);
  const sent: { to: string; message: Record<string, unknown> }[] = [];
  const features = new PeerFeatures({
    call: backend.call,
    ports: {
      links: {
        sendTo: (to, text) => (sent.push({ to, message: JSON.parse(text) }), true),
        isConnected: () => true,
        getConnectedPeerIds: () => new Set([A]),
      },
      signaling: () => null,
      knownServers: { add: () => {} },
    },
  });
  features.setIdentity({ public_key: B, fingerprint: B.slice(-6), display_name: "Bob" }, KEY2);
  const fromA = (message: Record<string, unknown> & { type: string }) =>
    features.dispatch(A, wire(message));
  return { backend, features, sent, fromA };
}

const keyExchange = (key: string, signer = A) => ({
  type: "key-exchange",
  x25519PublicKey: key,
  signature: fakeSignature(signer, key),
  appVersion: "1.2.3",
});

describe("key exchange and trust on first use", () => {
  it("pins the first key, refreshes it on repeat and warns once when it changes", async () => {
    const { backend, features, fromA } = receiver();
    const warnings = delta("crypto.key_warnings");
    const exchanges = delta("crypto.key_exchanges");

    await fromA(keyExchange(KEY1));
    expect(backend.knownKeys.get(A)?.x25519Public).toBe(KEY1);
    expect(features.getPeerX25519Key(A)).toBe(KEY1);
    expect(features.keys.peerVersions.get(A)).toBe("1.2.3");

    backend.calls.length = 0;
    await fromA(keyExchange(KEY1));
    expect(backend.commands()).toEqual([
      "verify_key_exchange",
      "db_get_known_key",
      "db_save_known_key",
    ]);

    await fromA(keyExchange(KEY2));
    expect(warnings()).toBe(1);
    expect(exchanges()).toBe(3);
    expect(features.keys.keyWarnings.get(A)).toEqual({ oldKey: KEY1, newKey: KEY2 });
    // The new key is used at once, the pinned one stays until acknowledged.
    expect(features.getPeerX25519Key(A)).toBe(KEY2);
    expect(backend.knownKeys.get(A)?.x25519Public).toBe(KEY1);

    await features.dismissKeyWarning(A);
    expect(backend.knownKeys.get(A)?.x25519Public).toBe(KEY2);
    expect(features.keys.keyWarnings.size).toBe(0);
  });

  it.each([
    [
      "a signature over another key",
      { ...keyExchange(KEY1), x25519PublicKey: KEY2 },
      "crypto.key_exchange_rejected",
    ],
    ["a signature by another identity", keyExchange(KEY1, C), "crypto.key_exchange_rejected"],
    ["a short key", { ...keyExchange(KEY1), x25519PublicKey: "abcd" }, "webrtc.rejected"],
    ["no signature", { ...keyExchange(KEY1), signature: "" }, "webrtc.rejected"],
  ] as const)("rejects %s and changes nothing", async (_name, message, counter) => {
    const { backend, features, fromA } = receiver();
    const rejected = delta(counter);
    const versionBefore = features.keys.peerKeyVersion;
    await fromA(message);
    expect(rejected()).toBe(1);
    expect(features.getPeerX25519Key(A)).toBeUndefined();
    expect(features.keys.peerKeyVersion).toBe(versionBefore);
    expect(backend.knownKeys.size).toBe(0);
  });

  it("lets a verified key through when the pinned-key store fails", async () => {
    const { backend, features, fromA } = receiver();
    vi.spyOn(console, "error").mockImplementation(() => {});
    backend.failing.add("db_get_known_key");
    await fromA(keyExchange(KEY1));
    expect(features.getPeerX25519Key(A)).toBe(KEY1);
  });

  it("accepts a key rotation only from the old identity, signed by it", async () => {
    const { backend, features, fromA } = receiver();
    await fromA(keyExchange(KEY1));
    const rotated = (sender: string, signer: string) => ({
      type: "key-rotated",
      oldPublicKey: sender,
      newPublicKey: C,
      signature: fakeSignature(signer, C),
    });
    const rejected = delta("webrtc.rejected");
    // Claims to be B's rotation but arrives from A: rejected though the signature is valid.
    await fromA(rotated(B, B));
    expect(rejected()).toBe(1);
    await fromA(rotated(A, C));
    expect(features.keys.keyRotations).toHaveLength(0);

    await fromA(rotated(A, A));
    expect(features.keys.keyRotations).toEqual([
      expect.objectContaining({ oldPeerId: A, newPeerId: C }),
    ]);
    expect(backend.knownKeys.get(C)?.x25519Public).toBe(KEY1);
    features.dismissKeyRotation(A);
    expect(features.keys.keyRotations).toHaveLength(0);
  });

  it("pins a rotated identity that only carries the placeholder without a warning", async () => {
    const { backend, features } = receiver();
    backend.knownKeys.set(C, {
      peerId: C,
      x25519Public: PENDING_KEY_EXCHANGE,
      firstSeen: 1,
      lastSeen: 1,
      displayName: "",
    });
    await features.dispatch(C, wire(keyExchange(KEY1, C)));
    expect(features.keys.keyWarnings.size).toBe(0);
    expect(backend.knownKeys.get(C)?.x25519Public).toBe(KEY1);
  });

  it("takes the name a key exchange announces, when it is a valid display name", async () => {
    const { features, fromA } = receiver();
    await fromA({ ...keyExchange(KEY1), displayName: "x".repeat(51) });
    expect(features.names.get(A)).toBeUndefined();
    await fromA({ ...keyExchange(KEY1), displayName: "Ann" });
    expect(features.names.get(A)).toBe("Ann");
  });

  it("sends a signed key exchange with the own name on channel open, nothing when signing fails", async () => {
    const { backend, features, sent } = receiver();
    await features.sendKeyExchange(A);
    expect(sent[0]?.message).toEqual({
      type: "key-exchange",
      x25519PublicKey: KEY2,
      signature: fakeSignature(B, KEY2),
      appVersion: expect.any(String),
      displayName: "Bob",
      v: 1,
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    backend.failing.add("sign_key_exchange");
    await features.sendKeyExchange(A);
    expect(sent).toHaveLength(1);
  });
});

describe("contact requests between peers", () => {
  const status = (net: FakeNetwork, self: string, other: string) => {
    const c = net.nodes.get(self)!.features.contacts.get(other);
    return c ? `${c.status} ${c.direction}` : "none";
  };

  it("request by id through the server, accepted after the link opens", async () => {
    const net = new FakeNetwork();
    const a = net.add(A, "Alice");
    const b = net.add(B, "Bob");
    a.features.sendContactRequest(B);
    await net.flush();
    expect(status(net, A, B)).toBe("pending outgoing");
    expect(status(net, B, A)).toBe("pending incoming");
    expect(b.features.contacts.get(A)?.displayName).toBe("Alice");
    expect(b.backend.contacts.get(A)?.status).toBe("pending");

    // B accepts while offline: it asks the server for a link instead.
    b.features.respondToContactRequest(A, true);
    expect(b.server.connectToPeer).toEqual([A]);
    await net.connect(A, B);
    expect(status(net, A, B)).toBe("accepted outgoing");
    expect(status(net, B, A)).toBe("accepted incoming");
    expect(a.features.contacts.get(B)?.displayName).toBe("Bob");
    expect(a.features.requestQueue.has(B)).toBe(false);
    // The opening sequence also exchanged keys both ways.
    expect(a.features.getPeerX25519Key(B)).toBe(xKeyOf(B));
    expect(b.features.getPeerX25519Key(A)).toBe(xKeyOf(A));
  });

  it("two simultaneous requests end as accepted on both sides without a prompt", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    const b = net.add(B);
    a.features.sendContactRequest(B);
    b.features.sendContactRequest(A);
    await net.flush();
    // Each side already has a record, so the relayed requests are ignored as duplicates.
    expect(status(net, A, B)).toBe("pending outgoing");
    expect(status(net, B, A)).toBe("pending outgoing");
    await net.connect(A, B);
    expect(status(net, A, B)).toBe("accepted outgoing");
    expect(status(net, B, A)).toBe("accepted outgoing");
    expect(a.features.contacts.pendingIncoming()).toHaveLength(0);
    expect(a.features.requestQueue.has(B) || b.features.requestQueue.has(A)).toBe(false);
  });

  it("simultaneous requests over a link that is already open settle too", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    const b = net.add(B);
    await net.connect(A, B);
    a.features.sendContactRequest(B);
    b.features.sendContactRequest(A);
    await net.flush();
    expect(status(net, A, B)).toBe("accepted outgoing");
    expect(status(net, B, A)).toBe("accepted outgoing");
    expect(a.features.requestQueue.has(B) || b.features.requestQueue.has(A)).toBe(false);
  });

  it("a pending outgoing request from an earlier run goes out over the channel", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    net.add(B);
    await a.features.contacts.add(B, "", "pending", "outgoing");
    await net.connect(A, B);
    expect(a.sent.filter((s) => s.message.type === "contact-request")).toHaveLength(1);
    expect(status(net, B, A)).toBe("pending incoming");
    // A second opening does not send it again.
    net.disconnect(A, B);
    await net.connect(A, B);
    expect(a.sent.filter((s) => s.message.type === "contact-request")).toHaveLength(1);
  });

  it("a cancelled request is no longer resent, and its late acceptance is ignored", async () => {
    const net = new FakeNetwork();
    const a = net.add(A, "Alice");
    const b = net.add(B, "Bob");
    a.features.sendContactRequest(B);
    await net.flush();
    expect(a.features.contacts.pendingOutgoing().map((c) => c.peerId)).toEqual([B]);
    a.features.cancelContactRequest(B);
    expect(status(net, A, B)).toBe("none");
    expect(a.features.requestQueue.has(B)).toBe(false);
    expect(a.backend.contacts.has(B)).toBe(false);
    // Bob accepts the request he still holds: Alice does not become his contact.
    b.features.respondToContactRequest(A, true);
    await net.connect(A, B);
    expect(status(net, A, B)).toBe("none");

    // Cancelled over an open link, the request is gone on Bob's side too.
    a.features.sendContactRequest(C);
    const c = net.add(C, "Carol");
    await net.connect(A, C);
    expect(status(net, C, A)).toBe("pending incoming");
    a.features.cancelContactRequest(C);
    await net.flush();
    expect(status(net, C, A)).toBe("none");
    expect(c.features.contacts.pendingIncoming()).toEqual([]);
  });

  it("declining removes the record on both sides, even an accepted one", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    const b = net.add(B);
    await a.features.contacts.add(B, "Bob", "accepted", "outgoing");
    await b.features.contacts.add(A, "", "pending", "incoming");
    await net.connect(A, B);
    b.features.respondToContactRequest(A, false);
    await net.flush();
    expect(status(net, A, B)).toBe("none");
    expect(status(net, B, A)).toBe("none");
    expect(a.backend.contacts.has(B)).toBe(false);
  });

  it.each([
    ["pending incoming", "pending", "incoming", "pending incoming", 0],
    ["accepted", "accepted", "outgoing", "accepted outgoing", 1],
  ] as const)(
    "a channel request from a %s contact leaves it %s",
    async (_name, s, dir, expected, replies) => {
      const { features, sent, fromA } = receiver();
      await features.contacts.add(A, "Alice", s, dir);
      await fromA({ type: "contact-request", displayName: "Alice" });
      expect(`${features.contacts.get(A)?.status} ${features.contacts.get(A)?.direction}`).toBe(
        expected,
      );
      expect(sent.filter((m) => m.message.type === "contact-response")).toHaveLength(replies);
    },
  );

  it.each([
    ["on", "true", "accepted incoming", 1],
    ["off", null, "pending incoming", 0],
    ["any other value", "yes", "pending incoming", 0],
  ])("bot auto-approval %s", async (_name, pref, expected, replies) => {
    if (pref) localStorage.setItem("lumafern:bot-auto-approve", pref);
    const { features, sent, fromA } = receiver();
    await fromA({ type: "presence", status: "online", isBot: true });
    await fromA({ type: "contact-request", displayName: "Helper" });
    expect(`${features.contacts.get(A)?.status} ${features.contacts.get(A)?.direction}`).toBe(
      expected,
    );
    expect(sent.filter((m) => m.message.type === "contact-response")).toHaveLength(replies);
  });

  it.each([
    ["contact-request", { displayName: "" }],
    ["contact-request", { displayName: "x".repeat(51) }],
    ["contact-response", { accepted: true, displayName: 7 }],
  ])("rejects %s with a bad display name whole", async (type, fields) => {
    const { features, fromA } = receiver();
    const rejected = delta("webrtc.rejected");
    await fromA({ type, ...fields });
    expect(rejected()).toBe(1);
    expect(features.contacts.has(A)).toBe(false);
  });

  it("a server request from a known contact only asks for the link back when accepted", async () => {
    const net = new FakeNetwork();
    const b = net.add(B);
    await b.features.contacts.add(A, "Alice", "accepted", "incoming");
    b.features.onServerContactRequest(A, "Alice again");
    expect(b.server.connectToPeer).toEqual([A]);
    expect(b.features.contacts.get(A)?.displayName).toBe("Alice");
    // A relayed request whose sender is not a peer id adds nothing.
    b.features.onServerContactRequest("../../etc", "Mallory");
    expect(b.features.contacts.list()).toHaveLength(1);
  });

  it("resends an unanswered request through the server every five seconds", async () => {
    vi.useFakeTimers({ now: 50_000 });
    const net = new FakeNetwork();
    const a = net.add(A);
    a.features.start(window);
    a.features.sendContactRequest(B);
    expect(a.server.contactRequests).toEqual([B]);
    vi.advanceTimersByTime(5000);
    vi.advanceTimersByTime(5000);
    expect(a.server.contactRequests).toEqual([B, B, B]);
    expect(a.features.requestQueue.get(B)?.attempts).toBe(2);
    // A second request to the same peer does nothing.
    a.features.sendContactRequest(B);
    expect(a.server.contactRequests).toHaveLength(3);
    a.features.requests.handleContactResponse(B, {
      type: "contact-response",
      accepted: true,
      displayName: "Bob",
    });
    vi.advanceTimersByTime(20_000);
    expect(a.server.contactRequests).toHaveLength(3);
    a.features.stop();
  });
});

describe("ContactBook", () => {
  it("keeps the memory change when the store fails, and loads rows in milliseconds", async () => {
    const backend = fakeBackend(A);
    vi.spyOn(console, "error").mockImplementation(() => {});
    const book = new ContactBook(backend.call, () => 5);
    backend.failing.add("db_add_contact");
    expect(await book.add(B, "Bob", "accepted", "outgoing")).toBe(false);
    expect(book.get(B)?.status).toBe("accepted");
    backend.failing.clear();
    backend.contacts.set(C, {
      peerId: C,
      displayName: "Carol",
      addedAt: 7,
      status: "pending",
      direction: "incoming",
    });
    await book.load();
    expect(book.list()).toEqual([
      { peerId: C, displayName: "Carol", addedAt: 7000, status: "pending", direction: "incoming" },
    ]);
    // An empty name never replaces the one in memory.
    await book.setDisplayName(C, "");
    expect(book.get(C)?.displayName).toBe("Carol");
  });
});

describe("migration of known peers", () => {
  it("adds pinned peers with messages once and only once", async () => {
    const backend = fakeBackend(A);
    const book = new ContactBook(backend.call);
    const pin = (peerId: string, displayName: string) =>
      backend.knownKeys.set(peerId, {
        peerId,
        x25519Public: KEY1,
        firstSeen: 1,
        lastSeen: 1,
        displayName,
      });
    pin(B, "Bob");
    pin(C, "");
    pin("e".repeat(64), "No messages");
    backend.peersWithMessages = [B, C];
    await migrateKnownPeersToContacts(backend.call, book);
    expect(book.list().map((c) => [c.peerId, c.displayName, c.status, c.direction])).toEqual([
      [B, "Bob", "accepted", "outgoing"],
      [C, C.slice(0, 8), "accepted", "outgoing"],
    ]);
    expect(backend.settings.get(MIGRATION_SETTING)).toBe("true");
    await book.remove(B);
    await migrateKnownPeersToContacts(backend.call, book);
    expect(book.has(B)).toBe(false);
  });

  it("leaves the setting unset when a step fails, so it runs again", async () => {
    const backend = fakeBackend(A);
    vi.spyOn(console, "error").mockImplementation(() => {});
    backend.knownKeys.set(B, {
      peerId: B,
      x25519Public: KEY1,
      firstSeen: 1,
      lastSeen: 1,
      displayName: "",
    });
    backend.peersWithMessages = [B];
    backend.failing.add("db_add_contact");
    await migrateKnownPeersToContacts(backend.call, new ContactBook(backend.call));
    expect(backend.settings.has(MIGRATION_SETTING)).toBe(false);
  });
});

describe("safety number and avatar", () => {
  it("is symmetric, twelve five-digit groups, fixed for fixed ids", async () => {
    const ab = await safetyNumber(A, B);
    expect(ab).toBe("91562 71568 56024 88294 34662 01480 76796 16472 86902 57109 54320 39732");
    expect(await safetyNumber(B, A)).toBe(ab);
    expect(await safetyNumber(A, C)).not.toBe(ab);
  });

  it("draws the identicon from the first eight bytes", () => {
    const icon = identicon(A);
    expect(icon.color).toBe("hsl(195, 59%, 63%)");
    expect(icon.cells.map((row) => row.map(Number).join(""))).toEqual([
      "01110",
      "10001",
      "11011",
      "11011",
      "11011",
    ]);
  });
});
