import { describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import { counters, type CounterName } from "../lib/metrics";
import { newUlid } from "./ulid";
import { MessageStore, RECENT_LOAD_LIMIT, type Invoke } from "./MessageStore";
import { conversationKey, type ChatMessage, type MessageStatus } from "./types";

const ME = "a".repeat(64);
const P = "b".repeat(64);
const Q = "c".repeat(64);
const GROUP = "01HGROUP0000000000000000GG";

type Handler = (args: Record<string, unknown>) => unknown;

/** A backend that records every command; a handler may answer, or throw to fail the command. */
function fakeBackend(handlers: Record<string, Handler> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const handler = handlers[cmd];
    return handler ? handler(args) : null;
  }) as Invoke;
  const of = (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { call, calls, of };
}

function setup(handlers: Record<string, Handler> = {}, groups: string[] = []) {
  const backend = fakeBackend(handlers);
  const idle: (() => void)[] = [];
  const sleeps: number[] = [];
  const store = new MessageStore({
    call: backend.call,
    isGroup: (id) => groups.includes(id),
    scheduleIdle: (task) => idle.push(task),
    sleep: async (ms) => {
      sleeps.push(ms);
    },
  });
  const runIdle = () => {
    const tasks = idle.splice(0);
    for (const task of tasks) task();
  };
  return { store, backend, idle, runIdle, sleeps };
}

/** An id that sorts by n (26 characters like a real one). */
const idOf = (n: number) => `01H${String(n).padStart(23, "0")}`;

function msg(n: number, over: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: idOf(n),
    senderPeerId: ME,
    senderName: "Me",
    recipientPeerId: P,
    body: `text ${n}`,
    timestamp: 1_700_000_000_000 + n,
    encrypted: false,
    messageType: "text",
    ...over,
  };
}

/** A stored row as `db_get_all_messages` returns it. */
function row(n: number, over: Record<string, unknown> = {}) {
  return {
    ...msg(n),
    replyTo: "",
    edited: false,
    editedAt: 0,
    deliveryStatus: 0,
    expiresAt: 0,
    ...over,
  };
}

/** Many stored rows of one conversation, the first three read. */
function manyRows(count: number) {
  const rows = new Array<Record<string, unknown>>(count);
  for (let i = 0; i < count; i++) {
    rows[i] = {
      id: idOf(i),
      senderPeerId: ME,
      senderName: "Me",
      recipientPeerId: P,
      body: "",
      timestamp: i,
      encrypted: false,
      messageType: "text",
      deliveryStatus: i < 3 ? 3 : 0,
    };
  }
  return rows;
}

function delta(name: CounterName) {
  const before = counters.get(name);
  return () => counters.get(name) - before;
}

/** Writes every log level and records the lines written to the console. */
function captureLogs() {
  localStorage.setItem("lumafern:log-level", "debug");
  reloadLogLevel();
  const lines: string[] = [];
  for (const method of ["debug", "log", "warn", "error"] as const) {
    vi.spyOn(console, method).mockImplementation((text: unknown) => {
      lines.push(`${method} ${String(text)}`);
    });
  }
  return lines;
}

const ids = (list: readonly ChatMessage[]) => list.map((m) => m.id);

