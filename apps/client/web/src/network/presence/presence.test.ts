import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeNetwork } from "../../test/peerFakes";
import { wire } from "../dispatch/envelope";
import { IDLE_AWAY_MS, MAX_PEER_PRESENCE, PresenceTracker } from "./PresenceTracker";
import { TypingManager, TypingSender } from "./TypingManager";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);

beforeEach(() => vi.useFakeTimers({ now: 1_000_000 }));
afterEach(() => vi.useRealTimers());

const presenceSent = (node: { sent: { to: string; message: Record<string, unknown> }[] }) =>
  node.sent.filter((s) => s.message.type === "presence").map((s) => [s.to, s.message.status]);

describe("local presence", () => {
  it("turns away after five idle minutes, telling every connected peer once, and back on a key", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    net.add(B);
    net.add(C);
    await net.connect(A, B);
    await net.connect(A, C);
    a.sent.length = 0;
    a.features.start(window);

    vi.advanceTimersByTime(IDLE_AWAY_MS - 1);
    expect(a.features.presence.status).toBe("online");
    // Seen at the next 30-second test after five minutes.
    vi.advanceTimersByTime(30_000);
    expect(a.features.presence.status).toBe("away");
    vi.advanceTimersByTime(120_000);
    expect(presenceSent(a)).toEqual([
      [B, "away"],
      [C, "away"],
    ]);
    await net.flush();
    expect(net.nodes.get(B)!.features.getPeerPresence(A)).toBe("away");

    window.dispatchEvent(new KeyboardEvent("keydown"));
    window.dispatchEvent(new KeyboardEvent("keydown"));
    expect(presenceSent(a).slice(2)).toEqual([
      [B, "online"],
      [C, "online"],
    ]);
    a.features.stop();
    window.dispatchEvent(new MouseEvent("mousemove"));
    expect(a.sent).toHaveLength(4);
  });

  it("announces the current status when a channel opens", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    net.add(B);
    await net.connect(A, B);
    expect(presenceSent(a)).toEqual([[B, "online"]]);
  });
});

describe("peer presence", () => {
  it("is online with an open link and no announcement, offline once it closes", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    net.add(B);
    expect(a.features.getPeerPresence(B)).toBe("offline");
    await net.connect(A, B);
    expect(a.features.getPeerPresence(B)).toBe("online");
    await a.features.dispatch(B, wire({ type: "presence", status: "away" }));
    expect(a.features.getPeerPresence(B)).toBe("away");
    net.disconnect(A, B);
    expect(a.features.getPeerPresence(B)).toBe("offline");
    expect(a.features.presence.announced(B)).toBeUndefined();
  });

  it("ignores an unknown status but takes the bot flag, which outlives the link", () => {
    const tracker = new PresenceTracker();
    tracker.handlePresence(B, { type: "presence", status: "busy", isBot: true });
    expect(tracker.isBot(B)).toBe(false);
    tracker.handlePresence(B, { type: "presence", status: "online" });
    tracker.handlePresence(B, { type: "presence", status: "online", isBot: true });
    expect(tracker.isBot(B)).toBe(true);
    tracker.removePeer(B);
    expect(tracker.isBot(B)).toBe(true);
  });

  it("keeps 500 entries: the 501st peer removes the first", () => {
    const tracker = new PresenceTracker();
    for (let i = 0; i <= MAX_PEER_PRESENCE; i++) {
      tracker.handlePresence(`p${i}`, { type: "presence", status: "away" });
    }
    expect(tracker.announced("p0")).toBeUndefined();
    expect(tracker.announced("p1")).toBe("away");
    expect(tracker.announced(`p${MAX_PEER_PRESENCE}`)).toBe("away");
  });
});

describe("typing", () => {
  it("expires 3 s after the last true, ends at once on false or close", () => {
    const changes: string[][] = [];
    const typing = new TypingManager((peers) => changes.push(Array.from(peers)));
    typing.handleTyping(A, true);
    vi.advanceTimersByTime(2000);
    typing.handleTyping(A, true);
    vi.advanceTimersByTime(2999);
    expect(typing.isTyping(A)).toBe(true);
    vi.advanceTimersByTime(1);
    expect(typing.isTyping(A)).toBe(false);
    expect(changes).toEqual([[A], [A], []]);

    typing.handleTyping(B, true);
    typing.handleTyping(B, false);
    expect(typing.isTyping(B)).toBe(false);
    typing.handleTyping(C, true);
    typing.clearPeer(C);
    expect(typing.getTypingPeers().size).toBe(0);
    const count = changes.length;
    vi.advanceTimersByTime(10_000);
    expect(changes).toHaveLength(count);
  });

  it("handles twenty typing messages a second and drops the 21st", async () => {
    const net = new FakeNetwork();
    const a = net.add(A);
    net.add(B);
    await net.connect(A, B);
    const handle = vi.spyOn(a.features.typing, "handleTyping");
    for (let i = 0; i < 21; i++)
      await a.features.dispatch(B, wire({ type: "typing", isTyping: true }));
    expect(handle).toHaveBeenCalledTimes(20);
    expect(a.features.typingPeerIds).toEqual(new Set([B]));
  });

  it("the composer sends true while typing, false after 2 s of quiet or on send", () => {
    const sent: boolean[] = [];
    const sender = new TypingSender((_peer, typing) => sent.push(typing));
    sender.textChanged(B, "h");
    sender.textChanged(B, "hi");
    vi.advanceTimersByTime(1999);
    expect(sent).toEqual([true, true]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([true, true, false]);
    sender.textChanged(B, "hi!");
    sender.messageSent(B);
    vi.advanceTimersByTime(5000);
    expect(sent).toEqual([true, true, false, true, false]);
    sender.textChanged(B, "   ");
    expect(sent.at(-1)).toBe(false);
  });
});
