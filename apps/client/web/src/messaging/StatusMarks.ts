// The delivery marks of own messages in memory: sent, delivered and read (each implies the ones
// before it, as the stored level only ever rises) and failed (every store attempt failed); the
// mailbox's marks between sent and delivered: stored (the server keeps it for the peer) and
// expired (the server dropped it undelivered); and the outbound queue they make: own messages
// that still await the peer's receipt (stored and expired ones among them).

import type { ChatMessage, MessageStatus } from "./types";

export const SENT = 1;
export const DELIVERED = 2;
export const READ = 3;

export class StatusMarks {
  readonly sent = new Set<string>();
  readonly delivered = new Set<string>();
  readonly read = new Set<string>();
  readonly failed = new Set<string>();
  readonly stored = new Set<string>();
  readonly expired = new Set<string>();
  /**
   * Group messages sent here: the members that acknowledged each, by message id (in memory;
   * a member's read receipt counts as its delivery too).
   */
  readonly memberDelivered = new Map<string, Set<string>>();
  readonly memberRead = new Map<string, Set<string>>();

  status(message: ChatMessage, localPeerId: string): MessageStatus {
    if (message.senderPeerId !== localPeerId) return "none";
    const id = message.id;
    if (message.recipientPeerId === localPeerId && !this.sent.has(id)) return "none";
    if (this.failed.has(id)) return "failed";
    if (this.read.has(id)) return "read";
    if (this.delivered.has(id)) return "delivered";
    if (this.expired.has(id)) return "expired";
    if (this.stored.has(id)) return "stored";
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

  /** Records a member's receipt of a group message; false when it was known already. */
  noteMember(id: string, peerId: string, kind: "delivered" | "read"): boolean {
    const fresh = addTo(this.memberDelivered, id, peerId);
    return (kind === "read" && addTo(this.memberRead, id, peerId)) || fresh;
  }

  /** Adds the ids to a mailbox mark; answers whether any was new. */
  markMailbox(kind: "stored" | "expired", ids: readonly string[]): boolean {
    const set = this[kind];
    const fresh = newIn(set, ids);
    for (const id of fresh) set.add(id);
    return fresh.length > 0;
  }

  forget(id: string): void {
    this.stored.delete(id);
    this.expired.delete(id);
    this.memberDelivered.delete(id);
    this.memberRead.delete(id);
    this.sent.delete(id);
    this.delivered.delete(id);
    this.read.delete(id);
    this.failed.delete(id);
  }

  clear(): void {
    this.stored.clear();
    this.expired.clear();
    this.sent.clear();
    this.delivered.clear();
    this.read.clear();
    this.failed.clear();
    this.memberDelivered.clear();
    this.memberRead.clear();
  }
}

function addTo(map: Map<string, Set<string>>, id: string, peerId: string): boolean {
  let set = map.get(id);
  if (!set) map.set(id, (set = new Set()));
  if (set.has(peerId)) return false;
  set.add(peerId);
  return true;
}

/** How far a group message got among the members it is for. */
export interface GroupDelivery {
  /** The members (other than the sender) still in the group. */
  of: number;
  /** How many of them acknowledged it (delivered or read). */
  delivered: number;
  /** How many of them read it. */
  read: number;
  /** The members still in the group that have not acknowledged it, in member order. */
  lacking: string[];
}

/**
 * The delivery of a group message over the group's members as they are now (the sender left
 * out): a member removed meanwhile no longer counts, nor does its receipt.
 */
export function groupDelivery(
  members: readonly string[],
  sender: string,
  delivered: ReadonlySet<string> | undefined,
  read: ReadonlySet<string> | undefined,
): GroupDelivery {
  const result: GroupDelivery = { of: 0, delivered: 0, read: 0, lacking: [] };
  for (const peerId of new Set(members)) {
    if (peerId === sender) continue;
    result.of++;
    if (delivered?.has(peerId)) result.delivered++;
    else result.lacking.push(peerId);
    if (read?.has(peerId)) result.read++;
  }
  return result;
}

/**
 * The mark a group message earns: "read" once every member read it, "delivered" once every
 * member acknowledged it, else null (the mark stays as sending made it). A group with no other
 * member earns nothing.
 */
export function groupLevel(d: GroupDelivery): "read" | "delivered" | null {
  if (d.of === 0) return null;
  if (d.read === d.of) return "read";
  if (d.delivered === d.of) return "delivered";
  return null;
}

/**
 * The tooltip of an own group message's mark: "delivered to 1 of 2" while some member has not
 * acknowledged it; "delivered to every member" or "read by every member" once the mark rose;
 * none while it is queued or failed.
 */
export function groupMarkTooltip(status: MessageStatus, d: GroupDelivery): string | undefined {
  if (status === "read") return "read by every member";
  if (status === "delivered") return "delivered to every member";
  if (status === "sent") return `delivered to ${d.delivered} of ${d.of}`;
  return undefined;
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
