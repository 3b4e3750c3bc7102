import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { counters } from "../lib/metrics";
import { MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import { wire } from "../network/dispatch/envelope";
import {
  ChatService,
  MAX_ENCRYPTED_BODY,
  MessageTooLongError,
  RECEIPT_BATCH_MS,
  type MessageAlerts,
} from "./ChatService";
import { MessageStore } from "./MessageStore";
import { groupMarkTooltip } from "./StatusMarks";
import type { ChatMessage } from "./types";

const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const OTHER = "c".repeat(64);
const KEYS: Record<string, string> = { [ME]: "1".repeat(64), [PEER]: "2".repeat(64) };

const toHex = (text: string) =>
  Array.from(new TextEncoder().encode(`sealed:${text}`), (b) =>
    b.toString(16).padStart(2, "0"),
  ).join("");
const fromHex = (hex: string) => {
  const bytes = new Uint8Array((hex.match(/../g) ?? []).map((pair) => parseInt(pair, 16)));
  const text = new TextDecoder().decode(bytes);
  if (!text.startsWith("sealed:")) throw new Error("decrypt failed: authentication failed");
  return text.slice("sealed:".length);
};

function first<T>(list: readonly T[]): T {
  const item = list[0];
  if (item === undefined) throw new Error("empty list");
  return item;
}

interface Sent {
  peerId: string;
  message: Record<string, unknown>;
}

/** Lets the receipts of the moment go out (the tests that receive run under fake timers). */
const sendReceipts = () => vi.advanceTimersByTimeAsync(RECEIPT_BATCH_MS);

function setup({
  connected = [PEER],
  encryptFails = false,
  // The store's answer to db_add_message: true for a new row, false for one it held, or throws.
  addMessage = (): boolean | Promise<boolean> => true,
  // Groups held, by id: their members (changed in place by a test).
  groups = {} as Record<string, string[]>,
} = {}) {
  const commands: { cmd: string; args: Record<string, unknown> }[] = [];
  const call = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    commands.push({ cmd, args });
    switch (cmd) {
      case "encrypt_group_message":
        return toHex(args.plaintext as string);
      case "encrypt_for_peer":
        if (encryptFails) throw new Error("encrypt failed");
        return toHex(args.plaintext as string);
      case "decrypt_from_peer":
        return fromHex(args.ciphertextHex as string);
      case "db_add_message":
        return addMessage();
      default:
        return null;
    }
  }) as unknown as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  const open = new Set(connected);
  const sent: Sent[] = [];
  const links = {
    sendTo: (peerId: string, text: string) => {
      if (!open.has(peerId)) return false;
      sent.push({ peerId, message: JSON.parse(text) });
      return true;
    },
    isConnected: (peerId: string) => open.has(peerId),
    getConnectedPeerIds: () => open,
  };
  const alerts: MessageAlerts & { notices: [string, string][]; sounds: number } = {
    notices: [],
    sounds: 0,
    wantsNotice: () => true,
    showNotice(title, body) {
      this.notices.push([title, body]);
    },
    playSound() {
      this.sounds++;
    },
  };
  const store = new MessageStore({
    call,
    sleep: async () => {},
    scheduleIdle: (task) => task(),
    isGroup: (id) => id in groups,
  });
  const names = new Map<string, string>();
  let clock = 1_700_000_000_000;
  let seq = 0;
  const chat = new ChatService({
    call,
    store,
    links,
    localPeerId: () => ME,
    localName: () => "Me",
    peerKey: (peerId) => KEYS[peerId],
    recordName: (peerId, name) => names.set(peerId, name),
    alerts,
    now: () => ++clock,
    newId: () => `01TEST${String(++seq).padStart(20, "0")}`,
    isGroup: (id) => id in groups,
    groupKey: (id) => (id in groups ? "3".repeat(64) : undefined),
    groupMembers: (id) => groups[id],
  });
  const dispatcher = new MessageDispatcher();
  chat.register(dispatcher);
  const receive = (from: string, message: Record<string, unknown>) =>
    dispatcher.dispatch(from, wire(message as { type: string }));
  const sentOf = (type: string) => sent.filter((s) => s.message.type === type);
  const wrote = (cmd: string) => commands.filter((c) => c.cmd === cmd);
  return { chat, store, call, commands, open, sent, sentOf, wrote, alerts, names, receive };
}

