// The in-memory model of every message: a list sorted by id, the id set and map, the conversation
// index and its cached views, the unread counters; adding, storing, loading, edits, deletions,
// clearing and the expiry of messages. Its parts live beside it: the deleted ids
// (`Tombstones`), the delivery marks (`StatusMarks`), the decrypted-text cache
// (`DecryptedCache`), the reaction table (`reactions`), stored rows (`messageRows`) and sorted
// lists (`sortedMessages`).
// Every change updates memory first and notifies the screens; the backend copy is written after,
// and a failed write is logged without undoing the change.

import { invoke, invokeRows, rowsOver, type InvokeRows } from "../lib/bridge";
import { getLogger } from "../lib/logger";
import { counters } from "../lib/metrics";
import { ChangeNotifier } from "../lib/store";
import {
  conversationKey,
  groupConversationKey,
  MAX_DELETED_IDS,
  MAX_EVICTED_PER_RUN,
  MAX_MESSAGES_IN_MEMORY,
  PERSIST_ATTEMPTS,
  type ChatMessage,
  type MessageStatus,
} from "./types";
import { DecryptedCache } from "./DecryptedCache";
import { differs, fromRow, isRow, toPayload } from "./messageRows";
import { ReactionTable } from "./reactions";
import { byId, insertSorted, mergeInto, mergeSorted, upperBound } from "./sortedMessages";
import { DELIVERED, READ, SENT, StatusMarks } from "./StatusMarks";
import { Tombstones } from "./Tombstones";
import { newUlid } from "./ulid";

import type { Invoke } from "./types";

export type { Invoke };

export interface MessageStoreOptions {
  /** The backend bridge (the real one when absent). */
  call?: Invoke;
  /**
   * Runs the whole history's command, handing its rows over in chunks (off the main thread in
   * the app; over `call` when absent and `call` is given).
   */
  rowsCall?: InvokeRows;
  /** True for a group id the group store knows (a message to it also goes under "group:<id>"). */
  isGroup?: (id: string) => boolean;
  /** Runs work in idle time (requestIdleCallback, else a timeout). */
  scheduleIdle?: (task: () => void) => void;
  /** Waits between store attempts. */
  sleep?: (ms: number) => Promise<void>;
  /** The clock for edit times and expiry. */
  now?: () => number;
}

/**
 * What became of a message's store write: "stored" (a new row), "existed" (the row was there
 * already) or "failed" (every attempt failed; the message is in the failed set).
 */
export type PersistOutcome = "stored" | "existed" | "failed";

const log = getLogger("db");

/** Wait before store attempt n + 1 is 1000 × n ms. */
const PERSIST_BACKOFF_MS = 1000;
/**
 * The first step of the start-up load brings the messages of this last span of time, at most
 * the newest RECENT_LOAD_LIMIT of them (a screenful for the latest conversations; a busy day
 * would hold up the first screen). The rest comes with the whole history.
 */
export const RECENT_LOAD_MS = 24 * 60 * 60 * 1000;
export const RECENT_LOAD_LIMIT = 500;
/** How often messages whose `expiresAt` has passed are deleted. */
export const EXPIRY_SWEEP_MS = 10_000;
/**
 * Most messages in one `db_add_messages` write (the backend takes up to 5000). Batches that come
 * while one is being written are written together after it: a long history goes in a few large
 * transactions. Each write is serialised and sent in a task of its own, and this size keeps that
 * task short (the page's send of a large text costs in proportion to its length).
 */
export const MAX_BATCH_WRITE = 1000;
/** A batch larger than this is merged into the list in one pass. */
const MERGE_FROM = 64;

const EMPTY: readonly ChatMessage[] = Object.freeze([]);

function defaultScheduleIdle(task: () => void): void {
  if (typeof requestIdleCallback === "function") requestIdleCallback(() => task());
  else setTimeout(task, 0);
}

function defaultSleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Stored rows come in id order, so lists are built by appending; others are sorted once. */
function sortIfNeeded(messages: ChatMessage[]): void {
  for (let i = 1; i < messages.length; i++) {
    if (messages[i - 1]!.id > messages[i]!.id) {
      messages.sort(byId);
      return;
    }
  }
}

const nextTask = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

interface CachedView {
  version: number;
  view: readonly ChatMessage[];
}

export class MessageStore extends ChangeNotifier {
  /** Reactions by message, with a version of their own. */
  readonly reactions: ReactionTable;
  private readonly call: Invoke;
  private readonly rowsCall: InvokeRows;
  private readonly isGroup: (id: string) => boolean;
  private readonly scheduleIdle: (task: () => void) => void;
  /** A change is waiting to be told to the views (`touchNextTask`). */
  private notifyPending = false;
  /** Messages whose text was decrypted for display, to be indexed for search in idle time. */
  private readonly displayedToIndex = new Map<string, ChatMessage>();
  private readonly sleep: (ms: number) => Promise<void>;
  private readonly now: () => number;

