// Edits, deletions and reactions on their way to each peer. One that finds the peer's channel
// closed waits in that peer's list and goes out, in order, when the channel opens (after the chat
// queue); the lists survive a restart in the store's app settings. The operations carry no
// receipt, so those sent in the last seconds before a link closed are queued again as well: a
// link can be dead for that long before anyone knows. Sending one twice is harmless: receivers
// drop repeats within five minutes, and applying one again changes nothing.

import type { LinkPort } from "../network/dispatch/ports";
import { id8, type PeerMessage, wire } from "../network/dispatch/envelope";
import { getLogger } from "../lib/logger";
import type { Invoke } from "./MessageStore";

/** The app setting that holds the lists: JSON, peer id → the wire texts in order. */
export const OUTBOUND_OPS_SETTING = "outbound_peer_ops";
/** Operations kept per peer; above that the oldest are dropped. */
export const MAX_OUTBOUND_OPS = 1000;
/**
 * Operations sent this long before their link closed go out again on the next link: the silence
 * timeout of a link and some slack.
 */
export const RESEND_WINDOW_MS = 10_000;

const log = getLogger("app");
const syncLog = getLogger("sync");

interface Sent {
  text: string;
  at: number;
}

export class OutboundOps {
  private readonly pending = new Map<string, string[]>();
  private readonly recent = new Map<string, Sent[]>();
  private saving: Promise<void> = Promise.resolve();
  private saveQueued = false;

  constructor(
    private readonly call: Invoke,
    private readonly links: LinkPort,
    private readonly now: () => number = Date.now,
  ) {}

  /** Sends an operation to the peer now, or keeps it until the peer's channel opens. */
  send(peerId: string, message: PeerMessage): void {
    const text = wire(message);
    if (this.links.isConnected(peerId) && this.links.sendTo(peerId, text)) {
      this.remember(peerId, text);
      return;
    }
    this.enqueue(peerId, [text], "end");
    this.save();
  }

  /** The channel to the peer opened: what waits for it goes out, in order. */
  flush(peerId: string): void {
    const texts = this.pending.get(peerId);
    if (!texts || texts.length === 0) return;
    let sent = 0;
    for (const text of texts) {
      if (!this.links.sendTo(peerId, text)) break;
      this.remember(peerId, text);
      sent++;
    }
    if (sent === texts.length) this.pending.delete(peerId);
    else this.pending.set(peerId, texts.slice(sent));
    if (sent === 0) return;
    syncLog.info(`flushed ${sent} queued edits, deletions and reactions to ${id8(peerId)}...`);
    this.save();
  }

  /**
   * The link to the peer closed (and no other is open): operations sent on it in its last
   * seconds wait again, ahead of those queued since.
   */
  linkClosed(peerId: string): void {
    if (this.links.isConnected(peerId)) return;
    const since = this.now() - RESEND_WINDOW_MS;
    const texts = (this.recent.get(peerId) ?? []).filter((s) => s.at >= since).map((s) => s.text);
    this.recent.delete(peerId);
    if (texts.length === 0) return;
    this.enqueue(peerId, texts, "front");
    this.save();
  }

  /** The peers some operation waits for. */
  pendingPeers(): string[] {
    return [...this.pending.keys()];
  }

  /** The operations waiting for the peer, as wire texts in order. */
  pendingTexts(peerId: string): readonly string[] {
    return this.pending.get(peerId) ?? [];
  }

  /** How many operations wait for the peer. */
  pendingFor(peerId: string): number {
    return this.pending.get(peerId)?.length ?? 0;
  }

  /** Start-up: the lists kept from the last run. */
  async load(): Promise<void> {
    try {
      const saved = await this.call<string | null>("db_get_app_setting", {
        key: OUTBOUND_OPS_SETTING,
      });
      if (!saved) return;
      const parsed: unknown = JSON.parse(saved);
      if (typeof parsed !== "object" || parsed === null) return;
      for (const [peerId, texts] of Object.entries(parsed as Record<string, unknown>)) {
        if (!Array.isArray(texts)) continue;
        const valid = texts.filter((t): t is string => typeof t === "string");
        if (valid.length > 0) this.enqueue(peerId, valid, "front");
      }
    } catch (err) {
      log.warn("failed to load queued edits, deletions and reactions:", err);
    }
  }

  private enqueue(peerId: string, texts: string[], where: "front" | "end"): void {
    const list = this.pending.get(peerId) ?? [];
    const merged = where === "front" ? [...texts, ...list] : [...list, ...texts];
    const dropped = merged.length - MAX_OUTBOUND_OPS;
    if (dropped > 0) {
      log.warn(`dropped ${dropped} queued edits, deletions and reactions to ${id8(peerId)}...`);
    }
    this.pending.set(peerId, dropped > 0 ? merged.slice(dropped) : merged);
  }

  private remember(peerId: string, text: string): void {
    const now = this.now();
    const since = now - RESEND_WINDOW_MS;
    const kept = (this.recent.get(peerId) ?? []).filter((s) => s.at >= since);
    kept.push({ text, at: now });
    this.recent.set(peerId, kept);
  }

  /** Writes the lists, one write at a time, each with the lists as they are when it starts. */
  private save(): void {
    if (this.saveQueued) return;
    this.saveQueued = true;
    this.saving = this.saving.then(async () => {
      this.saveQueued = false;
      const value = JSON.stringify(Object.fromEntries(this.pending));
      try {
        await this.call("db_set_app_setting", { key: OUTBOUND_OPS_SETTING, value });
      } catch (err) {
        log.warn("failed to save queued edits, deletions and reactions:", err);
      }
    });
  }
}
