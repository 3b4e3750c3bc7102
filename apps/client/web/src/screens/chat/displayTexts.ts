// Display decryption for the conversation list. Rows show the cached plaintext when there is
// one, else the body as received (the ciphertext of an encrypted message); this hook asks the
// chat service to decrypt the rows being drawn a batch at a time, the requests of a batch side by
// side (the backend opens them on its worker threads), and re-renders once per batch. The first
// batch (the rows in view) goes at once, the others in idle time.

import { useCallback, useEffect, useRef, useState } from "react";
import { getLogger } from "../../lib/logger";
import type { ChatService } from "../../messaging/ChatService";
import type { ChatMessage } from "../../messaging/types";

const log = getLogger("crypto");

/** Decryptions per batch (about a screenful of rows); the list re-renders once per batch. */
export const DECRYPT_BATCH = 16;

/** Runs `task` when the page is idle (at the latest after `timeoutMs`); returns a canceller. */
export function scheduleIdle(task: () => void, timeoutMs = 300): () => void {
  if (typeof window !== "undefined" && typeof window.requestIdleCallback === "function") {
    const id = window.requestIdleCallback(() => task(), { timeout: timeoutMs });
    return () => window.cancelIdleCallback(id);
  }
  const timer = setTimeout(task, 16);
  return () => clearTimeout(timer);
}

/** The cache key of a message's text: an edit gets a text of its own. */
function textKey(m: ChatMessage): string {
  return m.edited && m.editedAt !== undefined ? `${m.id}:${m.editedAt}` : m.id;
}

/**
 * Decrypts `wanted` (the drawn rows, most urgent first) in the background and returns the text
 * to show for a message. `keyVersion` changes when peer keys change: messages that could not be
 * decrypted before are tried again.
 */
export function useDisplayTexts(
  chat: ChatService,
  wanted: readonly ChatMessage[],
  keyVersion: number,
): { textOf: (m: ChatMessage) => string; revision: number } {
  // What this list has asked for: the text, or null when it could not be decrypted. The chat
  // service's cache may drop entries; this map keeps a failed or dropped text from being asked
  // for again on every render.
  const results = useRef(new Map<string, string | null>()).current;
  const [revision, setRevision] = useState(0);
  const queue = useRef<ChatMessage[]>([]);
  const cancel = useRef<(() => void) | null>(null);
  const running = useRef(false);
  const alive = useRef(true);
  const seenKeyVersion = useRef(keyVersion);

  const needs = useCallback(
    (m: ChatMessage) =>
      m.encrypted && !results.has(textKey(m)) && chat.cachedDisplayText(m) === undefined,
    [chat, results],
  );

  const pump = useCallback(
    (atOnce = false) => {
      running.current = true;
      const run = () => {
        cancel.current = null;
        void (async () => {
          // A quoted message can be wanted twice (as a row and as the quote of another).
          const batch: ChatMessage[] = [];
          const keys = new Set<string>();
          while (batch.length < DECRYPT_BATCH) {
            const m = queue.current.shift();
            if (!m) break;
            if (!needs(m) || keys.has(textKey(m))) continue;
            keys.add(textKey(m));
            batch.push(m);
          }
          const texts = await Promise.all(
            batch.map((m) =>
              chat.displayText(m).catch((err: unknown) => {
                log.warn("failed to decrypt message", err);
                return null;
              }),
            ),
          );
          if (!alive.current) return;
          batch.forEach((m, i) => results.set(textKey(m), texts[i] ?? null));
          if (batch.length > 0) setRevision((r) => r + 1);
          if (queue.current.length > 0) pump();
          else running.current = false;
        })();
      };
      if (atOnce) run();
      else cancel.current = scheduleIdle(run);
    },
    [chat, needs, results],
  );

  useEffect(() => {
    if (seenKeyVersion.current !== keyVersion) {
      seenKeyVersion.current = keyVersion;
      for (const [key, text] of results) if (text === null) results.delete(key);
    }
    queue.current = wanted.filter(needs);
    if (queue.current.length > 0 && !running.current) pump(true);
  }, [wanted, keyVersion, needs, pump, results]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      cancel.current?.();
      cancel.current = null;
      running.current = false;
    };
  }, []);

  const textOf = useCallback(
    (m: ChatMessage) => chat.cachedDisplayText(m) ?? results.get(textKey(m)) ?? m.body,
    [chat, results],
  );
  return { textOf, revision };
}