function inboundChat(overrides: Partial<ChatMessage> & Record<string, unknown> = {}) {
  return {
    type: "chat",
    message: {
      id: "01INBOUND0000000000000000A",
      senderPeerId: PEER,
      senderName: "Peer",
      recipientPeerId: ME,
      body: "hello",
      timestamp: 1_700_000_000_500,
      encrypted: false,
      messageType: "text",
      ...overrides,
    },
  };
}

afterEach(() => vi.restoreAllMocks());

describe("sending", () => {
  it("encrypts for the peer, stores, sends and marks the message sent", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "hi there", "01REPLIED");
    const message = first(t.store.all());
    expect(message).toMatchObject({
      senderPeerId: ME,
      senderName: "Me",
      recipientPeerId: PEER,
      body: toHex("hi there"),
      encrypted: true,
      messageType: "text",
      replyTo: "01REPLIED",
    });
    expect(first(t.wrote("encrypt_for_peer")).args).toEqual({
      remoteX25519PublicHex: KEYS[PEER],
      remotePeerId: PEER,
      plaintext: "hi there",
    });
    expect(t.sentOf("chat")).toHaveLength(1);
    expect(first(t.sentOf("chat")).message.message).toMatchObject({
      id: message.id,
      body: message.body,
    });
    expect(t.store.status(message, ME)).toBe("sent");
    // The own text shows at once, without decrypting.
    expect(t.chat.cachedDisplayText(message)).toBe("hi there");
  });

  it("refuses a text over 5000 characters and sends one of exactly 5000", async () => {
    const t = setup();
    await expect(t.chat.sendChatMessage(PEER, "x".repeat(5001))).rejects.toThrow(
      new MessageTooLongError(5001),
    );
    expect(new MessageTooLongError(5001).message).toBe(
      "Message body is too long (5001 characters, max 5000)",
    );
    await t.chat.sendChatMessage(PEER, "x".repeat(5000));
    expect(t.store.size).toBe(1);
  });

  it("stores and sends nothing when encryption fails", async () => {
    const t = setup({ encryptFails: true });
    await t.chat.sendChatMessage(PEER, "secret");
    expect(t.store.size).toBe(0);
    expect(t.sent).toEqual([]);
    expect(t.wrote("db_add_message")).toEqual([]);
  });

  it("queues while the peer is offline and flushes in id order when the channel opens", async () => {
    const t = setup({ connected: [] });
    for (const text of ["one", "two", "three"]) await t.chat.sendChatMessage(PEER, text);
    const queued = t.store.all();
    expect(queued.map((m) => t.store.status(m, ME))).toEqual(["queued", "queued", "queued"]);

    t.open.add(PEER);
    await t.chat.flushOutboundQueue(PEER);
    const ids = queued.map((m) => m.id);
    expect(t.sentOf("chat").map((s) => (s.message.message as ChatMessage).id)).toEqual(ids);
    expect(queued.map((m) => t.store.status(m, ME))).toEqual(["sent", "sent", "sent"]);
    // Once the peer acknowledged them, nothing is left to flush.
    await t.receive(PEER, { type: "message-delivered", messageIds: ids });
    await t.chat.flushOutboundQueue(PEER);
    expect(t.sentOf("chat")).toHaveLength(3);
  });

  it("sends again, in order and without new rows, what a closed link carried without a receipt", async () => {
    const t = setup();
    for (const text of ["one", "two", "three"]) await t.chat.sendChatMessage(PEER, text);
    const [one, two, three] = t.store.all();
    await t.receive(PEER, { type: "message-delivered", messageIds: [two!.id] });

    // The link dies before the other receipts: those messages wait in the queue again.
    t.open.delete(PEER);
    t.chat.linkClosed(PEER);
    expect([one, two, three].map((m) => t.store.status(m!, ME))).toEqual([
      "queued",
      "delivered",
      "queued",
    ]);
    expect(t.store.size).toBe(3);

    // The next link sends them again, in id order, and the receipts end them.
    t.open.add(PEER);
    await t.chat.flushOutboundQueue(PEER);
    const resent = t.sentOf("chat").slice(3);
    expect(resent.map((s) => (s.message.message as ChatMessage).id)).toEqual([one!.id, three!.id]);
    await t.receive(PEER, { type: "message-delivered", messageIds: [one!.id, three!.id] });
    expect([one, two, three].map((m) => t.store.status(m!, ME))).toEqual([
      "delivered",
      "delivered",
      "delivered",
    ]);
    expect(t.store.size).toBe(3);
  });

  it("leaves the marks alone when another link to the peer is already open", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "one");
    t.chat.linkClosed(PEER);
    expect(t.store.status(first(t.store.all()), ME)).toBe("sent");
  });

  it("marks a note to self sent at once when no other device is connected", async () => {
    const t = setup({ connected: [] });
    await t.chat.sendChatMessage(ME, "remember the milk");
    const note = first(t.store.all());
    expect(t.store.status(note, ME)).toBe("sent");
  });

  it("retries a failed message on an open link", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "again");
    const message = first(t.store.all());
    await t.store.ensureStored(message.id);
    t.store.markFailed(message.id);
    expect(t.store.status(message, ME)).toBe("failed");
    const writes = t.wrote("db_add_message").length;
    t.chat.retryMessage(PEER, message.id);
    expect(t.wrote("db_add_message").length - writes).toBe(1);
    expect(t.sentOf("chat")).toHaveLength(2);
    expect(t.store.status(message, ME)).toBe("sent");
  });
});