describe("ordering and conversations", () => {
  it("keeps the list and every conversation sorted whatever the arrival order", () => {
    const { store } = setup();
    for (const n of [5, 1, 9, 3, 7]) store.add(msg(n, n % 2 ? {} : { senderPeerId: P }));
    store.add(msg(4, { senderPeerId: P, recipientPeerId: ME }));
    store.add(msg(2, { recipientPeerId: Q }));
    store.add(msg(8, { senderPeerId: Q, recipientPeerId: ME }));

    expect(ids(store.all())).toEqual([1, 2, 3, 4, 5, 7, 8, 9].map(idOf));
    expect(ids(store.conversation(ME, P))).toEqual([1, 3, 4, 5, 7, 9].map(idOf));
    expect(store.conversation(P, ME)).toBe(store.conversation(ME, P));
    expect(ids(store.conversation(Q, ME))).toEqual([2, 8].map(idOf));
    expect(store.conversation(P, Q)).toEqual([]);
    expect(store.newestId()).toBe(idOf(9));
  });

  it("files a message to a known group under the group key as well", () => {
    const { store } = setup({}, [GROUP]);
    store.add(msg(2, { recipientPeerId: GROUP }));
    store.add(msg(1, { senderPeerId: P, recipientPeerId: GROUP }));
    store.add(msg(3, { recipientPeerId: "01HUNKNOWNGROUP00000000000" }));

    expect(ids(store.groupConversation(GROUP))).toEqual([1, 2].map(idOf));
    expect(ids(store.conversation(ME, GROUP))).toEqual([idOf(2)]);
    expect(store.groupConversation("01HUNKNOWNGROUP00000000000")).toEqual([]);
    expect(conversationKey(P, ME)).toBe(`${ME}:${P}`);
  });

  it("returns the same view until the store changes, and a new one after", () => {
    const { store } = setup();
    store.add(msg(1));
    const first = store.conversation(ME, P);
    expect(store.conversation(ME, P)).toBe(first);

    store.incrementUnread(P); // counters are not part of the view
    expect(store.conversation(ME, P)).toBe(first);

    store.markSent(idOf(1));
    const afterMark = store.conversation(ME, P);
    expect(afterMark).not.toBe(first);
    store.add(msg(2));
    const afterAdd = store.conversation(ME, P);
    expect(ids(afterAdd)).toEqual([1, 2].map(idOf));
    expect(ids(first)).toEqual([idOf(1)]); // a handed-out view never changes under its holder
    expect(store.conversation(P, Q)).toBe(store.conversation(Q, P));
  });
});

describe("adding", () => {
  it("writes batches that come during a batch write together, after it", async () => {
    let answer: () => void = () => {};
    const { store, backend } = setup({
      db_add_messages: (args) => {
        const ids = (args.messages as { id: string }[]).map((m) => m.id);
        // The first write waits for the test; the later ones answer at once.
        if (backend.of("db_add_messages").length > 1) return ids;
        return new Promise((resolve) => (answer = () => resolve(ids)));
      },
    });
    store.addMany([msg(1), msg(2)]);
    // The write goes in a task of its own, after the one that queued the messages.
    expect(backend.of("db_add_messages")).toHaveLength(0);
    await vi.waitFor(() => expect(backend.of("db_add_messages")).toHaveLength(1));
    store.addMany([msg(3)]);
    store.addMany([msg(5), msg(4), msg(3)]);
    expect(backend.of("db_add_messages")).toHaveLength(1);
    expect(store.isStored(idOf(4))).toBe(false);
    answer();
    expect(await store.ensureStored(idOf(5))).toBe("stored");
    const writes = backend
      .of("db_add_messages")
      .map((a) => (a.messages as { id: string }[]).map((m) => m.id));
    expect(writes).toEqual([
      [idOf(1), idOf(2)],
      [idOf(3), idOf(4), idOf(5)],
    ]);
    expect([1, 2, 3, 4, 5].every((n) => store.isStored(idOf(n)))).toBe(true);
  });

  it("tells the views of sync batches in the next task, once for those that came together", async () => {
    const { store } = setup({
      db_add_messages: (args) => (args.messages as { id: string }[]).map((m) => m.id),
    });
    let heard = 0;
    store.subscribe(() => heard++);
    store.addMany([msg(1), msg(2)]);
    store.addMany([msg(3)]);
    // Taken in at once, told after.
    expect(ids(store.conversation(ME, P))).toEqual([1, 2, 3].map(idOf));
    expect(heard).toBe(0);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(heard).toBe(1);
  });

  it("sorts a large batch into the conversations it touches as adding one by one does", () => {
    const groups = [GROUP];
    // Existing messages on every other id; the batch fills the gaps and goes past both ends,
    // across two one-to-one conversations and a group.
    const shape = (n: number): Partial<ChatMessage> =>
      n % 3 === 0
        ? { senderPeerId: Q, senderName: `Q${n}`, recipientPeerId: GROUP }
        : n % 3 === 1
          ? { senderPeerId: P, senderName: `P${n}`, recipientPeerId: ME }
          : { senderPeerId: ME, recipientPeerId: Q };
    const existing = Array.from({ length: 100 }, (_, i) => msg(2 * i + 10, shape(2 * i + 10)));
    const batch = [
      ...Array.from({ length: 120 }, (_, i) => msg(2 * i + 1, shape(2 * i + 1))),
      msg(402, shape(402)),
    ];
    const merged = setup({}, groups).store;
    const oneByOne = setup({}, groups).store;
    for (const m of existing) {
      merged.add(m);
      oneByOne.add(m);
    }
    expect(merged.addMany(batch)).toHaveLength(batch.length);
    for (const m of batch) oneByOne.add(m);
    expect(ids(merged.all())).toEqual(ids(oneByOne.all()));
    for (const [a, b] of [
      [ME, P],
      [ME, Q],
      [Q, GROUP],
    ] as const) {
      expect(ids(merged.conversation(a, b))).toEqual(ids(oneByOne.conversation(a, b)));
    }
    expect(ids(merged.groupConversation(GROUP))).toEqual(ids(oneByOne.groupConversation(GROUP)));
    expect(merged.groupConversation(GROUP).length).toBeGreaterThan(60);
    expect(merged.latestSenderName(Q)).toBe("Q402");
    expect(merged.latestSenderName(P)).toBe(oneByOne.latestSenderName(P));
  });

  it("refuses known and deleted ids without storing them again", () => {
    const { store, backend } = setup();
    const duplicates = delta("messages.duplicate");
    const received = delta("messages.received");

    expect(store.add(msg(1))).toBe(true);
    const version = store.version;
    expect(store.add(msg(1, { body: "other" }))).toBe(false);
    store.addDeletedIds([idOf(2)]);
    expect(store.add(msg(2))).toBe(false);

    expect(store.version).toBe(version);
    expect(store.get(idOf(1))?.body).toBe("text 1");
    expect(store.isDeleted(idOf(2))).toBe(true);
    expect(store.has(idOf(2))).toBe(false);
    expect(duplicates()).toBe(1);
    expect(received()).toBe(1);
    expect(backend.of("db_add_message").map((a) => (a.message as ChatMessage).id)).toEqual([
      idOf(1),
    ]);
  });

  it("stores the payload fields and indexes only plaintext text messages", () => {
    const { store, backend } = setup();
    store.add(msg(1, { replyTo: idOf(0), expiresAt: 99, deliveryStatus: 3 }));
    store.add(msg(2, { encrypted: true, body: "abcdef" }));
    store.add(msg(3, { messageType: "file-offer", body: '{"fileId":"x"}' }));

    expect(backend.of("db_add_message")[0]).toEqual({
      message: {
        id: idOf(1),
        senderPeerId: ME,
        senderName: "Me",
        recipientPeerId: P,
        body: "text 1",
        timestamp: 1_700_000_000_001,
        encrypted: false,
        messageType: "text",
        replyTo: idOf(0),
        expiresAt: 99,
      },
    });
    expect(backend.of("db_index_message")).toEqual([
      {
        message: {
          messageId: idOf(1),
          plaintextBody: "text 1",
          senderName: "Me",
          timestamp: 1_700_000_000_001,
        },
      },
    ]);
    // A status carried inside an added record is not trusted.
    expect(store.status(store.get(idOf(1))!, ME)).toBe("queued");
  });

  it("logs a failed search index write", async () => {
    const lines = captureLogs();
    const { store } = setup({
      db_index_message: () => {
        throw "fts index failed: disk I/O error";
      },
    });
    store.add(msg(1));
    await vi.waitFor(() =>
      expect(lines).toContain("warn [db] failed to index message for search:"),
    );
  });
});

