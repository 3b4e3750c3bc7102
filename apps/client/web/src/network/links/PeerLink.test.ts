import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  FakePeerConnection,
  fakePeerConnection,
  flush,
  type FakeDataChannel,
} from "../../test/fakeRtc";
import type { SignalPayload } from "../signaling/protocol";
import {
  DISCONNECTED_GRACE_MS,
  ICE_TIMEOUT_MS,
  KEEPALIVE_INTERVAL_MS,
  LIVENESS_TICK_MS,
  PeerLink,
  SILENCE_TIMEOUT_MS,
} from "./PeerLink";

const PEER = "ef".repeat(32);

const KEEPALIVE = '{"type":"keepalive","v":1}';
const GOODBYE = '{"type":"goodbye","v":1}';

/** What a channel carried besides the link's own keepalives. */
const payload = (channel: FakeDataChannel) => channel.sent.filter((t) => t !== KEEPALIVE);

function makeLink(
  iceServers = [] as { urls: string | string[]; username?: string; credential?: string }[],
) {
  const signals: SignalPayload[] = [];
  const handlers = { onOpen: vi.fn(), onClose: vi.fn(), onMessage: vi.fn() };
  const link = new PeerLink(PEER, (p) => signals.push(p), handlers, iceServers, fakePeerConnection);
  const pc = link.pc as unknown as FakePeerConnection;
  return { link, pc, signals, handlers };
}

/** A link that offered and got its answer: stable, as a link is when ICE acts up. */
async function offered() {
  const made = makeLink();
  await made.link.createOffer();
  await made.link.handleSignal({ type: "answer", sdp: "a", linkId: "their-link" });
  return made;
}