describe("receiving chat", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("stores, counts unread and notifies once, and acknowledges every arrival", async () => {
    const t = setup();
    await t.receive(PEER, inboundChat());
    await sendReceipts();
    // Sent again (our receipt was lost on the way): shown once, acknowledged again.
    await t.receive(PEER, inboundChat());
    await sendReceipts();
    expect(t.store.size).toBe(1);
    expect(t.wrote("db_add_message")).toHaveLength(1);
    expect(t.store.unreadCount(PEER)).toBe(1);
    expect(t.alerts.notices).toEqual([["Peer", "hello"]]);
    expect(t.alerts.sounds).toBe(1);
    expect(t.sentOf("message-delivered").map((s) => s.message.messageIds)).toEqual([
      ["01INBOUND0000000000000000A"],
      ["01INBOUND0000000000000000A"],
    ]);
    expect(t.names.get(PEER)).toBe("Peer");
  });

  it("acknowledges only what its store kept; the next arrival of a failed one writes it again", async () => {
    let storeWorks = false;
    const t = setup({
      addMessage: () => {
        if (!storeWorks) throw "insert failed: database or disk is full";
        return true;
      },
    });
    await t.receive(PEER, inboundChat());
    await sendReceipts();
    // Shown, but not stored: no receipt, so the sender keeps it queued.
    expect(t.store.size).toBe(1);
    expect(t.wrote("db_add_message")).toHaveLength(3);
    expect(t.sentOf("message-delivered")).toEqual([]);
    expect(t.alerts.notices).toHaveLength(1);
    // Shown at the end of the list, but not read as far as the sender may know.
    t.chat.sendReadReceipts(PEER);
    expect(t.sentOf("message-read")).toEqual([]);

    storeWorks = true;
    await t.receive(PEER, inboundChat());
    await sendReceipts();
    expect(t.wrote("db_add_message")).toHaveLength(4);
    expect(t.sent.map((s) => s.message.type)).toEqual(["message-delivered", "message-read"]);
    expect(t.store.size).toBe(1);
    expect(t.alerts.notices).toHaveLength(1);
    expect(t.store.unreadCount(PEER)).toBe(1);
  });

  it("waits for the store write before acknowledging, and sends nothing once the link is gone", async () => {
    let finish: (inserted: boolean) => void = () => {};
    const t = setup({ addMessage: () => new Promise<boolean>((resolve) => (finish = resolve)) });
    const arrival = t.receive(PEER, inboundChat());
    await sendReceipts();
    expect(t.sentOf("message-delivered")).toEqual([]);
    t.open.delete(PEER);
    finish(true);
    await arrival;
    await sendReceipts();
    expect(t.sentOf("message-delivered")).toEqual([]);
  });

  it("acknowledges without a notice a message its store held already, and a deleted one", async () => {
    const t = setup({ addMessage: () => false });
    await t.receive(PEER, inboundChat());
    t.store.addDeletedIds(["01GONE"]);
    await t.receive(PEER, inboundChat({ id: "01GONE" }));
    await sendReceipts();
    expect(t.alerts.notices).toEqual([]);
    expect(t.store.unreadCount(PEER)).toBe(0);
    expect(t.store.has("01GONE")).toBe(false);
    expect(t.sentOf("message-delivered").map((s) => s.message.messageIds)).toEqual([
      ["01INBOUND0000000000000000A", "01GONE"],
    ]);
  });

  it("acknowledges the messages of one moment in one receipt", async () => {
    const t = setup();
    await Promise.all(["01A", "01B", "01C"].map((id) => t.receive(PEER, inboundChat({ id }))));
    await sendReceipts();
    expect(t.sentOf("message-delivered").map((s) => s.message.messageIds)).toEqual([
      ["01A", "01B", "01C"],
    ]);
  });

  it("decrypts an encrypted message for its notice, or says it is encrypted", async () => {
    const t = setup();
    await t.receive(PEER, inboundChat({ id: "01ENC1", body: toHex("psst"), encrypted: true }));
    await t.receive(PEER, inboundChat({ id: "01ENC2", body: "abcd", encrypted: true }));
    expect(t.alerts.notices.map(([, body]) => body)).toEqual(["psst", "New encrypted message"]);
  });

  it.each([
    ["a sender other than the link's peer", { senderPeerId: OTHER }],
    ["no id", { id: "" }],
    ["a name that is not a string", { senderName: 7 }],
    ["no recipient", { recipientPeerId: "" }],
    ["a recipient other than us", { recipientPeerId: OTHER }],
    ["a body that is not a string", { body: null }],
    ["a timestamp that is not a number", { timestamp: "now" }],
    ["a plaintext body over 5000 characters", { body: "x".repeat(5001) }],
    ["an encrypted body that is not hex", { body: "zz", encrypted: true }],
    ["an encrypted body of an odd number of digits", { body: "abc", encrypted: true }],
    [
      "an encrypted body over the bound",
      { body: "ab".repeat(MAX_ENCRYPTED_BODY / 2 + 1), encrypted: true },
    ],
  ])("rejects a message with %s", async (_what, fields) => {
    const t = setup();
    const rejected = counters.get("webrtc.rejected");
    await t.receive(PEER, inboundChat(fields as Partial<ChatMessage>));
    expect(t.store.size).toBe(0);
    expect(t.sent).toEqual([]);
    expect(counters.get("webrtc.rejected") - rejected).toBe(1);
  });

  it("keeps only the fields of a chat message", async () => {
    const t = setup();
    await t.receive(PEER, inboundChat({ deliveryStatus: 3, extra: "x", timestamp: 12.7 }));
    const stored = first(t.store.all());
    expect(stored).not.toHaveProperty("deliveryStatus");
    expect(stored).not.toHaveProperty("extra");
    expect(stored.timestamp).toBe(12);
  });

  it("accepts an encrypted body as long as the longest text can make", async () => {
    const t = setup();
    await t.receive(
      PEER,
      inboundChat({ body: "ab".repeat(MAX_ENCRYPTED_BODY / 2), encrypted: true }),
    );
    expect(t.store.size).toBe(1);
  });
});