  private list: ChatMessage[] = [];
  private readonly byIdMap = new Map<string, ChatMessage>();
  private readonly deleted = new Tombstones();
  /** Ids of the messages in memory that carry an expiry time. */
  private readonly expiring = new Set<string>();
  private expiryTimer: ReturnType<typeof setInterval> | null = null;
  private index = new Map<string, ChatMessage[]>();
  private readonly marks = new StatusMarks();
  /** Store writes under way, by message id. */
  private readonly persisting = new Map<string, Promise<PersistOutcome>>();
  /** Messages of `addMany` waiting for the batch write in progress to end. */
  private batchQueue: { message: ChatMessage; settle: (outcome: PersistOutcome) => void }[] = [];
  private batchWriting = false;
  private readonly decrypted = new DecryptedCache();
  private readonly unread = new Map<string, number>();
  /** Per sender: the newest message in memory with a non-empty sender name. */
  private readonly newestNamed = new Map<string, ChatMessage>();

  // Raised with every change of the messages or their status (not the unread counters); the
  // cached views are rebuilt only when it has moved.
  private contentVersion = 0;
  private readonly views = new Map<string, CachedView>();
  private evictionScheduled = false;
  private recentLoaded = 0;
  private restLoad: Promise<void> | null = null;
  private resolveLoaded: () => void = () => {};
  private readonly loaded = new Promise<void>((resolve) => (this.resolveLoaded = resolve));

  constructor(options: MessageStoreOptions = {}) {
    super();
    this.call = options.call ?? invoke;
    this.rowsCall = options.rowsCall ?? (options.call ? rowsOver(options.call) : invokeRows);
    this.isGroup = options.isGroup ?? (() => false);
    this.scheduleIdle = options.scheduleIdle ?? defaultScheduleIdle;
    this.sleep = options.sleep ?? defaultSleep;
    this.now = options.now ?? Date.now;
    this.reactions = new ReactionTable(this.call);
  }

  // ---- reading ----

  get size(): number {
    return this.list.length;
  }

  get(id: string): ChatMessage | undefined {
    return this.byIdMap.get(id);
  }

  has(id: string): boolean {
    return this.byIdMap.has(id);
  }

  isDeleted(id: string): boolean {
    return this.deleted.has(id);
  }

  /** Every message in memory, sorted by id. The live list: read it, do not keep it. */
  all(): readonly ChatMessage[] {
    return this.list;
  }

  /** The id of the newest message in memory, or "" when there is none. */
  newestId(): string {
    return this.list[this.list.length - 1]?.id ?? "";
  }

  /** The messages between two peer ids, sorted by id; the same array until the store changes. */
  conversation(a: string, b: string): readonly ChatMessage[] {
    return this.view(conversationKey(a, b));
  }

  groupConversation(groupId: string): readonly ChatMessage[] {
    return this.view(groupConversationKey(groupId));
  }

  /**
   * Own messages to the peer in the one-to-one conversation (file offers included) that still
   * await the peer's receipt: neither delivered, read nor failed, by id. Messages handed to an
   * earlier link without a receipt are among them, so every new link sends them again (the peer
   * stores an id once and acknowledges it every time). A note to self waits only until it is
   * marked sent.
   */
  queuedFor(localPeerId: string, peerId: string): ChatMessage[] {
    const list = this.index.get(conversationKey(localPeerId, peerId));
    return list ? this.marks.queued(list, localPeerId, peerId) : [];
  }

  /**
   * Own messages to the peer that were handed to a link but have no receipt: when that link is
   * gone they are queued again (memory only; the stored level never goes down).
   */
  requeueUndelivered(localPeerId: string, peerId: string): number {
    if (localPeerId === peerId) return 0;
    const list = this.index.get(conversationKey(localPeerId, peerId));
    if (!list) return 0;
    const count = this.marks.requeue(list, localPeerId, peerId);
    if (count > 0) this.touch();
    return count;
  }

  status(message: ChatMessage, localPeerId: string): MessageStatus {
    return this.marks.status(message, localPeerId);
  }

  /** The sender name of the newest message in memory from the peer (empty names skipped). */
  latestSenderName(peerId: string): string | undefined {
    return this.newestNamed.get(peerId)?.senderName;
  }

  // ---- adding ----

  /** Adds a new message; false for a known or deleted id. Persists and indexes in the background. */
  add(message: ChatMessage): boolean {
    if (this.byIdMap.has(message.id)) {
      counters.increment("messages.duplicate");
      return false;
    }
    if (this.deleted.has(message.id)) return false;
    this.insert(message);
    counters.increment("messages.received");
    this.touch();
    this.scheduleEviction();
    void this.persist(message);
    if (!message.encrypted && message.messageType === "text") {
      void this.indexText(message, message.body);
    }
    return true;
  }

