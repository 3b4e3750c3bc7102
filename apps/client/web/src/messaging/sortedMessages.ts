// Message lists kept sorted by id (ids are ULIDs, so this is creation order).

import type { ChatMessage } from "./types";

/** Index of the first message in `list` (sorted by id) whose id is greater than `id`. */
export function upperBound(list: readonly ChatMessage[], id: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid]!.id <= id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** Inserts into a list sorted by id; appending is the common case and costs no search. */
export function insertSorted(list: ChatMessage[], message: ChatMessage): void {
  const last = list[list.length - 1];
  if (!last || last.id < message.id) list.push(message);
  else list.splice(upperBound(list, message.id), 0, message);
}

export function byId(a: ChatMessage, b: ChatMessage): number {
  return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
}

/** Index of the first message in `list` (sorted by id) whose id is not less than `id`. */
function lowerBound(list: readonly ChatMessage[], id: string): number {
  let lo = 0;
  let hi = list.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (list[mid]!.id < id) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/**
 * A new list of both sorted lists, sorted (on equal ids, `b`'s first). The messages of `a`
 * before the first of `b` and after the last of `b` are copied without comparing ids: a history
 * arriving in pieces adds runs that mostly fall between or beside what is there, and comparing
 * a long list message by message for each piece would cost far more than copying it.
 */
export function mergeSorted(a: readonly ChatMessage[], b: readonly ChatMessage[]): ChatMessage[] {
  const out: ChatMessage[] = new Array<ChatMessage>(a.length + b.length);
  if (b.length === 0) {
    for (let i = 0; i < a.length; i++) out[i] = a[i]!;
    return out;
  }
  const before = lowerBound(a, b[0]!.id);
  const after = Math.max(before, lowerBound(a, b[b.length - 1]!.id));
  let k = 0;
  let i = 0;
  let j = 0;
  while (i < before) out[k++] = a[i++]!;
  while (i < after && j < b.length) out[k++] = a[i]!.id < b[j]!.id ? a[i++]! : b[j++]!;
  while (j < b.length) out[k++] = b[j++]!;
  while (i < a.length) out[k++] = a[i++]!;
  return out;
}

/** Most messages handed to one `splice` (its arguments go on the stack). */
const SPLICE_PIECE = 8192;

/**
 * Merges sorted `b` into sorted `a`, in place (on equal ids, `b`'s first). A run of `b` that
 * falls between two messages of `a`, or beside them, is inserted as it is: only the messages
 * after it move, and no list of the whole size is made (a history arriving in pieces would
 * otherwise make one per piece, for the collector to sweep).
 */
export function mergeInto(a: ChatMessage[], b: readonly ChatMessage[]): void {
  if (b.length === 0) return;
  const before = lowerBound(a, b[0]!.id);
  const after = Math.max(before, lowerBound(a, b[b.length - 1]!.id));
  const run = after === before ? b : mergeSorted(a.slice(before, after), b);
  if (after > before) a.splice(before, after - before);
  if (before === a.length) {
    for (const m of run) a.push(m);
    return;
  }
  for (let i = 0; i < run.length; i += SPLICE_PIECE) {
    a.splice(before + i, 0, ...run.slice(i, i + SPLICE_PIECE));
  }
}
