// The conversation's message list: date dividers and message rows, windowed above 200 messages,
// held at the end while the view is near it, with a "Scroll to bottom" button otherwise. The list
// keeps which row has the reaction picker open and which is being edited: one of each at a time.
// Asked to show a message (a search result), it moves its window to the message, scrolls it to
// the middle of the view and outlines it for a moment.

import { groupMarkTooltip } from "../../messaging/StatusMarks";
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
import { HIGHLIGHT_MS } from "../../messaging/search";
import { OVERSCAN_ROWS, ROW_HEIGHT_MIN_PX, type ChatMessage } from "../../messaging/types";
import { dateLabel, sameDay } from "./dateLabels";
import { scheduleIdle, useDisplayTexts } from "./displayTexts";
import { MessageRow, quoteText } from "./MessageRow";
import { computeWindow, estimateRowHeight, isNearEnd } from "./windowing";

/** Rows drawn on either side of the view while a conversation opens. */
const OPENING_OVERSCAN_ROWS = 3;

/** Layout corrections in a row (row height estimate, view height) before the view keeps its own. */
const MAX_LAYOUT_CORRECTIONS = 4;

/** Estimates closer than this to the current one are not applied (they would only jiggle). */
const ROW_HEIGHT_STEP_PX = 2;

/** A message to bring into view and outline; each new object is a new request. */
export interface FocusRequest {
  messageId: string;
}

function drawnRow(rows: HTMLElement | null, id: string): HTMLElement | undefined {
  if (!rows) return undefined;
  return Array.from(rows.querySelectorAll<HTMLElement>(".message-row")).find(
    (row) => row.dataset.messageId === id,
  );
}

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
  /** A message to show (a chosen search result); a message not in the list is ignored. */
  focus?: FocusRequest | null;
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
  focus = null,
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
  // A conversation opens with the rows in view and a few around them, in one short task; the
  // rest of the overscan follows once the page is idle.
  const [overscan, setOverscan] = useState(OPENING_OVERSCAN_ROWS);
  useEffect(() => scheduleIdle(() => setOverscan(OVERSCAN_ROWS)), []);
  const count = messages.length;
  const win = computeWindow(
    count,
    layout.scrollTop,
    layout.viewport,
    layout.rowHeight,
    layout.atEnd,
    overscan,
  );
  const winRef = useRef(win);
  winRef.current = win;
  // Where to put the view after the next render (the spacer above the rows changed height).
  const pendingScrollTop = useRef<number | null>(null);
  // The layout corrections made in a row for the current message count.
  const corrections = useRef({ count: -1, passes: 0 });
  // The request whose message is outlined (a new object each time, so that asking for the same
  // message again renders), and the message to scroll to once drawn and the layout settled.
  const [highlight, setHighlight] = useState<FocusRequest | null>(null);
  const revealId = useRef<string | null>(null);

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
    const next = computeWindow(
      count,
      el.scrollTop,
      el.clientHeight,
      current.rowHeight,
      atEnd,
      overscan,
    );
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
    corrections.current.passes = 0;
    setLayout({ ...current, scrollTop: el.scrollTop, viewport: el.clientHeight, atEnd });
    if (atEnd && !current.atEnd) onAtEnd();
  }, [count, onAtEnd, overscan]);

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
    // Measuring can feed on itself: the rows drawn follow the estimate and the view height, and
    // both are measured from what is drawn (a view that grows as rows come, rows of two heights
    // taking turns in a short window). A view takes a few corrections in a row and then keeps
    // what it has until the messages change, the user scrolls, or a measurement holds.
    const tries = corrections.current;
    const settled = rowHeight === current.rowHeight && el.clientHeight === current.viewport;
    if (tries.count !== count || settled) {
      tries.count = count;
      tries.passes = 0;
    }
    if (!settled && tries.passes < MAX_LAYOUT_CORRECTIONS) {
      tries.passes += 1;
      // Keep the drawn rows where they are on screen when the spacer above them changes.
      const scrollTop = el.scrollTop + win.first * (rowHeight - current.rowHeight);
      if (!current.atEnd) pendingScrollTop.current = scrollTop;
      setLayout({ ...current, scrollTop, viewport: el.clientHeight, rowHeight });
      return;
    }
    // A message to show, once the layout holds still (setting the scroll position above would
    // cut a smooth scroll short).
    const id = revealId.current;
    if (id === null) return;
    revealId.current = null;
    const row = drawnRow(rowsRef.current, id);
    if (!row) return;
    if (current.atEnd) {
      // Held at the end: stay there when the message is in the last screen anyway, else let go.
      const rowTop = row.getBoundingClientRect().top - el.getBoundingClientRect().top;
      const middle = el.scrollTop + rowTop + row.offsetHeight / 2 - el.clientHeight / 2;
      const target = Math.min(Math.max(0, middle), el.scrollHeight - el.clientHeight);
      if (isNearEnd(target, el.clientHeight, el.scrollHeight)) return;
      setLayout({ ...current, scrollTop: el.scrollTop, atEnd: false });
    }
    // Not in every environment (test DOMs lack it).
    if (typeof row.scrollIntoView === "function") {
      row.scrollIntoView({ block: "center", behavior: "smooth" });
    }
  });

  // A new request: move the window to the message when it is not drawn (with the view, so that
  // the two agree), outline it, and scroll to it after the next render. A message not in the
  // list yet (the older history still loading) is shown when it arrives.
  const focusDone = useRef<FocusRequest | null>(null);
  useEffect(() => {
    if (!focus || focusDone.current === focus) return;
    const index = messages.findIndex((m) => m.id === focus.messageId);
    if (index < 0) return;
    focusDone.current = focus;
    const shown = winRef.current;
    if (index < shown.first || index >= shown.last) {
      const el = listRef.current;
      const current = layoutRef.current;
      const viewport = el?.clientHeight ?? current.viewport;
      const scrollTop = Math.max(0, (index + 0.5) * current.rowHeight - viewport / 2);
      pendingScrollTop.current = scrollTop;
      // Measurements taken in the same commit stay.
      setLayout((latest) => ({ ...latest, scrollTop, atEnd: false }));
    }
    revealId.current = focus.messageId;
    setHighlight(focus);
  }, [focus, messages]);

  useEffect(() => {
    if (!highlight) return;
    const timer = setTimeout(() => setHighlight(null), HIGHLIGHT_MS);
    return () => clearTimeout(timer);
  }, [highlight]);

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
    const status = chat.store.status(m, localPeerId);
    const reach = own ? chat.groupDelivery(m) : null;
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
          status={status}
          statusTooltip={reach ? groupMarkTooltip(status, reach) : undefined}
          own={own}
          senderLabel={own ? ownLabel : labelOf(m)}
          quote={quote}
          reactions={reactions.of(m.id)}
          localPeerId={localPeerId}
          highlighted={highlight?.messageId === m.id}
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
