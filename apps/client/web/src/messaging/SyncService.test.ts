import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import { counters } from "../lib/metrics";
import { utf8Length } from "../network/dispatch/envelope";
import type { SyncPosition } from "../network/links/context";
import { MessageStore, type Invoke } from "./MessageStore";
import {
  CHANGESET_BUDGET,
  MAX_CHANGE_VAL,
  MAX_KNOWN_IDS,
  SyncService,
  type CrChange,
} from "./SyncService";
import type { ChatMessage } from "./types";

const ME = "a".repeat(64);
const P = "b".repeat(64);
const Q = "c".repeat(64);
const GROUP = "01HGROUP0000000000000000GG";
/** The largest message a data channel takes. */
const CHANNEL_LIMIT = 262_144;

type Handler = (args: Record<string, unknown>) => unknown;

const idOf = (n: number) => `01H${String(n).padStart(23, "0")}`;

function msg(n: number, over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: idOf(n),
    senderPeerId: P,
    senderName: "Pat",
    recipientPeerId: ME,
    body: `text ${n}`,
    timestamp: 1_700_000_000_000 + n,
    encrypted: false,
    messageType: "text",
    ...over,
  };
}

function change(n: number, over: Partial<CrChange> = {}): CrChange {
  return {
    table: "messages",
    // A packed key of one 2-byte integer column.
    pk: `X'0111${n.toString(16).padStart(4, "0")}'`,
    cid: "body",
    val: `v${n}`,
    colVersion: 1,
    dbVersion: n,
    siteId: "AB".repeat(16),
    cl: 1,
    seq: 0,
    ...over,
  };
}

interface Side {
  sync: SyncService;
  store: MessageStore;
  calls: { cmd: string; args: Record<string, unknown> }[];
  of(cmd: string): Record<string, unknown>[];
  sent: { to: string; text: string }[];
  positions: Map<string, SyncPosition>;
  open: Set<string>;
}

/**
 * One side of a sync: a store in memory over a fake backend, links that record what is sent
 * (open to the peers in `open`), and the sync service.
 */
async function side(
  local: string,
  options: {
    handlers?: Record<string, Handler>;
    siteId?: string | null;
    groups?: Record<string, string[]>;
    open?: string[];
  } = {},
): Promise<Side> {
  const calls: Side["calls"] = [];
  const handlers: Record<string, Handler> = {
    db_add_messages: (args) => (args.messages as { id: string }[]).map((m) => m.id),
    ...options.handlers,
  };
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    if (handler) return handler(args);
    return cmd.startsWith("db_get_") ? [] : null;
  }) as Invoke;
  const groups = options.groups ?? {};
  const store = new MessageStore({ call, isGroup: (id) => id in groups });
  await store.loadAll();
  const sent: Side["sent"] = [];
  const open = new Set(options.open ?? [P]);
  const positions = new Map<string, SyncPosition>();
  const sync = new SyncService({
    call,
    store,
    links: {
      sendTo: (to, text) => {
        if (!open.has(to)) return false;
        sent.push({ to, text });
        return true;
      },
      isConnected: (to) => open.has(to),
      getConnectedPeerIds: () => open,
    },
    localPeerId: () => local,
    localSiteId: () => (options.siteId === undefined ? "CD".repeat(16) : options.siteId),
    positions,
    sharedGroups: (peerId) =>
      Object.entries(groups)
        .filter(([, members]) => members.includes(peerId) && members.includes(local))
        .map(([id]) => id),
    isGroupMember: (groupId, peerId) => groups[groupId]?.includes(peerId) ?? false,
    pause: async () => {},
  });
  const of = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { sync, store, calls, of, sent, positions, open };
}

const parsed = (s: Side) => s.sent.map((m) => JSON.parse(m.text) as Record<string, unknown>);

/** Hands every message one side sent to the other side's handlers until both are quiet. */
async function deliver(from: Side, to: Side, fromId: string): Promise<void> {
  const texts = from.sent.splice(0).map((m) => m.text);
  for (const text of texts) {
    expect(utf8Length(text)).toBeLessThanOrEqual(CHANNEL_LIMIT);
    const m = JSON.parse(text) as { type: string } & Record<string, unknown>;
    if (m.type === "sync-request") await to.sync.handleSyncRequest(fromId, m);
    if (m.type === "sync-response") await to.sync.handleSyncResponse(fromId, m);
    if (m.type === "cr-sync-request") await to.sync.handleCrSyncRequest(fromId, m);
    if (m.type === "cr-sync-response") await to.sync.handleCrSyncResponse(fromId, m);
  }
}

