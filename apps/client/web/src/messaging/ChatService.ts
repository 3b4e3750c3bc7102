// PLACEHOLDER: the interface of the one-to-one chat operations; the implementation replaces it.

import type { MessageStore } from "./MessageStore";
import type { ChatMessage } from "./types";

/** Raised by `sendChatMessage` for a text over the limit. */
export class MessageTooLongError extends Error {
  constructor(length: number) {
    super(`Message body is too long (${length} characters, max 5000)`);
    this.name = "MessageTooLongError";
  }
}

export declare class ChatService {
  readonly store: MessageStore;
  /** Encrypts when the peer's key is known, stores, sends when the link is open (else queued). */
  sendChatMessage(peerId: string, text: string, replyTo?: string | null): Promise<void>;
  retryMessage(peerId: string, messageId: string): void;
  /** Sends `message-read` for the peer's messages not yet acknowledged (batches of ≤ 1000). */
  sendReadReceipts(peerId: string): void;
  /**
   * The text to show for a message: the body of a plaintext one; for an encrypted one the cached
   * text, else decrypted with the other party's key, cached and indexed. Null when it cannot be
   * decrypted (no key, or decryption failed): the list then shows the ciphertext.
   */
  displayText(message: ChatMessage): Promise<string | null>;
  /** The cached display text of an encrypted message, or the body of a plaintext one. */
  cachedDisplayText(message: ChatMessage): string | undefined;
}
