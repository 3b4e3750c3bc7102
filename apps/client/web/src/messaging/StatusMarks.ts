// The delivery marks of own messages in memory: sent, delivered and read (each implies the ones
// before it, as the stored level only ever rises) and failed (every store attempt failed); and
// the outbound queue they make: own messages that still await the peer's receipt.

import type { ChatMessage, MessageStatus } from "./types";

export const SENT = 1;
export const DELIVERED = 2;
export const READ = 3;

export class StatusMarks {
  readonly sent = new Set<string>();
  readonly delivered = new Set<string>();
  readonly read = new Set<string>();
  readonly failed = new Set<string>();

  status(message: ChatMessage, localPeerId: string): MessageStatus {
    if (message.senderPeerId !== localPeerId) return "none";
    const id = message.id;
    if (message.recipientPeerId === localPeerId && !this.sent.has(id)) return "none";
    if (this.failed.has(id)) return "failed";
    if (this.read.has(id)) return "read";
    if (this.delivered.has(id)) return "delivered";
    if (this.sent.has(id)) return "sent";
    return "queued";
  }

  /**
   * Own messages to the peer in one conversation list (file offers included) that still await
   * the peer's receipt: neither delivered, read nor failed, by id. A note to self waits only
   * until it is marked sent.
   */
  queued(list: readonly ChatMessage[], localPeerId: string, peerId: string): ChatMessage[] {
    const toSelf = localPeerId === peerId;
    return list.filter(
      (m) =>
        m.senderPeerId === localPeerId &&
        m.recipientPeerId === peerId &&
        !(toSelf && this.sent.has(m.id)) &&
        !this.delivered.has(m.id) &&
        !this.read.has(m.id) &&
        !this.failed.has(m.id),
    );
  }

  /** Takes the sent mark from own messages to the peer that have no receipt; answers how many. */
  requeue(list: readonly ChatMessage[], localPeerId: string, peerId: string): number {
    let count = 0;
    for (const m of list) {
      if (
        m.senderPeerId === localPeerId &&
        m.recipientPeerId === peerId &&
        this.sent.has(m.id) &&
        !this.delivered.has(m.id) &&
        !this.read.has(m.id)
      ) {
        this.sent.delete(m.id);
        count++;
      }
    }
    return count;
  }

  /** Takes the marks of a message's stored delivery level. */
  note(message: ChatMessage): void {
    const level = message.deliveryStatus ?? 0;
    if (level >= SENT) this.sent.add(message.id);
    if (level >= DELIVERED) this.delivered.add(message.id);
    if (level >= READ) this.read.add(message.id);
  }

  /** False when the message was already marked sent. */
  markSent(id: string): boolean {
    if (this.sent.has(id)) return false;
    this.sent.add(id);
    return true;
  }

  /** Marks delivered (and sent); answers the ids that were not delivered before. */
  markDelivered(ids: readonly string[]): string[] {
    const fresh = newIn(this.delivered, ids);
    for (const id of fresh) {
      this.delivered.add(id);
      this.sent.add(id);
    }
    return fresh;
  }

  /** Marks read (and delivered and sent); answers the ids that were not read before. */
  markRead(ids: readonly string[]): string[] {
    const fresh = newIn(this.read, ids);
    for (const id of fresh) {
      this.read.add(id);
      this.delivered.add(id);
      this.sent.add(id);
    }
    return fresh;
  }

  /** False when the message was already marked failed. */
  markFailed(id: string): boolean {
    if (this.failed.has(id)) return false;
    this.failed.add(id);
    return true;
  }

  /** False when the message was not marked failed. */
  clearFailed(id: string): boolean {
    return this.failed.delete(id);
  }

  forget(id: string): void {
    this.sent.delete(id);
    this.delivered.delete(id);
    this.read.delete(id);
    this.failed.delete(id);
  }

  clear(): void {
    this.sent.clear();
    this.delivered.clear();
    this.read.clear();
    this.failed.clear();
  }
}

/** The ids of `ids` not in `set`, each once, in order. */
function newIn(set: ReadonlySet<string>, ids: readonly string[]): string[] {
  const fresh: string[] = [];
  const seen = new Set<string>();
  for (const id of ids) {
    if (set.has(id) || seen.has(id)) continue;
    seen.add(id);
    fresh.push(id);
  }
  return fresh;
}