describe("store attempts", () => {
  function failing(times: number) {
    let failures = 0;
    return {
      db_add_message: () => {
        if (failures < times) {
          failures++;
          throw "insert failed: database is locked";
        }
        return true;
      },
    };
  }

  it("retries after 1000 and 2000 ms and keeps the message when the third attempt works", async () => {
    const lines = captureLogs();
    const persistFailed = delta("messages.persist_failed");
    const { store, backend, sleeps } = setup(failing(2));
    store.add(msg(1));
    await vi.waitFor(() => expect(backend.of("db_add_message")).toHaveLength(3));
    await Promise.resolve();

    expect(sleeps).toEqual([1000, 2000]);
    expect(lines.filter((l) => l.startsWith("warn"))).toEqual([
      "warn [db] persist failed (attempt 1/3), retrying:",
      "warn [db] persist failed (attempt 2/3), retrying:",
    ]);
    expect(store.status(msg(1), ME)).toBe("queued");
    expect(persistFailed()).toBe(0);
  });

  it("marks the message failed after three failures", async () => {
    const lines = captureLogs();
    const persistFailed = delta("messages.persist_failed");
    const { store, backend, sleeps } = setup(failing(3));
    store.add(msg(1));
    await vi.waitFor(() => expect(store.status(msg(1), ME)).toBe("failed"));

    expect(backend.of("db_add_message")).toHaveLength(3);
    expect(sleeps).toEqual([1000, 2000]);
    expect(persistFailed()).toBe(1);
    expect(lines).toContain("error [db] failed to persist message after 3 attempts:");
    expect(store.queuedFor(ME, P)).toEqual([]);
    store.clearFailed(idOf(1));
    expect(store.status(msg(1), ME)).toBe("queued");
  });

  it("tells what became of the write: joined while under way, written again after failing", async () => {
    let failuresLeft = 3;
    const rows = new Set<string>();
    const { store, backend } = setup({
      db_add_message: (args) => {
        if (failuresLeft > 0) {
          failuresLeft--;
          throw "insert failed: disk I/O error";
        }
        const id = (args.message as ChatMessage).id;
        if (rows.has(id)) return false;
        rows.add(id);
        return true;
      },
    });
    store.add(msg(1));
    // Joining the write under way makes no second write.
    expect(await store.persist(msg(1))).toBe("failed");
    expect(backend.of("db_add_message")).toHaveLength(3);

    // A later arrival of the same message writes it again, once however many ask at a time.
    const [a, b] = await Promise.all([store.ensureStored(idOf(1)), store.ensureStored(idOf(1))]);
    expect([a, b]).toEqual(["stored", "stored"]);
    expect(backend.of("db_add_message")).toHaveLength(4);
    expect(store.status(msg(1), ME)).toBe("queued");
    // Stored now: nothing more to write.
    expect(await store.ensureStored(idOf(1))).toBe("existed");
    expect(backend.of("db_add_message")).toHaveLength(4);
    // A row the store already held (its history not loaded yet) reads "existed".
    rows.add(idOf(2));
    store.add(msg(2));
    expect(await store.persist(msg(2))).toBe("existed");
  });
});

