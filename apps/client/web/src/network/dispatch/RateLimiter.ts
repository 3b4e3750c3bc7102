// Per-peer message rate limits: a fixed one-second window per "<peer id>:<limit name>".

import { counters } from "../../lib/metrics";

/** Messages allowed per second per sending peer; names without an entry are not limited. */
export const RATE_LIMITS: Readonly<Record<string, number>> = {
  "message-delivered": 60,
  "message-read": 60,
  typing: 20,
  presence: 10,
  "message-reaction": 30,
  "set-disappearing-timer": 10,
  call: 10,
};

/** The four call types share the "call" limit. */
const CALL_TYPES = new Set(["call-offer", "call-answer", "call-end", "screen-share"]);

export function limitNameFor(type: string): string {
  return CALL_TYPES.has(type) ? "call" : type;
}

export const RATE_WINDOW_MS = 1000;
export const MAX_RATE_WINDOWS = 500;
const STALE_WINDOW_MS = 60_000;

interface Window {
  start: number;
  count: number;
}

export class RateLimiter {
  // Insertion order of the map is the order in which keys were first added.
  private readonly windows = new Map<string, Window>();

  constructor(
    private readonly limits: Readonly<Record<string, number>> = RATE_LIMITS,
    private readonly now: () => number = Date.now,
  ) {}

  /** True when the message may be handled; a refused one is counted as rate limited. */
  allow(peerId: string, limitName: string): boolean {
    const max = this.limits[limitName];
    if (max === undefined) return true;
    const key = `${peerId}:${limitName}`;
    const now = this.now();
    const window = this.windows.get(key);
    if (!window) {
      this.windows.set(key, { start: now, count: 1 });
      this.prune(now);
      return true;
    }
    if (now - window.start >= RATE_WINDOW_MS) {
      window.start = now;
      window.count = 1;
      return true;
    }
    if (window.count >= max) {
      counters.increment("webrtc.rate_limited");
      return false;
    }
    window.count += 1;
    return true;
  }

  get size(): number {
    return this.windows.size;
  }

  private prune(now: number): void {
    if (this.windows.size <= MAX_RATE_WINDOWS) return;
    for (const [key, window] of this.windows) {
      if (now - window.start > STALE_WINDOW_MS) this.windows.delete(key);
    }
    for (const key of this.windows.keys()) {
      if (this.windows.size <= MAX_RATE_WINDOWS) break;
      this.windows.delete(key);
    }
  }
}