  /**
   * Adds the messages that history sync brought: those neither known nor deleted enter memory
   * at once (one change for the views, wherever their ids fall) and the store in one batch
   * write. Answers the added ones, in id order; indexing them for search is the caller's.
   */
  addMany(messages: readonly ChatMessage[]): ChatMessage[] {
    const added: ChatMessage[] = [];
    const seen = new Set<string>();
    for (const m of messages) {
      if (this.byIdMap.has(m.id) || this.deleted.has(m.id) || seen.has(m.id)) continue;
      seen.add(m.id);
      added.push(m);
    }
    if (added.length === 0) return added;
    added.sort(byId);
    if (added.length > MERGE_FROM) {
      // A large batch is merged in one pass instead of being inserted one by one.
      for (const m of added) {
        this.byIdMap.set(m.id, m);
        if (m.expiresAt !== undefined && m.expiresAt > 0) this.expiring.add(m.id);
      }
      this.list = mergeSorted(this.list, added);
      this.mergeIntoIndex(added);
    } else {
      for (const m of added) this.insert(m);
    }
    for (let i = 0; i < added.length; i++) counters.increment("messages.received");
    this.touchNextTask();
    this.scheduleEviction();
    for (const m of added) {
      const work = new Promise<PersistOutcome>((settle) =>
        this.batchQueue.push({ message: m, settle }),
      ).finally(() => this.persisting.delete(m.id));
      this.persisting.set(m.id, work);
    }
    void this.writeBatches();
    return added;
  }

  /**
   * Writes what `addMany` queued, MAX_BATCH_WRITE messages a write, until nothing waits; what
   * comes meanwhile goes in the next write. When a write fails, its messages are written one by
   * one (with the usual attempts).
   */
  private async writeBatches(): Promise<void> {
    if (this.batchWriting) return;
    this.batchWriting = true;
    try {
      while (this.batchQueue.length > 0) {
        // Not in the task that queued the messages: that one also parsed and drew them.
        await nextTask();
        const part = this.batchQueue.splice(0, MAX_BATCH_WRITE);
        try {
          const inserted = await this.call<string[]>("db_add_messages", {
            messages: part.map((p) => toPayload(p.message)),
          });
          const fresh = new Set(Array.isArray(inserted) ? inserted : []);
          for (const p of part) p.settle(fresh.has(p.message.id) ? "stored" : "existed");
        } catch (err) {
          log.warn("batch store write failed, writing one by one:", err);
          const results = await Promise.all(part.map((p) => this.write(p.message)));
          part.forEach((p, i) => p.settle(results[i]!));
        }
      }
    } finally {
      this.batchWriting = false;
    }
  }

  /**
   * Stored rows that another device of this identity changed, added or deleted (their changes
   * were merged into the store): added rows enter memory wherever their ids fall, changed ones
   * replace the record in memory (an edit, a delivery level), and `goneIds` leave memory with a
   * tombstone. Answers the added messages.
   */
  applyStoredRows(rows: readonly unknown[], goneIds: readonly string[]): ChatMessage[] {
    const added: ChatMessage[] = [];
    let changed = 0;
    for (const row of rows) {
      if (!isRow(row) || this.deleted.has(row.id)) continue;
      const message = fromRow(row);
      const old = this.byIdMap.get(message.id);
      if (!old) {
        this.insert(message);
        added.push(message);
      } else if (differs(old, message)) {
        this.decrypted.forget(old);
        this.replace(old, message);
        changed++;
      } else {
        continue;
      }
      this.marks.note(message);
    }
    const gone = goneIds.filter((id) => this.byIdMap.has(id));
    for (const id of gone) this.deleteMessage(id);
    if (added.length + changed > 0) {
      this.touch();
      this.scheduleEviction();
    }
    return added;
  }

  /**
   * Writes the message to the backend, trying three times; after the third failure the message
   * is marked failed. A write already under way for the id is joined, not repeated.
   */
  persist(message: ChatMessage): Promise<PersistOutcome> {
    const pending = this.persisting.get(message.id);
    if (pending) return pending;
    const work = this.write(message).finally(() => this.persisting.delete(message.id));
    this.persisting.set(message.id, work);
    return work;
  }

  /**
   * Whether a message in memory is safely stored: waits for its write when one is under way,
   * writes it again (three attempts) when its earlier writes failed, and otherwise answers
   * "existed" (it was loaded from the store, or its write succeeded).
   */
  ensureStored(id: string): Promise<PersistOutcome> {
    const pending = this.persisting.get(id);
    if (pending) return pending;
    const message = this.byIdMap.get(id);
    if (message && this.marks.failed.has(id)) {
      this.clearFailed(id);
      return this.persist(message);
    }
    return Promise.resolve("existed");
  }