describe("status", () => {
  type Mark = "sent" | "delivered" | "read" | "failed";
  const cases: [string, Partial<ChatMessage>, Mark[], MessageStatus][] = [
    ["a message of another peer", { senderPeerId: P, recipientPeerId: ME }, ["read"], "none"],
    ["a note to self not yet sent", { recipientPeerId: ME }, [], "none"],
    ["a note to self, failed but never sent", { recipientPeerId: ME }, ["failed"], "none"],
    ["a note to self that was sent", { recipientPeerId: ME }, ["sent"], "sent"],
    ["an own message in no set", {}, [], "queued"],
    ["sent", {}, ["sent"], "sent"],
    ["delivered", {}, ["delivered"], "delivered"],
    ["read", {}, ["read"], "read"],
    ["failed beats read", {}, ["read", "failed"], "failed"],
    ["failed beats queued", {}, ["failed"], "failed"],
    ["a group message", { recipientPeerId: GROUP }, ["delivered"], "delivered"],
  ];

  it.each(cases)("%s", (_, over, marks, expected) => {
    const { store } = setup();
    const m = msg(1, over);
    store.add(m);
    for (const mark of marks) {
      if (mark === "sent") store.markSent(m.id);
      if (mark === "delivered") store.markDelivered([m.id]);
      if (mark === "read") store.markRead([m.id]);
      if (mark === "failed") store.markFailed(m.id);
    }
    expect(store.status(m, ME)).toBe(expected);
  });

  it("writes each mark once, only for ids new to its set", () => {
    const { store, backend } = setup();
    const marks = () =>
      backend.calls.filter((c) => c.cmd.startsWith("db_mark_delivered")).map((c) => c.args);

    store.markSent("A");
    store.markSent("A");
    store.markDelivered(["A", "B"]);
    store.markDelivered(["B", "C", "C"]);
    store.markRead(["A"]);
    const version = store.version;
    store.markRead(["A"]);
    store.markDelivered(["A"]);
    store.markSent("C");

    expect(marks()).toEqual([
      { id: "A", status: 1 },
      { ids: ["A", "B"], status: 2 },
      { ids: ["C"], status: 2 },
      { ids: ["A"], status: 3 },
    ]);
    expect(store.version).toBe(version);
  });

  it("keeps a receipt that arrives before its message", () => {
    const { store } = setup();
    store.markRead([idOf(1)]);
    store.add(msg(1));
    expect(store.status(msg(1), ME)).toBe("read");
  });

  it("queues own one-to-one messages without a receipt, file offers included, by id", () => {
    const { store } = setup({}, [GROUP]);
    store.add(msg(4));
    store.add(msg(1, { messageType: "file-offer" }));
    store.add(msg(2, { senderPeerId: P, recipientPeerId: ME }));
    store.add(msg(3, { recipientPeerId: GROUP }));
    store.add(msg(5, { recipientPeerId: Q }));
    for (const n of [6, 7, 8, 9]) store.add(msg(n));
    store.markSent(idOf(6));
    store.markDelivered([idOf(7)]);
    store.markRead([idOf(8)]);
    store.markFailed(idOf(9));

    // Sent without a receipt (6) goes out again on the next link; delivered, read and failed
    // messages do not.
    expect(ids(store.queuedFor(ME, P))).toEqual([1, 4, 6].map(idOf));
    expect(store.queuedFor(ME, "d".repeat(64))).toEqual([]);
  });

  it("queues again what a closed link carried without a receipt, in memory only", () => {
    const { store, backend } = setup();
    for (const n of [1, 2, 3, 4]) store.add(msg(n));
    store.add(msg(5, { senderPeerId: P, recipientPeerId: ME }));
    for (const n of [1, 2, 3, 5]) store.markSent(idOf(n));
    store.markDelivered([idOf(2)]);
    store.markRead([idOf(3)]);
    const writes = backend.calls.length;
    const version = store.version;

    expect(store.requeueUndelivered(ME, P)).toBe(1);
    const statuses = [1, 2, 3, 4].map((n) => store.status(store.get(idOf(n))!, ME));
    expect(statuses).toEqual(["queued", "delivered", "read", "queued"]);
    expect(store.version).toBeGreaterThan(version);
    expect(backend.calls.length).toBe(writes);
    expect(store.requeueUndelivered(ME, P)).toBe(0);
  });

  it("a note to self is queued until marked sent, and never queued again", () => {
    const { store } = setup();
    store.add(msg(1, { recipientPeerId: ME }));
    expect(ids(store.queuedFor(ME, ME))).toEqual([idOf(1)]);
    store.markSent(idOf(1));
    expect(store.queuedFor(ME, ME)).toEqual([]);
    expect(store.requeueUndelivered(ME, ME)).toBe(0);
    expect(store.status(store.get(idOf(1))!, ME)).toBe("sent");
  });
});

