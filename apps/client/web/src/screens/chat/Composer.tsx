// The conversation's composer: a text field that grows with its content up to 150 px, Enter
// sends and Shift+Enter breaks the line, a counter near the length limit, the banner of a reply in
// progress and, where asked for, a "send" button. A conversation that cannot take messages yet
// disables it with a word on why.

import { useLayoutEffect, useRef, useState, type KeyboardEvent } from "react";
import {
  COMPOSER_COUNTER_FROM,
  COMPOSER_MAX_HEIGHT_PX,
  MAX_MESSAGE_LENGTH,
} from "../../messaging/types";

const REPLY_PREVIEW_CHARS = 60;

/** "Replying to <name>: " and the first 60 characters of the answered text, "..." when longer. */
export function replyBannerText(name: string, text: string): string {
  const cut = text.length > REPLY_PREVIEW_CHARS ? `${text.slice(0, REPLY_PREVIEW_CHARS)}...` : text;
  return `Replying to ${name}: ${cut}`;
}

export interface ComposerProps {
  /** The conversation's name (the peer's or the group's), for the placeholder. */
  name: string;
  /** The message being answered: who wrote it ("yourself" for an own one) and its text. */
  reply: { name: string; text: string } | null;
  onCancelReply: () => void;
  onTextChange?: (text: string) => void;
  /** Called with the trimmed text, 1 to 5000 characters long. */
  onSubmit: (text: string) => void;
  /** While set, nothing can be sent: the field is disabled and says this instead. */
  blockedText?: string | null;
  /** Shows a "send" button beside the field. */
  sendButton?: boolean;
}

export function Composer({
  name,
  reply,
  onCancelReply,
  onTextChange,
  onSubmit,
  blockedText = null,
  sendButton = false,
}: ComposerProps) {
  const [text, setText] = useState("");
  const field = useRef<HTMLTextAreaElement>(null);

  // Grow with the content up to the tallest size, and shrink back when the text is cleared.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    const height = Math.min(el.scrollHeight, COMPOSER_MAX_HEIGHT_PX);
    if (height > 0) el.style.height = `${height}px`;
    else el.style.removeProperty("height");
    el.style.overflowY = el.scrollHeight > COMPOSER_MAX_HEIGHT_PX ? "auto" : "hidden";
  }, [text]);

  const trimmed = text.trim();
  const sendable =
    blockedText === null && trimmed.length > 0 && trimmed.length <= MAX_MESSAGE_LENGTH;

  const send = (): void => {
    if (!sendable) return;
    setText("");
    onSubmit(trimmed);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>): void => {
    if (event.key !== "Enter" || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    send();
  };

  return (
    <div className="composer">
      {reply && (
        <div className="reply-banner">
          <span className="reply-banner-text">{replyBannerText(reply.name, reply.text)}</span>
          <button
            type="button"
            className="icon-button"
            aria-label="Cancel reply"
            onClick={onCancelReply}
          >
            ×
          </button>
        </div>
      )}
      <div className={sendButton ? "composer-row with-send" : "composer-row"}>
        <textarea
          ref={field}
          aria-label="Message"
          placeholder={blockedText ?? `Message ${name}...`}
          maxLength={MAX_MESSAGE_LENGTH}
          rows={1}
          value={text}
          disabled={blockedText !== null}
          onChange={(event) => {
            setText(event.target.value);
            onTextChange?.(event.target.value);
          }}
          onKeyDown={onKeyDown}
        />
        {sendButton && (
          <button type="button" className="primary" disabled={!sendable} onClick={send}>
            send
          </button>
        )}
        {text.length > COMPOSER_COUNTER_FROM && (
          <span
            className={text.length >= MAX_MESSAGE_LENGTH ? "char-counter danger" : "char-counter"}
          >
            {text.length}/{MAX_MESSAGE_LENGTH}
          </span>
        )}
      </div>
    </div>
  );
}
