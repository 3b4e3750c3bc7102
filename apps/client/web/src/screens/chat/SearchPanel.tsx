// Searching every stored message from a conversation's header: the toggle button, the panel under
// the header (a field searched 300 ms after the last change, and the results), and what choosing a
// result does: the message's own conversation opens at it, here or through the main screen.

import { createContext, Fragment, useContext, useEffect, useId, useRef, useState } from "react";
import { useChat } from "../../messaging/ChatContext";
import { useOptionalGroups } from "../../messaging/GroupContext";
import {
  SEARCH_DELAY_MS,
  SEARCH_LIMIT,
  searchFailed,
  snippetParts,
  type SearchResult,
} from "../../messaging/search";
import type { Conversation } from "../../messaging/seal";
import type { ChatMessage } from "../../messaging/types";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { timeLabel } from "./dateLabels";
import type { FocusRequest } from "./MessageList";

/** Searches the stored messages for what the user typed. */
export type SearchMessages = (text: string, limit: number) => Promise<SearchResult[]>;

/** The search the panels use: the chat service's unless a provider hands another. */
export const SearchMessagesContext = createContext<SearchMessages | null>(null);

/** Opens a conversation (not the one on screen) with one of its messages in view. */
export type OpenConversationAt = (to: Conversation, messageId: string) => void;

/**
 * The conversation a message belongs to: its group when it was sent to a group held here, else
 * the one-to-one conversation with the other party (with oneself for a note to self).
 */
export function conversationOf(
  message: ChatMessage,
  localPeerId: string,
  isGroup: (id: string) => boolean,
): Conversation {
  if (isGroup(message.recipientPeerId)) return { groupId: message.recipientPeerId };
  const own = message.senderPeerId === localPeerId;
  return { peerId: own ? message.recipientPeerId : message.senderPeerId };
}

function sameConversation(a: Conversation, b: Conversation): boolean {
  if ("groupId" in a) return "groupId" in b && a.groupId === b.groupId;
  return "peerId" in b && a.peerId === b.peerId;
}

export interface ConversationSearch {
  panelId: string;
  searchOpen: boolean;
  setSearchOpen: (open: boolean) => void;
  /** The message the list is asked to bring into view, if any. */
  focus: FocusRequest | null;
  /** Shows a message: in this conversation's list, else through `openElsewhere`. */
  openAt: OpenConversationAt;
}

/**
 * The search state of a conversation screen. `initialMessageId` is a message to show on opening
 * (the screen was opened for a search result).
 */
export function useConversationSearch(
  current: Conversation,
  openElsewhere: OpenConversationAt | undefined,
  initialMessageId: string | undefined,
): ConversationSearch {
  const panelId = useId();
  const [searchOpen, setSearchOpen] = useState(false);
  const [focus, setFocus] = useState<FocusRequest | null>(() =>
    initialMessageId ? { messageId: initialMessageId } : null,
  );
  const openAt = (to: Conversation, messageId: string): void => {
    if (sameConversation(to, current)) setFocus({ messageId });
    else openElsewhere?.(to, messageId);
  };
  return { panelId, searchOpen, setSearchOpen, focus, openAt };
}

/** The header button that opens and closes the panel. */
export function SearchToggle({ search }: { search: ConversationSearch }) {
  return (
    <button
      type="button"
      className="icon-button search-toggle"
      aria-label="Search messages"
      title="Search messages"
      aria-expanded={search.searchOpen}
      aria-controls={search.panelId}
      onClick={() => search.setSearchOpen(!search.searchOpen)}
    >
      <svg viewBox="0 0 16 16" width="16" height="16" aria-hidden="true">
        <circle cx="6.5" cy="6.5" r="4.5" fill="none" stroke="currentColor" strokeWidth="1.6" />
        <path d="M10 10l4.5 4.5" stroke="currentColor" strokeWidth="1.6" strokeLinecap="round" />
      </svg>
    </button>
  );
}

/** What the results answer: the text searched for and its hits. */
interface Answer {
  text: string;
  results: SearchResult[];
}

const NO_ANSWER: Answer = { text: "", results: [] };