describe("SyncService", () => {
  beforeEach(() => {
    localStorage.setItem("lumafern:log-level", "error");
    reloadLogLevel();
  });
  afterEach(() => {
    localStorage.clear();
    reloadLogLevel();
    vi.useRealTimers();
  });

  it("gives a peer the messages of its conversations that it lacks, and nothing of others", async () => {
    const groups = { [GROUP]: [ME, P, Q] };
    const me = await side(ME, { groups });
    const peer = await side(P, { groups, open: [ME] });
    // Held here: the conversation with P, a shared group's messages, and another conversation.
    me.store.addMany([
      msg(1),
      msg(2, { senderPeerId: ME, recipientPeerId: P }),
      msg(3, { senderPeerId: Q, recipientPeerId: GROUP }),
      msg(4, { senderPeerId: Q, recipientPeerId: ME }),
    ]);
    peer.store.addMany([msg(1, { senderPeerId: P, recipientPeerId: ME })]);

    peer.sync.startSync(ME);
    expect(parsed(peer)).toEqual([
      { type: "sync-request", conversationWith: P, knownIds: [idOf(1)], v: 1 },
    ]);
    await deliver(peer, me, P);
    await deliver(me, peer, ME);
    expect(peer.store.all().map((m) => m.id)).toEqual([idOf(1), idOf(2), idOf(3)]);
    const written = () =>
      peer.of("db_add_messages").flatMap((a) => (a.messages as { id: string }[]).map((m) => m.id));
    await vi.waitFor(() => expect(written()).toEqual([idOf(1), idOf(2), idOf(3)]));

    // A request naming someone else, or too many ids, is refused.
    const before = counters.get("webrtc.rejected");
    await me.sync.handleSyncRequest(P, { type: "sync-request", conversationWith: Q, knownIds: [] });
    await me.sync.handleSyncRequest(P, {
      type: "sync-request",
      conversationWith: P,
      knownIds: Array.from({ length: MAX_KNOWN_IDS + 1 }, (_, i) => idOf(i)),
    });
    expect(me.sent).toEqual([]);
    expect(counters.get("webrtc.rejected")).toBe(before + 2);

    // An answer may carry only the conversations the answering peer belongs to.
    await me.sync.handleSyncResponse(P, {
      type: "sync-response",
      messages: [
        msg(10, { senderPeerId: Q, recipientPeerId: ME }), // Q's conversation with us
        msg(11, { senderPeerId: Q, recipientPeerId: "d".repeat(64) }), // between two others
        msg(12, { senderPeerId: Q, recipientPeerId: GROUP }), // shared group: kept
        msg(13, { body: "x".repeat(5001) }), // too long for a plain body
        { id: idOf(14) }, // not a message
        msg(15), // P to us: kept
        msg(16, { senderPeerId: ME, recipientPeerId: P }), // ours, given back by P
      ],
    });
    expect(me.store.has(idOf(12)) && me.store.has(idOf(15))).toBe(true);
    for (const n of [10, 11, 13, 14]) expect(me.store.has(idOf(n))).toBe(false);
    // P holds our message, so it was delivered: nothing waits to go to P again.
    expect(me.store.status(me.store.get(idOf(16))!, ME)).toBe("delivered");
    expect(me.store.queuedFor(ME, P).map((m) => m.id)).not.toContain(idOf(16));
  });

  it("syncs a 12000-message conversation in requests and answers that each fit a channel message", async () => {
    const me = await side(ME);
    const peer = await side(P, { open: [ME] });
    const all = Array.from({ length: 12_000 }, (_, i) =>
      msg(i + 1, { body: "e".repeat(120), encrypted: true }),
    );
    me.store.addMany(all);
    // The peer holds every third message, among them the first and the last.
    peer.store.addMany(all.filter((_, i) => i % 3 === 0 || i === all.length - 1));

    peer.sync.startSync(ME);
    const requests = parsed(peer);
    expect(requests).toHaveLength(1);
    expect((requests[0]!.knownIds as string[]).length).toBe(4001);

    me.sync.startSync(P);
    const ranges = parsed(me).map((r) => [
      (r.knownIds as string[]).length,
      r.afterId ?? null,
      r.upToId ?? null,
    ]);
    expect(ranges).toEqual([
      [5000, null, idOf(5000)],
      [5000, idOf(5000), idOf(10_000)],
      [2000, idOf(10_000), null],
    ]);
    // Nothing held there is missing here: no answer, only the peer's own request waits.
    await deliver(me, peer, ME);
    expect(parsed(peer).map((m) => m.type)).toEqual(["sync-request"]);

    await deliver(peer, me, P);
    const pieces = parsed(me);
    expect(pieces.length).toBeGreaterThan(1);
    for (const piece of pieces) {
      expect((piece.messages as unknown[]).length).toBeLessThanOrEqual(2000);
    }
    await deliver(me, peer, ME);
    expect(peer.store.size).toBe(12_000);
    expect(peer.store.conversation(ME, P).map((m) => m.id)).toEqual(all.map((m) => m.id));
  });

  it("applies another device's changes within the limits and keeps its position in that device's numbering", async () => {
    const changed = vi.fn((args: Record<string, unknown>) => ({
      messages: (args.pks as string[]).length > 0 ? [] : [],
      goneIds: [],
    }));
    const dev = await side(ME, {
      open: [ME],
      handlers: {
        // The local feed's own numbering is far ahead of the other device's.
        db_apply_changes: () => 9000,
        db_get_changed_messages: changed,
      },
    });
    const respond = (changes: unknown[]) =>
      dev.sync.handleCrSyncResponse(ME, { type: "cr-sync-response", changes, dbVersion: 0 });

    // Over 10000 changes: refused whole.
    await respond(Array.from({ length: 10_001 }, (_, i) => change(i + 1)));
    expect(dev.of("db_apply_changes")).toHaveLength(0);

    // Typed values pass; another table, an oversized value and a change the store would refuse
    // are dropped.
    await respond([
      change(1, { val: 1_700_000_000_000, cid: "timestamp" }),
      change(2, { table: "contacts" }),
      change(3, { val: "x".repeat(MAX_CHANGE_VAL + 1) }),
      change(4, { val: "X'00FF'" }),
      change(5, { val: { blob: "00ff" }, cid: "body" }),
      change(5, { val: { blob: "00".repeat(MAX_CHANGE_VAL / 2 + 1) } }),
      { ...change(5), colVersion: "1" },
      change(5, { colVersion: 1.5 }),
      change(5, { val: 2 ** 63 }),
      change(5, { cl: 2 ** 60 }),
      change(5, { siteId: "not hex at all, but 32 letters.." }),
      ...["X'0111'", "X'011'", "0111AAAA", "X''", "X'0149000000000000000000'", "X'011300'"].map(
        (pk) => change(5, { pk }),
      ),
      change(6, { val: null, pk: "X'020B01610905'" }),
    ]);
    const applied = dev.of("db_apply_changes")[0]!.changes as CrChange[];
    expect(applied.map((c) => c.dbVersion)).toEqual([1, 4, 5, 6]);
    expect(applied[2]!.val).toEqual({ blob: "00ff" });
    expect(dev.positions.get(ME)!.lastSeenVersion).toBe(6);
    expect(dev.of("db_save_cr_sync_state").at(-1)).toEqual({
      peerId: ME,
      siteId: "",
      lastSeenVersion: 6,
    });
    expect(changed).toHaveBeenCalledWith({ pks: applied.map((c) => c.pk) });

    // The budget: changes up to the first that crosses it; the position stays before the
    // version that was cut, so the next request asks for it again.
    const big = (n: number, dbVersion: number) => change(n, { val: "v".repeat(4000), dbVersion });
    const perChange = 4000 + "messages".length + "X'0111xxxx'".length + "body".length + 20;
    const fit = Math.floor(CHANGESET_BUDGET / perChange);
    const batch = Array.from({ length: fit + 5 }, (_, i) => big(100 + i, 100 + Math.floor(i / 2)));
    await respond(batch);
    const second = dev.of("db_apply_changes")[1]!.changes as CrChange[];
    expect(second).toHaveLength(fit);
    const cut = batch[fit]!;
    expect(dev.positions.get(ME)!.lastSeenVersion).toBe(
      Math.min(second.at(-1)!.dbVersion, cut.dbVersion - 1),
    );

    // From another identity: dropped unapplied.
    await dev.sync.handleCrSyncResponse(P, { type: "cr-sync-response", changes: [change(1)] });
    expect(dev.of("db_apply_changes")).toHaveLength(2);
  });

  it("passes over a change the store refuses and keeps the rest of its batch", async () => {
    const dev = await side(ME, {
      open: [ME],
      handlers: {
        db_apply_changes: (args) => {
          if ((args.changes as CrChange[]).some((c) => c.cid === "no_such_column")) {
            throw new Error("failed to apply change: no such column");
          }
          return 3;
        },
        db_get_changed_messages: () => ({ messages: [], goneIds: [] }),
      },
    });
    const batch = [change(1), change(2, { cid: "no_such_column" }), change(3)];
    await dev.sync.handleCrSyncResponse(ME, { type: "cr-sync-response", changes: batch });
    const tries = dev
      .of("db_apply_changes")
      .map((a) => (a.changes as CrChange[]).map((c) => c.dbVersion));
    expect(tries).toEqual([[1, 2, 3], [1], [2], [3]]);
    expect(dev.positions.get(ME)!.lastSeenVersion).toBe(3);
  });

  it("moves changes between two devices of one identity and shows what they touched", async () => {
    // Device 2 holds a message and an edit of it; device 1 asks for everything after 0.
    const feed = [change(1, { dbVersion: 7 }), change(2, { dbVersion: 8 })];
    const d2 = await side(ME, {
      open: [ME],
      handlers: { db_get_changes_since: () => feed },
    });
    const existing = msg(1);
    const d1 = await side(ME, {
      open: [ME],
      siteId: "EF".repeat(16),
      handlers: {
        db_apply_changes: () => 3,
        db_get_changed_messages: () => ({
          messages: [
            { ...existing, body: "edited", edited: true, editedAt: 5, deliveryStatus: 0 },
            { ...msg(0), replyTo: "", expiresAt: 0, edited: false, editedAt: 0 },
          ],
          goneIds: [idOf(9)],
        }),
      },
    });
    d1.store.addMany([existing, msg(9)]);

    d1.sync.startSync(ME);
    expect(parsed(d1)).toEqual([
      { type: "cr-sync-request", siteId: "EF".repeat(16), sinceVersion: 0, v: 1 },
    ]);
    await deliver(d1, d2, ME);
    expect(d2.of("db_get_changes_since")).toEqual([
      { peerSiteId: "EF".repeat(16), sinceVersion: 0 },
    ]);
    expect(d2.positions.get(ME)!.siteId).toBe("EF".repeat(16));
    await deliver(d2, d1, ME);
    // The position is the answering device's highest version, not the local feed's.
    expect(d1.positions.get(ME)!.lastSeenVersion).toBe(8);
    // An older id added, an edit and a deletion: all in the views at once.
    expect(d1.store.conversation(ME, P).map((m) => [m.id, m.body])).toEqual([
      [idOf(0), "text 0"],
      [idOf(1), "edited"],
    ]);
    expect(d1.store.isDeleted(idOf(9))).toBe(true);

    // A request from another identity gets a message-level request back, no changes.
    await d2.sync.handleCrSyncRequest(P, {
      type: "cr-sync-request",
      siteId: "AA".repeat(16),
      sinceVersion: 0,
    });
    expect(d2.of("db_get_changes_since")).toHaveLength(1);
  });

  it("falls back to the message-level sync when the feed cannot be read", async () => {
    const d2 = await side(ME, {
      open: [ME],
      handlers: {
        db_get_changes_since: () => {
          throw new Error("no such table: crsql_changes");
        },
      },
    });
    await d2.sync.handleCrSyncRequest(ME, {
      type: "cr-sync-request",
      siteId: "EF".repeat(16),
      sinceVersion: 0,
    });
    expect(parsed(d2).map((m) => m.type)).toEqual(["sync-request"]);
    // Without a site id of its own a device asks by messages too.
    const plain = await side(ME, { open: [ME], siteId: null });
    plain.sync.startSync(ME);
    expect(parsed(plain).map((m) => m.type)).toEqual(["sync-request"]);
  });

  it("tries a change feed request three times while the channel is not open, and pushes once per burst", async () => {
    vi.useFakeTimers();
    const dev = await side(ME, { open: [] });
    dev.sync.startSync(ME);
    vi.advanceTimersByTime(999);
    dev.open.add(ME);
    dev.open.delete(ME);
    vi.advanceTimersByTime(1);
    // Second attempt at 1000 ms, third 2000 ms later, then no more.
    vi.advanceTimersByTime(1999);
    dev.open.add(ME);
    vi.advanceTimersByTime(1);
    expect(parsed(dev).map((m) => m.type)).toEqual(["cr-sync-request"]);
    dev.open.delete(ME);
    dev.sent.length = 0;
    dev.sync.startSync(ME);
    vi.advanceTimersByTime(10_000);
    expect(dev.sent).toEqual([]);

    // Pushes: only with the other device linked, one per 200 ms burst.
    dev.sync.pushToOwnDevices();
    dev.open.add(ME);
    dev.sync.pushToOwnDevices();
    vi.advanceTimersByTime(150);
    dev.sync.pushToOwnDevices();
    vi.advanceTimersByTime(199);
    expect(dev.sent).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(parsed(dev)).toEqual([{ type: "cr-sync-push", v: 1 }]);
  });
});
