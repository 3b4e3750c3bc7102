import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { RetryScheduler } from "./RetryScheduler";

const PEER = "cd".repeat(32);

describe("RetryScheduler", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    [0, 750, 1250],
    [1, 1500, 2500],
    [2, 3000, 5000],
    [5, 22500, 37500],
    [10, 22500, 37500],
  ])("attempt %i waits %i to %i ms", (attempt, low, high) => {
    const at = (r: number) => new RetryScheduler({ random: () => r }).getDelay(attempt);
    expect(at(0)).toBe(low);
    expect(at(0.5)).toBe((low + high) / 2);
    expect(at(0.999999)).toBe(high);
    const real = new RetryScheduler();
    for (let i = 0; i < 50; i++) {
      const d = real.getDelay(attempt);
      expect(d).toBeGreaterThanOrEqual(low);
      expect(d).toBeLessThanOrEqual(high);
    }
  });

  it("keeps the entry after the timer fires and backs off on each schedule", () => {
    const scheduler = new RetryScheduler({ random: () => 0.5 });
    const callback = vi.fn();
    scheduler.scheduleRetry(PEER, callback);
    expect(scheduler.hasPending(PEER)).toBe(true);
    vi.advanceTimersByTime(999);
    expect(callback).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(callback).toHaveBeenCalledTimes(1);
    expect(scheduler.hasPending(PEER)).toBe(false);
    expect(scheduler.isRetrying(PEER)).toBe(true);
    expect(scheduler.getAttemptCount(PEER)).toBe(1);

    scheduler.scheduleRetry(PEER, callback);
    vi.advanceTimersByTime(1999);
    expect(callback).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(callback).toHaveBeenCalledTimes(2);

    scheduler.reset(PEER);
    expect(scheduler.isRetrying(PEER)).toBe(false);
    expect(scheduler.getAttemptCount(PEER)).toBe(0);
  });

  it("rescheduling replaces a pending timer; cancelAll stops everything", () => {
    const scheduler = new RetryScheduler({ random: () => 0.5 });
    const first = vi.fn();
    const second = vi.fn();
    scheduler.scheduleRetry(PEER, first);
    scheduler.scheduleRetry(PEER, second);
    vi.advanceTimersByTime(10_000);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);

    const third = vi.fn();
    scheduler.scheduleRetry("other", third);
    scheduler.cancelAll();
    vi.advanceTimersByTime(60_000);
    expect(third).not.toHaveBeenCalled();
    expect(scheduler.getRetryingPeerIds().size).toBe(0);
  });

  it("gives up after maxRetries and survives failing callbacks", async () => {
    const scheduler = new RetryScheduler({ maxRetries: 2, random: () => 0.5 });
    const sync = vi.fn(() => {
      throw new Error("boom");
    });
    scheduler.scheduleRetry(PEER, sync);
    vi.advanceTimersByTime(1000);
    const rejecting = vi.fn(async () => {
      throw new Error("later");
    });
    scheduler.scheduleRetry(PEER, rejecting);
    vi.advanceTimersByTime(2000);
    await Promise.resolve();
    expect(sync).toHaveBeenCalledTimes(1);
    expect(rejecting).toHaveBeenCalledTimes(1);
    scheduler.scheduleRetry(PEER, vi.fn());
    expect(scheduler.isRetrying(PEER)).toBe(false);
  });
});