  /** False while the message's store write is under way, or after all its attempts failed. */
  isStored(id: string): boolean {
    return !this.persisting.has(id) && !this.marks.failed.has(id);
  }

  private async write(message: ChatMessage): Promise<PersistOutcome> {
    const payload = toPayload(message);
    for (let attempt = 1; ; attempt++) {
      try {
        const inserted = await this.call("db_add_message", { message: payload });
        return inserted === false ? "existed" : "stored";
      } catch (err) {
        if (attempt >= PERSIST_ATTEMPTS) {
          log.error(`failed to persist message after ${PERSIST_ATTEMPTS} attempts:`, err);
          counters.increment("messages.persist_failed");
          this.markFailed(message.id);
          return "failed";
        }
        log.warn(`persist failed (attempt ${attempt}/${PERSIST_ATTEMPTS}), retrying:`, err);
        await this.sleep(PERSIST_BACKOFF_MS * attempt);
      }
    }
  }

  // ---- deleted ids and removal ----

  /**
   * Remembers ids as deleted: no path adds them again. At most 50000 are kept; above that the
   * oldest go first.
   */
  addDeletedIds(ids: Iterable<string>): void {
    this.deleted.add(ids);
  }

  get deletedCount(): number {
    return this.deleted.size;
  }

  /**
   * Edits a message in memory (a new record in its place, so that its row redraws) and stores
   * the edit; false when the message is not in memory. `editedAt` is the local time.
   */
  edit(id: string, newBody: string, encrypted: boolean): ChatMessage | null {
    const old = this.byIdMap.get(id);
    if (!old) return null;
    this.decrypted.forget(old);
    const editedAt = this.now();
    const updated: ChatMessage = { ...old, body: newBody, encrypted, edited: true, editedAt };
    this.replace(old, updated);
    this.touch();
    this.call("db_edit_message", { id, newBody, encrypted, editedAt }).catch((err: unknown) =>
      log.warn("failed to persist message edit:", err),
    );
    if (!encrypted && updated.messageType === "text") void this.indexText(updated, newBody);
    return updated;
  }

  /**
   * Deletes one message: out of memory with its status and reactions, its id tombstoned, and
   * deleted from the store (which tombstones it too). False when it is not in memory: an unknown
   * id leaves no tombstone.
   */
  deleteMessage(id: string): boolean {
    if (this.remove([id]) === 0) return false;
    this.addDeletedIds([id]);
    this.reactions.forget([id]);
    this.call("db_delete_single_message", { id }).catch((err: unknown) =>
      log.warn("failed to persist message deletion:", err),
    );
    return true;
  }

  /** Deletes the conversation of two peers, both ways, here and in the store; nothing is sent. */
  deleteConversation(localPeerId: string, otherPeerId: string): number {
    const ids = this.conversation(localPeerId, otherPeerId)
      .filter(
        (m) =>
          (m.senderPeerId === localPeerId && m.recipientPeerId === otherPeerId) ||
          (m.senderPeerId === otherPeerId && m.recipientPeerId === localPeerId),
      )
      .map((m) => m.id);
    const count = this.remove(ids);
    this.addDeletedIds(ids);
    this.reactions.forget(ids);
    this.clearUnread(otherPeerId);
    this.call("db_delete_messages_for_peer", {
      peerId1: localPeerId,
      peerId2: otherPeerId,
    }).catch((err: unknown) => log.warn("failed to delete messages for peer:", err));
    return count;
  }

  /**
   * Clears all history: every message, index, cache, status, reaction and tombstone, here and in
   * the store. Nothing is sent; without tombstones, what peers still hold may come back by sync.
   */
  async clearAll(): Promise<void> {
    this.list = [];
    this.byIdMap.clear();
    this.index.clear();
    this.views.clear();
    this.marks.clear();
    this.deleted.clear();
    this.expiring.clear();
    this.decrypted.clear();
    this.unread.clear();
    this.newestNamed.clear();
    this.reactions.clear();
    this.touch();
    try {
      await this.call("db_clear_messages");
      await this.call("db_clear_deleted_messages");
    } catch (err) {
      log.warn("failed to clear messages from database:", err);
    }
  }

  /** Starts the sweep that deletes expired messages every 10 s (once; later calls do nothing). */
  startExpirySweep(): void {
    this.expiryTimer ??= setInterval(() => this.sweepExpired(), EXPIRY_SWEEP_MS);
  }

  stopExpirySweep(): void {
    if (this.expiryTimer !== null) clearInterval(this.expiryTimer);
    this.expiryTimer = null;
  }

  /** Deletes (with tombstones) every message in memory whose expiry time has passed. */
  sweepExpired(): number {
    const now = this.now();
    const due: string[] = [];
    for (const id of this.expiring) {
      const at = this.byIdMap.get(id)?.expiresAt;
      if (at !== undefined && at > 0 && at <= now) due.push(id);
    }
    for (const id of due) this.deleteMessage(id);
    return due.length;
  }