describe("receipts", () => {
  it("moves own messages to the peer to delivered and read, and nothing else", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "to peer");
    await t.receive(PEER, inboundChat({ id: "01FROMPEER" }));
    const mine = first(t.store.all().filter((m) => m.senderPeerId === ME));
    await t.receive(PEER, {
      type: "message-delivered",
      messageIds: [mine.id, "01FROMPEER", "nope"],
    });
    expect(t.store.status(mine, ME)).toBe("delivered");
    await t.receive(OTHER, { type: "message-read", messageIds: [mine.id] });
    expect(t.store.status(mine, ME)).toBe("delivered");
    await t.receive(PEER, { type: "message-read", messageIds: [mine.id] });
    expect(t.store.status(mine, ME)).toBe("read");
    const batches = t.wrote("db_mark_delivered_batch").map((c) => c.args);
    expect(batches).toEqual([
      { ids: [mine.id], status: 2 },
      { ids: [mine.id], status: 3 },
    ]);
  });

  it("ignores a receipt list that is too long or not all strings", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "to peer");
    const mine = first(t.store.all());
    await t.receive(PEER, { type: "message-read", messageIds: [mine.id, 5] });
    await t.receive(PEER, {
      type: "message-read",
      messageIds: [mine.id, ...Array.from({ length: 1000 }, (_, i) => `x${i}`)],
    });
    expect(t.store.status(mine, ME)).toBe("sent");
  });

  it("acknowledges each of the peer's messages as read once, in batches of at most 1000", async () => {
    const t = setup();
    for (let i = 0; i < 2500; i++) {
      t.store.add({
        id: `01READ${String(i).padStart(20, "0")}`,
        senderPeerId: PEER,
        senderName: "Peer",
        recipientPeerId: ME,
        body: "m",
        timestamp: i,
        encrypted: false,
        messageType: i === 0 ? "file-offer" : "text",
      });
    }
    await Promise.all(t.store.all().map((m) => t.store.ensureStored(m.id)));
    t.chat.sendReadReceipts(PEER);
    expect(t.sentOf("message-read").map((s) => (s.message.messageIds as string[]).length)).toEqual([
      1000, 1000, 499,
    ]);
    t.chat.sendReadReceipts(PEER);
    expect(t.sentOf("message-read")).toHaveLength(3);
    await t.receive(PEER, inboundChat({ id: "01ZNEW" }));
    t.chat.sendReadReceipts(PEER);
    expect(t.sentOf("message-read").at(-1)?.message.messageIds).toEqual(["01ZNEW"]);
  });
});

