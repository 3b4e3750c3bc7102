// One row of the conversation list: avatar, sender, time, the quoted message it answers, the
// text (or its editor), the reactions, the edit mark, the status mark of an own message, the
// row's actions and the reaction picker they open.

import { memo } from "react";
import type { MessageReactions } from "../../messaging/reactions";
import type { ChatMessage, MessageStatus } from "../../messaging/types";
import { AVATAR_BACKGROUND, identicon } from "../../network/contacts/identicon";
import { timeLabel } from "./dateLabels";
import { FileOfferCard } from "./FileRecords";
import { MessageEditor } from "./MessageEditor";
import { MessageText } from "./MessageText";
import { ReactionChips, ReactionPicker } from "./Reactions";

export const STATUS_MARKS: Record<
  Exclude<MessageStatus, "none">,
  { mark: string; tooltip: string }
> = {
  read: { mark: "✓✓", tooltip: "Read by recipient" },
  delivered: { mark: "✓✓", tooltip: "Delivered to peer" },
  stored: { mark: "✉", tooltip: "stored for delivery" },
  expired: { mark: "⌛", tooltip: "not delivered — expired on the server" },
  sent: { mark: "✓", tooltip: "Sent to network" },
  queued: { mark: "●", tooltip: "Queued — peer is offline" },
  failed: { mark: "✗", tooltip: "Failed to send" },
};

const QUOTE_CHARS = 80;
const ROW_AVATAR_PX = 28;

// The identicon as one image per sender, drawn once: a row then adds one element instead of a
// drawing of up to 25 cells, which keeps scrolling a long conversation cheap.
const avatarUrls = new Map<string, string>();
function avatarUrl(peerId: string): string {
  let url = avatarUrls.get(peerId);
  if (url === undefined) {
    const { color, cells } = identicon(peerId);
    const rects = cells.flatMap((row, r) =>
      row.flatMap((on, c) => (on ? [`<rect x="${c}" y="${r}" width="1" height="1"/>`] : [])),
    );
    const svg =
      `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 5 5">` +
      `<rect width="5" height="5" rx="1" fill="${AVATAR_BACKGROUND}"/>` +
      `<g fill="${color}">${rects.join("")}</g></svg>`;
    url = `data:image/svg+xml,${encodeURIComponent(svg)}`;
    avatarUrls.set(peerId, url);
  }
  return url;
}

/** "<name>: " and the first 80 characters of the answered message, "..." when longer. */
export function quoteText(name: string, text: string): string {
  const cut = text.length > QUOTE_CHARS ? `${text.slice(0, QUOTE_CHARS)}...` : text;
  return `${name}: ${cut}`;
}

export interface MessageRowProps {
  message: ChatMessage;
  /**
   * The text to show: the plaintext, or while it is not decrypted the body as received or the
   * waiting text.
   */
  text: string;
  /** The text is the waiting text of a message that cannot be decrypted yet. */
  waiting: boolean;
  status: MessageStatus;
  /** Replaces the status mark's tooltip (a group message: how many members it reached). */
  statusTooltip?: string;
  own: boolean;
  senderLabel: string;
  /** The quoted message this one answers, already cut; null when it answers none. */
  quote: string | null;
  /** The message's reactions (the same map until they change), undefined without any. */
  reactions: MessageReactions | undefined;
  /** Marks the chips and picker entries of the own reactions. */
  localPeerId: string;
  /** Outlined for a moment: the message a search result led to. */
  highlighted?: boolean;
  /** The quick reaction picker is open under this row. */
  pickerOpen: boolean;
  /** The text is replaced by its editor (own messages only). */
  editing: boolean;
  onReply: (message: ChatMessage) => void;
  onRetry: (message: ChatMessage) => void;
  onTogglePicker: (message: ChatMessage) => void;
  /** Toggles the own reaction with this emoji. */
  onReact: (message: ChatMessage, emoji: string) => void;
  onStartEdit: (message: ChatMessage) => void;
  /** The edited text, trimmed, not empty and changed. */
  onSaveEdit: (message: ChatMessage, text: string) => void;
  onCancelEdit: () => void;
  onDelete: (message: ChatMessage) => void;
}

