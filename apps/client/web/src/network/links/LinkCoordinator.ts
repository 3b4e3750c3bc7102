// Who dials whom, and what runs when a data channel opens or closes. The dial pass asks the
// server for every contact without a link; when the server reports a peer online, the side with
// the greater PeerId offers and the other answers. The side that waits asks the other for an
// offer when it has no live link, so a peer that restarted (or whose link died on one side only)
// is linked again as soon as either side looks for the other.
//
// Negotiation messages carry link ids (see `LinkIds`): an offer under a new id is a new link of
// the peer and replaces whatever this side still holds; answers and candidates meant for a link
// that is gone are dropped.
//
// An identity may run on several devices, and the server hands a signal to all of them. Each
// message names its sending device and, once known, the device it is for; a device drops what
// is meant for another. One device of a peer holds the link at a time: while a link with one of
// its devices stands, the others' offers and requests are left unanswered (they retry with
// backoff and link once it is gone). The own identity's other device is dialled like a contact;
// as both sides share one PeerId, the device with the greater id offers when the other asks.

import { getLogger } from "../../lib/logger";
import type { SignalingClient } from "../signaling/SignalingClient";
import type { ConnectResult, SignalPayload } from "../signaling/protocol";
import type { KnownServerList } from "../signaling/serverUrls";
import type { ConnectionManager } from "./ConnectionManager";
import type { Wire } from "./context";
import type { ContactDirectory, PeerFeatureHooks } from "./hooks";
import { id8 } from "../dispatch/envelope";
import type { CloseReason, PeerLink, PeerLinkHandlers } from "./PeerLink";

export const DIAL_INTERVAL_MS = 10_000;
export const FIRST_DIAL_DELAY_MS = 500;
/**
 * An offer request that finds an offer of ours under way most often crossed it on the way (the
 * peer asked before our offer reached it): that offer is given this long to open its link before
 * a fresh one replaces it.
 */
export const OFFER_REQUEST_GRACE_MS = 4_000;

const log = getLogger("webrtc");

export interface LinkCoordinatorDeps {
  connMgr: ConnectionManager;
  hooks: PeerFeatureHooks;
  contacts: ContactDirectory;
  knownServers: KnownServerList;
  wire: Wire;
  signaling(): SignalingClient | null;
  localPeerId(): string | null;
  /** This device's id as registered with the server, or null without a client. */
  localDeviceId(): string | null;
}

export class LinkCoordinator {
  /** Peers unlinked on purpose: their offers are refused while they are no dial target. */
  private readonly refused = new Set<string>();

  constructor(private readonly deps: LinkCoordinatorDeps) {}

  /**
   * Closes the link to a peer that is no longer a dial target (it shares no group with us any
   * more and is no contact) with a goodbye, runs the closing sequence, and refuses the peer's
   * offers and offer requests from now on, until it becomes a dial target again. A peer that is
   * still a dial target is left alone.
   */
  unlink(peerId: string): void {
    if (peerId === this.deps.localPeerId() || this.dialTargets().includes(peerId)) return;
    const { connMgr } = this.deps;
    this.refused.add(peerId);
    const link = connMgr.get(peerId);
    link?.leave();
    connMgr.closeAndRemove(peerId);
    if (link) {
      log.info(`${id8(peerId)}... shares no group and is no contact — link closed`);
      this.onClose(peerId, link, null);
    } else {
      connMgr.notifyConnectionsChanged();
    }
  }

  /** Whether signals from the peer are refused (it was unlinked and is no dial target again). */
  private isRefused(peerId: string): boolean {
    if (!this.refused.has(peerId)) return false;
    if (!this.dialTargets().includes(peerId)) return true;
    this.refused.delete(peerId);
    this.deps.connMgr.clearExplicitClose(peerId);
    return false;
  }

  /** Sends `connect-to-peer` for each contact with no open link and no retry entry. */
  dialPass(): void {
    const client = this.deps.signaling();
    if (!client) return;
    const { connMgr } = this.deps;
    for (const peerId of this.dialTargets()) {
      if (connMgr.get(peerId)?.isOpen()) continue;
      if (connMgr.retryScheduler.isRetrying(peerId)) continue;
      client.connectToPeer(peerId);
    }
  }