describe("group delivery marks", () => {
  const GROUP = "01GROUP00000000000000000G1";
  const STRANGER = "d".repeat(64);
  type Receipt = [string, "delivered" | "read"];

  async function sendToGroup(members: string[], receipts: Receipt[]) {
    const t = setup({ connected: [PEER, OTHER, STRANGER], groups: { [GROUP]: members } });
    await t.chat.sendGroupMessage(GROUP, "hello all");
    const sent = first(t.store.groupConversation(GROUP));
    for (const [from, kind] of receipts) {
      await t.receive(from, { type: `message-${kind}`, messageIds: [sent.id] });
    }
    return { ...t, sent, groups: { [GROUP]: members } };
  }

  it("rise to delivered and read only once every member acknowledged; the tooltip counts", async () => {
    const table: [string, Receipt[], string, string | undefined, string[]][] = [
      ["no member acknowledged", [], "sent", "delivered to 0 of 2", [PEER, OTHER]],
      ["one of two", [[PEER, "delivered"]], "sent", "delivered to 1 of 2", [OTHER]],
      ["one read it", [[PEER, "read"]], "sent", "delivered to 1 of 2", [OTHER]],
      [
        "a stranger's receipt does not count",
        [
          [PEER, "delivered"],
          [STRANGER, "delivered"],
        ],
        "sent",
        "delivered to 1 of 2",
        [OTHER],
      ],
      [
        "both",
        [
          [PEER, "delivered"],
          [OTHER, "delivered"],
        ],
        "delivered",
        "delivered to every member",
        [],
      ],
      [
        "one read, one delivered",
        [
          [PEER, "read"],
          [OTHER, "delivered"],
        ],
        "delivered",
        "delivered to every member",
        [],
      ],
      [
        "both read",
        [
          [PEER, "read"],
          [OTHER, "read"],
        ],
        "read",
        "read by every member",
        [],
      ],
    ];
    for (const [name, receipts, status, tooltip, lacking] of table) {
      const t = await sendToGroup([ME, PEER, OTHER], receipts);
      const d = t.chat.groupDelivery(t.sent)!;
      expect([
        name,
        t.store.status(t.sent, ME),
        groupMarkTooltip(t.store.status(t.sent, ME), d),
      ]).toEqual([name, status, tooltip]);
      expect([name, t.chat.membersLacking(t.sent.id)]).toEqual([name, lacking]);
    }
  });

  it("a member removed meanwhile no longer counts, and the mark rises then", async () => {
    const t = await sendToGroup([ME, PEER, OTHER], [[OTHER, "delivered"]]);
    expect(t.store.status(t.sent, ME)).toBe("sent");
    t.groups[GROUP]!.splice(1, 1); // PEER leaves
    t.chat.settleGroup(GROUP);
    expect(t.store.status(t.sent, ME)).toBe("delivered");
    expect(t.chat.membersLacking(t.sent.id)).toEqual([]);
    // Its late receipt changes nothing.
    await t.receive(PEER, { type: "message-read", messageIds: [t.sent.id] });
    expect(t.store.status(t.sent, ME)).toBe("delivered");
  });
});

