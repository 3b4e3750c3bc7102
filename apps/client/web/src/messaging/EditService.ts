// Changing messages after they were sent: edits and deletions by their author, emoji reactions by
// anyone, in one-to-one conversations and groups; the inbound `message-edit`, `message-deleted`,
// `message-reaction` and `set-disappearing-timer` with their checks; and the local-only clearing
// of a conversation or of all history. Operations for a peer whose channel is closed wait for it
// (`OutboundOps`).

import { getLogger } from "../lib/logger";
import {
  id8,
  isNonEmptyString,
  isStringList,
  MAX_ID_LIST,
  type PeerMessage,
} from "../network/dispatch/envelope";
import { rejectMessage, type MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import type { LinkPort } from "../network/dispatch/ports";
import { replayKeys, type ReplayGuard } from "../network/dispatch/ReplayGuard";
import { MessageTooLongError, isValidBody } from "./validation";
import type { Invoke, MessageStore } from "./MessageStore";
import { OutboundOps } from "./OutboundOps";
import { MAX_EMOJI_LENGTH } from "./reactions";
import {
  GroupKeyMissingError,
  sealText,
  type Conversation,
  type SealKeys,
  type Sealed,
} from "./seal";
import { MAX_MESSAGE_LENGTH, type ChatMessage } from "./types";

const log = getLogger("app");
const cryptoLog = getLogger("crypto");

export interface EditServiceOptions {
  call: Invoke;
  store: MessageStore;
  links: LinkPort;
  keys: SealKeys;
  /** The local peer id, or null before the identity is known. */
  localPeerId: () => string | null;
  /** The members of a group (the local peer among them), or undefined for an unknown group. */
  groupMembers?: (groupId: string) => readonly string[] | undefined;
  /** Drops repeats of the same edit, deletion or reaction within five minutes. */
  replayGuard: ReplayGuard;
  /** A peer's edit was applied (the search index takes the new text). */
  onEdited?: (message: ChatMessage) => void;
  now?: () => number;
}

export class EditService {
  readonly outbound: OutboundOps;

  constructor(private readonly options: EditServiceOptions) {
    this.outbound = new OutboundOps(options.call, options.links, options.now);
  }

  register(dispatcher: MessageDispatcher): void {
    dispatcher.on("message-edit", (peerId, message) => this.handleEdit(peerId, message));
    dispatcher.on("message-deleted", (peerId, message) => this.handleDeleted(peerId, message));
    dispatcher.on("message-reaction", (peerId, message) => this.handleReaction(peerId, message));
    dispatcher.on("set-disappearing-timer", (peerId, message) =>
      this.handleDisappearingTimer(peerId, message),
    );
  }

  // Outgoing.

  /** Replaces the text of an own message; raises `MessageTooLongError` over 5000 characters. */
  sendEditMessage(peerId: string, messageId: string, text: string): Promise<void> {
    return this.edit({ peerId }, messageId, text);
  }

  sendGroupEditMessage(groupId: string, messageId: string, text: string): Promise<void> {
    return this.edit({ groupId }, messageId, text);
  }

  sendDeleteMessage(peerId: string, messageId: string): void {
    this.delete({ peerId }, messageId);
  }

  sendGroupDeleteMessage(groupId: string, messageId: string): void {
    this.delete({ groupId }, messageId);
  }

  /** Adds the own reaction with this emoji, or removes it when it is there. */
  sendReaction(peerId: string, messageId: string, emoji: string): void {
    this.react({ peerId }, messageId, emoji);
  }

  sendGroupReaction(groupId: string, messageId: string, emoji: string): void {
    this.react({ groupId }, messageId, emoji);
  }

  /** Deletes the conversation with a peer here only; nothing is sent. */
  clearConversation(peerId: string): void {
    const local = this.options.localPeerId();
    if (local) this.options.store.deleteConversation(local, peerId);
  }

  /** Deletes all history here only; nothing is sent. */
  clearAllMessages(): Promise<void> {
    return this.options.store.clearAll();
  }

  private async edit(to: Conversation, messageId: string, text: string): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    if (text.length > MAX_MESSAGE_LENGTH) throw new MessageTooLongError(text.length);
    const message = this.options.store.get(messageId);
    // Only the author may edit; peers refuse anything else.
    if (!message || message.senderPeerId !== local) return;
    let sealed: Sealed;
    try {
      sealed = await sealText(this.options.call, this.options.keys, to, text);
    } catch (err) {
      if (err instanceof GroupKeyMissingError) {
        cryptoLog.warn("group key not held — edit not sent");
        return;
      }
      const what = "peerId" in to ? "encryption failed" : "group encryption failed";
      cryptoLog.error(`${what} — edit not sent:`, err);
      return;
    }
    // The stored body is the ciphertext the peers get; the own text shows without decrypting.
    const updated = this.options.store.edit(messageId, sealed.body, sealed.encrypted);
    if (!updated) return;
    if (sealed.encrypted) this.options.store.putDecrypted(updated, text);
    this.deliver(to, {
      type: "message-edit",
      messageId,
      newBody: sealed.body,
      encrypted: sealed.encrypted,
    });
  }

  private delete(to: Conversation, messageId: string): void {
    const local = this.options.localPeerId();
    const message = this.options.store.get(messageId);
    if (!local || !message) return;
    this.options.store.deleteMessage(messageId);
    // Peers take deletions only from the author; another's message is deleted here only.
    if (message.senderPeerId === local) {
      this.deliver(to, { type: "message-deleted", messageIds: [messageId] });
    }
  }

  private react(to: Conversation, messageId: string, emoji: string): void {
    const local = this.options.localPeerId();
    if (!local) return;
    const { reactions } = this.options.store;
    const had = reactions.has(messageId, emoji, local);
    if (had) reactions.remove(messageId, emoji, local);
    else reactions.add(messageId, emoji, local);
    this.deliver(to, {
      type: "message-reaction",
      messageId,
      emoji,
      action: had ? "remove" : "add",
    });
  }

  /** To the peer, or to every other member of the group; each waits for a closed channel. */
  private deliver(to: Conversation, message: PeerMessage): void {
    if ("peerId" in to) {
      this.outbound.send(to.peerId, message);
      return;
    }
    const local = this.options.localPeerId();
    for (const member of this.options.groupMembers?.(to.groupId) ?? []) {
      if (member !== local) this.outbound.send(member, message);
    }
  }

  // Incoming.

  private handleEdit(peerId: string, m: PeerMessage): void {
    const encrypted = m.encrypted === true;
    if (!isNonEmptyString(m.messageId) || !isNonEmptyString(m.newBody)) return;
    if (!isValidBody(m.newBody, encrypted)) return;
    if (this.options.replayGuard.isReplay(replayKeys.edit(peerId, m.messageId, m.newBody))) return;
    const message = this.options.store.get(m.messageId);
    if (message && message.senderPeerId !== peerId) {
      log.warn(`rejected message-edit from ${id8(peerId)}... — not the original sender`);
      return;
    }
    // An edit of a message not held here does nothing; the message, if it comes, is unedited.
    const updated = this.options.store.edit(m.messageId, m.newBody, encrypted);
    if (updated) this.options.onEdited?.(updated);
  }

  private handleDeleted(peerId: string, m: PeerMessage): void {
    if (!isStringList(m.messageIds, MAX_ID_LIST)) return;
    for (const id of m.messageIds) {
      if (this.options.replayGuard.isReplay(replayKeys.delete(peerId, id))) continue;
      const message = this.options.store.get(id);
      if (!message) continue;
      if (message.senderPeerId !== peerId) {
        log.warn(`rejected message-deleted from ${id8(peerId)}... — not the original sender`);
        continue;
      }
      this.options.store.deleteMessage(id);
    }
  }

  private handleReaction(peerId: string, m: PeerMessage): void {
    if (!isNonEmptyString(m.messageId) || !isNonEmptyString(m.emoji)) return;
    if (m.emoji.length > MAX_EMOJI_LENGTH) return;
    // A reaction may come before its message, so one for a message not held here is kept; one
    // for a held message counts only in a conversation with the sender: a peer may not react to
    // (and so change the display of) a message of another conversation.
    const message = this.options.store.get(m.messageId);
    if (message && !this.sharesConversation(peerId, message)) {
      log.warn(`rejected message-reaction from ${id8(peerId)}... — not in the conversation`);
      return;
    }
    const action = m.action === "remove" ? "remove" : "add";
    const guard = this.options.replayGuard;
    if (guard.isReplay(replayKeys.reaction(action, peerId, m.messageId, m.emoji))) return;
    // The opposite change is new again: a reaction taken back and given again within the replay
    // window still counts.
    const opposite = action === "add" ? "remove" : "add";
    guard.forget(replayKeys.reaction(opposite, peerId, m.messageId, m.emoji));
    const { reactions } = this.options.store;
    if (action === "add") reactions.add(m.messageId, m.emoji, peerId);
    else reactions.remove(m.messageId, m.emoji, peerId);
  }

  /** Whether `message` is between us and `peerId`, or in a group that lists both of us. */
  private sharesConversation(peerId: string, message: ChatMessage): boolean {
    const local = this.options.localPeerId();
    if (!local) return false;
    const { senderPeerId: from, recipientPeerId: to } = message;
    if ((from === peerId && to === local) || (from === local && to === peerId)) return true;
    const members = this.options.groupMembers?.(to);
    return members !== undefined && members.includes(peerId) && members.includes(local);
  }

  private handleDisappearingTimer(peerId: string, m: PeerMessage): void {
    const duration = m.duration;
    if (typeof duration !== "number" || !Number.isFinite(duration) || duration < 0) {
      rejectMessage("rejected invalid set-disappearing-timer from", peerId);
      return;
    }
    log.info(`peer ${id8(peerId)} set disappearing timer to ${duration}ms`);
  }
}
