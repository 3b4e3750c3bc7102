// Searching the full-text index. What the user types is searched as words, never as query
// syntax: each word becomes a quoted term (quotes inside doubled), the last one a prefix so that
// results follow the typing, and all words must occur. Operators, brackets, stars and dashes
// are only characters of the words they stand in.

import { getLogger } from "../lib/logger";
import type { Invoke } from "./MessageStore";

/** A hit of the index, as `db_search_messages` returns it. */
export interface SearchResult {
  messageId: string;
  /** Plaintext excerpt; matched terms are wrapped in "<mark>" and "</mark>". */
  snippet: string;
  senderName: string;
  timestamp: number;
}

export const SEARCH_LIMIT = 20;
/** Wait after the last keystroke before searching. */
export const SEARCH_DELAY_MS = 300;
/** Time a chosen message stays outlined. */
export const HIGHLIGHT_MS = 2000;

const log = getLogger("db");

/** The index query for what the user typed, or null when nothing is left to search for. */
export function buildSearchQuery(text: string): string | null {
  // Words as the index tokenizes them: runs of letters and digits (in any script); everything
  // else separates words. A word the index could not match anyway is left out.
  const words = text.match(/[\p{L}\p{N}\p{M}]+/gu);
  if (!words || words.length === 0) return null;
  const terms = words.map((w) => `"${w.replace(/"/g, '""')}"`);
  // Still typing: the last word may be unfinished.
  const endsInWord = /[\p{L}\p{N}\p{M}]$/u.test(text);
  if (endsInWord) terms[terms.length - 1] += "*";
  return terms.join(" ");
}

/** Searches the index; a blank query answers no results without asking the backend. */
export async function searchMessages(
  call: Invoke,
  text: string,
  limit = SEARCH_LIMIT,
): Promise<SearchResult[]> {
  const query = buildSearchQuery(text);
  if (query === null) return [];
  const rows = await call<unknown[]>("db_search_messages", { query, limit });
  return Array.isArray(rows) ? rows.filter(isSearchResult) : [];
}

function isSearchResult(value: unknown): value is SearchResult {
  const r = value as Partial<SearchResult> | null;
  return (
    typeof r?.messageId === "string" &&
    typeof r.snippet === "string" &&
    typeof r.senderName === "string" &&
    typeof r.timestamp === "number"
  );
}

/** One piece of a snippet: plain text, or a highlighted match. */
export interface SnippetPart {
  text: string;
  marked: boolean;
}

/**
 * A snippet as text to show: tag-like sequences other than "<mark>" and "</mark>" are removed,
 * and what stands between a "<mark>" and the next "</mark>" is marked. Never HTML.
 */
export function snippetParts(snippet: string): SnippetPart[] {
  const parts: SnippetPart[] = [];
  let marked = false;
  let text = "";
  const push = (): void => {
    if (text) parts.push({ text, marked });
    text = "";
  };
  for (const piece of snippet.split(/(<[^>]*>)/)) {
    if (piece === "<mark>") {
      push();
      marked = true;
    } else if (piece === "</mark>") {
      push();
      marked = false;
    } else if (!(piece.startsWith("<") && piece.endsWith(">"))) {
      text += piece;
    }
  }
  push();
  return parts;
}

/** Logs a failed search; the panel shows no results. */
export function searchFailed(err: unknown): void {
  log.warn("search failed:", err);
}
