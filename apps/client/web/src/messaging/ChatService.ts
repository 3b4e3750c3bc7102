// One-to-one chat over the peer links: making, encrypting, storing and sending a message (or
// queueing it until the peer's channel opens), receiving `chat` with its checks, notices and
// delivery receipt, the delivery and read receipts that move the status marks, and the display
// text of encrypted messages.
//
// Delivery is at least once, display exactly once: a message counts as delivered only when the
// peer's receipt arrives, and everything without a receipt is sent again on the next link. The
// receiver acknowledges a message only once it is in its store, and every time it arrives (an
// earlier receipt may have been lost), while storing and showing it once.

import { getLogger } from "../lib/logger";
import { counters } from "../lib/metrics";
import {
  id8,
  isFiniteNumber,
  isNonEmptyString,
  isStringList,
  MAX_ID_LIST,
  wire,
  type PeerMessage,
} from "../network/dispatch/envelope";
import type { LinkPort } from "../network/dispatch/ports";
import { rejectMessage, type MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import type { Invoke, MessageStore } from "./MessageStore";
import { ReplayGuard } from "../network/dispatch/ReplayGuard";
import { EditService } from "./EditService";
import { SEARCH_LIMIT, searchMessages, type SearchResult } from "./search";
import { SearchIndexer } from "./SearchIndexer";
import {
  GroupKeyMissingError,
  sealText,
  type Conversation,
  type SealKeys,
  type Sealed,
} from "./seal";

export { GroupKeyMissingError };
import { newUlid } from "./ulid";
import { MAX_MESSAGE_LENGTH, type ChatMessage } from "./types";
import { groupDelivery, groupLevel, type GroupDelivery } from "./StatusMarks";
import { isValidBody, MessageTooLongError } from "./validation";

export {
  isValidBody,
  MAX_ENCRYPTED_BODY,
  MAX_PLAINTEXT_BODY,
  MessageTooLongError,
} from "./validation";

const log = getLogger("app");
const cryptoLog = getLogger("crypto");
const syncLog = getLogger("sync");

/** Group messages sent this long before a member's link closed go to it again (see OutboundOps). */
export const GROUP_RESEND_WINDOW_MS = 10_000;

/** Delivery receipts made within this time go out together, one message per peer. */
export const RECEIPT_BATCH_MS = 20;

/** How a new inbound message draws the user's attention (shown only when the window is not focused). */
export interface MessageAlerts {
  /** True when a message notice would be shown now (enabled and the window not focused). */
  wantsNotice(): boolean;
  showNotice(title: string, body: string): void;
  playSound(): void;
}

const NO_ALERTS: MessageAlerts = {
  wantsNotice: () => false,
  showNotice: () => {},
  playSound: () => {},
};

export interface ChatServiceOptions {
  call: Invoke;
  store: MessageStore;
  links: LinkPort;
  /** The local peer id, or null before the identity is known. */
  localPeerId: () => string | null;
  /** The display name put on outgoing messages. */
  localName: () => string;
  /** The X25519 public key of a peer (the local key under the local id). */
  peerKey: (peerId: string) => string | undefined;
  /** Records the display name a peer put on its message. */
  recordName: (peerId: string, name: string) => void;
  /** True for a group id the group store knows. */
  isGroup?: (id: string) => boolean;
  /** The key of a group, when held. */
  groupKey?: (groupId: string) => string | undefined;
  /** The members of a group (the local peer among them), or undefined for an unknown group. */
  groupMembers?: (groupId: string) => readonly string[] | undefined;
  /** Drops repeated edits, deletions and reactions (a guard of its own when absent). */
  replayGuard?: ReplayGuard;
  alerts?: MessageAlerts;
  /** Tells the local user's other devices that the messages changed. */
  notifyOwnDevices?: () => void;
  /** Runs background work in idle time (the search indexing). */
  scheduleIdle?: (task: () => void) => void;
  now?: () => number;
  newId?: (now: number) => string;
}

export class ChatService {
  readonly store: MessageStore;
  /** Ids of the peer's messages already acknowledged as read in this session. */
  private readonly readAcknowledged = new Set<string>();
  /** Peers whose read receipts left out messages not yet stored: asked again once stored. */
  private readonly readDeferred = new Set<string>();
  private readonly decrypting = new Map<string, Promise<string | null>>();
  /** Messages that failed to decrypt, with the key tried: retried only under another key. */
  private readonly undecryptable = new Map<string, string>();
  private readonly options: ChatServiceOptions;
  private readonly alerts: MessageAlerts;
  /** Group messages for members that were out of reach when they were sent, by member. */
  private readonly groupPending = new Map<string, Set<string>>();
  /** Group messages sent to each member in the last seconds. */
  private readonly groupRecent = new Map<string, { id: string; at: number }[]>();
  /** Delivery receipts waiting to go out, by peer. */
  private readonly receipts = new Map<string, Set<string>>();
  private receiptTimer: ReturnType<typeof setTimeout> | null = null;
  /**
   * Where delivery receipts go that find no open link to their peer (the mailbox); without one
   * they are dropped, and the peer gets them when it sends those messages again.
   */
  receiptFallback: ((peerId: string, ids: readonly string[]) => void) | null = null;

  /** The keys messages are sealed with. */
  readonly keys: SealKeys;
  /** Edits, deletions, reactions and clearing. */
  readonly edits: EditService;
  /** Indexes encrypted messages for search as they arrive, and the stored history once. */
  readonly indexer: SearchIndexer;

  constructor(options: ChatServiceOptions) {
    this.options = options;
    this.store = options.store;
    this.alerts = options.alerts ?? NO_ALERTS;
    this.keys = {
      peerKey: (peerId) => options.peerKey(peerId),
      groupKey: (groupId) => options.groupKey?.(groupId),
    };
    this.indexer = new SearchIndexer({
      call: options.call,
      decrypt: (message) => this.openForIndex(message),
      index: (message, text) => this.store.indexText(message, text),
      scheduleIdle: options.scheduleIdle,
    });
    this.edits = new EditService({
      onEdited: (message) => this.indexer.add(message),
      call: options.call,
      store: options.store,
      links: options.links,
      keys: this.keys,
      localPeerId: options.localPeerId,
      groupMembers: options.groupMembers,
      replayGuard: options.replayGuard ?? new ReplayGuard(),
      now: options.now,
    });
  }

  /** Installs the handlers of chat, receipts, edits, deletions, reactions and timers. */
  register(dispatcher: MessageDispatcher): void {
    this.edits.register(dispatcher);
    dispatcher.on("chat", (peerId, message) => this.handleChat(peerId, message));
    dispatcher.on("message-delivered", (peerId, message) =>
      this.handleReceipt(peerId, message, "delivered"),
    );
    dispatcher.on("message-read", (peerId, message) => this.handleReceipt(peerId, message, "read"));
  }

  // Sending.

  async sendChatMessage(peerId: string, text: string, replyTo?: string | null): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    if (text.length > MAX_MESSAGE_LENGTH) throw new MessageTooLongError(text.length);

    const sealed = await this.seal({ peerId }, text);
    if (!sealed) return;
    const message = this.compose(local, peerId, sealed, text, replyTo);
    if (!message) return;

    if (this.options.links.isConnected(peerId)) {
      this.sendChat(peerId, message, "failed to send DM");
    } else {
      log.warn(`cannot send message to ${id8(peerId)}... — no open connection`);
      if (peerId === local) this.store.markSent(message.id);
    }
    this.options.notifyOwnDevices?.();
  }

  /**
   * Sends a text to a group: sealed with the group's key and sent to every other member with an
   * open channel (the others when their channel next opens, or by history sync). Without the key
   * nothing is sent (the text would go in the clear): `GroupKeyMissingError`.
   */
  async sendGroupMessage(groupId: string, text: string, replyTo?: string | null): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    if (text.length > MAX_MESSAGE_LENGTH) throw new MessageTooLongError(text.length);
    if (!(this.options.isGroup?.(groupId) ?? false)) return;
    if (!this.keys.groupKey(groupId)) throw new GroupKeyMissingError();
    const sealed = await this.seal({ groupId }, text);
    if (!sealed) return;
    const message = this.compose(local, groupId, sealed, text, replyTo);
    if (!message) return;
    if (this.fanOut(groupId, wire({ type: "chat", message: wireRecord(message) }))) {
      this.store.markSent(message.id);
    }
    // Group messages carry no per-member receipt. Members out of reach right now get it when
    // their channel next opens, and so do those whose link closes within the next seconds (it
    // may have been dead already), while this app runs; the history sync covers the rest.
    const now = (this.options.now ?? Date.now)();
    for (const member of this.options.groupMembers?.(groupId) ?? []) {
      if (member === local) continue;
      if (this.options.links.isConnected(member)) {
        const recent = (this.groupRecent.get(member) ?? []).filter(
          (r) => now - r.at <= GROUP_RESEND_WINDOW_MS,
        );
        recent.push({ id: message.id, at: now });
        this.groupRecent.set(member, recent);
      } else {
        this.queueForMember(member, [message.id]);
      }
    }
    this.options.notifyOwnDevices?.();
  }

  /**
   * Sends the text to every member of the group but us whose channel is open; true when at least
   * one send went out. A failing send is logged and the others go on.
   */
  fanOut(groupId: string, text: string): boolean {
    const local = this.options.localPeerId();
    let any = false;
    for (const member of this.options.groupMembers?.(groupId) ?? []) {
      if (member === local || !this.options.links.isConnected(member)) continue;
      try {
        if (this.options.links.sendTo(member, text)) any = true;
      } catch (err) {
        log.error("failed to send group message", err);
      }
    }
    return any;
  }

  /** Sends the queued messages to a peer whose data channel just opened, in id order. */
  async flushOutboundQueue(peerId: string): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    let sent = 0;
    for (const message of this.store.queuedFor(local, peerId)) {
      if (!this.sendChat(peerId, message, "failed to flush queued message")) break;
      sent++;
    }
    if (sent > 0) syncLog.info(`flushed ${sent} queued messages to ${id8(peerId)}...`);
    this.flushGroupPending(peerId);
  }

  private queueForMember(member: string, ids: readonly string[]): void {
    let pending = this.groupPending.get(member);
    if (!pending) this.groupPending.set(member, (pending = new Set()));
    for (const id of ids) pending.add(id);
  }

  /** Group messages this member missed while out of reach, in id order. */
  private flushGroupPending(peerId: string): void {
    const ids = this.groupPending.get(peerId);
    if (!ids) return;
    this.groupPending.delete(peerId);
    let sent = 0;
    for (const id of [...ids].sort()) {
      const message = this.store.get(id);
      // Still a member of that group, and the message still here.
      if (!message || !this.isGroupMember(message.recipientPeerId, peerId)) continue;
      const text = wire({ type: "chat", message: wireRecord(message) });
      if (!this.options.links.sendTo(peerId, text)) break;
      this.store.markSent(id);
      sent++;
    }
    if (sent > 0) syncLog.info(`flushed ${sent} queued group messages to ${id8(peerId)}...`);
  }

  /**
   * The link to a peer closed. Unless another link to it is already open, what was handed to the
   * closed link without a receipt waits in the queue again, and receipts not yet sent are
   * dropped (the peer sends those messages again and gets its receipts then).
   */
  linkClosed(peerId: string): void {
    const local = this.options.localPeerId();
    if (!local || this.options.links.isConnected(peerId)) return;
    this.edits.outbound.linkClosed(peerId);
    const since = (this.options.now ?? Date.now)() - GROUP_RESEND_WINDOW_MS;
    const recent = this.groupRecent.get(peerId) ?? [];
    this.groupRecent.delete(peerId);
    this.queueForMember(
      peerId,
      recent.filter((r) => r.at >= since).map((r) => r.id),
    );
    this.receipts.delete(peerId);
    const count = this.store.requeueUndelivered(local, peerId);
    if (count > 0) {
      log.info(`${count} messages to ${id8(peerId)}... had no receipt — queued again`);
    }
  }

  retryMessage(peerId: string, messageId: string): void {
    const message = this.store.get(messageId);
    if (!message) return;
    // Failed means the local store refused it three times: store it again as well.
    const local = this.options.localPeerId();
    const unstored = local !== null && this.store.status(message, local) === "failed";
    this.store.clearFailed(messageId);
    if (unstored) void this.store.persist(message);
    if (this.options.isGroup?.(message.recipientPeerId) ?? false) {
      // A group message goes to every member reachable now.
      if (
        this.fanOut(message.recipientPeerId, wire({ type: "chat", message: wireRecord(message) }))
      ) {
        this.store.markSent(message.id);
      }
    } else if (this.options.links.isConnected(peerId)) {
      this.sendChat(peerId, message, "failed to send encrypted DM");
    }
  }

  /**
   * Acknowledges as read the peer's messages in memory (file offers aside) that were not yet
   * acknowledged in this session, in messages of at most 1000 ids. A message not yet in the
   * store is left out (read implies delivered) and acknowledged once it is stored.
   */
  sendReadReceipts(peerId: string): void {
    const local = this.options.localPeerId();
    if (!local || !this.options.links.isConnected(peerId)) return;
    const ids: string[] = [];
    for (const m of this.store.conversation(local, peerId)) {
      if (
        m.senderPeerId !== peerId ||
        m.recipientPeerId !== local ||
        m.messageType === "file-offer" ||
        this.readAcknowledged.has(m.id)
      ) {
        continue;
      }
      if (this.store.isStored(m.id)) ids.push(m.id);
      else this.readDeferred.add(peerId);
    }
    this.sendRead(peerId, ids);
  }

  /**
   * Acknowledges as read the group's messages of others (file offers aside), one `message-read`
   * to each sender with an open channel.
   */
  sendGroupReadReceipts(groupId: string): void {
    const local = this.options.localPeerId();
    if (!local) return;
    const bySender = new Map<string, string[]>();
    for (const m of this.store.groupConversation(groupId)) {
      if (m.senderPeerId === local || m.messageType === "file-offer") continue;
      if (this.readAcknowledged.has(m.id) || !this.store.isStored(m.id)) continue;
      let ids = bySender.get(m.senderPeerId);
      if (!ids) bySender.set(m.senderPeerId, (ids = []));
      ids.push(m.id);
    }
    for (const [sender, ids] of bySender) {
      if (this.options.links.isConnected(sender)) this.sendRead(sender, ids);
    }
  }

  /** `message-read` in messages of at most 1000 ids; the ids sent count as acknowledged. */
  private sendRead(peerId: string, ids: readonly string[]): void {
    for (let start = 0; start < ids.length; start += MAX_ID_LIST) {
      const batch = ids.slice(start, start + MAX_ID_LIST);
      if (!this.options.links.sendTo(peerId, wire({ type: "message-read", messageIds: batch }))) {
        return;
      }
      for (const id of batch) this.readAcknowledged.add(id);
    }
  }

  // Receiving.

  private async handleChat(peerId: string, envelope: PeerMessage): Promise<void> {
    const message = this.validChat(peerId, envelope.message);
    if (!message) {
      rejectMessage("rejected invalid chat message from", peerId);
      return;
    }
    if (message.senderName !== "") this.options.recordName(peerId, message.senderName);
    if (this.store.isDeleted(message.id)) {
      // Received before and deleted since: the sender only needs its receipt.
      this.acknowledge(peerId, message.id);
      return;
    }
    if (!this.store.add(message)) {
      // Sent again: our receipt did not reach the peer, or our store write failed. Shown once;
      // acknowledged again once it is stored.
      if ((await this.store.ensureStored(message.id)) !== "failed") {
        this.acknowledge(peerId, message.id);
      }
      return;
    }

    // The receipt waits for the store write: a message acknowledged is a message kept.
    const outcome = await this.store.persist(message);
    // A row that existed already is a message received before this start whose stored copy was
    // not in memory yet: no new-message notice for it.
    if (outcome !== "existed") {
      const group = this.options.isGroup?.(message.recipientPeerId) ?? false;
      this.store.incrementUnread(group ? message.recipientPeerId : peerId);
      if (this.alerts.wantsNotice()) {
        this.alerts.showNotice(message.senderName, await this.noticeText(peerId, message, group));
      }
      this.alerts.playSound();
    }
    if (outcome !== "failed") this.acknowledge(peerId, message.id);
    if (outcome === "stored") this.indexer.add(message);
    this.options.notifyOwnDevices?.();
  }

  /** The network stopped: receipts not yet sent are dropped. */
  stop(): void {
    if (this.receiptTimer !== null) clearTimeout(this.receiptTimer);
    this.receiptTimer = null;
    this.receipts.clear();
  }

  /** Queues a delivery receipt; those of one short moment go out as one message per peer. */
  private acknowledge(peerId: string, id: string): void {
    let ids = this.receipts.get(peerId);
    if (!ids) this.receipts.set(peerId, (ids = new Set()));
    ids.add(id);
    this.receiptTimer ??= setTimeout(() => this.sendReceipts(), RECEIPT_BATCH_MS);
  }

  private sendReceipts(): void {
    this.receiptTimer = null;
    const pending = [...this.receipts];
    this.receipts.clear();
    for (const [peerId, idSet] of pending) {
      const ids = [...idSet];
      if (!this.options.links.isConnected(peerId)) {
        this.receiptFallback?.(peerId, ids);
        continue;
      }
      for (let start = 0; start < ids.length; start += MAX_ID_LIST) {
        const batch = ids.slice(start, start + MAX_ID_LIST);
        this.options.links.sendTo(peerId, wire({ type: "message-delivered", messageIds: batch }));
      }
      // Read receipts held back until these were stored go out behind their delivery receipt.
      if (this.readDeferred.delete(peerId)) this.sendReadReceipts(peerId);
    }
  }

  /**
   * The record to store from an inbound `chat`, or null when it fails the checks. Only the
   * fields of a chat message are kept; a one-to-one message must be addressed to us.
   */
  private validChat(peerId: string, value: unknown): ChatMessage | null {
    const message = parseChatRecord(value);
    if (!message || message.senderPeerId !== peerId) return null;
    const recipient = message.recipientPeerId;
    // One-to-one messages are addressed to us; group messages come from a member of a group held
    // here (anyone else could write into a group whose id they learnt).
    if (recipient !== this.options.localPeerId() && !this.isGroupMember(recipient, peerId)) {
      return null;
    }
    return message;
  }

  private async noticeText(peerId: string, message: ChatMessage, group: boolean): Promise<string> {
    if (!message.encrypted) return message.body;
    try {
      const text = await this.decrypt(message, group ? message.recipientPeerId : peerId, group);
      return text ?? "New encrypted message";
    } catch (err) {
      cryptoLog.warn("failed to decrypt for notification", err);
      return "New encrypted message";
    }
  }

  /** Opens a body with the key of its conversation; null without a key. Rejects on failure. */
  private async decrypt(
    message: ChatMessage,
    other: string,
    group: boolean,
  ): Promise<string | null> {
    if (group) {
      const key = this.keys.groupKey(other);
      if (!key) return null;
      return this.options.call<string>("decrypt_group_message", {
        keyHex: key,
        ciphertextHex: message.body,
      });
    }
    const key = this.keys.peerKey(other);
    if (!key) return null;
    return this.options.call<string>("decrypt_from_peer", {
      remoteX25519PublicHex: key,
      remotePeerId: other,
      ciphertextHex: message.body,
    });
  }

  /** A message's text for the search index: opened with its conversation's key, not cached. */
  private async openForIndex(message: ChatMessage): Promise<string | null> {
    if (!message.encrypted) return message.body;
    const cached = this.store.getDecrypted(message);
    if (cached !== undefined) return cached;
    const local = this.options.localPeerId();
    const group = this.options.isGroup?.(message.recipientPeerId) ?? false;
    const other = group
      ? message.recipientPeerId
      : message.senderPeerId === local
        ? message.recipientPeerId
        : message.senderPeerId;
    return this.decrypt(message, other, group);
  }

  private isGroupMember(groupId: string, peerId: string): boolean {
    if (!(this.options.isGroup?.(groupId) ?? false)) return false;
    return this.options.groupMembers?.(groupId)?.includes(peerId) ?? false;
  }

  /**
   * A delivery or read receipt. Only the peer's own receipts count: ids of messages we sent to
   * this peer, or to a group it is a member of; anything else in the list is ignored.
   */
  private handleReceipt(peerId: string, envelope: PeerMessage, kind: "delivered" | "read"): void {
    if (!isStringList(envelope.messageIds, MAX_ID_LIST)) return;
    const local = this.options.localPeerId();
    const ids = envelope.messageIds.filter((id) => {
      const m = this.store.get(id);
      return (
        m !== undefined &&
        m.senderPeerId === local &&
        (m.recipientPeerId === peerId || this.isGroupMember(m.recipientPeerId, peerId))
      );
    });
    if (ids.length === 0) return;
    // A group message counts each member's receipt; its mark rises once every member's is in.
    const direct = ids.filter((id) => !this.isGroupMessage(id));
    const grouped = ids.filter((id) => this.isGroupMessage(id));
    if (kind === "delivered") this.store.markDelivered(direct);
    else this.store.markRead(direct);
    if (grouped.length === 0) return;
    this.store.noteMemberReceipts(grouped, peerId, kind);
    this.settleGroupMarks(grouped);
  }

  private isGroupMessage(id: string): boolean {
    const m = this.store.get(id);
    return m !== undefined && (this.options.isGroup?.(m.recipientPeerId) ?? false);
  }

  /**
   * How far an own group message got among the group's members as they are now, or null for
   * any other message (another's, one-to-one, or of a group no longer held).
   */
  groupDelivery(message: ChatMessage): GroupDelivery | null {
    const local = this.options.localPeerId();
    if (!local || message.senderPeerId !== local) return null;
    const members = this.options.groupMembers?.(message.recipientPeerId);
    if (!members || !(this.options.isGroup?.(message.recipientPeerId) ?? false)) return null;
    const { delivered, read } = this.store.memberReceipts(message.id);
    return groupDelivery(members, local, delivered, read);
  }

  /**
   * The members of the message's group (still in it) that have not acknowledged an own group
   * message, in member order: whom it must still reach. Empty for any other message.
   */
  membersLacking(messageId: string): string[] {
    const message = this.store.get(messageId);
    return message ? (this.groupDelivery(message)?.lacking ?? []) : [];
  }

  /**
   * Raises the marks of own group messages that every member still in the group acknowledged:
   * delivered when all did, read when all read. Also called when a group's members change, as
   * a member removed meanwhile no longer counts.
   */
  settleGroupMarks(ids: readonly string[]): void {
    const delivered: string[] = [];
    const read: string[] = [];
    for (const id of ids) {
      const message = this.store.get(id);
      const d = message ? this.groupDelivery(message) : null;
      const level = d ? groupLevel(d) : null;
      if (level === "read") read.push(id);
      else if (level === "delivered") delivered.push(id);
    }
    this.store.markDelivered(delivered);
    this.store.markRead(read);
  }

  /** `settleGroupMarks` for the own messages of one group. */
  settleGroup(groupId: string): void {
    const local = this.options.localPeerId();
    if (!local) return;
    this.settleGroupMarks(
      this.store
        .groupConversation(groupId)
        .filter((m) => m.senderPeerId === local)
        .map((m) => m.id),
    );
  }

  /** Searches the stored messages for the words typed (20 results unless told). */
  search(text: string, limit = SEARCH_LIMIT): Promise<SearchResult[]> {
    return searchMessages(this.options.call, text, limit);
  }

  // Display.

  cachedDisplayText(message: ChatMessage): string | undefined {
    return message.encrypted ? this.store.getDecrypted(message) : message.body;
  }

  displayText(message: ChatMessage): Promise<string | null> {
    if (!message.encrypted) return Promise.resolve(message.body);
    const cached = this.store.getDecrypted(message);
    if (cached !== undefined) return Promise.resolve(cached);
    const local = this.options.localPeerId();
    const group = this.options.isGroup?.(message.recipientPeerId) ?? false;
    const other = group
      ? message.recipientPeerId
      : message.senderPeerId === local
        ? message.recipientPeerId
        : message.senderPeerId;
    const key = group ? this.keys.groupKey(other) : this.keys.peerKey(other);
    if (!key || this.undecryptable.get(message.id) === key) return Promise.resolve(null);
    const pendingKey = `${message.id}:${message.editedAt ?? ""}`;
    const pending = this.decrypting.get(pendingKey);
    if (pending) return pending;
    const work = this.decrypt(message, other, group)
      .then(
        (text) => {
          if (text === null) return null;
          this.store.putDecrypted(message, text);
          return text;
        },
        (err: unknown) => {
          cryptoLog.warn(
            group ? "failed to decrypt group message" : "failed to decrypt message",
            err,
          );
          this.undecryptable.set(message.id, key);
          return null;
        },
      )
      .finally(() => this.decrypting.delete(pendingKey));
    this.decrypting.set(pendingKey, work);
    return work;
  }

  // Helpers.

  /** The body of a new message; null (logged) when sealing failed. */
  private async seal(to: Conversation, text: string): Promise<Sealed | null> {
    try {
      return await sealText(this.options.call, this.keys, to, text);
    } catch (err) {
      const what = "peerId" in to ? "encryption failed" : "group encryption failed";
      cryptoLog.error(`${what} — message not sent:`, err);
      return null;
    }
  }

  /** Makes a new own message, adds it to the store and shows its text; null if refused. */
  private compose(
    local: string,
    recipient: string,
    sealed: Sealed,
    text: string,
    replyTo?: string | null,
  ): ChatMessage | null {
    const now = (this.options.now ?? Date.now)();
    const message: ChatMessage = {
      id: (this.options.newId ?? newUlid)(now),
      senderPeerId: local,
      senderName: this.options.localName(),
      recipientPeerId: recipient,
      body: sealed.body,
      timestamp: now,
      encrypted: sealed.encrypted,
      messageType: "text",
      ...(replyTo ? { replyTo } : {}),
    };
    if (!this.store.add(message)) return null;
    // The own text is known: show it without a round trip, and index it for search.
    if (sealed.encrypted) this.store.putDecrypted(message, text);
    counters.increment("messages.sent");
    return message;
  }

  /** Sends the message as `chat` and marks it sent; logs `failure` and answers false otherwise. */
  private sendChat(peerId: string, message: ChatMessage, failure: string): boolean {
    const text = wire({ type: "chat", message: wireRecord(message) });
    try {
      if (!this.options.links.sendTo(peerId, text)) {
        log.error(failure, "channel closed");
        return false;
      }
    } catch (err) {
      log.error(failure, err);
      return false;
    }
    this.store.markSent(message.id);
    return true;
  }
}

