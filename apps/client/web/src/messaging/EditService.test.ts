import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import { counters } from "../lib/metrics";
import { wire } from "../network/dispatch/envelope";
import { MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import { REPLAY_WINDOW_MS } from "../network/dispatch/ReplayGuard";
import { ChatService, MAX_ENCRYPTED_BODY } from "./ChatService";
import { EXPIRY_SWEEP_MS, MessageStore } from "./MessageStore";
import { MAX_OUTBOUND_OPS, OUTBOUND_OPS_SETTING, RESEND_WINDOW_MS } from "./OutboundOps";
import { MAX_DELETED_IDS, type ChatMessage } from "./types";

const ME = "a".repeat(64);
const PEER = "b".repeat(64);
const OTHER = "c".repeat(64);
const GROUP = "01GROUP00000000000000000000";
const KEYS: Record<string, string> = { [PEER]: "2".repeat(64) };

const seal = (text: string) =>
  Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, "0")).join("");

function setup({
  connected = [PEER],
  settings = {} as Record<string, string>,
  groupKeys = {} as Record<string, string>,
} = {}) {
  const commands: { cmd: string; args: Record<string, unknown> }[] = [];
  const call = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    commands.push({ cmd, args });
    switch (cmd) {
      case "encrypt_for_peer":
        return seal(args.plaintext as string);
      case "encrypt_group_message":
        return seal(`group:${args.plaintext as string}`);
      case "db_add_message":
        return true;
      case "db_get_app_setting":
        return settings[args.key as string] ?? null;
      case "db_set_app_setting":
        settings[args.key as string] = args.value as string;
        return null;
      default:
        return null;
    }
  }) as unknown as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  const open = new Set(connected);
  const sent: { peerId: string; message: Record<string, unknown> }[] = [];
  const links = {
    sendTo: (peerId: string, text: string) => {
      if (!open.has(peerId)) return false;
      sent.push({ peerId, message: JSON.parse(text) });
      return true;
    },
    isConnected: (peerId: string) => open.has(peerId),
    getConnectedPeerIds: () => open,
  };
  const store = new MessageStore({ call, sleep: async () => {}, scheduleIdle: (task) => task() });
  const chat = new ChatService({
    call,
    store,
    links,
    localPeerId: () => ME,
    localName: () => "Me",
    peerKey: (peerId) => KEYS[peerId],
    recordName: () => {},
    groupMembers: (id) => (id === GROUP ? [ME, PEER, OTHER] : undefined),
    groupKey: (id) => groupKeys[id],
  });
  const dispatcher = new MessageDispatcher();
  chat.register(dispatcher);
  const receive = (from: string, message: Record<string, unknown>) =>
    dispatcher.dispatch(from, wire(message as { type: string }));
  const wrote = (cmd: string) => commands.filter((c) => c.cmd === cmd).map((c) => c.args);
  const sentTypes = () => sent.map((s) => `${s.message.type as string}>${s.peerId.slice(0, 1)}`);
  return { chat, edits: chat.edits, store, open, sent, sentTypes, wrote, receive, settings };
}

function message(id: string, over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id,
    senderPeerId: PEER,
    senderName: "Peer",
    recipientPeerId: ME,
    body: `text of ${id}`,
    timestamp: 1_700_000_000_000,
    encrypted: false,
    messageType: "text",
    ...over,
  };
}

beforeEach(() => vi.useFakeTimers({ now: 1_800_000_000_000 }));
afterEach(() => vi.useRealTimers());