  /**
   * Takes messages out of memory: the list, the map, the conversation lists, the status sets and
   * the decrypted cache. The backend copy and the deleted ids are left to the caller. Returns how
   * many were in memory.
   */
  remove(ids: Iterable<string>): number {
    const gone = new Set<string>();
    const removed: ChatMessage[] = [];
    for (const id of ids) {
      const message = this.byIdMap.get(id);
      if (!message || gone.has(id)) continue;
      gone.add(id);
      removed.push(message);
    }
    if (removed.length === 0) return 0;
    this.list = this.list.filter((m) => !gone.has(m.id));
    for (const key of this.keysTouchedBy(removed)) {
      const list = this.index.get(key);
      if (!list) continue;
      const kept = list.filter((m) => !gone.has(m.id));
      if (kept.length > 0) this.index.set(key, kept);
      else this.index.delete(key);
    }
    this.forgetRemoved(removed);
    for (const m of removed) this.decrypted.forgetRemoved(m);
    this.touch();
    return removed.length;
  }

  /** Puts `updated` where `old` stands in the list, the map and the conversation lists. */
  private replace(old: ChatMessage, updated: ChatMessage): void {
    this.byIdMap.set(old.id, updated);
    const swap = (list: ChatMessage[] | undefined): void => {
      if (!list) return;
      const at = upperBound(list, old.id) - 1;
      if (at >= 0 && list[at] === old) list[at] = updated;
    };
    swap(this.list);
    for (const key of this.keysTouchedBy([old])) swap(this.index.get(key));
    if (this.newestNamed.get(old.senderPeerId) === old) {
      this.newestNamed.set(old.senderPeerId, updated);
    }
  }

  // ---- status marks ----

  markSent(id: string): void {
    if (!this.marks.markSent(id)) return;
    this.touch();
    this.writeStatus("db_mark_delivered", { id, status: SENT });
  }

  markDelivered(ids: readonly string[]): void {
    const fresh = this.marks.markDelivered(ids);
    if (fresh.length === 0) return;
    this.touch();
    this.writeStatus("db_mark_delivered_batch", { ids: fresh, status: DELIVERED });
  }

  markRead(ids: readonly string[]): void {
    const fresh = this.marks.markRead(ids);
    if (fresh.length === 0) return;
    this.touch();
    this.writeStatus("db_mark_delivered_batch", { ids: fresh, status: READ });
  }

  /** Records members' receipts of group messages (in memory); the views redraw on news. */
  noteMemberReceipts(ids: readonly string[], peerId: string, kind: "delivered" | "read"): void {
    let fresh = false;
    for (const id of ids) fresh = this.marks.noteMember(id, peerId, kind) || fresh;
    if (fresh) this.touch();
  }

  /** The members that acknowledged a group message and those that read it. */
  memberReceipts(id: string): { delivered?: ReadonlySet<string>; read?: ReadonlySet<string> } {
    return { delivered: this.marks.memberDelivered.get(id), read: this.marks.memberRead.get(id) };
  }

  /** The mailbox's marks: kept by the server for the peer, or dropped there undelivered. */
  markMailbox(kind: "stored" | "expired", ids: readonly string[]): void {
    if (this.marks.markMailbox(kind, ids)) this.touch();
  }

  markFailed(id: string): void {
    if (this.marks.markFailed(id)) this.touch();
  }

  clearFailed(id: string): void {
    if (this.marks.clearFailed(id)) this.touch();
  }

  // ---- loading ----

  /** Start-up load: prune and load deleted ids, then every message. */
  async loadAll(): Promise<void> {
    await this.loadRecent();
    await this.loadRest();
  }

