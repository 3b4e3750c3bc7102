// Contact requests and responses, through the signaling server and over the data channel, with
// the retry queue that resends an unanswered request through the server every five seconds.

import { getLogger } from "../../lib/logger";
import { readBool } from "../../lib/prefs";
import { id8, isDisplayName, isPeerId, wire, type PeerMessage } from "../dispatch/envelope";
import { rejectMessage } from "../dispatch/MessageDispatcher";
import type { LinkPort, SignalingPort } from "../dispatch/ports";
import type { ContactBook } from "./ContactBook";
import type { DisplayNames } from "./DisplayNames";
import type { ContactNotices } from "./notices";

const log = getLogger("app");

export const CONTACT_RETRY_MS = 5000;

export interface RetryEntry {
  targetPeerId: string;
  displayName: string;
  startedAt: number;
  attempts: number;
  lastAttempt: number;
}

type Resend = (targetPeerId: string, displayName: string) => void;

/** Unanswered outgoing requests; resent until a response of either kind arrives. */
export class ContactRequestRetryQueue {
  private readonly entries = new Map<string, RetryEntry>();
  private timer: ReturnType<typeof setInterval> | null = null;
  private resend: Resend | null = null;

  constructor(private readonly now: () => number = Date.now) {}

  /** The start-up sequence hands over the function that sends a request through the server. */
  setResend(resend: Resend | null): void {
    this.resend = resend;
  }

  has(peerId: string): boolean {
    return this.entries.has(peerId);
  }

  get(peerId: string): RetryEntry | undefined {
    return this.entries.get(peerId);
  }

  add(targetPeerId: string, displayName: string): void {
    this.entries.set(targetPeerId, {
      targetPeerId,
      displayName,
      startedAt: this.now(),
      attempts: 0,
      lastAttempt: 0,
    });
    log.info(`added contact request to retry queue: ${id8(targetPeerId)}...`);
    if (!this.timer) {
      log.info("starting contact request retry loop");
      this.timer = setInterval(() => this.tick(), CONTACT_RETRY_MS);
    }
  }

  remove(peerId: string): void {
    if (!this.entries.delete(peerId)) return;
    log.info(`removed contact request from retry queue: ${id8(peerId)}...`);
    if (this.entries.size === 0 && this.timer) {
      this.stopLoop();
      log.info("stopped contact request retry loop");
    }
  }

  /** Teardown: forgets every entry and stops the loop. */
  clear(): void {
    this.entries.clear();
    this.stopLoop();
    log.info("contact request manager cleaned up");
  }

  private tick(): void {
    if (this.entries.size === 0) {
      this.stopLoop();
      log.info("stopped empty retry loop");
      return;
    }
    const now = this.now();
    for (const entry of this.entries.values()) {
      if (now - entry.lastAttempt < CONTACT_RETRY_MS) continue;
      entry.attempts += 1;
      entry.lastAttempt = now;
      try {
        this.resend?.(entry.targetPeerId, entry.displayName);
      } catch (err) {
        log.error("Contact request retry callback failed:", err);
      }
    }
  }

  private stopLoop(): void {
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
  }
}

export interface ContactRequestDeps {
  book: ContactBook;
  names: DisplayNames;
  links: LinkPort;
  signaling: () => SignalingPort | null;
  notices: ContactNotices;
  /** The local display name to send, or null without a local identity. */
  localName: () => string | null;
  isBot: (peerId: string) => boolean;
  queue: ContactRequestRetryQueue;
}

export class ContactRequests {
  /** Peers a request was issued to since the program started. */
  private readonly issued = new Set<string>();

  constructor(private readonly d: ContactRequestDeps) {}

  sendContactRequest(peerId: string): void {
    const name = this.d.localName();
    if (name === null) return;
    const { book } = this.d;
    if (book.is(peerId, "accepted") || book.is(peerId, "pending", "outgoing")) return;
    void book.add(peerId, "", "pending", "outgoing");
    this.issued.add(peerId);
    this.d.queue.add(peerId, name);
    // Over a link that is already open the request goes on the channel too: the opening
    // sequence will not run again, and a peer that asked us at the same time ignores our
    // relayed request as a duplicate, so only the channel can settle the pair.
    if (this.d.links.isConnected(peerId)) {
      this.d.links.sendTo(peerId, wire({ type: "contact-request", displayName: name }));
    }
    const signaling = this.d.signaling();
    if (!signaling) {
      log.warn("cannot send contact request: discovery client not connected");
      return;
    }
    signaling.sendContactRequest(peerId, name);
    log.info(`sent contact request via server to ${id8(peerId)}... (starting infinite retry)`);
  }

