// History sync: whenever a data channel opens, each side gives the other what it missed.
//
// Between two devices of this identity (same PeerId) the replicated `messages` table's change
// feed moves: each device asks for the changes after the position it holds for the other, in
// the other's version numbering, and applies them. With any other peer whole chat messages
// move: the requester names the ids it holds of their one-to-one conversation and shared groups,
// and the other side answers with the messages missing. A device without the change feed falls
// back to the message-level sync.
//
// Every request and answer is cut into pieces that fit a data channel message (and the
// receiver's limits): a long id list goes as several requests, each naming the id range it
// covers, and answers go as several responses. Incoming pieces are applied one per task, so the
// page never stalls while thousands of messages arrive.

import { getLogger } from "../lib/logger";
import { rejectMessage, type MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import {
  id8,
  isFiniteNumber,
  isInteger,
  isNonEmptyString,
  utf8Length,
  type PeerMessage,
} from "../network/dispatch/envelope";
import { wire, type SyncPosition } from "../network/links/context";
import type { LinkPort } from "../network/dispatch/ports";
import { MAX_ENCRYPTED_BODY, parseChatRecord, wireRecord } from "./ChatService";
import type { MessageStore } from "./MessageStore";
import { conversationKey, type ChatMessage } from "./types";

const log = getLogger("sync");

type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

/** Sending a change feed request while the channel is not open yet: attempts in all. */
export const CR_SYNC_ATTEMPTS = 3;
export const CR_SYNC_RETRY_BASE_MS = 1000;
/** Triggers within this time make one push to the own identity's other device. */
export const PUSH_DELAY_MS = 200;
/** Most changes in one `cr-sync-response`. */
export const MAX_CR_CHANGES = 10_000;
/** The only replicated table whose changes are taken. */
export const ACCEPTED_TABLES: ReadonlySet<string> = new Set(["messages"]);
/** Longest value of a change: a message body may be ciphertext, so the ciphertext bound. */
export const MAX_CHANGE_VAL = MAX_ENCRYPTED_BODY;
/** Size budget of the changes applied from one response (see `changeSize`). */
export const CHANGESET_BUDGET = 1_048_576;
/** Most ids in one `sync-request`, and most messages in one `sync-response`. */
export const MAX_KNOWN_IDS = 5000;
export const MAX_SYNC_MESSAGES = 2000;
/**
 * A data channel refuses a message over 262144 bytes: every piece sent stays under this many
 * bytes of wire text.
 */
export const MAX_PIECE_BYTES = 200_000;
/** Longest id accepted as a range bound of a request. */
const MAX_ID_LENGTH = 64;

/** A blob value of the change feed: its bytes in hex. */
export interface BlobValue {
  blob: string;
}

const HEX_BYTES = /^(?:[0-9A-Fa-f]{2})*$/;

function isBlobValue(value: unknown): value is BlobValue {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return false;
  const keys = Object.keys(value);
  const blob = (value as Record<string, unknown>).blob;
  return keys.length === 1 && typeof blob === "string" && HEX_BYTES.test(blob);
}

/** The length of a change's value as text (a blob's hex), for the size bounds. */
function valLength(val: CrChange["val"]): number {
  if (typeof val === "string") return val.length;
  if (typeof val === "number") return String(val).length;
  if (val && typeof val === "object") return val.blob.length;
  return 0;
}

/** One row of the change feed (see the backend's change feed commands). */
export interface CrChange {
  table: string;
  pk: string;
  cid: string;
  /** Text, a number for numeric columns, a blob as `{ blob: hex }`, or null. */
  val?: string | number | BlobValue | null;
  colVersion: number;
  dbVersion: number;
  siteId: string;
  cl: number;
  seq: number;
}

export interface SyncServiceOptions {
  call: Invoke;
  store: MessageStore;
  links: LinkPort;
  localPeerId(): string | null;
  localSiteId(): string | null;
  /** The positions by peer (held by the network service). */
  positions: Map<string, SyncPosition>;
  /** Ids of the groups held here whose members include both this identity and the peer. */
  sharedGroups(peerId: string): string[];
  /** Whether the group is held here and lists the peer as a member. */
  isGroupMember(groupId: string, peerId: string): boolean;
  /**
   * Messages that sync added to the store (to index them); `fromOwnDevice` when another device
   * of this identity had them (own messages among them may still have to go to their peer).
   */
  onAdded?(messages: readonly ChatMessage[], fromOwnDevice: boolean): void;
  /** Lets other tasks run between two pieces of work. */
  pause?(): Promise<void>;
  setTimer?(run: () => void, ms: number): unknown;
  clearTimer?(timer: unknown): void;
}

/** The size a change counts for against the budget: its text fields plus 20. */
export function changeSize(change: CrChange): number {
  return change.table.length + change.pk.length + change.cid.length + valLength(change.val) + 20;
}

/** A site id of the change feed: 16 bytes in hex. */
const SITE_ID = /^[0-9A-Fa-f]{32}$/;
const BLOB_LITERAL = /^X'((?:[0-9A-Fa-f]{2})*)'$/;

/**
 * Whether `literal` quotes a packed primary key as the change feed writes one: `X'…'` around a
 * column count, then for each column a type byte (low three bits: 1 integer, 2 real, 3 text,
 * 4 blob, 5 null; the rest: the width of the integer, or of the length of the text or blob, at
 * most 8 bytes) and its bytes, and nothing after. The backend refuses any other key, and with it
 * the whole batch.
 */
export function isPackedKeyLiteral(literal: string): boolean {
  const hex = BLOB_LITERAL.exec(literal)?.[1];
  if (!hex) return false;
  const key = Array.from({ length: hex.length / 2 }, (_, i) =>
    parseInt(hex.slice(2 * i, 2 * i + 2), 16),
  );
  let pos = 1;
  for (let column = 0; column < key[0]!; column++) {
    if (pos >= key.length) return false;
    const type = key[pos]! & 0x07;
    const width = key[pos]! >> 3;
    pos++;
    if (width > 8) return false;
    if (type === 1) pos += width;
    else if (type === 2) pos += 8;
    else if (type === 3 || type === 4) {
      if (pos + width > key.length) return false;
      let length = 0;
      for (let i = 0; i < width; i++) length = length * 256 + key[pos + i]!;
      pos += width + length;
    } else if (type !== 5) return false;
    if (pos > key.length) return false;
  }
  return pos === key.length;
}

/** A number the backend takes as a 64-bit integer or a real (JSON integers beyond are refused). */
function isStorableNumber(value: unknown): value is number {
  return isFiniteNumber(value) && (!Number.isInteger(value) || Math.abs(value) < 2 ** 63);
}

function isChangeShape(value: unknown): value is CrChange {
  if (typeof value !== "object" || value === null) return false;
  const c = value as Record<string, unknown>;
  const val = c.val;
  return (
    typeof c.table === "string" &&
    typeof c.pk === "string" &&
    isPackedKeyLiteral(c.pk) &&
    typeof c.cid === "string" &&
    (val === undefined ||
      val === null ||
      typeof val === "string" ||
      isStorableNumber(val) ||
      isBlobValue(val)) &&
    Number.isSafeInteger(c.colVersion) &&
    Number.isSafeInteger(c.dbVersion) &&
    typeof c.siteId === "string" &&
    SITE_ID.test(c.siteId) &&
    Number.isSafeInteger(c.cl) &&
    Number.isSafeInteger(c.seq)
  );
}

function isOptionalId(value: unknown): value is string | undefined {
  return value === undefined || (isNonEmptyString(value) && value.length <= MAX_ID_LENGTH);
}

const defaultPause = (): Promise<void> => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * Cuts items into pieces of at most `maxCount` items and `maxBytes` bytes of their JSON (plus
 * the separators); an item larger than `maxBytes` on its own goes alone.
 */
export function piecesOf<T>(items: readonly T[], maxCount: number, maxBytes: number): T[][] {
  const pieces: T[][] = [];
  let piece: T[] = [];
  let bytes = 0;
  for (const item of items) {
    const size = utf8Length(JSON.stringify(item)) + 1;
    if (piece.length > 0 && (piece.length >= maxCount || bytes + size > maxBytes)) {
      pieces.push(piece);
      piece = [];
      bytes = 0;
    }
    piece.push(item);
    bytes += size;
  }
  if (piece.length > 0) pieces.push(piece);
  return pieces;
}

/** Room left in a piece for the envelope around its list. */
const ENVELOPE_ROOM = 1000;
/**
 * Answers that arrived while earlier ones were applied go into the store together, up to this
 * many messages in one task (one change of the views instead of one per answer).
 */
export const MAX_APPLIED_PER_TASK = 800;

export class SyncService {
  private pushTimer: unknown = null;
  /** Incoming work, applied one piece at a time and in arrival order. */
  private inbound: Promise<void> = Promise.resolve();
  private readonly pause: () => Promise<void>;
  private readonly setTimer: (run: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;
  private stopped = false;
  private ownChanges = false;
  /** Message-level answers not yet applied, in arrival order. */
  private readonly answers: { peerId: string; entries: readonly unknown[] }[] = [];

  constructor(private readonly options: SyncServiceOptions) {
    this.pause = options.pause ?? defaultPause;
    this.setTimer = options.setTimer ?? ((run, ms) => setTimeout(run, ms));
    this.clearTimer =
      options.clearTimer ?? ((timer) => clearTimeout(timer as ReturnType<typeof setTimeout>));
  }

  register(dispatcher: MessageDispatcher): void {
    dispatcher.on("cr-sync-request", (peerId, m) => this.handleCrSyncRequest(peerId, m));
    dispatcher.on("cr-sync-response", (peerId, m) => this.handleCrSyncResponse(peerId, m));
    dispatcher.on("cr-sync-push", (peerId) => this.startSync(peerId));
    dispatcher.on("sync-request", (peerId, m) => this.handleSyncRequest(peerId, m));
    dispatcher.on("sync-response", (peerId, m) => this.handleSyncResponse(peerId, m));
  }

  /** True while rows another device of this identity changed are being brought into memory. */
  get applyingOwnChanges(): boolean {
    return this.ownChanges;
  }

  stop(): void {
    this.stopped = true;
    if (this.pushTimer !== null) this.clearTimer(this.pushTimer);
    this.pushTimer = null;
  }

  /** Start-up: the positions saved after earlier applies. */
  async loadPositions(): Promise<void> {
    try {
      const rows = await this.options.call<unknown[]>("db_get_cr_sync_states");
      let count = 0;
      for (const row of Array.isArray(rows) ? rows : []) {
        const r = row as Record<string, unknown> | null;
        if (!isNonEmptyString(r?.peerId) || typeof r.siteId !== "string") continue;
        if (!isInteger(r.lastSeenVersion)) continue;
        this.options.positions.set(r.peerId, {
          siteId: r.siteId,
          lastSeenVersion: r.lastSeenVersion,
        });
        count++;
      }
      if (count > 0) log.info(`loaded ${count} cr-sync states from disk`);
    } catch (err) {
      log.warn("failed to load cr-sync states:", err);
    }
  }

  // ---- starting ----

  /**
   * Starts the sync with a peer whose channel opened (or whose device pushed): the change feed
   * with another device of this identity, the message-level sync otherwise.
   */
  startSync(peerId: string, attempt = 1): void {
    if (this.stopped) return;
    const local = this.options.localPeerId();
    const siteId = this.options.localSiteId();
    if (!siteId || peerId !== local) {
      this.sendSyncRequest(peerId);
      return;
    }
    if (!this.options.links.isConnected(peerId)) {
      if (attempt < CR_SYNC_ATTEMPTS) {
        const delay = CR_SYNC_RETRY_BASE_MS * 2 ** (attempt - 1);
        this.setTimer(() => this.startSync(peerId, attempt + 1), delay);
      }
      return;
    }
    const { positions } = this.options;
    const known = positions.get(peerId);
    const position = known ?? { siteId: "", lastSeenVersion: 0 };
    this.options.links.sendTo(
      peerId,
      wire({ type: "cr-sync-request", siteId, sinceVersion: position.lastSeenVersion }),
    );
    if (!known) positions.set(peerId, position);
  }

  /**
   * Tells the own identity's other device, when one is linked, that there is something new to
   * fetch; triggers within 200 ms make one push.
   */
  pushToOwnDevices(): void {
    const local = this.options.localPeerId();
    if (this.stopped || !local || !this.options.links.isConnected(local)) return;
    if (this.pushTimer !== null) this.clearTimer(this.pushTimer);
    this.pushTimer = this.setTimer(() => {
      this.pushTimer = null;
      if (!this.options.links.isConnected(local)) return;
      if (this.options.links.sendTo(local, wire({ type: "cr-sync-push" }))) {
        log.info("pushed sync notification to same-identity device");
      }
    }, PUSH_DELAY_MS);
  }

  // ---- message-level sync ----

  /** The messages in memory of the conversations a peer may answer for, by id. */
  private conversationsWith(peerId: string): ChatMessage[] {
    const local = this.options.localPeerId()!;
    const { store } = this.options;
    const lists = [store.conversation(local, peerId)];
    for (const groupId of this.options.sharedGroups(peerId)) {
      lists.push(store.groupConversation(groupId));
    }
    if (lists.length === 1) return lists[0]!.slice();
    const byId = new Map<string, ChatMessage>();
    for (const list of lists) for (const m of list) byId.set(m.id, m);
    return [...byId.values()].sort((a, b) => (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  }

  /**
   * Names the ids held of the one-to-one conversation with the peer and of the shared groups.
   * Up to 5000 ids go in one request; a longer list goes as several, each naming the id range
   * it covers (after the previous request's last id, up to its own last).
   */
  sendSyncRequest(peerId: string): void {
    const local = this.options.localPeerId();
    if (!local || !this.options.links.isConnected(peerId)) return;
    const ids = this.conversationsWith(peerId).map((m) => m.id);
    if (ids.length <= MAX_KNOWN_IDS) {
      this.options.links.sendTo(
        peerId,
        wire({ type: "sync-request", conversationWith: local, knownIds: ids }),
      );
      return;
    }
    const count = Math.ceil(ids.length / MAX_KNOWN_IDS);
    for (let i = 0; i < count; i++) {
      const knownIds = ids.slice(i * MAX_KNOWN_IDS, (i + 1) * MAX_KNOWN_IDS);
      const request: PeerMessage = { type: "sync-request", conversationWith: local, knownIds };
      if (i > 0) request.afterId = ids[i * MAX_KNOWN_IDS - 1];
      if (i < count - 1) request.upToId = knownIds[knownIds.length - 1];
      if (!this.options.links.sendTo(peerId, wire(request))) return;
    }
    log.info(`asked ${id8(peerId)}... for missing messages in ${count} requests`);
  }

  /** Answers with the messages of the peer's conversations (in the request's range) it lacks. */
  async handleSyncRequest(peerId: string, m: PeerMessage): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    // Answer from the whole history, not from the part loaded so far.
    await this.options.store.whenLoaded();
    const { knownIds, afterId, upToId } = m;
    if (
      m.conversationWith !== peerId ||
      !isNonEmptyString(peerId) ||
      !Array.isArray(knownIds) ||
      knownIds.length > MAX_KNOWN_IDS ||
      !knownIds.every((id) => typeof id === "string") ||
      !isOptionalId(afterId) ||
      !isOptionalId(upToId)
    ) {
      rejectMessage("rejected invalid sync-request from", peerId);
      return;
    }
    const known = new Set(knownIds as string[]);
    const missing = this.conversationsWith(peerId).filter(
      (message) =>
        !known.has(message.id) &&
        (afterId === undefined || message.id > afterId) &&
        (upToId === undefined || message.id <= upToId),
    );
    if (missing.length === 0) return;
    const records = missing.map(wireRecord);
    const pieces = piecesOf(records, MAX_SYNC_MESSAGES, MAX_PIECE_BYTES - ENVELOPE_ROOM);
    for (let i = 0; i < pieces.length; i++) {
      if (i > 0) await this.pause();
      if (this.stopped || !this.options.links.isConnected(peerId)) return;
      this.options.links.sendTo(peerId, wire({ type: "sync-response", messages: pieces[i]! }));
    }
    log.info(`sent ${missing.length} missing messages to ${id8(peerId)}... (${pieces.length})`);
  }

  /** Stores the messages of the answer that belong to conversations the peer may answer for. */
  handleSyncResponse(peerId: string, m: PeerMessage): Promise<void> {
    const { messages } = m;
    if (!Array.isArray(messages) || messages.length > MAX_SYNC_MESSAGES) {
      rejectMessage("rejected invalid sync-response from", peerId);
      return Promise.resolve();
    }
    this.answers.push({ peerId, entries: messages });
    return this.enqueue(() => this.applyAnswers());
  }

  /** Applies the answers waiting, up to `MAX_APPLIED_PER_TASK` messages in one store change. */
  private applyAnswers(): void {
    const local = this.options.localPeerId();
    if (!local) return;
    const taken: ChatMessage[] = [];
    const counts = new Map<string, number>();
    let count = 0;
    while (this.answers.length > 0 && count < MAX_APPLIED_PER_TASK) {
      const { peerId, entries } = this.answers.shift()!;
      count += entries.length;
      for (const entry of entries) {
        const message = parseChatRecord(entry);
        if (!message || !this.mayAnswerFor(peerId, local, message)) continue;
        taken.push(message);
        counts.set(peerId, (counts.get(peerId) ?? 0) + 1);
      }
    }
    if (taken.length === 0) return;
    const { store } = this.options;
    const added = store.addMany(taken);
    if (added.length > 0) {
      // Own messages a peer gave back reached that peer: it holds them.
      const delivered = added
        .filter((m) => m.senderPeerId === local && counts.has(m.recipientPeerId))
        .map((m) => m.id);
      if (delivered.length > 0) store.markDelivered(delivered);
      this.options.onAdded?.(added, false);
    }
    const refused = taken.length - added.length;
    if (refused > 0) {
      const from = [...counts.keys()].map((p) => id8(p)).join(", ");
      log.info(`sync-response from ${from}: ${added.length} new, ${refused} duplicate`);
    }
  }

  /** One-to-one between us and the peer, or a group held here with the peer and the sender. */
  private mayAnswerFor(peerId: string, local: string, message: ChatMessage): boolean {
    const { senderPeerId: from, recipientPeerId: to } = message;
    if (conversationKey(from, to) === conversationKey(local, peerId)) return true;
    return this.options.isGroupMember(to, peerId) && this.options.isGroupMember(to, from);
  }

  // ---- change feed sync between devices of this identity ----

  async handleCrSyncRequest(peerId: string, m: PeerMessage): Promise<void> {
    const { siteId, sinceVersion } = m;
    if (typeof siteId !== "string" || !SITE_ID.test(siteId) || !isInteger(sinceVersion)) {
      rejectMessage("rejected invalid cr-sync-request from", peerId);
      return;
    }
    if (peerId !== this.options.localPeerId()) {
      this.sendSyncRequest(peerId);
      return;
    }
    const { positions } = this.options;
    const position = positions.get(peerId);
    if (position) position.siteId = siteId;
    else positions.set(peerId, { siteId, lastSeenVersion: 0 });

    let changes: CrChange[];
    try {
      changes = await this.options.call<CrChange[]>("db_get_changes_since", {
        peerSiteId: siteId,
        sinceVersion,
      });
    } catch (err) {
      log.warn("failed to get changes:", err);
      this.sendSyncRequest(peerId);
      return;
    }
    if (!Array.isArray(changes) || changes.length === 0) return;
    // Pieces within the receiver's count and budget and the channel's message size.
    const pieces: CrChange[][] = [];
    for (const part of piecesOf(changes, MAX_CR_CHANGES, MAX_PIECE_BYTES - ENVELOPE_ROOM)) {
      let piece: CrChange[] = [];
      let total = 0;
      for (const change of part) {
        const size = changeSize(change);
        if (piece.length > 0 && total + size > CHANGESET_BUDGET) {
          pieces.push(piece);
          piece = [];
          total = 0;
        }
        piece.push(change);
        total += size;
      }
      pieces.push(piece);
    }
    for (let i = 0; i < pieces.length; i++) {
      if (i > 0) await this.pause();
      if (this.stopped || !this.options.links.isConnected(peerId)) return;
      this.options.links.sendTo(
        peerId,
        wire({ type: "cr-sync-response", changes: pieces[i]!, dbVersion: 0 }),
      );
    }
  }

  handleCrSyncResponse(peerId: string, m: PeerMessage): Promise<void> {
    const { changes } = m;
    if (!Array.isArray(changes)) {
      rejectMessage("rejected invalid cr-sync-response from", peerId);
      return Promise.resolve();
    }
    if (peerId !== this.options.localPeerId()) {
      log.debug(`dropped cr-sync-response from ${id8(peerId)}... — not a device of this identity`);
      return Promise.resolve();
    }
    if (changes.length > MAX_CR_CHANGES) {
      log.warn(
        `rejected oversized cr-sync-response (${changes.length} changes) from ${id8(peerId)}`,
      );
      return Promise.resolve();
    }
    return this.enqueue(() => this.applyChanges(peerId, changes));
  }

  private async applyChanges(peerId: string, received: readonly unknown[]): Promise<void> {
    const valid: CrChange[] = [];
    for (const change of received) {
      if (!isChangeShape(change)) continue;
      if (!ACCEPTED_TABLES.has(change.table)) {
        log.warn(`rejected change for disallowed table "${change.table}"`);
        continue;
      }
      if (valLength(change.val) > MAX_CHANGE_VAL) {
        log.warn("rejected change with oversized val field");
        continue;
      }
      valid.push(change);
    }
    if (valid.length === 0) return;

    // The changes within the budget, up to the first that crosses it.
    let total = 0;
    let kept = 0;
    for (const change of valid) {
      total += changeSize(change);
      if (total > CHANGESET_BUDGET) break;
      kept++;
    }
    if (kept < valid.length) {
      for (const change of valid.slice(kept + 1)) total += changeSize(change);
      log.warn(`rejected oversized changeset (${total} bytes) from ${id8(peerId)}`);
    }
    if (kept === 0) return;
    const applied = valid.slice(0, kept);

    try {
      await this.options.call("db_apply_changes", { changes: applied });
    } catch (err) {
      // One change the backend refuses fails the whole batch: the changes go one at a time then,
      // and those refused are passed over, so that a bad change among good ones holds nothing
      // back.
      log.warn("failed to apply changes, applying them one at a time:", err);
      let refused = 0;
      for (const change of applied) {
        try {
          await this.options.call("db_apply_changes", { changes: [change] });
        } catch {
          refused++;
        }
      }
      if (refused === applied.length) return;
      log.warn(`passed over ${refused} changes the store refused from ${id8(peerId)}`);
    }
    this.advancePosition(peerId, applied, valid[kept]);
    await this.showChanged(applied);
  }

  /**
   * The position follows the answering side's numbering: the highest version whose changes
   * all arrived here. When the budget cut a version in two, the position stays before it, so
   * the next request asks for that version again (applying a change twice changes nothing).
   */
  private advancePosition(peerId: string, applied: CrChange[], firstCut?: CrChange): void {
    let version = 0;
    for (const change of applied) version = Math.max(version, change.dbVersion);
    if (firstCut) version = Math.min(version, firstCut.dbVersion - 1);
    const { positions } = this.options;
    const position = positions.get(peerId) ?? { siteId: "", lastSeenVersion: 0 };
    position.lastSeenVersion = Math.max(position.lastSeenVersion, version);
    positions.set(peerId, position);
    this.options
      .call("db_save_cr_sync_state", {
        peerId,
        siteId: position.siteId,
        lastSeenVersion: position.lastSeenVersion,
      })
      .catch((err: unknown) => log.warn("failed to persist cr sync state:", err));
  }

  /** Brings the rows the changes touched into memory: added, edited, re-marked or deleted. */
  private async showChanged(applied: CrChange[]): Promise<void> {
    const pks = [...new Set(applied.map((c) => c.pk))];
    const { store } = this.options;
    let added: ChatMessage[];
    try {
      const result = await this.options.call<{ messages?: unknown[]; goneIds?: unknown[] }>(
        "db_get_changed_messages",
        { pks },
      );
      const goneIds = (result?.goneIds ?? []).filter((id): id is string => typeof id === "string");
      this.ownChanges = true;
      try {
        added = store.applyStoredRows(result?.messages ?? [], goneIds);
      } finally {
        this.ownChanges = false;
      }
    } catch (err) {
      log.warn("failed to read changed messages, loading new ones only:", err);
      const before = new Set(store.all().map((m) => m.id));
      await store.loadSince();
      added = store.all().filter((m) => !before.has(m.id));
    }
    if (added.length > 0) {
      log.info(`incrementally loaded ${added.length} new messages from SQLite`);
      this.options.onAdded?.(added, true);
    }
  }

  /** Runs inbound work in arrival order, one piece per task. */
  private enqueue(work: () => void | Promise<void>): Promise<void> {
    const run = this.inbound.then(async () => {
      if (this.stopped) return;
      await work();
      await this.pause();
    });
    this.inbound = run.catch((err: unknown) => log.error("sync work failed:", err));
    return this.inbound;
  }
}