  /**
   * The first step of the start-up load: prune and load the deleted ids, then the newest
   * messages made in the last day (ids are time-ordered), so that the screens can show the
   * latest conversations before the whole history has crossed the bridge. The messages are asked for
   * at once and taken in once `after` has settled (what filing them needs, such as the groups).
   */
  async loadRecent({
    now = Date.now(),
    after = Promise.resolve(),
  }: { now?: number; after?: Promise<unknown> } = {}): Promise<void> {
    // The messages are asked for beside the deleted ids and taken in once those are known; the
    // oldest deleted ids beyond the kept number are pruned after (until then they only cost
    // memory).
    const since = `${newUlid(Math.max(0, now - RECENT_LOAD_MS)).slice(0, 10)}${"0".repeat(16)}`;
    const recent = this.call("db_get_messages_since", {
      lastId: since,
      newest: RECENT_LOAD_LIMIT,
    });
    recent.catch(() => {}); // Its failure is taken below, once the deleted ids are in.
    try {
      const ids = await this.call<string[]>("db_get_deleted_message_ids");
      if (!Array.isArray(ids)) throw new Error("deleted message ids are not a list");
      this.deleted.load(ids);
      log.info(`loaded ${ids.length} deleted message IDs`);
    } catch (err) {
      log.warn("failed to load deleted message IDs:", err);
    }
    this.call<number>("db_prune_deleted_ids", { maxKeep: MAX_DELETED_IDS }).then(
      (pruned) => {
        if (typeof pruned === "number" && pruned > 0) {
          log.info(`pruned ${pruned} stale deleted message IDs`);
        }
      },
      (err: unknown) => log.warn("failed to prune deleted message IDs:", err),
    );
    await after.catch(() => {});
    try {
      const rows = await recent;
      if (!Array.isArray(rows)) throw new Error("messages are not a list");
      this.recentLoaded = this.addLoadedRows(rows);
    } catch (err) {
      // The whole history follows; it brings these messages too.
      log.warn("failed to load recent messages from SQLite:", err);
    }
  }

  /** The second step of the start-up load: every message (once; later calls wait for it). */
  loadRest(): Promise<void> {
    this.restLoad ??= this.loadEverything().finally(() => this.resolveLoaded());
    return this.restLoad;
  }

  /** Resolves once the start-up load has brought every stored message into memory. */
  whenLoaded(): Promise<void> {
    return this.loaded;
  }

  private async loadEverything(): Promise<void> {
    // Each chunk is taken into the list and the conversations it touches as it arrives, a
    // short task each; the views change once, at the end (or with the next change made
    // meanwhile), so that a long history costs no long task to take in nor a redraw per chunk.
    let placed = 0;
    try {
      await this.rowsCall("db_get_all_messages", {}, (rows) => {
        placed += this.placeQuietly(this.takeRows(rows));
      });
    } catch (err) {
      // Rows already taken stay: they are stored messages all the same.
      log.warn("failed to load messages from SQLite:", err);
      return;
    } finally {
      if (placed > 0) {
        this.touch();
        this.scheduleEviction();
      }
    }
    log.info(`loaded ${this.recentLoaded + placed} messages from SQLite`);
  }

  /** Adds the stored rows not yet in memory; answers how many were added. */
  private addLoadedRows(rows: unknown[]): number {
    return this.placeLoaded(this.takeRows(rows));
  }

  /** The messages of stored rows not yet in memory, entered in the id map and status sets. */
  private takeRows(rows: unknown[]): ChatMessage[] {
    const taken: ChatMessage[] = [];
    const checkDeleted = this.deleted.size > 0;
    for (const row of rows) {
      if (!isRow(row)) continue;
      const id = row.id;
      if (this.byIdMap.has(id) || (checkDeleted && this.deleted.has(id))) continue;
      const message = fromRow(row);
      this.byIdMap.set(id, message);
      if (message.expiresAt !== undefined) this.expiring.add(id);
      this.marks.note(message);
      taken.push(message);
    }
    return taken;
  }

  /** Puts taken messages into the list and the conversation index; answers how many. */
  private placeLoaded(loaded: ChatMessage[]): number {
    if (loaded.length === 0) return 0;
    sortIfNeeded(loaded);
    this.list = this.list.length === 0 ? loaded : mergeSorted(this.list, loaded);
    this.rebuildIndex();
    this.touch();
    this.scheduleEviction();
    return loaded.length;
  }

  /**
   * Merges taken messages into the list and the conversations they belong to without raising
   * the version: the views keep their snapshot until the next change. Answers how many.
   */
  private placeQuietly(loaded: ChatMessage[]): number {
    if (loaded.length === 0) return 0;
    sortIfNeeded(loaded);
    mergeInto(this.list, loaded);
    this.mergeIntoIndex(loaded);
    return loaded.length;
  }

  /** After synchronisation: messages newer than the newest in memory. Returns how many. */
  async loadSince(): Promise<number> {
    let rows: unknown;
    try {
      rows = await this.call("db_get_messages_since", { lastId: this.newestId() });
      if (!Array.isArray(rows)) throw new Error("messages are not a list");
    } catch (err) {
      log.warn("failed to load new messages from SQLite:", err);
      return 0;
    }
    let count = 0;
    for (const row of rows as unknown[]) {
      if (!isRow(row) || this.byIdMap.has(row.id) || this.deleted.has(row.id)) continue;
      const message = fromRow(row);
      this.insert(message);
      this.marks.note(message);
      count++;
    }
    if (count > 0) {
      this.touch();
      this.scheduleEviction();
    }
    log.info(`incrementally loaded ${count} new messages from SQLite`);
    return count;
  }

  // ---- decrypted texts ----

  /** Decrypted text cache (keyed by id, or id:editedAt for an edited message). */
  getDecrypted(message: ChatMessage): string | undefined {
    return this.decrypted.get(message);
  }

