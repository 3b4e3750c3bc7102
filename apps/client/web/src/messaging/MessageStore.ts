// PLACEHOLDER: the interface the message store offers; the implementation replaces this file.

import { ChangeNotifier } from "../lib/store";
import type { ChatMessage, MessageStatus } from "./types";

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface MessageStoreOptions {
  /** The backend bridge (the real one when absent). */
  call?: Invoke;
  /** True for a group id the group store knows (a message to it also goes under "group:<id>"). */
  isGroup?: (id: string) => boolean;
  /** Runs work in idle time (requestIdleCallback, else a timeout). */
  scheduleIdle?: (task: () => void) => void;
  /** Waits between store attempts. */
  sleep?: (ms: number) => Promise<void>;
}

export declare class MessageStore extends ChangeNotifier {
  constructor(options?: MessageStoreOptions);
  /** Adds a new message; false for a known or deleted id. Persists and indexes in the background. */
  add(message: ChatMessage): boolean;
  get(id: string): ChatMessage | undefined;
  has(id: string): boolean;
  isDeleted(id: string): boolean;
  /** Remembers ids as deleted (never added again). */
  addDeletedIds(ids: Iterable<string>): void;
  readonly size: number;
  /** Every message in memory, sorted by id. */
  all(): readonly ChatMessage[];
  /** The messages between two peer ids, sorted by id; the same array until the store changes. */
  conversation(a: string, b: string): readonly ChatMessage[];
  groupConversation(groupId: string): readonly ChatMessage[];
  /** Own messages to the peer in neither the sent nor the failed set (nor delivered/read), by id. */
  queuedFor(localPeerId: string, peerId: string): ChatMessage[];
  markSent(id: string): void;
  markDelivered(ids: readonly string[]): void;
  markRead(ids: readonly string[]): void;
  markFailed(id: string): void;
  clearFailed(id: string): void;
  status(message: ChatMessage, localPeerId: string): MessageStatus;
  /** Start-up load: prune and load deleted ids, then every message. */
  loadAll(): Promise<void>;
  /** After synchronisation: messages newer than the newest in memory. Returns how many. */
  loadSince(): Promise<number>;
  /** Decrypted text cache (keyed by id, or id:editedAt for an edited message). */
  getDecrypted(message: ChatMessage): string | undefined;
  /** Caches the text and indexes it for search. */
  putDecrypted(message: ChatMessage, text: string): void;
  /** Unread counters: keyed by the group id for a group, else the other party's peer id. */
  incrementUnread(key: string): void;
  clearUnread(key: string): void;
  unreadCount(key: string): number;
  /** The sender name of the newest message in memory from the peer. */
  latestSenderName(peerId: string): string | undefined;
}