describe("start-up load", () => {
  it("builds the list, index and status sets from the rows, skipping deleted ids", async () => {
    const lines = captureLogs();
    const { store, backend } = setup({
      db_prune_deleted_ids: () => 7,
      db_get_deleted_message_ids: () => [idOf(2), idOf(99)],
      // Asked for beside the deleted ids: a deleted one among them is skipped all the same.
      db_get_messages_since: () => [row(2, { deliveryStatus: 3 }), row(5)],
      db_get_all_messages: () => [
        row(1, { deliveryStatus: 1, replyTo: idOf(0) }),
        row(2, { deliveryStatus: 3 }),
        row(3, { deliveryStatus: 2, senderPeerId: P, recipientPeerId: ME }),
        row(4, { deliveryStatus: 3, edited: true, editedAt: 55, expiresAt: 123 }),
        row(5),
      ],
    });
    await store.loadAll();

    expect(backend.calls.map((c) => c.cmd)).toEqual([
      "db_get_messages_since",
      "db_get_deleted_message_ids",
      "db_prune_deleted_ids",
      "db_get_all_messages",
    ]);
    expect(backend.of("db_prune_deleted_ids")).toEqual([{ maxKeep: 50000 }]);
    expect(ids(store.conversation(P, ME))).toEqual([1, 3, 4, 5].map(idOf));
    expect(store.has(idOf(2))).toBe(false);
    const statuses = [1, 4, 5].map((n) => store.status(store.get(idOf(n))!, ME));
    expect(statuses).toEqual(["sent", "read", "queued"]);
    // Sent in an earlier run but never acknowledged: sent again on the next link.
    expect(store.queuedFor(ME, P).map((m) => m.id)).toEqual([idOf(1), idOf(5)]);
    // Empty reply ids and zero times from the store mean "not set".
    expect(store.get(idOf(1))).toMatchObject({ replyTo: idOf(0), expiresAt: undefined });
    expect(store.get(idOf(4))).toMatchObject({ edited: true, editedAt: 55, expiresAt: 123 });
    expect(store.get(idOf(5))).toMatchObject({ replyTo: undefined, editedAt: undefined });
    expect(backend.of("db_add_message")).toEqual([]);
    expect(lines).toEqual([
      "log [db] loaded 2 deleted message IDs",
      "log [db] pruned 7 stale deleted message IDs",
      "log [db] loaded 4 messages from SQLite",
    ]);
  });

  it("sorts rows that arrive out of order, and merges with messages already in memory", async () => {
    const { store } = setup({
      db_get_deleted_message_ids: () => [],
      db_get_all_messages: () => [row(3), row(1), row(2), row(6)],
    });
    store.add(msg(5));
    store.add(msg(2));
    await store.loadAll();
    expect(ids(store.all())).toEqual([1, 2, 3, 5, 6].map(idOf));
    expect(ids(store.conversation(ME, P))).toEqual([1, 2, 3, 5, 6].map(idOf));
  });

  it("goes on without tombstones, and leaves the store unchanged when the messages fail", async () => {
    const lines = captureLogs();
    const { store } = setup({
      db_prune_deleted_ids: () => {
        throw "database lock failed: poisoned";
      },
      db_get_messages_since: () => [],
      db_get_all_messages: () => [row(1)],
    });
    await store.loadAll();
    expect(store.size).toBe(1);
    expect(lines).toContain("warn [db] failed to load deleted message IDs:");

    const failing = setup({
      db_get_deleted_message_ids: () => [],
      db_get_messages_since: () => {
        throw "query failed: no such table";
      },
      db_get_all_messages: () => {
        throw "query failed: no such table";
      },
    }).store;
    failing.add(msg(1));
    const version = failing.version;
    await failing.loadAll();
    expect(failing.size).toBe(1);
    expect(failing.version).toBe(version);
    expect(lines).toContain("warn [db] failed to load messages from SQLite:");
  });

  it("brings the last day's newest messages first, then the whole history once", async () => {
    const lines = captureLogs();
    const since: unknown[] = [];
    let allCalls = 0;
    const { store } = setup({
      db_get_deleted_message_ids: () => [],
      db_get_messages_since: (args) => {
        since.push(args.lastId, args.newest);
        return [row(8), row(9)];
      },
      db_get_all_messages: () => {
        allCalls++;
        return [row(1), row(8), row(9)];
      },
    });
    const now = Date.UTC(2026, 11, 16, 12);
    await store.loadRecent({ now });
    expect(since).toEqual([
      `${newUlid(now - 24 * 3600 * 1000).slice(0, 10)}${"0".repeat(16)}`,
      RECENT_LOAD_LIMIT,
    ]);
    expect(ids(store.conversation(ME, P))).toEqual([8, 9].map(idOf));

    let loaded = false;
    void store.whenLoaded().then(() => (loaded = true));
    await Promise.all([store.loadRest(), store.loadRest()]);
    await Promise.resolve();
    expect(loaded).toBe(true);
    expect(allCalls).toBe(1);
    expect(ids(store.conversation(ME, P))).toEqual([1, 8, 9].map(idOf));
    expect(lines).toContain("log [db] loaded 3 messages from SQLite");
  });
});