  /**
   * Caches the text and indexes it for search (text messages only; file offers carry a record,
   * not words). Filling the cache does not raise the version.
   */
  putDecrypted(message: ChatMessage, text: string): void {
    const before = this.decrypted.put(message, text);
    if (before === text || message.messageType !== "text") return;
    // Indexed once the page is idle: the texts come as a conversation is being drawn.
    const first = this.displayedToIndex.size === 0;
    this.displayedToIndex.set(message.id, message);
    if (first) this.scheduleIdle(() => this.indexDisplayed());
  }

  /** Indexes the texts decrypted for display that are still the messages' current ones. */
  private indexDisplayed(): void {
    const waiting = [...this.displayedToIndex.values()];
    this.displayedToIndex.clear();
    for (const message of waiting) {
      const current = this.byIdMap.get(message.id);
      const text = current === undefined ? undefined : this.decrypted.get(current);
      if (current !== undefined && text !== undefined) void this.indexText(current, text);
    }
  }

  // ---- unread counters (memory only) ----

  /** Unread counters: keyed by the group id for a group, else the other party's peer id. */
  incrementUnread(key: string): void {
    this.unread.set(key, (this.unread.get(key) ?? 0) + 1);
    this.changed();
  }

  clearUnread(key: string): void {
    if (this.unread.delete(key)) this.changed();
  }

  unreadCount(key: string): number {
    return this.unread.get(key) ?? 0;
  }

  // ---- internals ----

  private touch(): void {
    this.contentVersion += 1;
    this.changed();
  }

  /**
   * A change the views hear of in the next task: a sync batch is taken in by one task and drawn
   * by another, instead of both in one long task. Changes meanwhile are heard of together.
   */
  private touchNextTask(): void {
    this.contentVersion += 1;
    if (this.notifyPending) return;
    this.notifyPending = true;
    void nextTask().then(() => {
      this.notifyPending = false;
      this.changed();
    });
  }

  private view(key: string): readonly ChatMessage[] {
    const cached = this.views.get(key);
    if (cached && cached.version === this.contentVersion) return cached.view;
    const list = this.index.get(key);
    const view = list ? list.slice() : EMPTY;
    this.views.set(key, { version: this.contentVersion, view });
    return view;
  }

  private keysOf(message: ChatMessage): string[] {
    const keys = [conversationKey(message.senderPeerId, message.recipientPeerId)];
    if (this.isGroup(message.recipientPeerId)) {
      keys.push(groupConversationKey(message.recipientPeerId));
    }
    return keys;
  }

  /** Keys that may hold the messages: their pair key and, whatever the group store says now, the
   *  group key of their recipient. */
  private keysTouchedBy(messages: readonly ChatMessage[]): Set<string> {
    const keys = new Set<string>();
    for (const m of messages) {
      keys.add(conversationKey(m.senderPeerId, m.recipientPeerId));
      keys.add(groupConversationKey(m.recipientPeerId));
    }
    return keys;
  }

  private insert(message: ChatMessage): void {
    this.byIdMap.set(message.id, message);
    if (message.expiresAt !== undefined && message.expiresAt > 0) this.expiring.add(message.id);
    insertSorted(this.list, message);
    for (const key of this.keysOf(message)) {
      let list = this.index.get(key);
      if (!list) {
        list = [];
        this.index.set(key, list);
      }
      insertSorted(list, message);
    }
    this.noteSenderName(message);
  }

  /**
   * Merges a batch sorted by id into the conversation lists it touches, leaving the others as
   * they are: a large sync batch costs its own size and that of its conversations, not that of
   * the whole history.
   */
  private mergeIntoIndex(added: readonly ChatMessage[]): void {
    const batches = new Map<string, ChatMessage[]>();
    let sender = "";
    let recipient = "";
    let keys: string[] = [];
    for (const message of added) {
      if (message.senderPeerId !== sender || message.recipientPeerId !== recipient) {
        sender = message.senderPeerId;
        recipient = message.recipientPeerId;
        keys = this.keysOf(message);
      }
      for (const key of keys) {
        let batch = batches.get(key);
        if (!batch) batches.set(key, (batch = []));
        batch.push(message);
      }
      this.noteSenderName(message);
    }
    for (const [key, batch] of batches) {
      const list = this.index.get(key);
      if (list) mergeInto(list, batch);
      else this.index.set(key, batch);
    }
  }

