import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakePeerConnection, fakePeerConnection, flush } from "../../test/fakeRtc";
import type { SignalingClient } from "../signaling/SignalingClient";
import { KnownServerList } from "../signaling/serverUrls";
import { ConnectionManager } from "./ConnectionManager";
import { wire } from "./context";
import { combineHooks, withCoMembers, type PeerFeatureHooks } from "./hooks";
import { LinkCoordinator, OFFER_REQUEST_GRACE_MS } from "./LinkCoordinator";
import { PeerLink } from "./PeerLink";
import { RetryScheduler } from "./RetryScheduler";

const LOW = "1".repeat(64);
const MID = "5".repeat(64);
const HIGH = "a".repeat(64);

function setUp(
  local: string,
  options: {
    accepted?: string[];
    hooks?: Partial<PeerFeatureHooks>;
    device?: string;
    coMembers?: Set<string>;
  } = {},
) {
  FakePeerConnection.instances = [];
  const client = { connectToPeer: vi.fn(), sendSignal: vi.fn() };
  const accepted = new Set(options.accepted ?? []);
  const coMembers = options.coMembers ?? new Set<string>();
  const changed = vi.fn();
  const connMgr = new ConnectionManager(
    changed,
    (peerId, sendSignal, handlers) =>
      new PeerLink(peerId, sendSignal, handlers, [], fakePeerConnection),
    new RetryScheduler({ random: () => 0.5 }),
  );
  const knownServers = new KnownServerList("wss://seed.example.net");
  const coordinator = new LinkCoordinator({
    connMgr,
    hooks: combineHooks([options.hooks ?? {}]),
    contacts: withCoMembers(
      { dialTargets: () => [...accepted], isAccepted: (p) => accepted.has(p) },
      () => coMembers,
    ),
    knownServers,
    wire,
    signaling: () => client as unknown as SignalingClient,
    localPeerId: () => local,
    localDeviceId: () => options.device ?? "device-here",
  });
  const pcs = () => FakePeerConnection.instances;
  return { client, connMgr, coordinator, changed, accepted, pcs };
}

