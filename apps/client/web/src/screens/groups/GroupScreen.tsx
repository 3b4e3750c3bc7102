// A group's conversation: header (name, the member list toggle, the encryption mark while the
// group key is held, searching all messages), the search panel, the member list, the message list
// with the sender of each message and the edit, delete and reaction actions, and the composer,
// which waits for the group key.

import { useCallback, useEffect, useId, useState } from "react";
import { useChat } from "../../messaging/ChatContext";
import { useGroups } from "../../messaging/GroupContext";
import type { ChatMessage } from "../../messaging/types";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { Composer } from "../chat/Composer";
import { useConversationActions } from "../chat/conversationActions";
import { MessageList } from "../chat/MessageList";
import {
  SearchPanel,
  SearchToggle,
  useConversationSearch,
  type OpenConversationAt,
} from "../chat/SearchPanel";
import { GroupIcon } from "./GroupIcon";
import { GroupMembers } from "./GroupMembers";
import { memberCountText, useMemberName } from "./members";

const GROUP_ENCRYPTION_EXPLANATION = [
  "End-to-end encrypted",
  "Shared group key · ChaCha20-Poly1305 AEAD",
  "Only group members can read these messages. Key is rotated when members are removed.",
].join("\n");

/** Said by messages that cannot be decrypted and by the composer while the key is not held. */
export const WAITING_FOR_KEY = "Waiting for the group key...";

export function GroupScreen({
  groupId,
  onClose,
  onOpenConversationAt,
  focusMessageId,
}: {
  groupId: string;
  onClose: () => void;
  /** Opens another conversation at a message (a search result of that conversation). */
  onOpenConversationAt?: OpenConversationAt;
  /** A message to show on opening. */
  focusMessageId?: string;
}) {
  const chat = useChat();
  const groups = useGroups();
  const features = usePeerFeatures();
  const nameOf = useMemberName();
  const actions = useConversationActions(chat, { groupId });
  const { reply, setReply, markRead } = actions;
  const [membersOpen, setMembersOpen] = useState(false);
  const membersId = useId();
  const search = useConversationSearch({ groupId }, onOpenConversationAt, focusMessageId);
  const registry = groups.registry;
  const group = registry.get(groupId);
  const keyHeld = registry.key(groupId) !== undefined;
  const localPeerId = features.localPeerId ?? "";
  const ownLabel = features.identity?.display_name || "you";

  // A group that is gone (left, here or on another screen) closes its screen.
  const gone = group === undefined;
  useEffect(() => {
    if (gone) onClose();
  }, [gone, onClose]);

  // The list acknowledges what it shows on opening and as messages arrive; coming back to the
  // window does too.
  useEffect(() => {
    window.addEventListener("focus", markRead);
    return () => window.removeEventListener("focus", markRead);
  }, [markRead]);

  const labelOf = useCallback((m: ChatMessage) => nameOf(m.senderPeerId), [nameOf]);

  if (!group) return null;

  const replyInfo = reply && {
    name: reply.senderPeerId === localPeerId ? "yourself" : nameOf(reply.senderPeerId),
    text: chat.cachedDisplayText(reply) ?? WAITING_FOR_KEY,
  };

  return (
    <div className="conversation" role="region" aria-label={`Group ${group.name}`}>
      <header className="conversation-header">
        <GroupIcon size={36} />
        <div className="conversation-title">
          <h2>{group.name}</h2>
          <div className="conversation-marks">
            <button
              type="button"
              className="link-button members-toggle"
              aria-expanded={membersOpen}
              aria-controls={membersId}
              onClick={() => setMembersOpen((open) => !open)}
            >
              {memberCountText(group.members.length)}
            </button>
            {keyHeld && (
              <span className="encrypted-mark" title={GROUP_ENCRYPTION_EXPLANATION}>
                encrypted
              </span>
            )}
          </div>
        </div>
        <SearchToggle search={search} />
        <button
          type="button"
          className="icon-button conversation-close"
          aria-label="Close conversation"
          onClick={onClose}
        >
          ×
        </button>
      </header>
      {search.searchOpen && <SearchPanel search={search} />}
      <div id={membersId} hidden={!membersOpen}>
        {membersOpen && <GroupMembers group={group} onLeft={onClose} />}
      </div>
      <MessageList
        chat={chat}
        messages={chat.store.groupConversation(groupId)}
        storeVersion={chat.store.version}
        keyVersion={registry.keyVersion}
        localPeerId={localPeerId}
        ownLabel={ownLabel}
        labelOf={labelOf}
        emptyText="No messages yet. Say something to the group."
        waitingText={WAITING_FOR_KEY}
        scrollToEndToken={actions.scrollToEndToken}
        focus={search.focus}
        onAtEnd={markRead}
        onReply={setReply}
        onRetry={actions.onRetry}
        onReact={actions.onReact}
        onEdit={actions.onEdit}
        onDelete={actions.onDelete}
      />
      <Composer
        name={group.name}
        reply={replyInfo}
        onCancelReply={() => setReply(null)}
        onSubmit={actions.send}
        blockedText={keyHeld ? null : WAITING_FOR_KEY}
        sendButton
      />
    </div>
  );
}
