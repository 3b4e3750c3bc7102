// At most one PeerLink per peer, the set of connected and reconnecting peers for the screens,
// and the RetryScheduler that marks peers whose link dropped.

import { PeerLink, type PeerLinkHandlers, type SendSignal } from "./PeerLink";
import { RetryScheduler } from "./RetryScheduler";

export type LinkFactory = (
  peerId: string,
  sendSignal: SendSignal,
  handlers: PeerLinkHandlers,
) => PeerLink;

export class ConnectionManager {
  readonly connections = new Map<string, PeerLink>();
  readonly explicitlyClosed = new Set<string>();

  constructor(
    private readonly onConnectionsChanged: () => void,
    private readonly createLink: LinkFactory = (peerId, sendSignal, handlers) =>
      new PeerLink(peerId, sendSignal, handlers),
    readonly retryScheduler: RetryScheduler = new RetryScheduler(),
  ) {}

  /** The live link to the peer; a dead one is closed and replaced by a new, stored link. */
  getOrCreate(peerId: string, sendSignal: SendSignal, handlers: PeerLinkHandlers): PeerLink {
    const existing = this.connections.get(peerId);
    if (existing?.isAlive()) return existing;
    existing?.close();
    const link = this.createLink(peerId, sendSignal, handlers);
    this.connections.set(peerId, link);
    return link;
  }

  /**
   * Puts a new link in the place of the peer's current one. An old link that is open closes with
   * "replaced" (its closing sequence runs and finds the replacement in place); one that never
   * opened closes quietly.
   */
  replace(peerId: string, sendSignal: SendSignal, handlers: PeerLinkHandlers): PeerLink {
    const old = this.connections.get(peerId);
    const link = this.createLink(peerId, sendSignal, handlers);
    this.connections.set(peerId, link);
    if (old?.isOpen()) old.closeWithReason("replaced");
    else old?.close();
    return link;
  }

  get(peerId: string): PeerLink | undefined {
    return this.connections.get(peerId);
  }

  delete(peerId: string): boolean {
    return this.connections.delete(peerId);
  }

  values(): IterableIterator<PeerLink> {
    return this.connections.values();
  }

  closeAndRemove(peerId: string): void {
    this.explicitlyClosed.add(peerId);
    this.retryScheduler.cancel(peerId);
    this.connections.get(peerId)?.close();
    this.connections.delete(peerId);
  }

  /**
   * Closes every link quietly (no closing sequence runs) and forgets all retries. Open links say
   * goodbye first, so that their peers see them go at once.
   */
  closeAll(): void {
    for (const link of this.connections.values()) link.leave();
    this.connections.clear();
    this.retryScheduler.cancelAll();
    this.explicitlyClosed.clear();
  }

  wasExplicitlyClosed(peerId: string): boolean {
    return this.explicitlyClosed.has(peerId);
  }

  clearExplicitClose(peerId: string): void {
    this.explicitlyClosed.delete(peerId);
  }

  getConnectedPeerIds(): Set<string> {
    const ids = new Set<string>();
    for (const [peerId, link] of this.connections) if (link.isOpen()) ids.add(peerId);
    return ids;
  }

  notifyConnectionsChanged(): void {
    this.onConnectionsChanged();
  }

  isReconnecting(peerId: string): boolean {
    return this.retryScheduler.isRetrying(peerId);
  }

  getReconnectingPeerIds(): Set<string> {
    return this.retryScheduler.getRetryingPeerIds();
  }

  /** Bytes queued on the peer's open data channel, or null when none is open. */
  bufferedAmount(peerId: string): number | null {
    return this.connections.get(peerId)?.bufferedAmount() ?? null;
  }

  /** Resolves once the peer's channel has drained to `lowWater` bytes or is gone. */
  drained(peerId: string, lowWater: number): Promise<void> {
    return this.connections.get(peerId)?.drained(lowWater) ?? Promise.resolve();
  }

  /** A channel of its own beside the peer's open link (see `PeerLink.openSideChannel`). */
  openSideChannel(peerId: string, label: string): RTCDataChannel | null {
    return this.connections.get(peerId)?.openSideChannel(label) ?? null;
  }

  /** Sends when the peer's link is open; false otherwise. */
  sendTo(peerId: string, text: string): boolean {
    const link = this.connections.get(peerId);
    if (!link?.isOpen()) return false;
    return link.send(text);
  }
}
