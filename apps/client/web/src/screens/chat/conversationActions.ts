// What a conversation screen does with its messages, for one peer or for a group: the reply in
// progress, sending (which brings the list back to its end), the row actions in the form the
// conversation needs, and acknowledging what was read.

import { useCallback, useState } from "react";
import { getLogger } from "../../lib/logger";
import type { ChatService } from "../../messaging/ChatService";
import type { Conversation } from "../../messaging/seal";
import type { ChatMessage } from "../../messaging/types";

const log = getLogger("crypto");

export interface ConversationActions {
  /** The message being answered, or null. */
  reply: ChatMessage | null;
  setReply: (message: ChatMessage | null) => void;
  /** Raised on each send: the list goes back to its end. */
  scrollToEndToken: number;
  /** Sends read receipts for the conversation and clears its unread count. */
  markRead: () => void;
  onRetry: (message: ChatMessage) => void;
  onReact: (message: ChatMessage, emoji: string) => void;
  onEdit: (message: ChatMessage, text: string) => void;
  /** Deletes the message everywhere, dropping a reply in progress to it. */
  onDelete: (message: ChatMessage) => void;
  /** Sends the text as an answer to the reply in progress, if any. */
  send: (text: string) => void;
}

/** The callbacks stay the same while the conversation does (the rows are memoised on them). */
export function useConversationActions(chat: ChatService, to: Conversation): ConversationActions {
  const group = "groupId" in to;
  const id = "groupId" in to ? to.groupId : to.peerId;
  const [reply, setReply] = useState<ChatMessage | null>(null);
  const [scrollToEndToken, setScrollToEndToken] = useState(0);

  const markRead = useCallback(() => {
    if (group) chat.sendGroupReadReceipts(id);
    else chat.sendReadReceipts(id);
    if (chat.store.unreadCount(id) > 0) chat.store.clearUnread(id);
  }, [chat, id, group]);
  // For a group, a failed message is one the local store refused: retrying stores it again.
  const onRetry = useCallback((m: ChatMessage) => chat.retryMessage(id, m.id), [chat, id]);
  const onReact = useCallback(
    (m: ChatMessage, emoji: string) => {
      if (group) chat.edits.sendGroupReaction(id, m.id, emoji);
      else chat.edits.sendReaction(id, m.id, emoji);
    },
    [chat, id, group],
  );
  const onEdit = useCallback(
    (m: ChatMessage, text: string) => {
      const editing = group
        ? chat.edits.sendGroupEditMessage(id, m.id, text)
        : chat.edits.sendEditMessage(id, m.id, text);
      editing.catch((err: unknown) => log.error("failed to edit message", err));
    },
    [chat, id, group],
  );
  const onDelete = useCallback(
    (m: ChatMessage) => {
      setReply((r) => (r?.id === m.id ? null : r));
      if (group) chat.edits.sendGroupDeleteMessage(id, m.id);
      else chat.edits.sendDeleteMessage(id, m.id);
    },
    [chat, id, group],
  );

  const send = (text: string): void => {
    const replyId = reply?.id ?? null;
    setReply(null);
    setScrollToEndToken((t) => t + 1);
    // A failure (a text over the limit, encryption refused, no group key) is logged; the screen
    // stays.
    const failed = (err: unknown): void => log.error("failed to send message", err);
    try {
      const sending = group
        ? chat.sendGroupMessage(id, text, replyId)
        : chat.sendChatMessage(id, text, replyId);
      sending.catch(failed);
    } catch (err) {
      failed(err);
    }
  };

  return {
    reply,
    setReply,
    scrollToEndToken,
    markRead,
    onRetry,
    onReact,
    onEdit,
    onDelete,
    send,
  };
}
