import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../../lib/logger";
import { counters } from "../../lib/metrics";
import { MAX_MESSAGE_CHARS, utf8Length, wire } from "./envelope";
import { MessageDispatcher } from "./MessageDispatcher";
import { MAX_RATE_WINDOWS, RateLimiter } from "./RateLimiter";
import { MAX_REPLAY_KEYS, REPLAY_WINDOW_MS, ReplayGuard } from "./ReplayGuard";

const P = "a".repeat(64);
const Q = "b".repeat(64);

/** A message of exactly `chars` characters, padded inside a string field. */
function padded(type: string, chars: number, fill = "x"): string {
  const base = JSON.stringify({ type, pad: "" });
  return JSON.stringify({ type, pad: fill.repeat(chars - base.length) });
}

function setup() {
  const dispatcher = new MessageDispatcher();
  const handled: { type: string; peer: string }[] = [];
  const record = (peer: string, m: { type: string }) => void handled.push({ type: m.type, peer });
  for (const t of [
    "chat",
    "typing",
    "call-offer",
    "call-answer",
    "call-end",
    "screen-share",
  ] as const) {
    dispatcher.on(t, record);
  }
  return { dispatcher, handled };
}

let rejectedBefore = 0;
beforeEach(() => {
  rejectedBefore = counters.get("webrtc.rejected");
  vi.spyOn(console, "warn").mockImplementation(() => {});
});
afterEach(() => vi.useRealTimers());
const rejected = () => counters.get("webrtc.rejected") - rejectedBefore;

describe("MessageDispatcher size limits", () => {
  it.each([
    ["exactly the limit in ASCII", padded("chat", MAX_MESSAGE_CHARS), 1, 0],
    ["one character more", padded("chat", MAX_MESSAGE_CHARS + 1), 0, 1],
    // 200000 three-byte characters: far fewer characters than the limit, more bytes.
    ["fewer characters but too many UTF-8 bytes", padded("chat", 200_000, "€"), 0, 1],
  ])("%s", async (_name, data, handledCount, rejectedCount) => {
    const { dispatcher, handled } = setup();
    const parse = vi.spyOn(JSON, "parse");
    await dispatcher.dispatch(P, data);
    expect(handled).toHaveLength(handledCount);
    expect(rejected()).toBe(rejectedCount);
    // An oversized message is never parsed.
    if (rejectedCount) expect(parse).not.toHaveBeenCalled();
  });

  it("counts UTF-8 bytes like an encoder, surrogate pairs included", () => {
    for (const s of [
      "abc",
      "é€",
      "😀x",
      "\ud800",
      "a\udc00b",
      "ascii first, then wörld 😀",
      "ab\ud800",
    ]) {
      expect(utf8Length(s)).toBe(new TextEncoder().encode(s).length);
    }
  });
});

describe("MessageDispatcher envelope", () => {
  it.each([
    ["not JSON", "{nope", 1],
    ["no type", JSON.stringify({ v: 1 }), 1],
    ["empty type", JSON.stringify({ type: "" }), 1],
    ["a JSON number", "42", 1],
    ["null", "null", 1],
    ["an unknown type", wire({ type: "launch-missiles" }), 1],
    ["binary data", new ArrayBuffer(4), 1],
  ])("rejects %s and stays usable", async (_name, data, count) => {
    const { dispatcher, handled } = setup();
    await dispatcher.dispatch(P, data);
    expect(rejected()).toBe(count);
    await dispatcher.dispatch(P, wire({ type: "chat" }));
    expect(handled).toEqual([{ type: "chat", peer: P }]);
  });

  it("handles a newer version with a warning and a missing version silently", async () => {
    localStorage.setItem("lumafern:log-level", "warn");
    reloadLogLevel();
    const { dispatcher, handled } = setup();
    const warn = vi.mocked(console.warn);
    await dispatcher.dispatch(P, JSON.stringify({ type: "chat", v: 2 }));
    expect(warn).toHaveBeenCalledWith(
      `[webrtc] peer ${P.slice(0, 8)} uses protocol v2 (we support v1)`,
    );
    warn.mockClear();
    await dispatcher.dispatch(P, JSON.stringify({ type: "chat" }));
    expect(warn).not.toHaveBeenCalled();
    expect(handled).toHaveLength(2);
  });

  it("counts a handler failure as a rejection", async () => {
    const dispatcher = new MessageDispatcher();
    dispatcher.on("chat", async () => {
      throw new Error("boom");
    });
    await dispatcher.dispatch(P, wire({ type: "chat" }));
    expect(rejected()).toBe(1);
  });

  it("passes voice signalling on unchecked, even malformed and at any rate", async () => {
    const dispatcher = new MessageDispatcher();
    const signals = vi.fn();
    dispatcher.on("voice-ice", signals);
    for (let i = 0; i < 100; i++) {
      await dispatcher.dispatch(P, JSON.stringify({ type: "voice-ice", v: "junk", candidate: i }));
    }
    expect(signals).toHaveBeenCalledTimes(100);
    expect(rejected()).toBe(0);
  });

  it("wire puts v = 1 after the message's own fields", () => {
    expect(wire({ type: "typing", isTyping: true, v: 7 })).toBe(
      '{"type":"typing","isTyping":true,"v":1}',
    );
  });

  it("feeds known-servers lists of at most 100 strings to the server list", async () => {
    const add = vi.fn();
    const dispatcher = new MessageDispatcher(new RateLimiter(), { add });
    const urls = (n: number) => Array.from({ length: n }, (_, i) => `wss://s${i}.example.org`);
    await dispatcher.dispatch(P, wire({ type: "known-servers", urls: urls(101) }));
    await dispatcher.dispatch(P, wire({ type: "known-servers", urls: ["wss://a.example", 5] }));
    await dispatcher.dispatch(P, wire({ type: "known-servers", urls: "wss://a.example" }));
    expect(add).not.toHaveBeenCalled();
    await dispatcher.dispatch(P, wire({ type: "known-servers", urls: urls(100) }));
    expect(add).toHaveBeenCalledWith(urls(100));
    expect(rejected()).toBe(0);
  });
});