describe("PeerLink", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("hands TURN credentials to the connection; the relay-only test switch sets the policy", () => {
    const turn = {
      urls: ["turn:127.0.0.1:3478"],
      username: "1700000000:" + PEER,
      credential: "c2Vj",
    };
    expect(makeLink([turn]).pc.config).toEqual({ iceServers: [turn] });
    localStorage.setItem("lumafern:test:relay-only", "1");
    try {
      expect(makeLink([turn]).pc.config).toEqual({
        iceServers: [turn],
        iceTransportPolicy: "relay",
      });
    } finally {
      localStorage.removeItem("lumafern:test:relay-only");
    }
  });

  it("offers with an ordered 'data' channel, trickles candidates, and opens", async () => {
    const { link, pc, signals, handlers } = makeLink([{ urls: "stun:127.0.0.1:3478" }]);
    expect(pc.config).toEqual({ iceServers: [{ urls: "stun:127.0.0.1:3478" }] });
    await link.createOffer();
    expect(pc.channels[0]!.label).toBe("data");
    expect(pc.channels[0]!.options).toEqual({ ordered: true });
    // Every negotiation message names this link; once the answer named the peer's, that too.
    expect(signals).toEqual([{ type: "offer", sdp: "offer-1", linkId: link.linkId }]);
    pc.gather("candidate:1", "0", 0);
    pc.onicecandidate?.({ candidate: null } as never); // end of gathering sends nothing
    expect(signals[1]).toEqual({
      type: "ice-candidate",
      candidate: "candidate:1",
      sdpMid: "0",
      sdpMLineIndex: 0,
      linkId: link.linkId,
    });
    await link.handleSignal({ type: "answer", sdp: "remote", linkId: "their-link" });
    expect(pc.remoteDescription).toEqual({ type: "answer", sdp: "remote" });
    expect(link.remoteLinkId).toBe("their-link");
    pc.gather("candidate:2", "0", 0);
    expect(signals[2]).toMatchObject({ linkId: link.linkId, toLinkId: "their-link" });
    vi.advanceTimersByTime(ICE_TIMEOUT_MS - 1);
    pc.setIceState("connected");
    pc.channels[0]!.open();
    expect(handlers.onOpen).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(link.isOpen()).toBe(true);
    expect(handlers.onClose).not.toHaveBeenCalled();
    expect(link.send("hi")).toBe(true);
    expect(payload(pc.channels[0]!)).toEqual(["hi"]);
    pc.channels[0]!.deliver("in");
    expect(handlers.onMessage).toHaveBeenCalledWith("in");
  });

  it("answers an offer, applies candidates, and takes the remote channel", async () => {
    const { link, pc, signals } = makeLink();
    expect(pc.config).toEqual({});
    await link.handleSignal({ type: "offer", sdp: "o", linkId: "their-link" });
    expect(signals).toEqual([
      { type: "answer", sdp: "answer-1", linkId: link.linkId, toLinkId: "their-link" },
    ]);
    expect(link.linkId).toMatch(/^[0-9a-f]{24}$/);
    expect(makeLink().link.linkId).not.toBe(link.linkId);
    await link.handleSignal({
      type: "ice-candidate",
      candidate: "c",
      sdpMid: null,
      sdpMLineIndex: 2,
    });
    expect(pc.candidates).toEqual([{ candidate: "c", sdpMid: null, sdpMLineIndex: 2 }]);
    const channel = pc.receiveChannel();
    channel.open();
    expect(link.isOpen()).toBe(true);
  });

  it("hands a channel the peer opened beside the link's to onSideChannel, and opens its own", async () => {
    const { link, pc, handlers } = makeLink();
    const sides: RTCDataChannel[] = [];
    const withSides = new PeerLink(
      PEER,
      () => {},
      { ...handlers, onSideChannel: (c) => sides.push(c) },
      [],
      fakePeerConnection,
    );
    const sidePc = withSides.pc as unknown as FakePeerConnection;
    // Before the link is open there is nothing to open a channel beside.
    expect(withSides.openSideChannel("file:01A")).toBeNull();
    await withSides.handleSignal({ type: "offer", sdp: "o", linkId: "their-link" });
    sidePc.receiveChannel().open();
    const file = sidePc.receiveChannel("file:01A");
    expect(sides).toEqual([file]);
    // The link's own channel stays the one it sends on.
    withSides.send("hello");
    expect(payload(file)).toEqual([]);
    const mine = withSides.openSideChannel("file:01B") as unknown as FakeDataChannel;
    expect(mine.label).toBe("file:01B");
    expect(withSides.openSideChannel("data")).toBeNull();
    // Without a handler a side channel is closed, never taken as the link's.
    await link.handleSignal({ type: "offer", sdp: "o", linkId: "their-link" });
    const stray = pc.receiveChannel("file:01C");
    expect(stray.readyState).toBe("closed");
    expect(link.dataChannel).toBeNull();
  });

  it("closes with 'ice-timeout' when the channel does not open in 30 s", async () => {
    const { link, pc, handlers } = makeLink();
    await link.createOffer();
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(handlers.onClose.mock.calls).toEqual([["ice-timeout"]]);
    expect(pc.connectionState).toBe("closed");
    expect(link.isAlive()).toBe(false);
  });

  it("restarts ICE twice after failures, then closes with 'ice-failed'", async () => {
    const { link, pc, signals, handlers } = await offered();
    pc.channels[0]!.open();
    pc.setIceState("failed");
    await flush();
    await link.handleSignal({ type: "answer", sdp: "a2" });
    pc.setIceState("failed");
    await flush();
    expect(pc.offers.slice(1)).toEqual([{ iceRestart: true }, { iceRestart: true }]);
    expect(signals.filter((s) => s.type === "offer")).toHaveLength(3);
    expect(link.iceRestartCount).toBe(2);
    pc.setIceState("failed");
    expect(handlers.onClose.mock.calls).toEqual([["ice-failed"]]);
  });

  it("a connected state resets the restart count; a path that stays disconnected restarts", async () => {
    const { link, pc } = await offered();
    pc.setIceState("failed");
    await flush();
    await link.handleSignal({ type: "answer", sdp: "a2" });
    pc.setIceState("connected");
    expect(link.iceRestartCount).toBe(0);
    // A moment of disconnection that mends itself restarts nothing.
    pc.setIceState("disconnected");
    vi.advanceTimersByTime(DISCONNECTED_GRACE_MS - 1);
    pc.setIceState("connected");
    vi.advanceTimersByTime(DISCONNECTED_GRACE_MS);
    await flush();
    expect(link.iceRestartCount).toBe(0);
    pc.setIceState("disconnected");
    vi.advanceTimersByTime(DISCONNECTED_GRACE_MS);
    await flush();
    expect(link.iceRestartCount).toBe(1);
    // The restart re-armed the ICE timer: an unopened channel still times out.
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(link.isAlive()).toBe(false);
  });

  it("an open link whose ICE restart is never answered closes with 'ice-timeout'", async () => {
    const { link, pc, handlers } = await offered();
    const channel = pc.channels[0]!;
    channel.open();
    pc.setIceState("connected");
    pc.setIceState("disconnected");
    vi.advanceTimersByTime(DISCONNECTED_GRACE_MS);
    await flush();
    // The peer is still heard now and then (not silent), but the restart gets no answer.
    for (let t = 0; t < ICE_TIMEOUT_MS - LIVENESS_TICK_MS; t += LIVENESS_TICK_MS) {
      channel.deliver("{}");
      vi.advanceTimersByTime(LIVENESS_TICK_MS);
    }
    vi.advanceTimersByTime(LIVENESS_TICK_MS - 1);
    expect(link.isOpen()).toBe(true);
    vi.advanceTimersByTime(1);
    expect(handlers.onClose.mock.calls).toEqual([["ice-timeout"]]);

    // A restart that ICE recovers from keeps the link.
    const kept = await offered();
    kept.pc.setIceState("connected");
    kept.pc.channels[0]!.open();
    kept.pc.setIceState("disconnected");
    vi.advanceTimersByTime(DISCONNECTED_GRACE_MS);
    await flush();
    kept.pc.setIceState("connected");
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(kept.handlers.onClose).not.toHaveBeenCalled();
    expect(kept.link.isOpen()).toBe(true);
  });

  it("a failing restart closes with 'ice-failed'", async () => {
    const { link, pc, handlers } = await offered();
    pc.failNextOffer = true;
    pc.setIceState("failed");
    await flush();
    expect(handlers.onClose.mock.calls).toEqual([["ice-failed"]]);
    expect(link.isAlive()).toBe(false);
  });

  it("close() is quiet; closeWithReason reports exactly once", async () => {
    const quiet = makeLink();
    await quiet.link.createOffer();
    const channel: FakeDataChannel = quiet.pc.channels[0]!;
    quiet.link.close();
    channel.remoteClose();
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(quiet.handlers.onClose).not.toHaveBeenCalled();

    const loud = makeLink();
    await loud.link.createOffer();
    loud.link.closeWithReason("ice-failed");
    loud.link.closeWithReason("ice-timeout");
    loud.pc.channels[0]!.remoteClose();
    vi.advanceTimersByTime(ICE_TIMEOUT_MS);
    expect(loud.handlers.onClose.mock.calls).toEqual([["ice-failed"]]);
  });

  it("a channel error becomes the close reason; the close also ends the connection", async () => {
    const { link, pc, handlers } = makeLink();
    await link.createOffer();
    const channel = pc.channels[0]!;
    channel.open();
    channel.onerror?.(new Event("error"));
    channel.remoteClose();
    expect(handlers.onClose.mock.calls).toEqual([["data-channel-error"]]);
    expect(link.isAlive()).toBe(false);
  });

  it("lets a sender wait for the queue to drain, and lets it go when the channel closes", async () => {
    const { link, pc } = makeLink();
    expect(link.bufferedAmount()).toBeNull();
    await link.createOffer();
    const channel = pc.channels[0]!;
    channel.open();
    channel.bufferedAmount = 900_000;
    expect(link.bufferedAmount()).toBe(900_000);
    let drained = false;
    void link.drained(256 * 1024).then(() => (drained = true));
    expect(channel.bufferedAmountLowThreshold).toBe(256 * 1024);
    await Promise.resolve();
    expect(drained).toBe(false);
    channel.bufferedAmount = 200_000;
    channel.onbufferedamountlow?.(new Event("bufferedamountlow"));
    await Promise.resolve();
    expect(drained).toBe(true);

    // Below the mark already: at once. Waiting when the channel goes: released.
    await link.drained(300_000);
    channel.bufferedAmount = 900_000;
    let released = false;
    void link.drained(1000).then(() => (released = true));
    channel.remoteClose();
    await Promise.resolve();
    expect(released).toBe(true);
    expect(link.bufferedAmount()).toBeNull();
  });

  it("send on a link that is not open reports false and never throws", async () => {
    const { link, pc } = makeLink();
    expect(link.send("x")).toBe(false);
    await link.createOffer();
    expect(link.send("x")).toBe(false);
    pc.channels[0]!.open();
    pc.channels[0]!.send = () => {
      throw new Error("queue full");
    };
    expect(link.send("x")).toBe(false);
  });

  it("keeps an idle link alive, and closes it when a peer that keeps alive falls silent", async () => {
    const { link, pc, handlers } = makeLink();
    await link.createOffer();
    const channel = pc.channels[0]!;
    channel.open();
    // The first keepalive goes out at once, then one whenever nothing was sent for 2 s.
    expect(channel.sent).toEqual([KEEPALIVE]);
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS);
    expect(channel.sent).toEqual([KEEPALIVE, KEEPALIVE]);
    vi.advanceTimersByTime(LIVENESS_TICK_MS);
    link.send("busy");
    vi.advanceTimersByTime(KEEPALIVE_INTERVAL_MS - LIVENESS_TICK_MS);
    expect(channel.sent).toEqual([KEEPALIVE, KEEPALIVE, "busy"]);

    // A peer that never sent a keepalive (an older build) is not taken for gone while its ICE
    // path holds; once that is down too, its silence counts.
    pc.setIceState("connected");
    vi.advanceTimersByTime(10 * SILENCE_TIMEOUT_MS);
    expect(link.isOpen()).toBe(true);
    const older = makeLink();
    await older.link.createOffer();
    older.pc.channels[0]!.open();
    older.pc.setIceState("connected");
    older.pc.setIceState("disconnected");
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS);
    expect(older.handlers.onClose.mock.calls).toEqual([["peer-silent"]]);

    // Keepalives and other messages count as signs of life; keepalives are not passed on.
    channel.deliver(KEEPALIVE);
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS - LIVENESS_TICK_MS);
    channel.deliver("{}");
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS - LIVENESS_TICK_MS);
    expect(link.isOpen()).toBe(true);
    expect(handlers.onMessage.mock.calls).toEqual([["{}"]]);
    vi.advanceTimersByTime(LIVENESS_TICK_MS);
    expect(handlers.onClose.mock.calls).toEqual([["peer-silent"]]);
    expect(link.isAlive()).toBe(false);
    // A closed link sends nothing more.
    const sent = channel.sent.length;
    vi.advanceTimersByTime(10 * KEEPALIVE_INTERVAL_MS);
    expect(channel.sent).toHaveLength(sent);
  });

  it("leave() says goodbye and closes quietly; a goodbye closes the peer's side with 'peer-left'", async () => {
    const leaving = makeLink();
    await leaving.link.createOffer();
    const channel = leaving.pc.channels[0]!;
    channel.open();
    leaving.link.leave();
    expect(payload(channel)).toEqual([GOODBYE]);
    expect(leaving.pc.connectionState).toBe("closed");
    expect(leaving.handlers.onClose).not.toHaveBeenCalled();

    const staying = makeLink();
    await staying.link.handleSignal({ type: "offer", sdp: "o" });
    const received = staying.pc.receiveChannel();
    received.open();
    received.deliver(GOODBYE);
    expect(staying.handlers.onClose.mock.calls).toEqual([["peer-left"]]);
    expect(staying.handlers.onMessage).not.toHaveBeenCalled();
    expect(staying.link.isAlive()).toBe(false);
  });

  it("two sides renegotiating in the same tick settle: the offering side's offer stands", async () => {
    // Two links wired through queues: each side's signals reach the other when pumped.
    const queues: SignalPayload[][] = [[], []];
    const sides = [0, 1].map((i) => {
      const handlers = { onOpen: vi.fn(), onClose: vi.fn(), onMessage: vi.fn() };
      const link = new PeerLink(PEER, (p) => queues[i]!.push(p), handlers, [], fakePeerConnection);
      return { link, pc: link.pc as unknown as FakePeerConnection };
    });
    const [a, b] = sides as [(typeof sides)[0], (typeof sides)[0]];
    const pump = async () => {
      for (let round = 0; round < 20 && (queues[0]!.length || queues[1]!.length); round++) {
        const [toB, toA] = [queues[0]!.splice(0), queues[1]!.splice(0)];
        await Promise.all([
          ...toB.map((p) => b.link.handleSignal(p)),
          ...toA.map((p) => a.link.handleSignal(p)),
        ]);
        await flush();
      }
    };
    await a.link.createOffer();
    await pump();
    expect([a.link.polite, b.link.polite]).toEqual([false, true]);
    expect([a.pc.signalingState, b.pc.signalingState]).toEqual(["stable", "stable"]);

    // Both turn their camera on at once: both offer, and the offers cross.
    const renegotiations = [a.link.renegotiate(), b.link.renegotiate()];
    await Promise.all(renegotiations);
    expect([a.pc.signalingState, b.pc.signalingState]).toEqual([
      "have-local-offer",
      "have-local-offer",
    ]);
    await pump();
    await flush();
    await pump();
    // Both changes were negotiated: A's offer first (B rolled its own back), then B's again.
    expect([a.pc.signalingState, b.pc.signalingState]).toEqual(["stable", "stable"]);
    const offersApplied = (pc: FakePeerConnection) =>
      pc.applied.filter((d) => d.type === "offer").map((d) => d.sdp);
    expect(offersApplied(b.pc)).toEqual(["offer-1", "offer-2"]);
    expect(offersApplied(a.pc)).toEqual(["offer-4"]);
    expect(b.pc.offers).toHaveLength(2);
    // An ICE restart asked for while an offer is under way waits for it, and is made then.
    await a.link.renegotiate();
    a.pc.setIceState("failed");
    await flush();
    expect(a.pc.offers.at(-1)).toBeUndefined();
    await pump();
    expect(a.pc.offers.at(-1)).toEqual({ iceRestart: true });
    expect(a.link.iceRestartCount).toBe(1);
  });

  it("silence counts only while this page runs", async () => {
    // This page itself was held for longer than the allowance (the clock jumps, no tick ran):
    // what the peer sent meanwhile is still queued behind the tick, so nothing closes.
    const held = makeLink();
    await held.link.createOffer();
    const ch = held.pc.channels[0]!;
    ch.open();
    ch.deliver(KEEPALIVE);
    vi.setSystemTime(Date.now() + 3 * SILENCE_TIMEOUT_MS);
    vi.advanceTimersByTime(LIVENESS_TICK_MS);
    expect(held.link.isOpen()).toBe(true);
    ch.deliver(KEEPALIVE);
    // A peer that really went quiet is still noticed in the usual time.
    vi.advanceTimersByTime(SILENCE_TIMEOUT_MS);
    expect(held.handlers.onClose.mock.calls).toEqual([["peer-silent"]]);
  });

  it("a channel the peer left closing (it closed and died) closes the link within a tick", async () => {
    const { link, pc, handlers } = makeLink();
    await link.createOffer();
    const channel = pc.channels[0]!;
    channel.open();
    channel.remoteClosing();
    vi.advanceTimersByTime(LIVENESS_TICK_MS);
    expect(handlers.onClose.mock.calls).toEqual([["peer-left"]]);
    expect(link.isAlive()).toBe(false);
  });

  it("logs a failing onOpen instead of throwing", async () => {
    const { link, pc, handlers } = makeLink();
    handlers.onOpen.mockRejectedValue(new Error("step failed"));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    await link.createOffer();
    pc.channels[0]!.open();
    await flush();
    expect(error).toHaveBeenCalledWith("[webrtc] onOpen error:", expect.any(Error));
  });
});