  /** The contacts to dial and, for its other devices, the own identity. */
  private dialTargets(): string[] {
    const local = this.deps.localPeerId();
    const targets = this.deps.contacts.dialTargets();
    return local && !targets.includes(local) ? [...targets, local] : targets;
  }

  /**
   * The server's answer to `connect-to-peer`: the greater PeerId offers. Devices of the own
   * identity always ask, and the greater device id answers with an offer.
   */
  handleConnectResult(result: ConnectResult): void {
    if (!result.connected) return;
    const local = this.deps.localPeerId();
    if (!local) return;
    const target = result.targetPeerId;
    const existing = this.deps.connMgr.get(target);
    if (existing?.isOpen()) return;
    if (local <= target) {
      log.debug(`contact ${id8(target)}... online, waiting for them to initiate`);
      // Without a live link of ours the peer may believe its old one still stands, or its offer
      // went to a page of ours that is gone: ask it for a fresh offer.
      if (!(existing?.isAlive() && existing.isNegotiating())) {
        this.deps.signaling()?.sendSignal(target, { type: "offer-request" });
      }
      return;
    }
    // An offer already in flight has its own ICE timer; offering again would only restart it.
    if (existing?.isAlive() && existing.isNegotiating()) return;
    log.info(`contact ${id8(target)}... is online, initiating connection`);
    const link = this.linkFor(target);
    if (!link.isOpen()) {
      link.createOffer().catch((err: unknown) => log.error("createOffer failed:", err));
    }
  }

  /**
   * A negotiation message from a peer: an offer goes to that peer's live link (a renegotiation)
   * unless it names a new link, which then replaces the old one; answers and candidates go to the
   * link they name.
   */
  handleSignal(fromPeerId: string, payload: SignalPayload): void {
    const { connMgr } = this.deps;
    const device = this.deps.localDeviceId();
    // Meant for another device of this identity, or an own device that does not name itself.
    if (payload.toDeviceId !== undefined && device !== null && payload.toDeviceId !== device) {
      return;
    }
    if (fromPeerId === this.deps.localPeerId() && !this.isOtherOwnDevice(payload.deviceId)) return;
    if (this.isRefused(fromPeerId)) {
      log.debug(`dropped ${payload.type} from ${id8(fromPeerId)}... — no longer linked with`);
      return;
    }
    const existing = connMgr.get(fromPeerId);
    const live = existing?.isAlive() ? existing : undefined;
    if (live && this.fromOtherDevice(live, payload)) {
      log.debug(
        `dropped ${payload.type} from another device of ${id8(fromPeerId)}... — one is linked`,
      );
      return;
    }
    let link: PeerLink;
    switch (payload.type) {
      case "offer-request":
        this.answerOfferRequest(fromPeerId, live, payload.deviceId);
        return;
      case "offer":
        if (payload.toLinkId !== undefined && payload.toLinkId !== live?.linkId) {
          // A renegotiation or ICE restart of a link of ours that is gone (this page started
          // again, or the link was replaced): the peer holds a stale link. Answering it would
          // make a link the peer does not wait for; a fresh one is asked for instead.
          log.debug(`dropped offer from ${id8(fromPeerId)}... for a link that is gone`);
          if (!live) this.relink(fromPeerId, payload.deviceId);
          return;
        }
        if (live && payload.linkId && live.remoteLinkId && payload.linkId !== live.remoteLinkId) {
          log.info(`${id8(fromPeerId)}... opened a new link — replacing the old one`);
          link = this.linkFor(fromPeerId, true);
        } else {
          link = this.linkFor(fromPeerId);
        }
        break;
      default:
        // An answer or a candidate belongs to a link of ours that exists.
        if (!live || !this.meantFor(live, payload)) {
          log.debug(`dropped ${payload.type} from ${id8(fromPeerId)}... for a link that is gone`);
          return;
        }
        link = live;
    }
    link.handleSignal(payload).catch((err: unknown) => log.error("handleSignal failed:", err));
  }