function MessageRowView({
  message,
  text,
  waiting,
  status,
  statusTooltip,
  own,
  senderLabel,
  quote,
  reactions,
  localPeerId,
  highlighted = false,
  pickerOpen,
  editing,
  onReply,
  onRetry,
  onTogglePicker,
  onReact,
  onStartEdit,
  onSaveEdit,
  onCancelEdit,
  onDelete,
}: MessageRowProps) {
  const classes = ["message-row"];
  if (own) classes.push("own");
  if (status === "queued") classes.push("queued");
  if (status === "failed") classes.push("failed");
  if (highlighted) classes.push("highlighted");
  const mark = status === "none" ? null : STATUS_MARKS[status];
  const isFileOffer = message.messageType === "file-offer";
  // An encrypted message whose text is not decrypted yet shows its ciphertext or the waiting
  // text: nothing to edit.
  const readable = !waiting && (!message.encrypted || text !== message.body);
  const editable = own && !isFileOffer && readable;
  let body;
  if (waiting) {
    body = <div className="message-text message-waiting">{text}</div>;
  } else if (isFileOffer) {
    body = <FileOfferCard text={text} own={own} label={senderLabel} />;
  } else if (editing && editable) {
    body = (
      <MessageEditor
        initial={text}
        onSave={(edited) => onSaveEdit(message, edited)}
        onCancel={onCancelEdit}
      />
    );
  } else {
    body = <MessageText text={text} />;
  }

  return (
    <div className={classes.join(" ")} data-message-id={message.id}>
      <img
        className="row-avatar"
        src={avatarUrl(message.senderPeerId)}
        width={ROW_AVATAR_PX}
        height={ROW_AVATAR_PX}
        alt={`Avatar for ${message.senderPeerId.slice(-6)}`}
      />
      <div className="message-main">
        <div className="message-meta">
          <span className="message-sender">{senderLabel}</span>
          <time className="message-time" dateTime={new Date(message.timestamp).toISOString()}>
            {timeLabel(message.timestamp)}
          </time>
        </div>
        {quote !== null && <blockquote className="message-quote">{quote}</blockquote>}
        {body}
        {reactions && (
          <ReactionChips
            reactions={reactions}
            localPeerId={localPeerId}
            onToggle={(emoji) => onReact(message, emoji)}
          />
        )}
        <div className="message-foot">
          {message.edited && (
            <span
              className="message-edited"
              title={
                message.editedAt !== undefined
                  ? `Edited ${new Date(message.editedAt).toLocaleString()}`
                  : "Edited"
              }
            >
              (edited)
            </span>
          )}
          {mark && (
            <span
              className={`status-mark ${status}`}
              data-status={status}
              role="img"
              title={statusTooltip ?? mark.tooltip}
              aria-label={statusTooltip ?? mark.tooltip}
            >
              {mark.mark}
            </span>
          )}
          {status === "failed" && (
            <button
              type="button"
              className="link-button"
              aria-label="Retry sending message"
              onClick={() => onRetry(message)}
            >
              Retry
            </button>
          )}
          <span className="row-actions">
            <button
              type="button"
              className={pickerOpen ? "link-button row-action active" : "link-button row-action"}
              aria-label="React to message"
              aria-expanded={pickerOpen}
              onClick={() => onTogglePicker(message)}
            >
              React
            </button>
            <button
              type="button"
              className="link-button row-action"
              aria-label="Reply to message"
              onClick={() => onReply(message)}
            >
              Reply
            </button>
            {editable && !editing && (
              <button
                type="button"
                className="link-button row-action"
                aria-label="Edit message"
                onClick={() => onStartEdit(message)}
              >
                Edit
              </button>
            )}
            {own && (
              <button
                type="button"
                className="link-button row-action row-delete"
                aria-label="Delete message"
                onClick={() => onDelete(message)}
              >
                Delete
              </button>
            )}
          </span>
        </div>
        {pickerOpen && (
          <ReactionPicker
            reactions={reactions}
            localPeerId={localPeerId}
            onPick={(emoji) => onReact(message, emoji)}
            onClose={() => onTogglePicker(message)}
          />
        )}
      </div>
    </div>
  );
}

/** Redrawn only when one of its props changes (the list hands it stable callbacks). */
export const MessageRow = memo(MessageRowView);
