// The decrypted texts of messages, most recently used kept: at most 5000 entries, keyed by id, or
// by id and edit time for an edited message (an edit's new text replaces nothing it should not).

import { MAX_DECRYPTED_CACHE, type ChatMessage } from "./types";

function decryptedKey(m: ChatMessage): string {
  return m.edited && m.editedAt ? `${m.id}:${m.editedAt}` : m.id;
}

export class DecryptedCache {
  // Insertion order is use order: a hit moves the entry to the end, the first entry goes first.
  private readonly texts = new Map<string, string>();

  get(message: ChatMessage): string | undefined {
    const key = decryptedKey(message);
    const text = this.texts.get(key);
    if (text !== undefined) {
      this.texts.delete(key);
      this.texts.set(key, text);
    }
    return text;
  }

  /** Caches the text as the most recent entry; answers the text cached before, if any. */
  put(message: ChatMessage, text: string): string | undefined {
    const key = decryptedKey(message);
    const before = this.texts.get(key);
    this.texts.delete(key);
    this.texts.set(key, text);
    while (this.texts.size > MAX_DECRYPTED_CACHE) {
      const oldest = this.texts.keys().next().value as string;
      this.texts.delete(oldest);
    }
    return before;
  }

  /** Drops the text of the message as it stands (before an edit replaces it). */
  forget(message: ChatMessage): void {
    this.texts.delete(decryptedKey(message));
  }

  /** Drops every text of a removed message: its own and its latest edit's. */
  forgetRemoved(message: ChatMessage): void {
    this.texts.delete(message.id);
    if (message.editedAt) this.texts.delete(`${message.id}:${message.editedAt}`);
  }

  clear(): void {
    this.texts.clear();
  }
}