  /**
   * Starts a fresh link with a peer that holds a stale one: the side that offers by the PeerId
   * rule offers, the other asks for an offer.
   */
  private relink(peerId: string, fromDevice: string | undefined): void {
    const local = this.deps.localPeerId();
    if (!local || !this.dialTargets().includes(peerId)) return;
    const device = this.deps.localDeviceId();
    const offers =
      peerId === local ? !!device && !!fromDevice && device > fromDevice : local > peerId;
    if (offers) {
      this.answerOfferRequest(peerId, undefined, fromDevice);
    } else {
      this.deps.signaling()?.sendSignal(peerId, {
        type: "offer-request",
        ...(fromDevice !== undefined ? { toDeviceId: fromDevice } : {}),
      });
    }
  }

  private isOtherOwnDevice(deviceId: string | undefined): boolean {
    const device = this.deps.localDeviceId();
    return deviceId !== undefined && device !== null && deviceId !== device;
  }

  /** The message comes from a device of the peer other than the one this link is with. */
  private fromOtherDevice(link: PeerLink, payload: SignalPayload): boolean {
    return (
      payload.deviceId !== undefined &&
      link.remoteDeviceId !== null &&
      payload.deviceId !== link.remoteDeviceId
    );
  }

  /** Whether an answer or candidate names this link (peers that send no ids always match). */
  private meantFor(link: PeerLink, payload: SignalPayload): boolean {
    if (payload.toLinkId !== undefined && payload.toLinkId !== link.linkId) return false;
    if (payload.type === "answer") return true;
    return !(payload.linkId && link.remoteLinkId && payload.linkId !== link.remoteLinkId);
  }

  /**
   * The peer waits for our offer and holds no live link of its own: whatever we hold is stale
   * (it restarted, closed its side, or never got our offer), so a fresh link offers. An offer of
   * ours still under way gets a short grace first, as the request most likely crossed it. Only
   * the side that offers by the PeerId rule answers (between own devices, the greater device
   * id), and only to a peer it would dial itself. The new link is addressed to the asking device.
   */
  private answerOfferRequest(
    peerId: string,
    live: PeerLink | undefined,
    fromDevice: string | undefined,
    waited = false,
  ): void {
    const local = this.deps.localPeerId();
    if (!local || !this.dialTargets().includes(peerId)) return;
    if (peerId === local) {
      const device = this.deps.localDeviceId();
      if (!device || !fromDevice || device === fromDevice) return;
      if (device < fromDevice) {
        // The other device offers: ask it, unless a link with it is already under way.
        if (!live?.isAlive()) {
          this.deps
            .signaling()
            ?.sendSignal(peerId, { type: "offer-request", toDeviceId: fromDevice });
        }
        return;
      }
    } else if (local <= peerId) {
      return;
    }
    if (live && !waited && !live.isOpen() && live.isNegotiating()) {
      setTimeout(() => {
        const { connMgr } = this.deps;
        if (connMgr.get(peerId) === live && live.isAlive() && !live.isOpen()) {
          this.answerOfferRequest(peerId, live, fromDevice, true);
        }
      }, OFFER_REQUEST_GRACE_MS);
      return;
    }
    log.info(`contact ${id8(peerId)}... asks for a connection, initiating`);
    const link = this.linkFor(peerId, live !== undefined);
    link.remoteDeviceId = fromDevice ?? null;
    link.createOffer().catch((err: unknown) => log.error("createOffer failed:", err));
  }

