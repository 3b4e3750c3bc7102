// The one-to-one conversation: header (with searching all messages and clearing the history
// here), the search panel, message list with the edit, delete and reaction actions, typing line
// and composer.

import { useCallback, useMemo, useState } from "react";
import { invoke } from "../../lib/bridge";
import { getLogger } from "../../lib/logger";
import { useChat } from "../../messaging/ChatContext";
import { useOptionalFiles } from "../../messaging/files/FilesContext";
import { fromBase64 } from "../../messaging/files/FileTransferManager";
import type { ChatMessage } from "../../messaging/types";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { useNetwork } from "../../network/NetworkService";
import { CallArea, CallButtons, useCalls } from "../calls/CallViews";
import { Avatar } from "../peers/Avatar";
import { Composer } from "./Composer";
import { useConversationActions } from "./conversationActions";
import { FileRecordsContext, offeredFile, type FileRecords } from "./FileRecords";
import { FileShelf } from "./FileShelf";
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

const fileLog = getLogger("file");

const NONE: never[] = [];

/** A preview reads at most this much of a saved image. */
const PREVIEW_MAX_BYTES = 16 * 1024 * 1024;
const PREVIEW_PIECE_BYTES = 262144;

/** A saved image's bytes for its preview, read over the bridge in pieces. */
async function readImage(path: string): Promise<Blob> {
  const pieces: BlobPart[] = [];
  for (let offset = 0; offset < PREVIEW_MAX_BYTES; offset += PREVIEW_PIECE_BYTES) {
    const piece = fromBase64(
      await invoke<string>("read_file_chunk", { path, offset, length: PREVIEW_PIECE_BYTES }),
    );
    if (piece.length === 0) break;
    pieces.push(piece as Uint8Array<ArrayBuffer>);
    if (piece.length < PREVIEW_PIECE_BYTES) break;
  }
  return new Blob(pieces);
}

/** The shell's file dialog with multiple selection: the chosen paths, none when cancelled. */
async function pickFiles(): Promise<string[]> {
  const chosen = await invoke<string[] | string | null>("plugin:dialog|open", {
    options: { multiple: true, title: "Attach files" },
  });
  if (chosen === null) return [];
  return Array.isArray(chosen) ? chosen : [chosen];
}

/** The shell's dialog picking a directory, and its files (one level, no directories). */
async function pickFolder(): Promise<{
  path: string;
  files: { name: string; path: string; size: number }[];
} | null> {
  const chosen = await invoke<string | string[] | null>("plugin:dialog|open", {
    options: { directory: true, title: "Share folder" },
  });
  const path = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!path) return null;
  const entries = await invoke<{ name: string; size: number; is_dir: boolean; path: string }[]>(
    "list_directory",
    { path },
  );
  const files = entries
    .filter((e) => !e.is_dir)
    .map(({ name, path, size }) => ({ name, path, size }));
  return { path, files };
}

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
  const files = useOptionalFiles();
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

  // File offers show in their records; the shelf keeps only what no record of this conversation
  // names (files offered in answer to a request on a shared directory).
  const transfers = files ? files.transfers : NONE;
  const offers = files ? files.offers : NONE;
  const recordedFileIds = useMemo(() => {
    const ids = new Set<string>();
    for (const m of messages) {
      if (m.messageType !== "file-offer") continue;
      const offer = offeredFile(m.body);
      if (offer) ids.add(offer.fileId);
    }
    return ids;
  }, [messages]);
  const fileRecords = useMemo<FileRecords>(
    () => ({
      transfers: new Map(transfers.map((t) => [t.fileId, t])),
      offerIds: new Set(offers.filter((o) => o.fromPeerId === peerId).map((o) => o.fileId)),
      accept: (fileId) => files?.acceptFileOffer(peerId, fileId),
      readImage,
    }),
    [transfers, offers, peerId, files],
  );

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
      <FileRecordsContext.Provider value={fileRecords}>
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
      </FileRecordsContext.Provider>
      <div className="typing-line" aria-live="polite">
        {features.typingPeerIds.has(peerId) ? `${name} is typing...` : ""}
      </div>
      {files && (
        <FileShelf
          peerId={peerId}
          connected={connected}
          transfers={transfers.filter((t) => !recordedFileIds.has(t.fileId))}
          offers={offers.filter((o) => !recordedFileIds.has(o.fileId))}
          dirOffers={files.dirOffers}
          pickFiles={pickFiles}
          sendFile={(path) => files.sendFileOffer(peerId, path)}
          pickFolder={pickFolder}
          shareFolder={(path, entries) => void files.sendDirOffer(peerId, path, entries)}
          accept={(fileId) => files.acceptFileOffer(peerId, fileId)}
          download={(dirId, fileName) => files.requestFileFromDir(peerId, dirId, fileName)}
          onError={(text, err) => fileLog.error(text, err)}
        />
      )}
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
