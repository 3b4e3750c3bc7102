// One row of the conversation list: avatar, sender, time, the quoted message it answers, the
// text, the edit mark, the status mark of an own message and the row's actions.

import { memo } from "react";
import type { ChatMessage, MessageStatus } from "../../messaging/types";
import { AVATAR_BACKGROUND, identicon } from "../../network/contacts/identicon";
import { timeLabel } from "./dateLabels";
import { MessageText } from "./MessageText";

export const STATUS_MARKS: Record<
  Exclude<MessageStatus, "none">,
  { mark: string; tooltip: string }
> = {
  read: { mark: "✓✓", tooltip: "Read by recipient" },
  delivered: { mark: "✓✓", tooltip: "Delivered to peer" },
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

/** The file name of a file offer record, when its text is readable. */
function offeredFileName(text: string): string | null {
  try {
    const offer = JSON.parse(text) as { fileName?: unknown };
    return typeof offer.fileName === "string" ? offer.fileName : null;
  } catch {
    return null;
  }
}

export interface MessageRowProps {
  message: ChatMessage;
  /** The text to show: the plaintext, or the body as received while it is not decrypted. */
  text: string;
  status: MessageStatus;
  own: boolean;
  senderLabel: string;
  /** The quoted message this one answers, already cut; null when it answers none. */
  quote: string | null;
  onReply: (message: ChatMessage) => void;
  onRetry: (message: ChatMessage) => void;
}

function MessageRowView({
  message,
  text,
  status,
  own,
  senderLabel,
  quote,
  onReply,
  onRetry,
}: MessageRowProps) {
  const classes = ["message-row"];
  if (own) classes.push("own");
  if (status === "queued") classes.push("queued");
  if (status === "failed") classes.push("failed");
  const mark = status === "none" ? null : STATUS_MARKS[status];
  const isFileOffer = message.messageType === "file-offer";
  const fileName = isFileOffer ? offeredFileName(text) : null;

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
        {isFileOffer ? (
          <div className="file-card">
            <span aria-hidden="true">📄</span> {fileName ?? "File offer"}
          </div>
        ) : (
          <MessageText text={text} />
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
              title={mark.tooltip}
              aria-label={mark.tooltip}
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
          <button type="button" className="link-button row-action" onClick={() => onReply(message)}>
            Reply
          </button>
        </div>
      </div>
    </div>
  );
}

/** Redrawn only when one of its props changes (the list hands it stable callbacks). */
export const MessageRow = memo(MessageRowView);