describe("the last day's messages beside the groups", () => {
  it.each([
    ["settles", true],
    ["fails", false],
  ])("asks at once and files them once what they wait for %s", async (_, succeeds) => {
    const asked: string[] = [];
    const { store } = setup({
      db_get_deleted_message_ids: () => [],
      db_get_messages_since: () => {
        asked.push("since");
        return [row(8)];
      },
    });
    let settle!: () => void;
    const groups = new Promise<void>((resolve, reject) => {
      settle = succeeds ? resolve : () => reject(new Error("no groups"));
    });
    const loading = store.loadRecent({ after: groups });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(asked).toEqual(["since"]);
    expect(ids(store.conversation(ME, P))).toEqual([]);
    settle();
    await loading;
    expect(ids(store.conversation(ME, P))).toEqual([idOf(8)]);
  });
});

describe("whole history in chunks", () => {
  it("takes each chunk as it comes and places them all once at the end", async () => {
    const lines = captureLogs();
    const backend = fakeBackend({
      db_get_deleted_message_ids: () => [],
      db_get_messages_since: () => [row(9)],
    });
    let versionsDuringChunks: number[] = [];
    const store: MessageStore = new MessageStore({
      call: backend.call,
      scheduleIdle: () => {},
      rowsCall: async (cmd, _args, onRows) => {
        expect(cmd).toBe("db_get_all_messages");
        onRows([row(1), row(2)]);
        versionsDuringChunks.push(store.version);
        onRows([row(3), row(9)]);
        versionsDuringChunks.push(store.version);
      },
    });
    await store.loadRecent();
    const before = store.version;
    versionsDuringChunks = [];
    await store.loadRest();
    expect(versionsDuringChunks).toEqual([before, before]);
    expect(ids(store.conversation(ME, P))).toEqual([1, 2, 3, 9].map(idOf));
    expect(lines).toContain("log [db] loaded 4 messages from SQLite");
  });

  it("keeps the rows that arrived before a failure", async () => {
    const lines = captureLogs();
    const backend = fakeBackend({
      db_get_deleted_message_ids: () => [],
      db_get_messages_since: () => [],
    });
    const store = new MessageStore({
      call: backend.call,
      scheduleIdle: () => {},
      rowsCall: async (_cmd, _args, onRows) => {
        onRows([row(1)]);
        throw "command bridge closed before db_get_all_messages answered";
      },
    });
    await store.loadAll();
    expect(ids(store.all())).toEqual([idOf(1)]);
    expect(lines).toContain("warn [db] failed to load messages from SQLite:");
  });
});