describe("inbound edits, deletions, reactions and timers", () => {
  it.each([
    [
      "an edit of a message not held here",
      { type: "message-edit", messageId: "01NONE", newBody: "x" },
    ],
    ["an edit by someone else", { type: "message-edit", messageId: "01MINE", newBody: "x" }],
    ["an empty new body", { type: "message-edit", messageId: "01PEER", newBody: "" }],
    [
      "a plaintext body over 5000",
      { type: "message-edit", messageId: "01PEER", newBody: "x".repeat(5001) },
    ],
    [
      "an encrypted body that is not hex",
      { type: "message-edit", messageId: "01PEER", newBody: "zz", encrypted: true },
    ],
    ["a deletion of a message not held here", { type: "message-deleted", messageIds: ["01NONE"] }],
    ["a deletion by someone else", { type: "message-deleted", messageIds: ["01MINE"] }],
    [
      "1001 ids",
      {
        type: "message-deleted",
        messageIds: ["01PEER", ...Array.from({ length: 1000 }, (_, i) => `x${i}`)],
      },
    ],
    [
      "an emoji of 33 units",
      { type: "message-reaction", messageId: "01PEER", emoji: "x".repeat(33) },
    ],
    [
      "a removal of an absent reaction",
      { type: "message-reaction", messageId: "01PEER", emoji: "👍", action: "remove" },
    ],
  ])("%s changes nothing and leaves no tombstone", async (_what, inbound) => {
    const t = setup();
    t.store.add(message("01PEER"));
    t.store.add(message("01MINE", { senderPeerId: ME, recipientPeerId: PEER }));
    const version = t.store.version;
    const reactions = t.store.reactions.version;
    await t.receive(PEER, inbound);
    expect(t.store.version).toBe(version);
    expect(t.store.reactions.version).toBe(reactions);
    expect(t.store.deletedCount).toBe(0);
    expect(t.wrote("db_edit_message")).toEqual([]);
    expect(t.wrote("db_delete_single_message")).toEqual([]);
    // A message named by an edit before it came is shown unedited when it comes.
    t.store.add(message("01NONE"));
    expect(t.store.get("01NONE")!.body).toBe("text of 01NONE");
    expect(t.store.get("01NONE")!.edited).toBeFalsy();
  });

  it("applies the author's edit once per replay window, and again after it", async () => {
    const t = setup();
    t.store.add(message("01PEER"));
    const edit = { type: "message-edit", messageId: "01PEER", newBody: "better" };
    await t.receive(PEER, edit);
    const first = t.store.get("01PEER")!;
    expect(first).toMatchObject({ body: "better", encrypted: false, edited: true });
    vi.advanceTimersByTime(1000);
    await t.receive(PEER, edit);
    expect(t.store.get("01PEER")!.editedAt).toBe(first.editedAt);
    expect(t.wrote("db_edit_message")).toHaveLength(1);
    vi.advanceTimersByTime(REPLAY_WINDOW_MS);
    await t.receive(PEER, edit);
    expect(t.store.get("01PEER")!.editedAt).toBeGreaterThan(first.editedAt!);
    expect(t.wrote("db_edit_message").at(-1)).toEqual({
      id: "01PEER",
      newBody: "better",
      encrypted: false,
      editedAt: t.store.get("01PEER")!.editedAt,
    });
  });

  it("takes an encrypted edit as long as the longest text can make", async () => {
    const t = setup();
    t.store.add(message("01PEER"));
    const newBody = "ab".repeat(MAX_ENCRYPTED_BODY / 2);
    await t.receive(PEER, { type: "message-edit", messageId: "01PEER", newBody, encrypted: true });
    expect(t.store.get("01PEER")).toMatchObject({ body: newBody, encrypted: true });
  });

  it("deletes the author's message with a tombstone, once", async () => {
    const t = setup();
    t.store.add(message("01PEER"));
    await t.receive(PEER, { type: "message-deleted", messageIds: ["01PEER"] });
    expect(t.store.has("01PEER")).toBe(false);
    expect(t.store.isDeleted("01PEER")).toBe(true);
    expect(t.wrote("db_delete_single_message")).toEqual([{ id: "01PEER" }]);
    // Offered again (by the peer or a sync), it stays deleted.
    expect(t.store.add(message("01PEER"))).toBe(false);
  });

  it("takes reactions from any peer; repeats and unknown actions are adds; a taken-back one counts again", async () => {
    const t = setup();
    const react = (from: string, emoji: string, action?: string) =>
      t.receive(from, { type: "message-reaction", messageId: "01ANY", emoji, action });
    await react(PEER, "👍");
    await react(OTHER, "👍", "sideways");
    await react(PEER, "🎉", "add");
    await react(PEER, "👍", "add");
    expect(t.store.reactions.of("01ANY")).toEqual(
      new Map([
        ["👍", [PEER, OTHER]],
        ["🎉", [PEER]],
      ]),
    );
    expect(t.wrote("db_add_reaction")).toHaveLength(3);
    await react(PEER, "👍", "remove");
    await react(PEER, "👍", "add");
    expect(t.store.reactions.of("01ANY")?.get("👍")).toEqual([OTHER, PEER]);
    await react(PEER, "x".repeat(32));
    expect(t.store.reactions.has("01ANY", "x".repeat(32), PEER)).toBe(true);
  });

  it("takes a reaction to a held message only from a peer of its conversation", async () => {
    const t = setup();
    const STRANGER = "d".repeat(64);
    t.store.add(message("01PEER")); // PEER → ME
    t.store.add(message("01MINE", { senderPeerId: ME, recipientPeerId: PEER }));
    t.store.add(message("01GRP", { recipientPeerId: GROUP }));
    t.store.add(message("01FAR", { senderPeerId: OTHER, recipientPeerId: STRANGER }));
    const cases: [from: string, messageId: string, taken: boolean][] = [
      [PEER, "01PEER", true],
      [PEER, "01MINE", true],
      [OTHER, "01GRP", true], // a member of the group
      [OTHER, "01PEER", false], // shares a group with us, not this conversation
      [OTHER, "01MINE", false],
      [STRANGER, "01GRP", false], // not in the group
      [PEER, "01FAR", false], // a conversation we are not in
    ];
    for (const [from, messageId, taken] of cases) {
      await t.receive(from, { type: "message-reaction", messageId, emoji: "👍" });
      expect(t.store.reactions.has(messageId, "👍", from), `${from[0]} ${messageId}`).toBe(taken);
    }
    expect(t.wrote("db_add_reaction")).toHaveLength(3);
  });

  it("validates and only logs a disappearing timer", async () => {
    const t = setup();
    localStorage.setItem("lumafern:log-level", "info");
    reloadLogLevel();
    const rejected = counters.get("webrtc.rejected");
    const info = vi.spyOn(console, "log").mockImplementation(() => {});
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await t.receive(PEER, { type: "set-disappearing-timer", duration: -1 });
    await t.receive(PEER, { type: "set-disappearing-timer", duration: "soon" });
    await t.receive(PEER, { type: "set-disappearing-timer", duration: 0 });
    expect(counters.get("webrtc.rejected") - rejected).toBe(2);
    expect(warn).toHaveBeenCalledWith(
      `[webrtc] rejected invalid set-disappearing-timer from ${PEER.slice(0, 8)}`,
    );
    expect(info).toHaveBeenCalledWith(
      `[app] peer ${PEER.slice(0, 8)} set disappearing timer to 0ms`,
    );
  });
});