describe("rate limits", () => {
  it("drops the 21st typing message of one peer within a second, not another peer's", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { dispatcher, handled } = setup();
    const limitedBefore = counters.get("webrtc.rate_limited");
    for (let i = 0; i < 21; i++)
      await dispatcher.dispatch(P, wire({ type: "typing", isTyping: true }));
    await dispatcher.dispatch(Q, wire({ type: "typing", isTyping: true }));
    expect(handled.filter((h) => h.peer === P)).toHaveLength(20);
    expect(handled.filter((h) => h.peer === Q)).toHaveLength(1);
    expect(counters.get("webrtc.rate_limited") - limitedBefore).toBe(1);
    // A new window opens one second after the first one started.
    vi.advanceTimersByTime(1000);
    await dispatcher.dispatch(P, wire({ type: "typing", isTyping: true }));
    expect(handled.filter((h) => h.peer === P)).toHaveLength(21);
  });

  it("shares one limit of 10 per second among the four call types", async () => {
    vi.useFakeTimers({ now: 1_000_000 });
    const { dispatcher, handled } = setup();
    const types = ["call-offer", "call-answer", "call-end", "screen-share"];
    for (let i = 0; i < 12; i++) await dispatcher.dispatch(P, wire({ type: types[i % 4]! }));
    expect(handled).toHaveLength(10);
  });

  it("does not limit types without an entry", () => {
    const limiter = new RateLimiter();
    for (let i = 0; i < 1000; i++) expect(limiter.allow(P, "chat")).toBe(true);
    expect(limiter.size).toBe(0);
  });

  it("keeps at most 500 windows, dropping stale ones first, then the oldest", () => {
    let now = 0;
    const limiter = new RateLimiter({ typing: 20 }, () => now);
    for (let i = 0; i < 300; i++) limiter.allow(`old${i}`, "typing");
    now = 61_000;
    for (let i = 0; i < 300; i++) limiter.allow(`new${i}`, "typing");
    // The 300 stale windows went when the map first passed 500.
    expect(limiter.size).toBe(300);
    for (let i = 0; i < 250; i++) limiter.allow(`more${i}`, "typing");
    expect(limiter.size).toBe(MAX_RATE_WINDOWS);
    // new0 was evicted as the oldest key, so it starts a fresh window.
    for (let i = 0; i < 20; i++) expect(limiter.allow("new0", "typing")).toBe(true);
  });
});

describe("ReplayGuard", () => {
  it("drops a repeat within five minutes and allows it afterwards", () => {
    let now = 0;
    const guard = new ReplayGuard(() => now);
    expect(guard.isReplay("reaction:add:p:m:👍")).toBe(false);
    now = REPLAY_WINDOW_MS - 1;
    expect(guard.isReplay("reaction:add:p:m:👍")).toBe(true);
    expect(guard.isReplay("reaction:remove:p:m:👍")).toBe(false);
    now = REPLAY_WINDOW_MS;
    expect(guard.isReplay("reaction:add:p:m:👍")).toBe(false);
  });

  it("holds at most 10000 keys, forgetting the earliest first", () => {
    const guard = new ReplayGuard(() => 0);
    for (let i = 0; i <= MAX_REPLAY_KEYS; i++) guard.isReplay(`k${i}`);
    expect(guard.size).toBe(MAX_REPLAY_KEYS);
    expect(guard.isReplay(`k${MAX_REPLAY_KEYS}`)).toBe(true);
    expect(guard.isReplay("k0")).toBe(false);
  });
});