  /** A request relayed by the signaling server. */
  onServerRequest(peerId: string, displayName: string): void {
    // The sender names the contact record and later the link to dial: it must be a peer id.
    if (!isPeerId(peerId)) {
      log.warn("invalid contact-request payload");
      return;
    }
    const existing = this.d.book.get(peerId);
    if (existing) {
      log.debug(
        `ignoring duplicate contact request from ${id8(peerId)}... (already ${existing.status})`,
      );
      if (existing.status === "accepted") this.d.signaling()?.connectToPeer(peerId);
      return;
    }
    void this.d.book.add(peerId, displayName, "pending", "incoming");
    log.info(`received contact request via server from ${id8(peerId)}... (${displayName})`);
    void this.d.notices.contactRequest(peerId, displayName);
  }

  /** `contact-request` over the data channel. */
  handleContactRequest(peerId: string, message: PeerMessage): void {
    const { displayName } = message;
    if (!isDisplayName(displayName)) {
      rejectMessage("rejected contact-request with empty displayName from", peerId);
      return;
    }
    const { book } = this.d;
    this.d.names.record(peerId, displayName);
    if (book.is(peerId, "accepted")) {
      this.reply(peerId, true);
    } else if (book.is(peerId, "pending", "outgoing")) {
      void book.setStatus(peerId, "accepted");
      void book.setDisplayName(peerId, displayName);
      this.reply(peerId, true);
      log.info(`auto-accepted simultaneous contact request from ${id8(peerId)}...`);
    } else if (!book.has(peerId)) {
      if (this.d.isBot(peerId) && readBool("botAutoApprove", false)) {
        void book.add(peerId, displayName, "accepted", "incoming");
        log.info(`auto-approved bot contact request from ${id8(peerId)}...`);
        this.reply(peerId, true);
        void this.d.notices.contactAccepted(peerId, displayName);
      } else {
        void book.add(peerId, displayName, "pending", "incoming");
        log.info(`received contact request from ${id8(peerId)}...`);
        void this.d.notices.contactRequest(peerId, displayName);
      }
    }
    // A pending incoming record waits for the local user.
  }

  /**
   * Takes back a request not answered yet: it is no longer resent, the record goes, and a peer
   * reachable now drops it too.
   */
  cancelContactRequest(peerId: string): void {
    if (!this.d.book.is(peerId, "pending", "outgoing")) return;
    this.d.queue.remove(peerId);
    void this.d.book.remove(peerId);
    log.info(`cancelled contact request to ${id8(peerId)}...`);
    // Over an open link the peer drops the request it holds, as after a decline.
    this.reply(peerId, false);
  }

  respondToContactRequest(peerId: string, accepted: boolean): void {
    if (this.d.localName() === null) return;
    if (accepted) void this.d.book.setStatus(peerId, "accepted");
    else void this.d.book.remove(peerId);
    if (this.d.links.isConnected(peerId)) this.reply(peerId, accepted);
    else if (accepted) this.d.signaling()?.connectToPeer(peerId);
  }

  /** `contact-response` over the data channel. */
  handleContactResponse(peerId: string, message: PeerMessage): void {
    const { displayName, accepted } = message;
    if (!isDisplayName(displayName) || typeof accepted !== "boolean") {
      rejectMessage("rejected invalid contact-response from", peerId);
      return;
    }
    const { book } = this.d;
    // An acceptance answers our own request (or renews an accepted contact): one the user never
    // sent, or took back, or a request of the peer's that the user has not answered is not
    // accepted for the user by the peer.
    if (accepted && !book.is(peerId, "pending", "outgoing") && !book.is(peerId, "accepted")) {
      log.info(`ignored acceptance of no request of ours from ${id8(peerId)}...`);
      return;
    }
    this.d.names.record(peerId, displayName);
    this.d.queue.remove(peerId);
    if (accepted) {
      void book.setStatus(peerId, "accepted");
      void book.setDisplayName(peerId, displayName);
      log.info(`contact request accepted by ${id8(peerId)}...`);
      void this.d.notices.contactAccepted(peerId, displayName);
    } else {
      void book.remove(peerId);
      log.info(`contact request declined by ${id8(peerId)}...`);
    }
  }

  /**
   * Opening sequence: a pending outgoing request goes out over the new channel when it was not
   * issued in this run or is still unanswered (two peers that asked each other through the
   * server both ignore the other's relayed request as a duplicate, so only the channel can
   * settle it); an accepted incoming contact gets our acceptance again.
   */
  settle(peerId: string): void {
    const { book } = this.d;
    const name = this.d.localName();
    if (name === null) return;
    const unanswered = !this.issued.has(peerId) || this.d.queue.has(peerId);
    if (book.is(peerId, "pending", "outgoing") && unanswered) {
      this.issued.add(peerId);
      this.d.links.sendTo(peerId, wire({ type: "contact-request", displayName: name }));
    }
    if (book.is(peerId, "accepted", "incoming")) this.reply(peerId, true);
  }

  private reply(peerId: string, accepted: boolean): void {
    const name = this.d.localName();
    if (name === null || !this.d.links.isConnected(peerId)) return;
    this.d.links.sendTo(peerId, wire({ type: "contact-response", accepted, displayName: name }));
  }
}
