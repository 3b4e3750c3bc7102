// Frontend counters: a map from counter name to count, loaded from "lumafern:metrics" (a JSON
// array of [name, count] pairs), raised at named events and saved every 300000 ms and when the
// page unloads. Nothing displays them.

import { readPref, writePref } from "./prefs";

export type CounterName =
  | "messages.sent"
  | "messages.received"
  | "messages.duplicate"
  | "messages.persist_failed"
  | "webrtc.rejected"
  | "webrtc.rate_limited"
  | "crypto.key_exchanges"
  | "crypto.key_exchange_rejected"
  | "crypto.key_warnings"
  | "crypto.key_rotations"
  | "mailbox.refused"
  | "mailbox.dropped";

export const COUNTER_SAVE_INTERVAL_MS = 300_000;

export class Counters {
  private counts = new Map<string, number>();

  /** Replaces the counts with the stored ones; malformed storage or entries are skipped. */
  load(): void {
    this.counts = new Map();
    const stored = readPref("metrics");
    if (stored === null) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(stored);
    } catch {
      return;
    }
    if (!Array.isArray(parsed)) return;
    for (const entry of parsed) {
      if (!Array.isArray(entry) || entry.length !== 2) continue;
      const [name, count] = entry as [unknown, unknown];
      if (typeof name !== "string") continue;
      if (typeof count !== "number" || !Number.isSafeInteger(count) || count < 0) continue;
      this.counts.set(name, count);
    }
  }

  increment(name: CounterName): void {
    this.counts.set(name, (this.counts.get(name) ?? 0) + 1);
  }

  get(name: CounterName): number {
    return this.counts.get(name) ?? 0;
  }

  save(): void {
    writePref("metrics", JSON.stringify(Array.from(this.counts.entries())));
  }

  /** Loads the counts and saves them periodically and on unload; returns a stop function. */
  start(target: Window = window): () => void {
    this.load();
    const save = (): void => this.save();
    const timer = target.setInterval(save, COUNTER_SAVE_INTERVAL_MS);
    target.addEventListener("pagehide", save);
    return () => {
      target.clearInterval(timer);
      target.removeEventListener("pagehide", save);
    };
  }
}

export const counters = new Counters();
