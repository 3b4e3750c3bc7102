// The chat message record as it lives in memory, in the store commands and inside a `chat` peer
// message, and the constants of the message flow.

export interface ChatMessage {
  /** A ULID: 10 characters of creation time in milliseconds, 16 random ones (Crockford base 32). */
  id: string;
  senderPeerId: string;
  /** The author's display name when the message was made. */
  senderName: string;
  /** The receiving peer id, or the group id of a group message. */
  recipientPeerId: string;
  /** The text, or the hex ciphertext when `encrypted`. */
  body: string;
  /** Creation time in milliseconds since the epoch, on the sender's clock. */
  timestamp: number;
  encrypted: boolean;
  /** A file offer carries JSON text with `fileId`, `fileName` and `fileSize` in `body`. */
  messageType: "text" | "file-offer";
  replyTo?: string;
  expiresAt?: number;
  edited?: boolean;
  editedAt?: number;
  /** Only on records loaded from the store: 0 none, 1 sent, 2 delivered, 3 read. */
  deliveryStatus?: number;
}

/** The status of an own message as the list shows it; "none" for messages of others. */
export type MessageStatus =
  "none" | "queued" | "sent" | "stored" | "expired" | "delivered" | "read" | "failed";

export const MAX_MESSAGE_LENGTH = 5000;
export const MAX_MESSAGES_IN_MEMORY = 50_000;
export const MAX_EVICTED_PER_RUN = 5000;
export const MAX_DELETED_IDS = 50_000;
export const MAX_DECRYPTED_CACHE = 5000;
export const PERSIST_ATTEMPTS = 3;
export const COMPOSER_COUNTER_FROM = 4500;
export const COMPOSER_MAX_HEIGHT_PX = 150;
export const WINDOWING_FROM = 200;
export const ROW_HEIGHT_MIN_PX = 24;
export const ROW_HEIGHT_MAX_PX = 80;
export const OVERSCAN_ROWS = 20;
export const STICK_TO_BOTTOM_PX = 80;

/** The key of a one-to-one conversation: both peer ids joined by ":", the smaller first. */
export function conversationKey(a: string, b: string): string {
  return a < b ? `${a}:${b}` : `${b}:${a}`;
}

/** The key of a group's conversation. */
export function groupConversationKey(groupId: string): string {
  return `group:${groupId}`;
}

/** The backend command bridge (`invoke`, or a stand-in). */
export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