  /** The peer's live link, or a new one; `replace` puts a new one in place of the current. */
  private linkFor(peerId: string, replace = false): PeerLink {
    const { connMgr } = this.deps;
    const sendSignal = (payload: SignalPayload): void =>
      this.deps.signaling()?.sendSignal(peerId, payload);
    // The handlers need the link itself, which exists only after it was made.
    let created: PeerLink | null = null;
    const handlers: PeerLinkHandlers = {
      onOpen: () => this.onOpen(peerId, created!),
      onClose: (reason) => this.onClose(peerId, created!, reason),
      onMessage: (data) => this.onMessage(peerId, data),
      onTrack: (event) => {
        if (connMgr.get(peerId) !== created) return;
        try {
          this.deps.hooks.onTrack(peerId, event);
        } catch (err) {
          log.error("track handler failed:", err);
        }
      },
      onSideChannel: (channel) => {
        if (connMgr.get(peerId) !== created) {
          channel.close();
          return;
        }
        try {
          this.deps.hooks.onSideChannel(peerId, channel);
        } catch (err) {
          log.error("side channel handler failed:", err);
          channel.close();
        }
      },
    };
    const link = replace
      ? connMgr.replace(peerId, sendSignal, handlers)
      : connMgr.getOrCreate(peerId, sendSignal, handlers);
    created ??= link;
    return link;
  }

  /** The data channel opening sequence. */
  async onOpen(peerId: string, link: PeerLink): Promise<void> {
    const { connMgr, hooks } = this.deps;
    log.info(`data channel open with ${id8(peerId)}...`);
    connMgr.retryScheduler.reset(peerId);
    connMgr.notifyConnectionsChanged();
    if (connMgr.get(peerId) !== link) return;

    await hooks.sendKeyExchange(peerId);
    await hooks.startHistorySync(peerId);
    const servers = this.deps.knownServers.read();
    if (servers.length > 0) {
      connMgr.sendTo(peerId, this.deps.wire({ type: "known-servers", urls: servers }));
    }
    try {
      await hooks.redistributeGroupKeys(peerId);
    } catch (err) {
      log.warn("failed to redistribute group keys:", err);
    }
    await hooks.settleContactRequests(peerId);
    hooks.announcePresence(peerId);
    await hooks.flushOutboundQueue(peerId);
    await hooks.resumeTransfers(peerId);
  }

  /** The data channel closing sequence. */
  onClose(peerId: string, link: PeerLink, reason: CloseReason | null): void {
    const { connMgr, hooks, contacts } = this.deps;
    log.info(`data channel closed with ${id8(peerId)}...${reason ? ` (${reason})` : ""}`);
    if (connMgr.get(peerId) === link) connMgr.delete(peerId);
    connMgr.notifyConnectionsChanged();

    for (const step of [hooks.onChannelClose, hooks.interruptTransfers, hooks.endCall]) {
      try {
        step(peerId);
      } catch (err) {
        log.error("channel close step failed:", err);
      }
    }

    // A replacement link already in place carries on; only a peer left without a link is
    // retried.
    const replaced = connMgr.get(peerId) !== undefined;
    if (
      !replaced &&
      (contacts.isAccepted(peerId) || peerId === this.deps.localPeerId()) &&
      !connMgr.wasExplicitlyClosed(peerId) &&
      this.deps.signaling()
    ) {
      this.scheduleRedial(peerId);
      connMgr.notifyConnectionsChanged();
    }
  }

  /**
   * Retries a dropped accepted contact with backoff: each time the timer fires the server is
   * asked for the peer again, until a link opens (the opening sequence resets the entry), the
   * contact is no longer accepted, or the entries are cancelled (server switch, teardown).
   */
  private scheduleRedial(peerId: string): void {
    const { connMgr, contacts } = this.deps;
    connMgr.retryScheduler.scheduleRetry(peerId, () => {
      if (!contacts.isAccepted(peerId) && peerId !== this.deps.localPeerId()) {
        connMgr.retryScheduler.cancel(peerId);
        connMgr.notifyConnectionsChanged();
        return;
      }
      const client = this.deps.signaling();
      if (!client) return;
      if (connMgr.get(peerId)?.isOpen()) return;
      log.debug(`contact ${id8(peerId)}... not in topology, waiting for discovery`);
      client.connectToPeer(peerId);
      this.scheduleRedial(peerId);
    });
  }

  private onMessage(peerId: string, data: unknown): void {
    try {
      const result = this.deps.hooks.onPeerMessage(peerId, data);
      if (result instanceof Promise) {
        result.catch((err: unknown) => log.error("unhandled error in message handler:", err));
      }
    } catch (err) {
      log.error("unhandled error in message handler:", err);
    }
  }
}
