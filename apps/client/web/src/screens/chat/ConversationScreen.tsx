// The one-to-one conversation: header (with searching all messages and clearing the history
// here), the search panel, message list with the edit, delete and reaction actions, typing line
// and composer.

import { useCallback, useState } from "react";
import { useChat } from "../../messaging/ChatContext";
import type { ChatMessage } from "../../messaging/types";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { useNetwork } from "../../network/NetworkService";
import { CallArea, CallButtons, useCalls } from "../calls/CallViews";
import { Avatar } from "../peers/Avatar";
import { Composer } from "./Composer";
import { useConversationActions } from "./conversationActions";
import { MessageList } from "./MessageList";
import {
  SearchPanel,
  SearchToggle,
  useConversationSearch,
  type OpenConversationAt,
} from "./SearchPanel";

const ENCRYPTION_EXPLANATION = [
  "End-to-end encrypted",
  "X25519 key exchange · ChaCha20-Poly1305 AEAD",
  "Only you and this peer can read these messages.",
].join("\n");

export function ConversationScreen({
  peerId,
  onClose,
  onShowPeerInfo,
  onOpenConversationAt,
  focusMessageId,
}: {
  peerId: string;
  onClose: () => void;
  onShowPeerInfo: () => void;
  /** Opens another conversation at a message (a search result of that conversation). */
  onOpenConversationAt?: OpenConversationAt;
  /** A message to show on opening. */
  focusMessageId?: string;
}) {
  const chat = useChat();
  const features = usePeerFeatures();
  const network = useNetwork();
  const calls = useCalls(network.calls);
  const store = chat.store;
  const localPeerId = features.localPeerId ?? "";
  const actions = useConversationActions(chat, { peerId });
  const { reply, setReply } = actions;
  const [confirmingClear, setConfirmingClear] = useState(false);
  const search = useConversationSearch({ peerId }, onOpenConversationAt, focusMessageId);

  const ownLabel = features.identity?.display_name || "you";
  // A note to self is named like the own entry of the contact list.
  const name =
    peerId === localPeerId
      ? `${features.identity?.display_name || "me"} (you)`
      : features.contacts.get(peerId)?.displayName ||
        features.names.get(peerId) ||
        peerId.slice(-6);
  const connected = network.connectedPeerIds.has(peerId);
  const encrypted = features.getPeerX25519Key(peerId) !== undefined;
  const version = features.keys.peerVersions.get(peerId);
  const messages = store.conversation(localPeerId, peerId);

  const labelOf = useCallback((m: ChatMessage) => m.senderName || name, [name]);

  const clearConversation = (): void => {
    setConfirmingClear(false);
    setReply(null);
    chat.edits.clearConversation(peerId);
  };

  const onSubmit = (text: string): void => {
    features.typingSender.messageSent(peerId);
    actions.send(text);
  };

  const replyInfo = reply && {
    name: reply.senderPeerId === localPeerId ? "yourself" : reply.senderName || name,
    text: chat.cachedDisplayText(reply) ?? reply.body,
  };

  return (
    <div className="conversation" role="region" aria-label={`Conversation with ${name}`}>
      <header className="conversation-header">
        <button
          type="button"
          className="avatar-button"
          aria-label={`Peer info for ${name}`}
          onClick={onShowPeerInfo}
        >
          <Avatar peerId={peerId} size={36} presence={features.getPeerPresence(peerId)} />
        </button>
        <div className="conversation-title">
          <h2>{name}</h2>
          <div className="conversation-marks">
            {features.presence.isBot(peerId) && <span className="bot-mark">Bot</span>}
            {encrypted && (
              <span className="encrypted-mark" title={ENCRYPTION_EXPLANATION}>
                encrypted
              </span>
            )}
            {version && <span className="version">v{version}</span>}
            {!connected && <span className="muted offline-mark">offline</span>}
          </div>
        </div>
        {calls && <CallButtons calls={calls} peerId={peerId} connected={connected} />}
        <SearchToggle search={search} />
        {confirmingClear ? (
          <div className="clear-confirm" role="group" aria-label="Clear this chat here?">
            <span>delete?</span>
            <button type="button" className="danger" onClick={clearConversation}>
              yes
            </button>
            <button type="button" onClick={() => setConfirmingClear(false)}>
              no
            </button>
          </div>
        ) : (
          <button
            type="button"
            className="clear-chat"
            aria-label="Clear chat"
            title="Delete this conversation on this device"
            onClick={() => setConfirmingClear(true)}
          >
            clear
          </button>
        )}
        <button
          type="button"
          className="icon-button conversation-close"
          aria-label="Close conversation"
          onClick={onClose}
        >
          ×
        </button>
      </header>
      {calls && <CallArea calls={calls} peerId={peerId} name={name} />}
      {search.searchOpen && <SearchPanel search={search} />}
      <MessageList
        chat={chat}
        messages={messages}
        storeVersion={store.version}
        keyVersion={features.keys.peerKeyVersion}
        localPeerId={localPeerId}
        ownLabel={ownLabel}
        labelOf={labelOf}
        scrollToEndToken={actions.scrollToEndToken}
        focus={search.focus}
        onAtEnd={actions.markRead}
        onReply={setReply}
        onRetry={actions.onRetry}
        onReact={actions.onReact}
        onEdit={actions.onEdit}
        onDelete={actions.onDelete}
      />
      <div className="typing-line" aria-live="polite">
        {features.typingPeerIds.has(peerId) ? `${name} is typing...` : ""}
      </div>
      <Composer
        name={name}
        reply={replyInfo}
        onCancelReply={() => setReply(null)}
        onTextChange={(text) => features.typingSender.textChanged(peerId, text)}
        onSubmit={onSubmit}
      />
    </div>
  );
}