describe("tombstones, clearing and expiry", () => {
  it("keeps the newest 50000 tombstones", () => {
    const t = setup();
    t.store.addDeletedIds(Array.from({ length: MAX_DELETED_IDS + 1 }, (_, i) => `id${i}`));
    expect(t.store.deletedCount).toBe(MAX_DELETED_IDS);
    expect(t.store.isDeleted("id0")).toBe(false);
    expect(t.store.isDeleted("id1")).toBe(true);
    expect(t.store.isDeleted(`id${MAX_DELETED_IDS}`)).toBe(true);
  });

  it("clearing all takes messages, reactions and tombstones: what comes again is taken", async () => {
    const t = setup();
    t.store.add(message("01A"));
    t.store.add(message("01B"));
    t.store.reactions.add("01A", "👍", ME);
    t.edits.sendDeleteMessage(PEER, "01B");
    expect(t.store.add(message("01B"))).toBe(false);
    await t.edits.clearAllMessages();
    expect(t.store.size).toBe(0);
    expect(t.store.reactions.of("01A")).toBeUndefined();
    expect(t.wrote("db_clear_messages")).toHaveLength(1);
    expect(t.wrote("db_clear_deleted_messages")).toHaveLength(1);
    expect(t.store.add(message("01B"))).toBe(true);
  });

  it("clears one conversation here only, with tombstones", () => {
    const t = setup();
    t.store.add(message("01A"));
    t.store.add(message("01B", { senderPeerId: ME, recipientPeerId: PEER }));
    t.store.add(message("01C", { senderPeerId: OTHER }));
    t.edits.clearConversation(PEER);
    expect(t.store.all().map((m) => m.id)).toEqual(["01C"]);
    expect(t.store.isDeleted("01A") && t.store.isDeleted("01B")).toBe(true);
    expect(t.wrote("db_delete_messages_for_peer")).toEqual([{ peerId1: ME, peerId2: PEER }]);
    expect(t.sent).toEqual([]);
  });

  it("deletes a message whose time has passed at the next sweep, with a tombstone", () => {
    const t = setup();
    const now = Date.now();
    t.store.add(message("01PAST", { expiresAt: now - 1 }));
    t.store.add(message("01SOON", { expiresAt: now + EXPIRY_SWEEP_MS + 1 }));
    t.store.add(message("01NEVER"));
    t.store.startExpirySweep();
    t.store.startExpirySweep();
    vi.advanceTimersByTime(EXPIRY_SWEEP_MS);
    expect(t.store.all().map((m) => m.id)).toEqual(["01NEVER", "01SOON"]);
    expect(t.store.isDeleted("01PAST")).toBe(true);
    vi.advanceTimersByTime(EXPIRY_SWEEP_MS);
    expect(t.store.all().map((m) => m.id)).toEqual(["01NEVER"]);
    expect(t.wrote("db_delete_single_message")).toEqual([{ id: "01PAST" }, { id: "01SOON" }]);
    t.store.stopExpirySweep();
  });
});