describe("incremental load", () => {
  it("asks for rows after the newest id and adds the new ones in order", async () => {
    const lines = captureLogs();
    const since: unknown[] = [];
    let answer = [row(4, { deliveryStatus: 2 }), row(1), row(3)];
    const { store } = setup({
      db_get_messages_since: (args) => {
        since.push(args.lastId);
        return answer;
      },
    });
    expect(await store.loadSince()).toBe(3);
    store.addDeletedIds([idOf(6)]);
    answer = [row(5), row(6)];
    expect(await store.loadSince()).toBe(1);

    expect(since).toEqual(["", idOf(4)]);
    expect(ids(store.all())).toEqual([1, 3, 4, 5].map(idOf));
    expect(store.status(store.get(idOf(4))!, ME)).toBe("delivered");
    expect(lines).toContain("log [db] incrementally loaded 1 new messages from SQLite");
  });

  it("returns 0 and changes nothing when the load fails", async () => {
    const lines = captureLogs();
    const { store } = setup({
      db_get_messages_since: () => {
        throw "prepare failed: disk I/O error";
      },
    });
    const version = store.version;
    expect(await store.loadSince()).toBe(0);
    expect(store.version).toBe(version);
    expect(lines).toContain("warn [db] failed to load new messages from SQLite:");
  });
});

// Large fixtures: a generous time limit for a busy machine (nothing here measures speed).
describe("eviction", { timeout: 30_000 }, () => {
  async function loaded(count: number) {
    const all = manyRows(count);
    const s = setup({ db_get_all_messages: () => all, db_get_deleted_message_ids: () => [] });
    await s.store.loadAll();
    return s;
  }

  it.each([
    [50_000, 0],
    [50_001, 1],
    [60_000, 5000],
    [70_000, 5000],
  ])("with %i messages one run evicts %i", async (count, evicted) => {
    const { store, idle, runIdle } = await loaded(count);
    expect(idle).toHaveLength(evicted > 0 ? 1 : 0);
    runIdle();
    expect(store.size).toBe(count - evicted);
    expect(store.has(idOf(evicted - 1))).toBe(false);
    expect(store.has(idOf(evicted))).toBe(true);
    expect(store.all()[0]!.id).toBe(idOf(evicted));
    expect(store.conversation(ME, P)).toHaveLength(count - evicted);
  });

  it("takes evicted ids out of every set and runs once at a time", async () => {
    const lines = captureLogs();
    const { store, idle, runIdle } = await loaded(50_001);
    const oldest = store.get(idOf(0))!;
    store.markFailed(idOf(0));
    store.add(msg(50_001));
    store.add(msg(50_002, { senderPeerId: Q, recipientPeerId: ME, senderName: "Quinn" }));
    expect(idle).toHaveLength(1);

    runIdle();
    expect(store.size).toBe(50_000);
    for (const n of [0, 1, 2]) expect(store.get(idOf(n))).toBeUndefined();
    // No set remembers the evicted ids: the same record now reads as plain queued.
    expect(store.status(oldest, ME)).toBe("queued");
    expect(store.status(store.get(idOf(3))!, ME)).toBe("queued");
    expect(store.latestSenderName(Q)).toBe("Quinn");
    expect(lines).toContain("log [db] evicted 3 oldest messages from memory cache");
    expect(idle).toHaveLength(0);
  });

  it("goes on in the next idle run while the store is still above the bound", async () => {
    const { store, idle, runIdle } = await loaded(62_000);
    runIdle();
    expect(store.size).toBe(57_000);
    expect(idle).toHaveLength(1);
    runIdle();
    runIdle();
    expect(store.size).toBe(50_000);
    expect(idle).toHaveLength(0);
  });
});