describe("LinkCoordinator", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("only the greater PeerId offers when the server reports the peer online", async () => {
    const high = setUp(HIGH);
    high.coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    expect(high.client.sendSignal).toHaveBeenCalledWith(
      MID,
      expect.objectContaining({ type: "offer", sdp: "offer-1" }),
    );

    // The lower side makes no connection of its own; it asks the other for an offer.
    const low = setUp(LOW);
    low.coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    low.coordinator.handleConnectResult({ targetPeerId: MID, connected: false });
    await flush();
    expect(low.pcs()).toHaveLength(0);
    expect(low.client.sendSignal.mock.calls).toEqual([[MID, { type: "offer-request" }]]);
    // Not while a negotiation it answered is under way.
    low.coordinator.handleSignal(MID, { type: "offer", sdp: "o", linkId: "m1" });
    await flush();
    low.coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    expect(low.client.sendSignal.mock.calls.map((c) => c[1].type)).toEqual([
      "offer-request",
      "answer",
    ]);
  });

  it("a connect-result for an open or negotiating link changes nothing", async () => {
    const { coordinator, client, pcs } = setUp(HIGH);
    coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    expect(client.sendSignal).toHaveBeenCalledTimes(1);
    // ICE connected, the channel not open yet: still the same negotiation.
    pcs()[0]!.setIceState("connected");
    coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    expect(client.sendSignal).toHaveBeenCalledTimes(1);
    expect(pcs()[0]!.channels).toHaveLength(1);
    pcs()[0]!.channels[0]!.open();
    await flush();
    coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    expect(pcs()).toHaveLength(1);
    expect(client.sendSignal).toHaveBeenCalledTimes(1);
  });

  it("answers a second offer on the same connection; a failed one is replaced", async () => {
    const { coordinator, client, pcs } = setUp(LOW);
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o1" });
    await flush();
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o2" });
    await flush();
    expect(pcs()).toHaveLength(1);
    expect(client.sendSignal.mock.calls.map((c) => c[1].type)).toEqual(["answer", "answer"]);
    pcs()[0]!.connectionState = "failed";
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o3" });
    await flush();
    expect(pcs()).toHaveLength(2);
    expect(pcs()[0]!.connectionState).toBe("closed");
  });

  it("an offer under a new link id replaces the link; answers and candidates for gone links are dropped", async () => {
    const onChannelClose = vi.fn();
    const { coordinator, connMgr, client, pcs } = setUp(LOW, {
      accepted: [HIGH],
      hooks: { onChannelClose },
    });
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o1", linkId: "h1" });
    await flush();
    const first = connMgr.get(HIGH)!;
    pcs()[0]!.receiveChannel().open();
    await flush();

    // The same link renegotiates: same connection.
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o2", linkId: "h1" });
    await flush();
    expect(connMgr.get(HIGH)).toBe(first);
    // A candidate of another link of the peer is not applied.
    const candidate = { candidate: "c", sdpMid: "0", sdpMLineIndex: 0 };
    coordinator.handleSignal(HIGH, { type: "ice-candidate", ...candidate, linkId: "h0" });
    coordinator.handleSignal(HIGH, { type: "ice-candidate", ...candidate, linkId: "h1" });
    await flush();
    expect(pcs()[0]!.candidates).toHaveLength(1);

    // The peer came back with a new link while ours still looks open: it takes the old one's
    // place at once; the old one's closing sequence runs, and no retry is scheduled.
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o3", linkId: "h2" });
    await flush();
    const second = connMgr.get(HIGH)!;
    expect(second).not.toBe(first);
    expect(first.isAlive()).toBe(false);
    expect(second.remoteLinkId).toBe("h2");
    expect(onChannelClose).toHaveBeenCalledWith(HIGH);
    expect(connMgr.isReconnecting(HIGH)).toBe(false);
    expect(client.sendSignal.mock.calls.at(-1)).toEqual([
      HIGH,
      expect.objectContaining({ type: "answer", linkId: second.linkId, toLinkId: "h2" }),
    ]);

    // The offering side drops an answer meant for a link it replaced.
    const high = setUp(HIGH);
    high.coordinator.handleConnectResult({ targetPeerId: LOW, connected: true });
    await flush();
    const stale = high.connMgr.get(LOW)!.linkId;
    high.connMgr.get(LOW)!.close();
    high.coordinator.handleConnectResult({ targetPeerId: LOW, connected: true });
    await flush();
    high.coordinator.handleSignal(LOW, { type: "answer", sdp: "a", toLinkId: stale });
    await flush();
    expect(high.pcs()[1]!.remoteDescription).toBeNull();
    const current = high.connMgr.get(LOW)!.linkId;
    high.coordinator.handleSignal(LOW, { type: "answer", sdp: "a", toLinkId: current });
    await flush();
    expect(high.pcs()[1]!.remoteDescription).toEqual({ type: "answer", sdp: "a" });
  });

  it("an offer request from a contact gets a fresh link that replaces a stale one", async () => {
    const onChannelClose = vi.fn();
    const { coordinator, connMgr, client, pcs } = setUp(HIGH, {
      accepted: [MID],
      hooks: { onChannelClose },
    });
    coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    pcs()[0]!.channels[0]!.open();
    await flush();
    const stale = connMgr.get(MID)!;

    // The peer says it has no link (it restarted): ours is stale, a new one offers.
    coordinator.handleSignal(MID, { type: "offer-request" });
    await flush();
    const fresh = connMgr.get(MID)!;
    expect(fresh).not.toBe(stale);
    expect(stale.isAlive()).toBe(false);
    expect(onChannelClose).toHaveBeenCalledTimes(1);
    expect(connMgr.isReconnecting(MID)).toBe(false);
    const offers = client.sendSignal.mock.calls.filter((c) => c[1].type === "offer");
    expect(offers.map((c) => c[1].linkId)).toEqual([stale.linkId, fresh.linkId]);

    // Asked again while that offer is under way: the request most likely crossed it, so the
    // offer gets its grace; one that still has not opened by then is replaced, quietly.
    coordinator.handleSignal(MID, { type: "offer-request" });
    await flush();
    expect(pcs()).toHaveLength(2);
    vi.advanceTimersByTime(OFFER_REQUEST_GRACE_MS);
    await flush();
    expect(pcs()).toHaveLength(3);
    expect(onChannelClose).toHaveBeenCalledTimes(1);
    // An offer that opens within its grace is kept.
    coordinator.handleSignal(MID, { type: "offer-request" });
    pcs()[2]!.channels[0]!.open();
    vi.advanceTimersByTime(OFFER_REQUEST_GRACE_MS);
    await flush();
    expect(pcs()).toHaveLength(3);

    // Nobody else gets a link by asking, and the lower side never offers on request.
    coordinator.handleSignal(LOW, { type: "offer-request" });
    await flush();
    expect(pcs()).toHaveLength(3);
    const low = setUp(LOW, { accepted: [HIGH] });
    low.coordinator.handleSignal(HIGH, { type: "offer-request" });
    await flush();
    expect(low.pcs()).toHaveLength(0);
  });

  it("an ICE restart for a link of ours that is gone is not answered: a fresh link is started", async () => {
    // A page that started again gets the peer's restart offer for the link its last run held.
    const restart = {
      type: "offer",
      sdp: "r",
      linkId: "old-theirs",
      toLinkId: "old-ours",
    } as const;
    const high = setUp(HIGH, { accepted: [LOW] });
    high.coordinator.handleSignal(LOW, restart);
    await flush();
    // The offering side offers anew, under a link the peer will take in place of its stale one.
    const offered = high.client.sendSignal.mock.calls.map((c) => c[1]);
    expect(offered).toEqual([expect.objectContaining({ type: "offer", sdp: "offer-1" })]);
    expect(offered[0]).not.toHaveProperty("toLinkId");
    expect(high.connMgr.get(LOW)!.polite).toBe(false);

    // The waiting side asks for one, answering nothing.
    const low = setUp(LOW, { accepted: [HIGH] });
    low.coordinator.handleSignal(HIGH, { ...restart, deviceId: "their-device" });
    await flush();
    expect(low.pcs()).toHaveLength(0);
    expect(low.client.sendSignal.mock.calls).toEqual([
      [HIGH, { type: "offer-request", toDeviceId: "their-device" }],
    ]);

    // Addressed to the link we hold, it is a renegotiation like any other.
    low.coordinator.handleSignal(HIGH, { type: "offer", sdp: "o1", linkId: "h1" });
    await flush();
    const held = low.connMgr.get(HIGH)!;
    low.coordinator.handleSignal(HIGH, { ...restart, linkId: "h1", toLinkId: held.linkId });
    await flush();
    expect(low.connMgr.get(HIGH)).toBe(held);
    expect(low.client.sendSignal.mock.calls.map((c) => c[1].type)).toEqual([
      "offer-request",
      "answer",
      "answer",
    ]);
  });

  it("dial pass asks for contacts without an open link or retry entry", async () => {
    const { coordinator, client, connMgr, accepted, pcs } = setUp(HIGH);
    accepted.add(LOW).add(MID);
    coordinator.handleSignal(LOW, { type: "offer", sdp: "o" });
    await flush();
    pcs()[0]!.receiveChannel().open();
    connMgr.retryScheduler.scheduleRetry(MID, () => {});
    coordinator.dialPass();
    expect(client.connectToPeer.mock.calls).toEqual([[HIGH]]);
    client.connectToPeer.mockClear();
    connMgr.retryScheduler.cancel(MID);
    coordinator.dialPass();
    // The own identity too: its other devices.
    expect(client.connectToPeer.mock.calls).toEqual([[MID], [HIGH]]);
  });

  it("group co-members are dialled, answered and retried like contacts until unlinked", async () => {
    const coMembers = new Set([MID]);
    const onChannelClose = vi.fn();
    const { coordinator, client, connMgr, pcs } = setUp(HIGH, {
      coMembers,
      hooks: { onChannelClose },
    });
    coordinator.dialPass();
    expect(client.connectToPeer.mock.calls).toEqual([[MID], [HIGH]]);
    // The co-member asks for an offer and gets one; a stranger asking gets nothing.
    coordinator.handleSignal(LOW, { type: "offer-request" });
    coordinator.handleSignal(MID, { type: "offer-request" });
    await flush();
    expect(pcs()).toHaveLength(1);
    pcs()[0]!.channels[0]!.open();
    await flush();
    // A dropped link to it is retried.
    connMgr.get(MID)!.closeWithReason("ice-failed");
    expect(connMgr.isReconnecting(MID)).toBe(true);
    coordinator.handleSignal(MID, { type: "offer-request" });
    await flush();
    pcs()[1]!.channels[0]!.open();
    await flush();
    expect(connMgr.get(MID)?.isOpen()).toBe(true);

    // Still a co-member: unlinking leaves it alone.
    coordinator.unlink(MID);
    expect(connMgr.get(MID)?.isOpen()).toBe(true);
    // It shares no group any more: its link closes with the closing sequence, no retry follows,
    // the dial pass leaves it out, and its offers and requests go unanswered.
    coMembers.delete(MID);
    onChannelClose.mockClear();
    coordinator.unlink(MID);
    expect(connMgr.get(MID)).toBeUndefined();
    expect(pcs()[1]!.connectionState).toBe("closed");
    expect(onChannelClose).toHaveBeenCalledWith(MID);
    expect(connMgr.isReconnecting(MID)).toBe(false);
    client.connectToPeer.mockClear();
    coordinator.dialPass();
    expect(client.connectToPeer.mock.calls).toEqual([[HIGH]]);
    coordinator.handleSignal(MID, { type: "offer-request" });
    coordinator.handleSignal(MID, { type: "offer", sdp: "o", linkId: "m9" });
    await flush();
    expect(pcs()).toHaveLength(2);
    // Sharing a group again lifts the refusal.
    coMembers.add(MID);
    coordinator.handleSignal(MID, { type: "offer-request" });
    await flush();
    expect(pcs()).toHaveLength(3);
  });

  it("devices of one identity link on request, the greater device id offering", async () => {
    const d1 = setUp(MID, { device: "device-1" });
    const d2 = setUp(MID, { device: "device-2" });
    // Both learn from the server that another device of theirs is online and ask.
    d1.coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    d2.coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    expect(d1.client.sendSignal.mock.calls).toEqual([[MID, { type: "offer-request" }]]);
    // The lower device answers the greater's request by asking back (the greater one may have
    // started last); the greater offers to the asker only.
    d1.coordinator.handleSignal(MID, { type: "offer-request", deviceId: "device-2" });
    expect(d1.client.sendSignal.mock.calls.at(-1)).toEqual([
      MID,
      { type: "offer-request", toDeviceId: "device-2" },
    ]);
    d2.coordinator.handleSignal(MID, { type: "offer-request", deviceId: "device-1" });
    await flush();
    expect(d1.connMgr.get(MID)).toBeUndefined();
    const offer = d2.client.sendSignal.mock.calls.at(-1)![1];
    expect(offer).toMatchObject({ type: "offer", toDeviceId: "device-1" });
    // A third device of the identity drops what is addressed to another.
    const d3 = setUp(MID, { device: "device-3" });
    d3.coordinator.handleSignal(MID, { ...offer, deviceId: "device-2" });
    await flush();
    expect(d3.connMgr.get(MID)).toBeUndefined();
    // The addressed one answers; signals that name no device, or this one, are not its own
    // identity's other device and are dropped.
    d1.coordinator.handleSignal(MID, { ...offer, deviceId: "device-2" });
    const linked = d1.connMgr.get(MID);
    expect(linked?.remoteDeviceId).toBe("device-2");
    d1.coordinator.handleSignal(MID, { type: "offer", sdp: "o", linkId: "x" });
    d1.coordinator.handleSignal(MID, {
      type: "offer",
      sdp: "o",
      linkId: "y",
      deviceId: "device-1",
    });
    await flush();
    expect(d1.connMgr.get(MID)).toBe(linked);
    expect(d1.client.sendSignal.mock.calls.at(-1)![1]).toMatchObject({
      type: "answer",
      toDeviceId: "device-2",
    });
  });

  it("one device of a peer holds the link; the others are left unanswered until it goes", async () => {
    // The peer offers from one device; another device's offer and request are dropped.
    const { coordinator, connMgr, pcs } = setUp(LOW, { accepted: [HIGH] });
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o1", linkId: "h1", deviceId: "pc" });
    await flush();
    pcs()[0]!.receiveChannel().open();
    const held = connMgr.get(HIGH)!;
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o2", linkId: "h2", deviceId: "laptop" });
    coordinator.handleSignal(HIGH, { type: "offer-request", deviceId: "laptop" });
    await flush();
    expect(connMgr.get(HIGH)).toBe(held);
    expect(pcs()).toHaveLength(1);
    // The same device coming back with a new link replaces its old one.
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o3", linkId: "h3", deviceId: "pc" });
    await flush();
    expect(connMgr.get(HIGH)!.remoteLinkId).toBe("h3");
    // Once the link is gone, another device links.
    connMgr.get(HIGH)!.close();
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o4", linkId: "h4", deviceId: "laptop" });
    await flush();
    expect(connMgr.get(HIGH)!.remoteDeviceId).toBe("laptop");

    // Offering to a peer with two devices: the first answer wins, the second is dropped.
    const high = setUp(HIGH, { accepted: [LOW] });
    high.coordinator.handleConnectResult({ targetPeerId: LOW, connected: true });
    await flush();
    const link = high.connMgr.get(LOW)!;
    high.coordinator.handleSignal(LOW, {
      type: "answer",
      sdp: "a1",
      linkId: "l1",
      toLinkId: link.linkId,
      deviceId: "pc",
    });
    high.coordinator.handleSignal(LOW, {
      type: "answer",
      sdp: "a2",
      linkId: "l2",
      toLinkId: link.linkId,
      deviceId: "laptop",
    });
    await flush();
    expect(high.pcs()[0]!.remoteDescription).toEqual({ type: "answer", sdp: "a1" });
    expect(link.remoteDeviceId).toBe("pc");
  });

  it("runs the opening steps in order and sends the known servers", async () => {
    const calls: string[] = [];
    const step =
      (name: string) =>
      async (peerId: string): Promise<void> => {
        calls.push(`${name}:${peerId.slice(0, 1)}`);
      };
    const { coordinator, connMgr, pcs, changed } = setUp(LOW, {
      hooks: {
        sendKeyExchange: step("key"),
        startHistorySync: step("sync"),
        redistributeGroupKeys: async () => {
          calls.push("groups");
          throw new Error("no groups");
        },
        settleContactRequests: step("contacts"),
        announcePresence: (p) => void calls.push(`presence:${p.slice(0, 1)}`),
        flushOutboundQueue: step("queue"),
        resumeTransfers: step("transfers"),
      },
    });
    connMgr.retryScheduler.scheduleRetry(HIGH, () => {});
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o" });
    await flush();
    const channel = pcs()[0]!.receiveChannel();
    channel.open();
    await flush();
    expect(calls).toEqual([
      "key:a",
      "sync:a",
      "groups",
      "contacts:a",
      "presence:a",
      "queue:a",
      "transfers:a",
    ]);
    expect(JSON.parse(channel.sent.find((t) => !t.includes("keepalive"))!)).toEqual({
      type: "known-servers",
      urls: ["wss://seed.example.net"],
      v: 1,
    });
    expect(connMgr.isReconnecting(HIGH)).toBe(false);
    expect(changed).toHaveBeenCalled();
  });

  it("stops the opening sequence when the link was replaced meanwhile", async () => {
    const sendKeyExchange = vi.fn(async () => {});
    const { coordinator, connMgr, pcs } = setUp(LOW, { hooks: { sendKeyExchange } });
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o" });
    await flush();
    const channel = pcs()[0]!.receiveChannel();
    connMgr.delete(HIGH);
    channel.open();
    await flush();
    expect(sendKeyExchange).not.toHaveBeenCalled();
  });

  it("closing keeps a replacement link and redials an accepted contact with backoff", async () => {
    const onChannelClose = vi.fn();
    const { coordinator, connMgr, client, pcs, accepted } = setUp(HIGH, {
      accepted: [MID],
      hooks: { onChannelClose },
    });
    coordinator.handleConnectResult({ targetPeerId: MID, connected: true });
    await flush();
    const first = connMgr.get(MID)!;
    pcs()[0]!.channels[0]!.open();
    await flush();

    // A replacement appears (say the peer offered anew after its restart), then the old closes.
    first.pc.close();
    coordinator.handleSignal(MID, { type: "offer", sdp: "o" });
    await flush();
    const replacement = connMgr.get(MID)!;
    expect(replacement).not.toBe(first);
    coordinator.onClose(MID, first, null);
    expect(connMgr.get(MID)).toBe(replacement);
    expect(onChannelClose).toHaveBeenCalledWith(MID);

    // The replacement drops: the link leaves the manager and the contact is retried.
    pcs()[1]!.receiveChannel().remoteClose();
    expect(connMgr.get(MID)).toBeUndefined();
    expect(connMgr.isReconnecting(MID)).toBe(true);
    coordinator.dialPass();
    expect(client.connectToPeer).not.toHaveBeenCalledWith(MID);
    client.connectToPeer.mockClear();
    vi.advanceTimersByTime(1000);
    expect(client.connectToPeer.mock.calls).toEqual([[MID]]);
    vi.advanceTimersByTime(2000);
    expect(client.connectToPeer).toHaveBeenCalledTimes(2);

    // No longer a contact: the retry ends.
    accepted.delete(MID);
    vi.advanceTimersByTime(4000);
    expect(connMgr.isReconnecting(MID)).toBe(false);
    expect(client.connectToPeer).toHaveBeenCalledTimes(2);
  });

  it("a link closed explicitly, or to a non-contact, is not retried", async () => {
    const { coordinator, connMgr, pcs } = setUp(LOW, { accepted: [HIGH] });
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o" });
    coordinator.handleSignal(MID, { type: "offer", sdp: "o" });
    await flush();
    const [toHigh, toMid] = [pcs()[0]!.receiveChannel(), pcs()[1]!.receiveChannel()];
    toHigh.open();
    toMid.open();
    await flush();
    connMgr.explicitlyClosed.add(HIGH);
    toHigh.remoteClose();
    toMid.remoteClose();
    expect(connMgr.getReconnectingPeerIds().size).toBe(0);
  });

  it("inbound data reaches onPeerMessage; a throwing handler is only logged", async () => {
    const onPeerMessage = vi.fn(() => {
      throw new Error("bad");
    });
    const { coordinator, pcs } = setUp(LOW, { hooks: { onPeerMessage } });
    coordinator.handleSignal(HIGH, { type: "offer", sdp: "o" });
    await flush();
    const channel = pcs()[0]!.receiveChannel();
    channel.open();
    channel.deliver("{}");
    channel.deliver("{}");
    expect(onPeerMessage).toHaveBeenCalledTimes(2);
    expect(onPeerMessage).toHaveBeenCalledWith(HIGH, "{}");
  });
});
