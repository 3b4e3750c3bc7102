// Per-peer retry timers with exponential backoff and ±25 % jitter. An entry stays after its
// timer fires, so the peer counts as "reconnecting" until the entry is reset or cancelled.

import { getLogger } from "../../lib/logger";
import { id8 } from "../dispatch/envelope";

const log = getLogger("webrtc");

export interface RetrySettings {
  baseDelayMs?: number;
  maxDelayMs?: number;
  maxRetries?: number;
  /** Uniform in [0, 1). */
  random?: () => number;
}

interface Entry {
  attempt: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export type RetryCallback = () => void | Promise<void>;

export class RetryScheduler {
  private readonly entries = new Map<string, Entry>();
  readonly baseDelayMs: number;
  readonly maxDelayMs: number;
  readonly maxRetries: number;
  private readonly random: () => number;

  constructor(settings: RetrySettings = {}) {
    this.baseDelayMs = settings.baseDelayMs ?? 1000;
    this.maxDelayMs = settings.maxDelayMs ?? 30_000;
    this.maxRetries = settings.maxRetries ?? Infinity;
    this.random = settings.random ?? Math.random;
  }

  getDelay(attempt: number): number {
    const d = Math.min(this.baseDelayMs * 2 ** attempt, this.maxDelayMs);
    const jitter = d * 0.25 * (2 * this.random() - 1);
    return Math.round(Math.max(0, d + jitter));
  }

  scheduleRetry(peerId: string, callback: RetryCallback): void {
    const entry = this.entries.get(peerId) ?? { attempt: 0, timer: null };
    if (entry.attempt >= this.maxRetries) {
      log.info(`retry exhausted for ${id8(peerId)}... (${this.maxRetries} attempts)`);
      this.cancel(peerId);
      log.info(`retry exhausted for ${id8(peerId)}...`);
      return;
    }
    if (entry.timer !== null) clearTimeout(entry.timer);
    const delay = this.getDelay(entry.attempt);
    log.info(`scheduling retry #${entry.attempt + 1} for ${id8(peerId)}... in ${delay}ms`);
    entry.timer = setTimeout(() => {
      entry.timer = null;
      const fail = (err: unknown): void =>
        log.error(`retry callback failed for ${id8(peerId)}...:`, err);
      try {
        const result = callback();
        if (result instanceof Promise) result.catch(fail);
      } catch (err) {
        fail(err);
      }
    }, delay);
    entry.attempt += 1;
    this.entries.set(peerId, entry);
  }

  reset(peerId: string): void {
    this.cancel(peerId);
  }

  cancel(peerId: string): void {
    const entry = this.entries.get(peerId);
    if (entry?.timer != null) clearTimeout(entry.timer);
    this.entries.delete(peerId);
  }

  cancelAll(): void {
    for (const entry of this.entries.values()) if (entry.timer !== null) clearTimeout(entry.timer);
    this.entries.clear();
  }

  hasPending(peerId: string): boolean {
    return (this.entries.get(peerId)?.timer ?? null) !== null;
  }

  isRetrying(peerId: string): boolean {
    return this.entries.has(peerId);
  }

  getAttemptCount(peerId: string): number {
    return this.entries.get(peerId)?.attempt ?? 0;
  }

  getRetryingPeerIds(): Set<string> {
    return new Set(this.entries.keys());
  }
}
