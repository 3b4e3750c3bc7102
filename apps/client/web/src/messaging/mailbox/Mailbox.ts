// The offline mailbox: messages for a peer without an open link are left, sealed and signed, in
// the signaling server's mailbox for that peer to collect; what the server keeps for us is
// collected on registration (and pushed while we are online), checked like a message on a link
// and fed to the same dispatcher.
//
// Sending. What waits for a peer (the chat queue, group messages a member lacks, edits,
// deletions and reactions) is deposited once it has waited `DEPOSIT_GRACE_MS` without a link,
// and at once when the app is leaving. Each is signed ahead of time, so that leaving only has
// to send. Each (peer, message id) is deposited once (again only after a refusal); the record
// of what was deposited survives restarts (app setting `mailbox_deposited`). Deposits change nothing in the queues: a message
// stays queued until the peer's `message-delivered` arrives, by a link or by the mailbox.
//
// Receiving. An envelope counts only when it is addressed to us, comes from a contact or a group
// co-member, carries a message id not seen before (app setting `mailbox_seen`), fits the size
// of a link message and bears its sender's signature over the recipient, the message id and
// the content. It is then dispatched like a link message and acknowledged to the server once
// its message is stored. Envelopes that fail a check change nothing and are acknowledged, so
// that they do not come back.

import { getLogger } from "../../lib/logger";
import { counters } from "../../lib/metrics";
import {
  id8,
  MAX_MESSAGE_BYTES,
  MAX_MESSAGE_CHARS,
  utf8Length,
  wire,
} from "../../network/dispatch/envelope";
import type { LinkPort } from "../../network/dispatch/ports";
import type { MailboxFrame } from "../../network/signaling/protocol";
import type { Invoke } from "../types";

const log = getLogger("sync");

/** How long a message waits for a link before it is deposited. */
export const DEPOSIT_GRACE_MS = 10_000;
/** The server's default retention: older messages are not deposited any more. */
export const RETENTION_MS = 14 * 24 * 3600 * 1000;
/** A refused deposit is tried again after this long. */
export const REFUSED_RETRY_MS = 5 * 60_000;
/** How often what waits is looked at besides the changes that announce it. */
export const SCAN_INTERVAL_MS = 2_000;
export const DEPOSITED_SETTING = "mailbox_deposited";
export const SEEN_SETTING = "mailbox_seen";
/** Entries kept in each record (the oldest dropped). */
export const MAX_RECORDS = 10_000;
/** Envelope message ids, as the server takes them. */
export const MAX_ENVELOPE_ID_CHARS = 64;

const SIGNATURE = /^[0-9a-fA-F]{128}$/;

/** The signaling client's mailbox side. */
export interface MailboxPort {
  readonly isRegistered: boolean;
  depositEnvelope(
    targetPeerId: string,
    messageId: string,
    envelope: Record<string, unknown>,
  ): boolean;
  collectMailbox(): void;
  ackMailbox(ids: readonly string[]): void;
}

/** One message waiting for a peer: its wire text and the id it is deposited under. */
export interface OutboundItem {
  peerId: string;
  messageId: string;
  content: string;
}

export interface MailboxOptions {
  call: Invoke;
  signaling: () => MailboxPort | null;
  links: Pick<LinkPort, "isConnected">;
  localPeerId: () => string | null;
  /** Everything that waits for a peer's receipt now (connected peers included). */
  outbound: () => OutboundItem[];
  /** True for a peer whose envelopes count: a contact or a group co-member. */
  isKnownSender: (peerId: string) => boolean;
  /** The inbound path of a link message. */
  dispatch: (peerId: string, text: string) => Promise<void>;
  /** After dispatch: false while what the content carries is not stored (no acknowledgement). */
  settled: (content: string) => boolean;
  /** Shows a mailbox mark on an own message. */
  mark: (kind: "stored" | "expired", messageId: string) => void;
  /** The user's setting: deposits on or off. */
  enabled: () => boolean;
  now?: () => number;
}

type DepositState = "sent" | "stored" | "expired" | "refused";

interface Deposit {
  state: DepositState;
  at: number;
}

interface Prepared {
  item: OutboundItem;
  envelope: Record<string, unknown>;
}