/** The panel under the header; rendered while open. */
export function SearchPanel({ search }: { search: ConversationSearch }) {
  const chat = useChat();
  const searchFor =
    useContext(SearchMessagesContext) ??
    ((text: string, limit: number) => chat.search(text, limit));
  const groups = useOptionalGroups();
  const features = usePeerFeatures();
  const [text, setText] = useState("");
  const [searching, setSearching] = useState(false);
  const [answer, setAnswer] = useState<Answer>(NO_ANSWER);
  const field = useRef<HTMLInputElement>(null);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  // Raised by every search started and on closing: an answer to an older one is dropped.
  const latest = useRef(0);

  useEffect(() => {
    field.current?.focus();
    return () => {
      clearTimeout(timer.current);
      latest.current += 1;
    };
  }, []);

  const close = (): void => search.setSearchOpen(false);

  const run = (query: string): void => {
    const request = ++latest.current;
    if (query.trim() === "") {
      setSearching(false);
      setAnswer(NO_ANSWER);
      return;
    }
    setSearching(true);
    // A search that throws at once counts as one that failed.
    new Promise<SearchResult[]>((resolve) => resolve(searchFor(query, SEARCH_LIMIT))).then(
      (results) => {
        if (request !== latest.current) return;
        setAnswer({ text: query, results });
        setSearching(false);
      },
      (err: unknown) => {
        searchFailed(err);
        if (request !== latest.current) return;
        setAnswer({ text: query, results: [] });
        setSearching(false);
      },
    );
  };

  const onChange = (value: string): void => {
    setText(value);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => run(value), SEARCH_DELAY_MS);
  };

  const localPeerId = features.localPeerId ?? "";
  const isGroup = (id: string): boolean => groups?.registry.has(id) ?? false;
  const targetOf = (result: SearchResult): Conversation | null => {
    const message = chat.store.get(result.messageId);
    return message ? conversationOf(message, localPeerId, isGroup) : null;
  };
  // Named as the sidebar names it.
  const nameOf = (to: Conversation): string | undefined => {
    if ("groupId" in to) return groups?.registry.get(to.groupId)?.name;
    if (to.peerId === localPeerId) return `${features.identity?.display_name || "me"} (you)`;
    return features.displayName(to.peerId);
  };

  const choose = (result: SearchResult): void => {
    const to = targetOf(result);
    close();
    if (to) {
      search.openAt(to, result.messageId);
      return;
    }
    // Right after start the older history is still on its way: the message is shown once it is
    // in memory (a message that is not, even then, was deleted meanwhile).
    void chat.store.whenLoaded().then(() => {
      const later = targetOf(result);
      if (later) search.openAt(later, result.messageId);
    });
  };

  const noResults =
    text.trim() !== "" && answer.text !== "" && !searching && answer.results.length === 0;

  return (
    <div id={search.panelId} className="search-panel" role="search" aria-label="Message search">
      <div className="search-bar">
        <input
          ref={field}
          type="text"
          placeholder="Search all messages..."
          autoComplete="off"
          spellCheck={false}
          value={text}
          onChange={(e) => onChange(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Escape") {
              e.preventDefault();
              close();
            }
          }}
        />
        <span className="search-status" role="status">
          {searching ? "searching..." : ""}
        </span>
        <button
          type="button"
          className="icon-button"
          aria-label="Close search"
          title="Close search"
          onClick={close}
        >
          ×
        </button>
      </div>
      {noResults && <p className="search-empty muted">No results found</p>}
      {answer.results.length > 0 && (
        <ul className="search-results" aria-label="Search results">
          {answer.results.map((result) => {
            const to = targetOf(result);
            const where = to ? nameOf(to) : undefined;
            return (
              <li key={result.messageId}>
                <button type="button" className="search-result" onClick={() => choose(result)}>
                  <span className="search-result-meta">
                    <span className="search-result-sender">{result.senderName || "Unknown"}</span>{" "}
                    <time className="search-result-time">{timeLabel(result.timestamp)}</time>
                    {where && (
                      <>
                        {" "}
                        <span className="search-result-where">{where}</span>
                      </>
                    )}
                  </span>{" "}
                  <span className="search-result-snippet">
                    {snippetParts(result.snippet).map((part, i) =>
                      part.marked ? (
                        <mark key={i}>{part.text}</mark>
                      ) : (
                        <Fragment key={i}>{part.text}</Fragment>
                      ),
                    )}
                  </span>
                </button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