describe("removal", () => {
  it("takes messages out of every list and set and raises the version once", () => {
    const { store } = setup({}, [GROUP]);
    store.add(msg(1, { senderName: "Old me" }));
    store.add(msg(2, { recipientPeerId: GROUP }));
    store.add(msg(3));
    store.markRead([idOf(3)]);
    store.putDecrypted(msg(3), "secret");
    const version = store.version;

    expect(store.remove([idOf(2), idOf(3), idOf(3), "missing"])).toBe(2);
    expect(store.version).toBe(version + 1);
    expect(ids(store.all())).toEqual([idOf(1)]);
    expect(store.groupConversation(GROUP)).toEqual([]);
    expect(store.getDecrypted(msg(3))).toBeUndefined();
    expect(store.status(msg(3), ME)).toBe("queued");
    expect(store.latestSenderName(ME)).toBe("Old me");
    expect(store.remove(["missing"])).toBe(0);
    expect(store.version).toBe(version + 1);
  });
});

describe("decrypted texts", () => {
  it("keys edited messages by their edit time and indexes each new text once, in idle time", () => {
    const { store, backend, runIdle } = setup();
    const m = msg(1, { encrypted: true, body: "c1" });
    store.add(m);
    store.putDecrypted(m, "hello");
    store.putDecrypted(m, "hello");
    runIdle();
    expect(backend.of("db_index_message").map((a) => a.message)).toEqual([
      { messageId: idOf(1), plaintextBody: "hello", senderName: "Me", timestamp: m.timestamp },
    ]);

    const edited = store.edit(m.id, "c2", true)!;
    expect(store.getDecrypted(edited)).toBeUndefined();
    store.putDecrypted(edited, "hello again");
    store.putDecrypted(msg(2, { messageType: "file-offer", encrypted: true }), "{}");
    expect(store.getDecrypted(edited)).toBe("hello again");
    expect(backend.of("db_index_message")).toHaveLength(1);
    runIdle();
    expect(
      backend
        .of("db_index_message")
        .map((a) => (a.message as { plaintextBody: string }).plaintextBody),
    ).toEqual(["hello", "hello again"]);
  });

  it("indexes a displayed text only while it is still the message's own", () => {
    const { store, backend, runIdle } = setup();
    const m = msg(1, { encrypted: true, body: "c1" });
    const gone = msg(2, { encrypted: true, body: "c2" });
    store.add(m);
    store.add(gone);
    store.putDecrypted(m, "before the edit");
    store.putDecrypted(gone, "deleted meanwhile");
    // Edited and deleted before the page was idle: neither old text reaches the index.
    store.edit(m.id, "c3", true);
    store.remove([gone.id]);
    runIdle();
    expect(backend.of("db_index_message")).toEqual([]);
  });

  it("holds 5000 texts and drops the least recently used first", () => {
    const { store } = setup();
    for (let n = 0; n < 5000; n++) store.putDecrypted(msg(n), `t${n}`);
    expect(store.getDecrypted(msg(0))).toBe("t0"); // now the most recently used
    store.putDecrypted(msg(5000), "t5000");
    expect(store.getDecrypted(msg(0))).toBe("t0");
    expect(store.getDecrypted(msg(1))).toBeUndefined();
    expect(store.getDecrypted(msg(5000))).toBe("t5000");
  });
});

describe("unread counters and names", () => {
  it("counts per key and notifies only on a change", () => {
    const { store } = setup();
    const listener = vi.fn();
    store.subscribe(listener);
    store.incrementUnread(P);
    store.incrementUnread(P);
    store.incrementUnread(GROUP);
    store.clearUnread(GROUP);
    store.clearUnread(GROUP);
    expect([store.unreadCount(P), store.unreadCount(GROUP), store.unreadCount(Q)]).toEqual([
      2, 0, 0,
    ]);
    expect(listener).toHaveBeenCalledTimes(4);
  });

  it("gives the sender name of the newest message from the peer that has one", () => {
    const { store } = setup();
    const from = (n: number, senderName: string) =>
      msg(n, { senderPeerId: P, recipientPeerId: ME, senderName });
    store.add(from(5, "Pat"));
    store.add(from(3, "Old Pat"));
    store.add(from(7, ""));
    expect(store.latestSenderName(P)).toBe("Pat");
    expect(store.latestSenderName(Q)).toBeUndefined();
  });
});
