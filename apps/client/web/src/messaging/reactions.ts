// The reaction table: message id → emoji → the peers that reacted with it, in the order the
// reactions were added. Empty entries are removed, so a message without reactions has none. The
// table carries its own version, so that only the views showing reactions redraw on a change;
// every change is mirrored to the backend, and a failed write is logged without undoing it.

import { getLogger } from "../lib/logger";
import { ChangeNotifier } from "../lib/store";
import type { Invoke } from "./types";

/** The quick set the reaction picker offers, in this order. */
export const QUICK_REACTIONS = ["👍", "❤️", "😂", "😮", "😢", "🎉"] as const;

/** Longest emoji a peer may send, in UTF-16 code units. */
export const MAX_EMOJI_LENGTH = 32;

/** One stored reaction, as `db_get_all_reactions` lists them. */
export interface ReactionRow {
  messageId: string;
  emoji: string;
  peerId: string;
}

/** The reactions of one message for display: emoji → the peers that reacted, in order. */
export type MessageReactions = ReadonlyMap<string, readonly string[]>;

const log = getLogger("db");

function isReactionRow(value: unknown): value is ReactionRow {
  const row = value as Partial<ReactionRow> | null;
  return (
    typeof row?.messageId === "string" &&
    typeof row.emoji === "string" &&
    typeof row.peerId === "string"
  );
}

export class ReactionTable extends ChangeNotifier {
  // Sets keep insertion order, and so does the map of emoji: the display order is the order in
  // which each emoji was first added.
  private readonly table = new Map<string, Map<string, Set<string>>>();
  private readonly views = new Map<string, MessageReactions>();

  constructor(private readonly call: Invoke) {
    super();
  }

  has(messageId: string, emoji: string, peerId: string): boolean {
    return this.table.get(messageId)?.get(emoji)?.has(peerId) ?? false;
  }

  /** The reactions of a message, or undefined without any; the same map until it changes. */
  of(messageId: string): MessageReactions | undefined {
    const cached = this.views.get(messageId);
    if (cached) return cached;
    const byEmoji = this.table.get(messageId);
    if (!byEmoji) return undefined;
    const view = new Map<string, readonly string[]>();
    for (const [emoji, peers] of byEmoji) view.set(emoji, [...peers]);
    this.views.set(messageId, view);
    return view;
  }

  /** Adds a reaction and persists it; false (nothing written) when it was there already. */
  add(messageId: string, emoji: string, peerId: string): boolean {
    if (!this.put(messageId, emoji, peerId)) return false;
    this.touch(messageId);
    this.call("db_add_reaction", { messageId, emoji, peerId }).catch((err: unknown) =>
      log.warn("failed to persist reaction:", err),
    );
    return true;
  }

  /** Removes a reaction and persists that; false (nothing written) when there was none. */
  remove(messageId: string, emoji: string, peerId: string): boolean {
    const byEmoji = this.table.get(messageId);
    const peers = byEmoji?.get(emoji);
    if (!byEmoji || !peers?.delete(peerId)) return false;
    if (peers.size === 0) byEmoji.delete(emoji);
    if (byEmoji.size === 0) this.table.delete(messageId);
    this.touch(messageId);
    this.call("db_remove_reaction", { messageId, emoji, peerId }).catch((err: unknown) =>
      log.warn("failed to persist reaction removal:", err),
    );
    return true;
  }

  /** Forgets every reaction of the messages (they were deleted; the backend drops its rows). */
  forget(messageIds: Iterable<string>): void {
    let changed = false;
    for (const id of messageIds) {
      if (this.table.delete(id)) {
        this.views.delete(id);
        changed = true;
      }
    }
    if (changed) this.changed();
  }

  clear(): void {
    if (this.table.size === 0) return;
    this.table.clear();
    this.views.clear();
    this.changed();
  }

  /** Start-up: every stored reaction into the table (nothing is written back). */
  async load(): Promise<void> {
    try {
      const rows = await this.call<unknown[]>("db_get_all_reactions");
      if (!Array.isArray(rows)) throw new Error("reactions are not a list");
      let count = 0;
      for (const row of rows) {
        if (!isReactionRow(row) || !this.put(row.messageId, row.emoji, row.peerId)) continue;
        this.views.delete(row.messageId);
        count++;
      }
      if (count > 0) this.changed();
      log.info(`loaded ${count} reactions`);
    } catch (err) {
      log.warn("failed to load reactions", err);
    }
  }

  private put(messageId: string, emoji: string, peerId: string): boolean {
    let byEmoji = this.table.get(messageId);
    if (!byEmoji) this.table.set(messageId, (byEmoji = new Map()));
    let peers = byEmoji.get(emoji);
    if (!peers) byEmoji.set(emoji, (peers = new Set()));
    if (peers.has(peerId)) return false;
    peers.add(peerId);
    return true;
  }

  private touch(messageId: string): void {
    this.views.delete(messageId);
    this.changed();
  }
}
