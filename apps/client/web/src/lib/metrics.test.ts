import { afterEach, describe, expect, it, vi } from "vitest";
import { COUNTER_SAVE_INTERVAL_MS, Counters } from "./metrics";

const KEY = "lumafern:metrics";

describe("Counters", () => {
  afterEach(() => vi.useRealTimers());

  it("round-trips counts through storage as [name, count] pairs", () => {
    const a = new Counters();
    a.load();
    a.increment("messages.sent");
    a.increment("messages.sent");
    a.increment("crypto.key_rotations");
    a.save();
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual([
      ["messages.sent", 2],
      ["crypto.key_rotations", 1],
    ]);

    const b = new Counters();
    b.load();
    expect(b.get("messages.sent")).toBe(2);
    expect(b.get("crypto.key_rotations")).toBe(1);
    expect(b.get("webrtc.rejected")).toBe(0);
    b.increment("messages.sent");
    b.save();
    const c = new Counters();
    c.load();
    expect(c.get("messages.sent")).toBe(3);
  });

  it.each([
    ["not json", []],
    ['{"messages.sent": 4}', []],
    [
      '[["messages.sent", 4], ["webrtc.rejected", "7"], [3, 1], ["x"], ["webrtc.rate_limited", -2]]',
      [["messages.sent", 4]],
    ],
  ])("loads only the well-formed pairs of %j", (stored, expected) => {
    localStorage.setItem(KEY, stored);
    const counters = new Counters();
    counters.load();
    counters.save();
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual(expected);
  });

  it("saves every 300000 ms and when the page is hidden for unload", () => {
    vi.useFakeTimers();
    const counters = new Counters();
    const stop = counters.start(window);
    counters.increment("messages.received");
    vi.advanceTimersByTime(COUNTER_SAVE_INTERVAL_MS - 1);
    expect(localStorage.getItem(KEY)).toBeNull();
    vi.advanceTimersByTime(1);
    expect(localStorage.getItem(KEY)).toBe('[["messages.received",1]]');

    counters.increment("messages.received");
    window.dispatchEvent(new Event("pagehide"));
    expect(localStorage.getItem(KEY)).toBe('[["messages.received",2]]');

    stop();
    counters.increment("messages.received");
    vi.advanceTimersByTime(COUNTER_SAVE_INTERVAL_MS);
    window.dispatchEvent(new Event("pagehide"));
    expect(localStorage.getItem(KEY)).toBe('[["messages.received",2]]');
  });
});