/**
 * A chat message record received from a peer, with only the fields of a chat message, or null
 * when its shape or its body fails the checks. Who may send it is the caller's question.
 */
export function parseChatRecord(value: unknown): ChatMessage | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const m = value as Record<string, unknown>;
  if (
    !isNonEmptyString(m.id) ||
    !isNonEmptyString(m.senderPeerId) ||
    typeof m.senderName !== "string" ||
    !isNonEmptyString(m.recipientPeerId) ||
    typeof m.body !== "string" ||
    !isFiniteNumber(m.timestamp)
  ) {
    return null;
  }
  const encrypted = m.encrypted === true;
  if (!isValidBody(m.body, encrypted)) return null;
  const message: ChatMessage = {
    id: m.id,
    senderPeerId: m.senderPeerId,
    senderName: m.senderName,
    recipientPeerId: m.recipientPeerId,
    body: m.body,
    timestamp: Math.trunc(m.timestamp),
    encrypted,
    messageType: m.messageType === "file-offer" ? "file-offer" : "text",
  };
  if (isNonEmptyString(m.replyTo)) message.replyTo = m.replyTo;
  if (isFiniteNumber(m.expiresAt) && m.expiresAt > 0) message.expiresAt = Math.trunc(m.expiresAt);
  return message;
}

/** The record as it goes out: without the store's delivery level. */
export function wireRecord(message: ChatMessage): Omit<ChatMessage, "deliveryStatus"> {
  const { deliveryStatus: _level, ...record } = message;
  return record;
}