  /**
   * One pass over the sorted list; each conversation list comes out sorted. Runs of messages
   * between the same two parties reuse the previous lists instead of building and looking up
   * their keys again. The newest named message of each sender is found afterwards per
   * conversation, walking back from its end.
   */
  private rebuildIndex(): void {
    const index = new Map<string, ChatMessage[]>();
    // The lists of the current run of messages between the same two parties and of the run
    // before it: a conversation going back and forth switches between the two without making
    // and looking up its key again.
    interface Run {
      sender: string;
      recipient: string;
      pairList: ChatMessage[];
      groupList: ChatMessage[] | undefined;
    }
    let run: Run = { sender: "", recipient: "", pairList: [], groupList: undefined };
    let before = run;
    for (const message of this.list) {
      const { senderPeerId: sender, recipientPeerId: recipient } = message;
      if (sender !== run.sender || recipient !== run.recipient) {
        if (sender === before.sender && recipient === before.recipient) {
          [run, before] = [before, run];
        } else {
          const key = conversationKey(sender, recipient);
          let pairList = index.get(key);
          if (!pairList) index.set(key, (pairList = []));
          let groupList: ChatMessage[] | undefined;
          if (this.isGroup(recipient)) {
            const groupKey = groupConversationKey(recipient);
            groupList = index.get(groupKey);
            if (!groupList) index.set(groupKey, (groupList = []));
          }
          before = run;
          run = { sender, recipient, pairList, groupList };
        }
      }
      run.pairList.push(message);
      run.groupList?.push(message);
    }
    this.index = index;

    this.newestNamed.clear();
    for (const [key, list] of index) {
      if (key.startsWith("group:")) continue;
      // A pair list holds messages of at most two senders.
      let first: ChatMessage | undefined;
      let second: ChatMessage | undefined;
      for (let i = list.length - 1; i >= 0 && !second; i--) {
        const m = list[i]!;
        if (!m.senderName) continue;
        if (!first) first = m;
        else if (m.senderPeerId !== first.senderPeerId) second = m;
      }
      if (first) this.noteSenderName(first);
      if (second) this.noteSenderName(second);
    }
  }

  private noteSenderName(message: ChatMessage): void {
    if (!message.senderName) return;
    const newest = this.newestNamed.get(message.senderPeerId);
    if (!newest || newest.id < message.id) this.newestNamed.set(message.senderPeerId, message);
  }

  private writeStatus(cmd: string, args: Record<string, unknown>): void {
    this.call(cmd, args).catch((err: unknown) => log.warn("failed to mark message status:", err));
  }

  /** Puts a message's text into the full-text index; a failure is logged. */
  indexText(message: ChatMessage, text: string): Promise<boolean> {
    return this.call("db_index_message", {
      message: {
        messageId: message.id,
        plaintextBody: text,
        senderName: message.senderName ?? "",
        timestamp: message.timestamp,
      },
    }).then(
      () => true,
      (err: unknown) => {
        log.warn("failed to index message for search:", err);
        return false;
      },
    );
  }

  /** Drops removed messages from the map, the status sets and the sender-name table. */
  private forgetRemoved(removed: readonly ChatMessage[]): void {
    const lostNames = new Set<string>();
    for (const m of removed) {
      this.byIdMap.delete(m.id);
      this.expiring.delete(m.id);
      this.marks.forget(m.id);
      if (this.newestNamed.get(m.senderPeerId) === m) {
        this.newestNamed.delete(m.senderPeerId);
        lostNames.add(m.senderPeerId);
      }
    }
    // The next newest named message of a sender whose newest was removed (none after eviction,
    // which removes the oldest first).
    if (lostNames.size === 0) return;
    for (let i = this.list.length - 1; i >= 0 && lostNames.size > 0; i--) {
      const m = this.list[i]!;
      if (m.senderName && lostNames.delete(m.senderPeerId)) this.newestNamed.set(m.senderPeerId, m);
    }
  }

  private scheduleEviction(): void {
    if (this.evictionScheduled || this.list.length <= MAX_MESSAGES_IN_MEMORY) return;
    this.evictionScheduled = true;
    this.scheduleIdle(() => {
      this.evictionScheduled = false;
      this.evictOldest();
      // At most one batch per run: a store still above the bound goes on in the next idle time.
      this.scheduleEviction();
    });
  }

  /** Removes the oldest min(5000, count − 50000) messages. */
  private evictOldest(): void {
    const count = Math.min(MAX_EVICTED_PER_RUN, this.list.length - MAX_MESSAGES_IN_MEMORY);
    if (count <= 0) return;
    const evicted = this.list.splice(0, count);
    const newestEvicted = evicted[evicted.length - 1]!.id;
    // The evicted messages are the oldest, so in every conversation list they form the front.
    for (const key of this.keysTouchedBy(evicted)) {
      const list = this.index.get(key);
      if (!list) continue;
      const n = upperBound(list, newestEvicted);
      if (n >= list.length) this.index.delete(key);
      else if (n > 0) list.splice(0, n);
    }
    this.forgetRemoved(evicted);
    log.info(`evicted ${count} oldest messages from memory cache`);
    this.touch();
  }
}