describe("display text", () => {
  it("decrypts with the other party's key once and serves the cache after", async () => {
    const t = setup();
    await t.receive(PEER, inboundChat({ id: "01ENC", body: toHex("secret"), encrypted: true }));
    const message = first(t.store.all());
    const before = t.wrote("decrypt_from_peer").length;
    expect(t.chat.cachedDisplayText(message)).toBeUndefined();
    const [x, y] = await Promise.all([t.chat.displayText(message), t.chat.displayText(message)]);
    expect([x, y]).toEqual(["secret", "secret"]);
    expect(await t.chat.displayText(message)).toBe("secret");
    expect(t.chat.cachedDisplayText(message)).toBe("secret");
    const decrypts = t.wrote("decrypt_from_peer").slice(before);
    expect(decrypts).toHaveLength(1);
    expect(first(decrypts).args).toMatchObject({
      remoteX25519PublicHex: KEYS[PEER],
      remotePeerId: PEER,
    });
    expect(t.wrote("db_index_message").at(-1)?.args).toMatchObject({
      message: { messageId: "01ENC", plaintextBody: "secret" },
    });
  });

  it("shows nothing decrypted when decryption fails, and does not retry with the same key", async () => {
    const t = setup();
    await t.receive(PEER, inboundChat({ id: "01BAD", body: "abcd", encrypted: true }));
    const message = first(t.store.all());
    const before = t.wrote("decrypt_from_peer").length;
    expect(await t.chat.displayText(message)).toBeNull();
    expect(await t.chat.displayText(message)).toBeNull();
    expect(t.wrote("decrypt_from_peer").length - before).toBe(1);
  });
});
