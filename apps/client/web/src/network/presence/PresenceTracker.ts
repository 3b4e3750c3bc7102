// Local presence (online, or away after five minutes without input) and the presence that
// peers announce, with their bot flags.

import { getLogger } from "../../lib/logger";
import { ChangeNotifier } from "../../lib/store";
import type { PeerMessage } from "../dispatch/envelope";

export type LocalStatus = "online" | "away";
export type PeerPresence = "online" | "away" | "offline";

export const IDLE_AWAY_MS = 300_000;
export const IDLE_CHECK_MS = 30_000;
export const MAX_PEER_PRESENCE = 500;

const ACTIVITY_EVENTS = ["mousemove", "mousedown", "keydown", "touchstart", "scroll"] as const;

const log = getLogger("app");

export class PresenceTracker extends ChangeNotifier {
  private statusValue: LocalStatus = "online";
  private lastActivity: number;
  // Insertion order is the order in which entries were first added.
  private readonly peers = new Map<string, LocalStatus>();
  private readonly bots = new Map<string, boolean>();
  private readonly localListeners = new Set<(status: LocalStatus) => void>();
  private stopTracking: (() => void) | null = null;

  constructor(private readonly now: () => number = Date.now) {
    super();
    this.lastActivity = now();
  }

  get status(): LocalStatus {
    return this.statusValue;
  }

  /** Calls `listener` on every change of the local status; returns the unsubscribe function. */
  onLocalChange(listener: (status: LocalStatus) => void): () => void {
    this.localListeners.add(listener);
    return () => this.localListeners.delete(listener);
  }

  /** Watches the user's activity and tests for idleness every 30 s; a second start does nothing. */
  start(target: Window = window): void {
    if (this.stopTracking) return;
    const onActivity = (): void => this.recordActivity();
    const options = { passive: true, capture: true } as const;
    for (const name of ACTIVITY_EVENTS) target.addEventListener(name, onActivity, options);
    target.addEventListener("focus", onActivity);
    const timer = setInterval(() => this.checkIdle(), IDLE_CHECK_MS);
    this.stopTracking = () => {
      for (const name of ACTIVITY_EVENTS) target.removeEventListener(name, onActivity, options);
      target.removeEventListener("focus", onActivity);
      clearInterval(timer);
    };
  }

  stop(): void {
    this.stopTracking?.();
    this.stopTracking = null;
  }

  recordActivity(): void {
    this.lastActivity = this.now();
    if (this.statusValue !== "online") this.setLocal("online");
  }

  checkIdle(): void {
    if (this.statusValue === "online" && this.now() - this.lastActivity >= IDLE_AWAY_MS) {
      this.setLocal("away");
      log.info("presence: local status → away");
    }
  }

  private setLocal(status: LocalStatus): void {
    this.statusValue = status;
    this.changed();
    for (const listener of Array.from(this.localListeners)) listener(status);
  }

  /** An inbound `presence` (already past the rate limiter); invalid statuses are ignored. */
  handlePresence(peerId: string, message: PeerMessage): void {
    const { status, isBot } = message;
    if (status !== "online" && status !== "away") return;
    let changed = false;
    if (typeof isBot === "boolean" && this.bots.get(peerId) !== isBot) {
      this.bots.set(peerId, isBot);
      changed = true;
    }
    if (this.peers.get(peerId) !== status) {
      if (!this.peers.has(peerId) && this.peers.size >= MAX_PEER_PRESENCE) {
        const first = this.peers.keys().next();
        if (!first.done) this.peers.delete(first.value);
      }
      this.peers.set(peerId, status);
      changed = true;
    }
    if (changed) this.changed();
  }

  /** What the peer last announced, if anything since its link opened. */
  announced(peerId: string): LocalStatus | undefined {
    return this.peers.get(peerId);
  }

  /** The closing sequence forgets the presence; the bot flag stays. */
  removePeer(peerId: string): void {
    if (this.peers.delete(peerId)) this.changed();
  }

  isBot(peerId: string): boolean {
    return this.bots.get(peerId) === true;
  }

  /** Presence as the screens show it, given whether the peer counts as connected. */
  presenceOf(peerId: string, connected: boolean): PeerPresence {
    if (!connected) return "offline";
    return this.peers.get(peerId) === "away" ? "away" : "online";
  }
}