/** A short stable id for a text (two FNV-1a hashes): for messages that carry no id of their own. */
export function textId(prefix: string, text: string): string {
  let a = 0x811c9dc5;
  let b = 0x01000193 ^ text.length;
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    a = Math.imul(a ^ c, 0x01000193) >>> 0;
    b = Math.imul(b ^ c, 0x5bd1e995) >>> 0;
  }
  return `${prefix}${a.toString(16).padStart(8, "0")}${b.toString(16).padStart(8, "0")}`;
}

const keyOf = (peerId: string, messageId: string): string => `${peerId} ${messageId}`;

export class Mailbox {
  private readonly deposits = new Map<string, Deposit>();
  private readonly seen = new Map<string, number>();
  /** When each waiting item was first seen without a link (this run). */
  private readonly firstSeen = new Map<string, number>();
  private readonly prepared = new Map<string, Prepared>();
  private readonly signing = new Set<string>();
  /** Items whose grace ended while their signature was still being made. */
  private readonly due = new Set<string>();
  private inbound: Promise<void> = Promise.resolve();
  private started = false;
  private stopped = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;
  private saveTimer: ReturnType<typeof setTimeout> | null = null;
  private readonly now: () => number;

  constructor(private readonly options: MailboxOptions) {
    this.now = options.now ?? Date.now;
  }

  /** Start-up: what was deposited and seen in earlier runs, with its marks. */
  async load(): Promise<void> {
    const deposited = await this.readSetting(DEPOSITED_SETTING);
    for (const [key, value] of deposited) {
      const d = value as Partial<Deposit> | null;
      if (typeof d?.at !== "number" || !isState(d.state)) continue;
      this.deposits.set(key, { state: d.state, at: d.at });
      const messageId = key.slice(key.indexOf(" ") + 1);
      if (d.state === "stored" || d.state === "expired") this.options.mark(d.state, messageId);
    }
    for (const [key, at] of await this.readSetting(SEEN_SETTING)) {
      if (typeof at === "number") this.seen.set(key, at);
    }
  }

