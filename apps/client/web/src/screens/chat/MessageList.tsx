// The conversation's message list: date dividers and message rows, windowed above 200 messages,
// held at the end while the view is near it, with a "Scroll to bottom" button otherwise. The list
// keeps which row has the reaction picker open and which is being edited: one of each at a time.

import {
  Fragment,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from "react";
import { useStoreVersion } from "../../lib/store";
import type { ChatService } from "../../messaging/ChatService";
import { ROW_HEIGHT_MIN_PX, type ChatMessage } from "../../messaging/types";
import { dateLabel, sameDay } from "./dateLabels";
import { useDisplayTexts } from "./displayTexts";
import { MessageRow, quoteText } from "./MessageRow";
import { computeWindow, estimateRowHeight, isNearEnd } from "./windowing";

/** Estimates closer than this to the current one are not applied (they would only jiggle). */
const ROW_HEIGHT_STEP_PX = 2;

export interface MessageListProps {
  chat: ChatService;
  /** The conversation, sorted by id; the same array until the store changes. */
  messages: readonly ChatMessage[];
  /** The store's version: statuses can change without the conversation changing. */
  storeVersion: number;
  /**
   * Raised when the keys change (the peers', or the group's): texts that could not be decrypted
   * are tried again.
   */
  keyVersion: number;
  localPeerId: string;
  /** The sender label of own messages: the own display name, or "you". */
  ownLabel: string;
  /** The sender label of a message of others (and of the quotes of their messages). */
  labelOf: (message: ChatMessage) => string;
  /** What an empty conversation says. */
  emptyText?: string;
  /**
   * Shown, muted, instead of an encrypted message that cannot be decrypted (yet); without it the
   * body is shown as received.
   */
  waitingText?: string;
  /** Raised by the screen to bring the view back to the end (after sending). */
  scrollToEndToken: number;
  /** The list is at its end and shows its newest message (on opening and as new ones arrive). */
  onAtEnd: () => void;
  onReply: (message: ChatMessage) => void;
  onRetry: (message: ChatMessage) => void;
  /** Toggles the own reaction with this emoji. */
  onReact: (message: ChatMessage, emoji: string) => void;
  /** Replaces the text of an own message with this one (trimmed, not empty). */
  onEdit: (message: ChatMessage, text: string) => void;
  onDelete: (message: ChatMessage) => void;
}

interface Layout {
  scrollTop: number;
  viewport: number;
  rowHeight: number;
  atEnd: boolean;
}

function MessageListView({
  chat,
  messages,
  storeVersion,
  keyVersion,
  localPeerId,
  ownLabel,
  labelOf,
  emptyText = "No messages yet. Say something.",
  waitingText,
  scrollToEndToken,
  onAtEnd,
  onReply,
  onRetry,
  onReact,
  onEdit,
  onDelete,
}: MessageListProps) {
  // The rows get each message's reactions map, which stays the same object until that message's
  // reactions change: a change redraws the list, but only the rows it concerns.
  const reactions = chat.store.reactions;
  useStoreVersion(reactions);
  const [pickerFor, setPickerFor] = useState<string | null>(null);
  const [editingId, setEditingId] = useState<string | null>(null);

  const togglePicker = useCallback(
    (m: ChatMessage) => setPickerFor((open) => (open === m.id ? null : m.id)),
    [],
  );
  const react = useCallback(
    (m: ChatMessage, emoji: string) => {
      setPickerFor(null);
      onReact(m, emoji);
    },
    [onReact],
  );
  const startEdit = useCallback((m: ChatMessage) => {
    setPickerFor(null);
    setEditingId(m.id);
  }, []);
  const cancelEdit = useCallback(() => setEditingId(null), []);
  const saveEdit = useCallback(
    (m: ChatMessage, text: string) => {
      setEditingId(null);
      onEdit(m, text);
    },
    [onEdit],
  );

  const listRef = useRef<HTMLDivElement>(null);
  const rowsRef = useRef<HTMLDivElement>(null);
  const [layout, setLayout] = useState<Layout>({
    scrollTop: 0,
    viewport: 0,
    rowHeight: ROW_HEIGHT_MIN_PX,
    atEnd: true,
  });
  const layoutRef = useRef(layout);
  layoutRef.current = layout;
  const count = messages.length;
  const win = computeWindow(
    count,
    layout.scrollTop,
    layout.viewport,
    layout.rowHeight,
    layout.atEnd,
  );
  const winRef = useRef(win);
  winRef.current = win;
  // Where to put the view after the next render (the spacer above the rows changed height).
  const pendingScrollTop = useRef<number | null>(null);

  // Drawn rows to decrypt: those in view newest first, then the rest drawn newest first, then the
  // messages they quote.
  const wanted = useMemo(() => {
    const out: ChatMessage[] = [];
    for (let i = win.lastVisible - 1; i >= win.firstVisible; i--) out.push(messages[i]!);
    for (let i = win.last - 1; i >= win.lastVisible; i--) out.push(messages[i]!);
    for (let i = win.firstVisible - 1; i >= win.first; i--) out.push(messages[i]!);
    for (let i = win.last - 1; i >= win.first; i--) {
      const replyTo = messages[i]!.replyTo;
      const quoted = replyTo ? chat.store.get(replyTo) : undefined;
      if (quoted) out.push(quoted);
    }
    return out;
    // storeVersion: a quoted message can arrive after the row quoting it.
  }, [chat, messages, win.first, win.last, win.firstVisible, win.lastVisible, storeVersion]);
  const { textOf } = useDisplayTexts(chat, wanted, keyVersion);
  /** The text to show for a message, and whether it is the waiting text. */
  const shown = (m: ChatMessage): [text: string, waiting: boolean] => {
    const text = textOf(m);
    return waitingText !== undefined && m.encrypted && text === m.body
      ? [waitingText, true]
      : [text, false];
  };

  const onScroll = useCallback(() => {
    const el = listRef.current;
    if (!el) return;
    const current = layoutRef.current;
    const atEnd = isNearEnd(el.scrollTop, el.clientHeight, el.scrollHeight);
    const next = computeWindow(count, el.scrollTop, el.clientHeight, current.rowHeight, atEnd);
    const shown = winRef.current;
    if (
      atEnd === current.atEnd &&
      next.first === shown.first &&
      next.last === shown.last &&
      next.firstVisible === shown.firstVisible &&
      next.lastVisible === shown.lastVisible
    ) {
      return;
    }
    setLayout({ ...current, scrollTop: el.scrollTop, viewport: el.clientHeight, atEnd });
    if (atEnd && !current.atEnd) onAtEnd();
  }, [count, onAtEnd]);

  // After each render: hold the view at the end, and refresh the measured view height and row
  // height estimate. The estimate is the average height of the drawn rows, which is what the
  // total height divided by the count settles at once the spacers use it; measuring the drawn
  // rows alone keeps the estimate from feeding on itself through the spacers.
  useLayoutEffect(() => {
    const el = listRef.current;
    if (!el) return;
    const current = layoutRef.current;
    if (current.atEnd) el.scrollTop = el.scrollHeight;
    else if (pendingScrollTop.current !== null) el.scrollTop = pendingScrollTop.current;
    pendingScrollTop.current = null;
    let rowHeight = current.rowHeight;
    const drawn = win.last - win.first;
    if (drawn > 0 && drawn < count && rowsRef.current) {
      const drawnPx = rowsRef.current.offsetHeight;
      const estimate = estimateRowHeight(drawnPx, drawn);
      if (Math.abs(estimate - rowHeight) >= ROW_HEIGHT_STEP_PX) rowHeight = estimate;
    }
    if (rowHeight !== current.rowHeight || el.clientHeight !== current.viewport) {
      // Keep the drawn rows where they are on screen when the spacer above them changes.
      const scrollTop = el.scrollTop + win.first * (rowHeight - current.rowHeight);
      if (!current.atEnd) pendingScrollTop.current = scrollTop;
      setLayout({ ...current, scrollTop, viewport: el.clientHeight, rowHeight });
    }
  });

  // Opening, and each new newest message while the view is at the end.
  const newestId = count > 0 ? messages[count - 1]!.id : "";
  useEffect(() => {
    if (layoutRef.current.atEnd) onAtEnd();
  }, [newestId, onAtEnd]);

  const scrollToEnd = useCallback(() => {
    const el = listRef.current;
    if (el) el.scrollTop = el.scrollHeight;
    const current = layoutRef.current;
    if (!current.atEnd) {
      setLayout({ ...current, atEnd: true });
      onAtEnd();
    }
  }, [onAtEnd]);

  const firstToken = useRef(scrollToEndToken);
  useEffect(() => {
    if (scrollToEndToken !== firstToken.current) scrollToEnd();
  }, [scrollToEndToken, scrollToEnd]);

  const now = Date.now();
  const rows = [];
  for (let i = win.first; i < win.last; i++) {
    const m = messages[i]!;
    const own = m.senderPeerId === localPeerId;
    const divider = i === 0 || !sameDay(messages[i - 1]!.timestamp, m.timestamp);
    let quote: string | null = null;
    if (m.replyTo) {
      const quoted = chat.store.get(m.replyTo);
      if (quoted) {
        const name = quoted.senderPeerId === localPeerId ? ownLabel : labelOf(quoted);
        quote = quoteText(name, shown(quoted)[0]);
      }
    }
    const [text, waiting] = shown(m);
    rows.push(
      <Fragment key={m.id}>
        {divider && (
          <div className="date-divider" role="separator">
            <span>{dateLabel(m.timestamp, now)}</span>
          </div>
        )}
        <MessageRow
          message={m}
          text={text}
          waiting={waiting}
          status={chat.store.status(m, localPeerId)}
          own={own}
          senderLabel={own ? ownLabel : labelOf(m)}
          quote={quote}
          reactions={reactions.of(m.id)}
          localPeerId={localPeerId}
          pickerOpen={pickerFor === m.id}
          editing={editingId === m.id}
          onReply={onReply}
          onRetry={onRetry}
          onTogglePicker={togglePicker}
          onReact={react}
          onStartEdit={startEdit}
          onSaveEdit={saveEdit}
          onCancelEdit={cancelEdit}
          onDelete={onDelete}
        />
      </Fragment>,
    );
  }

  return (
    <div className="message-list-wrap">
      <div
        ref={listRef}
        className="message-list"
        role="log"
        aria-label="Messages"
        tabIndex={0}
        onScroll={onScroll}
      >
        {count === 0 ? (
          <p className="empty-conversation muted">{emptyText}</p>
        ) : (
          <>
            {win.topPx > 0 && <div className="list-spacer" style={{ height: win.topPx }} />}
            <div ref={rowsRef} className="message-rows">
              {rows}
            </div>
            {win.bottomPx > 0 && <div className="list-spacer" style={{ height: win.bottomPx }} />}
          </>
        )}
      </div>
      {!layout.atEnd && (
        <button type="button" className="scroll-bottom" onClick={scrollToEnd}>
          Scroll to bottom
        </button>
      )}
    </div>
  );
}

export const MessageList = memo(MessageListView);