describe("outgoing edits, deletions and reactions", () => {
  it("edits an own message with the ciphertext the peer gets, and shows the text", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "frist");
    const id = t.store.all()[0]!.id;
    await t.edits.sendEditMessage(PEER, id, "first");
    const edited = t.store.get(id)!;
    expect(edited).toMatchObject({ body: seal("first"), encrypted: true, edited: true });
    expect(t.chat.cachedDisplayText(edited)).toBe("first");
    expect(t.sent.at(-1)!.message).toEqual({
      type: "message-edit",
      messageId: id,
      newBody: seal("first"),
      encrypted: true,
      v: 1,
    });
    // Another's message is not edited; a text over the limit is refused.
    t.store.add(message("01PEER"));
    await t.edits.sendEditMessage(PEER, "01PEER", "mine now");
    expect(t.store.get("01PEER")!.edited).toBeUndefined();
    await expect(t.edits.sendEditMessage(PEER, id, "x".repeat(5001))).rejects.toThrow(
      "Message body is too long (5001 characters, max 5000)",
    );
  });

  it("deletes here and tells the peer only for own messages; toggles reactions", async () => {
    const t = setup();
    await t.chat.sendChatMessage(PEER, "oops");
    const id = t.store.all()[0]!.id;
    t.store.add(message("01PEER"));
    t.edits.sendDeleteMessage(PEER, id);
    t.edits.sendDeleteMessage(PEER, "01PEER");
    t.edits.sendReaction(PEER, "01PEER", "👍");
    t.edits.sendReaction(PEER, "01PEER", "👍");
    expect(t.store.size).toBe(0);
    expect(t.sent.slice(1).map((s) => s.message)).toEqual([
      { type: "message-deleted", messageIds: [id], v: 1 },
      { type: "message-reaction", messageId: "01PEER", emoji: "👍", action: "add", v: 1 },
      { type: "message-reaction", messageId: "01PEER", emoji: "👍", action: "remove", v: 1 },
    ]);
    expect(t.store.reactions.of("01PEER")).toBeUndefined();
  });

  it("fans group operations out to the other members, sealed with the group key", async () => {
    const keyed = setup({ connected: [PEER, OTHER], groupKeys: { [GROUP]: "3".repeat(64) } });
    keyed.store.add(message("01G", { senderPeerId: ME, recipientPeerId: GROUP }));
    keyed.edits.sendGroupReaction(GROUP, "01G", "🎉");
    await keyed.edits.sendGroupEditMessage(GROUP, "01G", "hello all");
    expect(keyed.sentTypes()).toEqual([
      "message-reaction>b",
      "message-reaction>c",
      "message-edit>b",
      "message-edit>c",
    ]);
    expect(keyed.sent.at(-1)!.message).toMatchObject({
      newBody: seal("group:hello all"),
      encrypted: true,
    });
    // Without the group's key an edit is not sent: its text would go in the clear.
    const keyless = setup({ connected: [PEER, OTHER] });
    keyless.store.add(message("01G", { senderPeerId: ME, recipientPeerId: GROUP }));
    await keyless.edits.sendGroupEditMessage(GROUP, "01G", "hello all");
    expect(keyless.sent).toEqual([]);
    expect(keyless.store.get("01G")!.edited).toBeFalsy();
  });

  it("keeps what a closed channel could not take, across a restart, and sends it in order when it opens", async () => {
    const t = setup({ connected: [] });
    t.store.add(message("01A"));
    t.store.add(message("01B"));
    t.edits.sendReaction(PEER, "01A", "👍");
    t.edits.sendReaction(PEER, "01B", "❤️");
    t.edits.sendDeleteMessage(PEER, "01A");
    await vi.waitFor(() => expect(t.settings[OUTBOUND_OPS_SETTING]).toContain("❤️"));

    // The app starts again with the saved list.
    const again = setup({ connected: [], settings: t.settings });
    await again.edits.outbound.load();
    expect(again.edits.outbound.pendingFor(PEER)).toBe(2);
    again.open.add(PEER);
    again.edits.outbound.flush(PEER);
    expect(again.sent.map((s) => [s.message.type, s.message.messageId])).toEqual([
      ["message-reaction", "01A"],
      ["message-reaction", "01B"],
    ]);
    expect(again.edits.outbound.pendingFor(PEER)).toBe(0);
    await vi.waitFor(() => expect(JSON.parse(again.settings[OUTBOUND_OPS_SETTING]!)).toEqual({}));
  });

  it("queues again what a link carried in its last seconds, and at most 1000 per peer", () => {
    const t = setup();
    t.edits.sendReaction(PEER, "01OLD", "👍");
    vi.advanceTimersByTime(RESEND_WINDOW_MS + 1);
    t.edits.sendReaction(PEER, "01NEW", "👍");
    t.open.delete(PEER);
    t.chat.linkClosed(PEER);
    expect(t.edits.outbound.pendingFor(PEER)).toBe(1);

    for (let i = 0; i < MAX_OUTBOUND_OPS + 5; i++) t.edits.sendReaction(PEER, `01M${i}`, "👍");
    expect(t.edits.outbound.pendingFor(PEER)).toBe(MAX_OUTBOUND_OPS);
    t.open.add(PEER);
    const before = t.sent.length;
    t.edits.outbound.flush(PEER);
    expect(t.sent[before]!.message.messageId).toBe("01M5");
  });
});