  /** The whole outbound state is known (the history loaded): deposits may begin. */
  start(): void {
    if (this.started || this.stopped) return;
    this.started = true;
    this.interval = setInterval(() => this.scan(), SCAN_INTERVAL_MS);
    this.scan();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer !== null) clearTimeout(this.timer);
    if (this.interval !== null) clearInterval(this.interval);
    this.timer = null;
    this.interval = null;
    this.flushSave();
  }

  /** The page is going away: every signed deposit still waiting goes now. */
  leaving(): void {
    if (!this.options.enabled()) return;
    for (const key of [...this.prepared.keys()]) this.send(key);
    this.flushSave();
  }

  /** Registered with the server: collect what it keeps for us, deposit what is due. */
  registered(): void {
    this.options.signaling()?.collectMailbox();
    this.scan();
  }

  /** Something that may change what waits (messages, links) changed. */
  changed(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      this.scan();
    }, 50);
  }

  /** Looks at what waits: notes new items, signs them, deposits those whose grace ended. */
  scan(): void {
    if (!this.started || this.stopped) return;
    const local = this.options.localPeerId();
    if (!local) return;
    const now = this.now();
    this.forgetOld(now);
    if (!this.options.enabled()) return;
    const items = this.options.outbound();
    const live = new Set<string>();
    for (const item of items) {
      if (item.peerId === local || this.options.links.isConnected(item.peerId)) continue;
      if (item.messageId.length > MAX_ENVELOPE_ID_CHARS) continue;
      const key = keyOf(item.peerId, item.messageId);
      const deposit = this.deposits.get(key);
      if (deposit && !(deposit.state === "refused" && now - deposit.at >= REFUSED_RETRY_MS)) {
        continue;
      }
      live.add(key);
      let first = this.firstSeen.get(key);
      if (first === undefined) this.firstSeen.set(key, (first = now));
      if (!this.prepared.has(key)) void this.prepare(key, item);
      if (now - first >= DEPOSIT_GRACE_MS) this.send(key);
    }
    // A link opened or the message was delivered meanwhile: its grace starts again later.
    for (const key of [...this.firstSeen.keys()]) {
      if (live.has(key)) continue;
      this.firstSeen.delete(key);
      this.prepared.delete(key);
      this.due.delete(key);
    }
  }

  /** Receipts that found no link to their peer go through the mailbox at once. */
  depositReceipt(peerId: string, ids: readonly string[]): void {
    if (!this.options.enabled() || ids.length === 0) return;
    if (!this.options.signaling()?.isRegistered) return;
    const content = wire({ type: "message-delivered", messageIds: [...ids] });
    const item = { peerId, messageId: textId("r-", content), content };
    void this.sign(item).then((envelope) => {
      if (!envelope) return;
      this.options.signaling()?.depositEnvelope(peerId, item.messageId, envelope);
    });
  }

  /** A mailbox frame from the server. */
  onFrame(frame: MailboxFrame): void {
    switch (frame.type) {
      case "mailbox-envelope":
        this.inbound = this.inbound
          .then(() => this.receive(frame))
          .catch((err: unknown) => {
            log.warn("failed to take a mailbox envelope:", err);
          });
        return;
      case "mailbox-collected":
        if (frame.more) {
          // The rest once what came is acknowledged.
          this.inbound = this.inbound.then(() => this.options.signaling()?.collectMailbox());
        }
        return;
      case "mailbox-deposited":
        this.settle(frame.targetPeerId, frame.messageId, "stored");
        return;
      case "mailbox-refused": {
        log.warn(
          `mailbox refused ${frame.messageId} for ${id8(frame.targetPeerId)}...: ${frame.reason} — it stays queued`,
        );
        counters.increment("mailbox.refused");
        this.settle(frame.targetPeerId, frame.messageId, "refused");
        return;
      }
      case "mailbox-expired":
        for (const item of frame.items) {
          log.warn(`${item.messageId} for ${id8(item.targetPeerId)}... expired on the server`);
          this.settle(item.targetPeerId, item.messageId, "expired", true);
        }
        return;
    }
  }

  /** Deposits of this run and earlier ones, by "peer messageId" (for tests and diagnostics). */
  depositState(peerId: string, messageId: string): DepositState | undefined {
    return this.deposits.get(keyOf(peerId, messageId))?.state;
  }

  // Sending.

  private async prepare(key: string, item: OutboundItem): Promise<void> {
    if (this.signing.has(key)) return;
    this.signing.add(key);
    try {
      const envelope = await this.sign(item);
      if (!envelope || !this.firstSeen.has(key)) return;
      this.prepared.set(key, { item, envelope });
      log.debug(`${item.messageId} for ${id8(item.peerId)}... signed for the mailbox`);
      if (this.due.delete(key)) this.send(key);
    } finally {
      this.signing.delete(key);
    }
  }

  private async sign(item: OutboundItem): Promise<Record<string, unknown> | null> {
    try {
      const signature = await this.options.call<string>("sign_mailbox_envelope", {
        recipientPeerId: item.peerId,
        messageId: item.messageId,
        content: item.content,
      });
      return { v: 1, to: item.peerId, messageId: item.messageId, content: item.content, signature };
    } catch (err) {
      log.warn(`failed to sign a mailbox envelope for ${id8(item.peerId)}...:`, err);
      return null;
    }
  }

  /** Deposits a prepared item; it waits for its signature, or for registration, otherwise. */
  private send(key: string): void {
    const ready = this.prepared.get(key);
    if (!ready) {
      this.due.add(key);
      return;
    }
    const signaling = this.options.signaling();
    if (!signaling?.isRegistered) return;
    const { item, envelope } = ready;
    if (!signaling.depositEnvelope(item.peerId, item.messageId, envelope)) return;
    this.prepared.delete(key);
    this.firstSeen.delete(key);
    this.deposits.set(key, { state: "sent", at: this.now() });
    log.info(`deposited ${item.messageId} for ${id8(item.peerId)}... in the mailbox`);
    this.save();
  }

  private settle(peerId: string, messageId: string, state: DepositState, create = false): void {
    const key = keyOf(peerId, messageId);
    const deposit = this.deposits.get(key);
    if (!deposit && !create) return;
    // An expiry is final; a late answer does not undo it.
    if (deposit?.state === "expired") return;
    this.deposits.set(key, { state, at: this.now() });
    if (state === "stored" || state === "expired") this.options.mark(state, messageId);
    this.save();
  }

  /**
   * Records past any use go: nothing older than the retention is deposited again. The others
   * stay, delivered or not, so that nothing is deposited twice (group receipts, for one, are
   * not kept across restarts).
   */
  private forgetOld(now: number): void {
    let removed = false;
    for (const [key, deposit] of this.deposits) {
      if (now - deposit.at <= 2 * RETENTION_MS) continue;
      this.deposits.delete(key);
      removed = true;
    }
    if (removed) this.save();
  }

  // Receiving.

  private async receive(frame: Extract<MailboxFrame, { type: "mailbox-envelope" }>): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    const from = frame.fromPeerId;
    const problem = await this.check(frame, local);
    const signaling = (): MailboxPort | null => this.options.signaling();
    if (problem) {
      log.warn(`dropped a mailbox envelope from ${id8(from)}...: ${problem}`);
      counters.increment("mailbox.dropped");
      signaling()?.ackMailbox([frame.id]);
      return;
    }
    const content = frame.envelope.content as string;
    await this.options.dispatch(from, content);
    if (!this.options.settled(content)) {
      log.warn(`mailbox message from ${id8(from)}... not stored — left on the server`);
      return;
    }
    this.seen.set(keyOf(from, frame.messageId), this.now());
    this.save();
    signaling()?.ackMailbox([frame.id]);
  }

  /** Why an envelope does not count, or null when it does. */
  private async check(
    frame: Extract<MailboxFrame, { type: "mailbox-envelope" }>,
    local: string,
  ): Promise<string | null> {
    const { envelope, fromPeerId: from } = frame;
    if (envelope.to !== local) return "addressed to another identity";
    const { content, signature } = envelope;
    if (
      envelope.messageId !== frame.messageId ||
      typeof content !== "string" ||
      typeof signature !== "string" ||
      !SIGNATURE.test(signature)
    ) {
      return "malformed envelope";
    }
    if (from === local || !this.options.isKnownSender(from)) {
      return "sender is neither a contact nor a group co-member";
    }
    if (this.seen.has(keyOf(from, frame.messageId))) return "message id already seen";
    if (content.length > MAX_MESSAGE_CHARS || utf8Length(content) > MAX_MESSAGE_BYTES) {
      return "too large";
    }
    let valid = false;
    try {
      valid = await this.options.call<boolean>("verify_mailbox_envelope", {
        senderPeerId: from,
        recipientPeerId: local,
        messageId: frame.messageId,
        content,
        signatureHex: signature,
      });
    } catch (err) {
      log.warn("failed to verify a mailbox envelope:", err);
    }
    return valid === true ? null : "bad signature";
  }

  // The records.

  private async readSetting(key: string): Promise<[string, unknown][]> {
    try {
      const text = await this.options.call<string | null>("db_get_app_setting", { key });
      if (!text) return [];
      const parsed: unknown = JSON.parse(text);
      if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return [];
      return Object.entries(parsed as Record<string, unknown>);
    } catch (err) {
      log.warn(`failed to load ${key}:`, err);
      return [];
    }
  }

  private save(): void {
    this.saveTimer ??= setTimeout(() => this.flushSave(), 500);
  }

  private flushSave(): void {
    if (this.saveTimer === null) return;
    clearTimeout(this.saveTimer);
    this.saveTimer = null;
    const cutoff = this.now() - RETENTION_MS;
    for (const [key, at] of this.seen) if (at < cutoff) this.seen.delete(key);
    trim(this.seen);
    trim(this.deposits);
    const write = (key: string, value: unknown): void => {
      this.options
        .call("db_set_app_setting", { key, value: JSON.stringify(value) })
        .catch((err: unknown) => log.warn(`failed to save ${key}:`, err));
    };
    write(DEPOSITED_SETTING, Object.fromEntries(this.deposits));
    write(SEEN_SETTING, Object.fromEntries(this.seen));
  }
}

function isState(value: unknown): value is DepositState {
  return value === "sent" || value === "stored" || value === "expired" || value === "refused";
}

/** Drops the oldest entries (insertion order) beyond `MAX_RECORDS`. */
function trim<V>(map: Map<string, V>): void {
  for (const key of map.keys()) {
    if (map.size <= MAX_RECORDS) return;
    map.delete(key);
  }
}
