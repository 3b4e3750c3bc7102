// Makes encrypted messages searchable without waiting for them to be shown: each one is opened
// once, when it is first stored here (received, or edited by its author), and its text goes into
// the full-text index. The history stored before this existed is worked through once, oldest
// first, remembering how far it got. All of it runs in idle time, a few messages at a time, so a
// burst of arrivals never blocks the page; arrivals go before the history.

import { getLogger } from "../lib/logger";
import type { Invoke } from "./MessageStore";
import type { ChatMessage } from "./types";

/** The app setting holding the id up to which the stored history has been indexed. */
export const INDEXED_THROUGH_SETTING = "search_indexed_through";
/** Messages opened and indexed per idle slot. */
export const INDEX_BATCH = 8;
/** The history's progress is saved after this many messages. */
const SAVE_EVERY = 200;

const log = getLogger("db");

export interface SearchIndexerOptions {
  call: Invoke;
  /** Opens a message's body with its conversation's key; null without the key. */
  decrypt: (message: ChatMessage) => Promise<string | null>;
  /** Writes the text to the index; false when the backend refused it (already logged). */
  index: (message: ChatMessage, text: string) => Promise<boolean>;
  /** Runs work in idle time. */
  scheduleIdle?: (task: () => void) => void;
}

function defaultScheduleIdle(task: () => void): void {
  if (typeof requestIdleCallback === "function")
    requestIdleCallback(() => task(), { timeout: 500 });
  else setTimeout(task, 0);
}

const indexable = (m: ChatMessage) => m.encrypted && m.messageType === "text";

export class SearchIndexer {
  private readonly arrivals: ChatMessage[] = [];
  private history: ChatMessage[] = [];
  private historyDone = 0;
  private indexedThrough = "";
  private scheduled = false;
  private stopped = false;
  private readonly scheduleIdle: (task: () => void) => void;

  constructor(private readonly options: SearchIndexerOptions) {
    this.scheduleIdle = options.scheduleIdle ?? defaultScheduleIdle;
  }

  /** A message stored here for the first time, or edited: indexed soon. */
  add(message: ChatMessage): void {
    if (!indexable(message) || this.stopped) return;
    this.arrivals.push(message);
    this.pump();
  }

  /**
   * The stored history (sorted by id): the encrypted messages after the point reached in an
   * earlier run are worked through, oldest first, after any arrivals.
   */
  async addHistory(messages: readonly ChatMessage[]): Promise<void> {
    try {
      const saved = await this.options.call<string | null>("db_get_app_setting", {
        key: INDEXED_THROUGH_SETTING,
      });
      this.indexedThrough = typeof saved === "string" ? saved : "";
    } catch (err) {
      log.warn("failed to read search index progress:", err);
    }
    this.history = messages.filter((m) => indexable(m) && m.id > this.indexedThrough);
    this.historyDone = 0;
    if (this.history.length > 0) {
      log.info(`indexing ${this.history.length} stored messages for search`);
      this.pump();
    }
  }

  /** Whether work is waiting. */
  get pending(): number {
    return this.arrivals.length + this.history.length - this.historyDone;
  }

  stop(): void {
    this.stopped = true;
    this.arrivals.length = 0;
    this.history = [];
  }

  private pump(): void {
    if (this.scheduled || this.stopped) return;
    this.scheduled = true;
    this.scheduleIdle(() => void this.runBatch());
  }

  private async runBatch(): Promise<void> {
    for (let n = 0; n < INDEX_BATCH && !this.stopped; n++) {
      const arrival = this.arrivals.shift();
      if (arrival) {
        await this.indexOne(arrival);
        continue;
      }
      const stored = this.history[this.historyDone];
      if (!stored) break;
      if (!(await this.indexOne(stored))) {
        // The index refused it (closed, say): the walk ends here without recording progress
        // past it, so the next start takes it up again.
        this.history = [];
        this.historyDone = 0;
        break;
      }
      this.historyDone++;
      if (this.historyDone % SAVE_EVERY === 0 || this.historyDone === this.history.length) {
        this.saveProgress(stored.id);
      }
    }
    this.scheduled = false;
    if (this.pending > 0) this.pump();
  }

  /** False when the index refused the text; a message that cannot be opened counts as done. */
  private async indexOne(message: ChatMessage): Promise<boolean> {
    try {
      const text = await this.options.decrypt(message);
      // Without its key a message waits to be shown, which indexes it as well.
      if (text !== null) return await this.options.index(message, text);
      return true;
    } catch (err) {
      log.warn("failed to index message for search:", err);
      return false;
    }
  }

  private saveProgress(id: string): void {
    if (id <= this.indexedThrough) return;
    this.indexedThrough = id;
    this.options
      .call("db_set_app_setting", { key: INDEXED_THROUGH_SETTING, value: id })
      .catch((err: unknown) => log.warn("failed to save search index progress:", err));
  }
}
