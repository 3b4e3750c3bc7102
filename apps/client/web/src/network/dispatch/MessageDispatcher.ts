// Receives every inbound peer message: size limits before parsing, the envelope checks, the
// version warning, the rate limits and the switch on `type` to the feature handlers. No inbound
// message can break the dispatcher: every rejection is a log line and a counter.

import { getLogger } from "../../lib/logger";
import { counters } from "../../lib/metrics";
import {
  ENVELOPE_VERSION,
  id8,
  isNonEmptyString,
  isStringList,
  MAX_KNOWN_SERVER_URLS,
  MAX_MESSAGE_BYTES,
  MAX_MESSAGE_CHARS,
  utf8Length,
  type PeerMessage,
} from "./envelope";
import type { KnownServersPort } from "./ports";
import { limitNameFor, RateLimiter } from "./RateLimiter";

const log = getLogger("webrtc");

export type MessageHandler = (peerId: string, message: PeerMessage) => void | Promise<void>;

/** Every message type of the peer protocol. */
export const MESSAGE_TYPES = [
  "chat",
  "message-delivered",
  "message-read",
  "typing",
  "presence",
  "key-exchange",
  "key-rotated",
  "contact-request",
  "contact-response",
  "known-servers",
  "message-reaction",
  "message-edit",
  "message-deleted",
  "set-disappearing-timer",
  "group-invite",
  "group-member-removed",
  "group-leave",
  "sync-request",
  "sync-response",
  "cr-sync-request",
  "cr-sync-response",
  "cr-sync-push",
  "device-contacts",
  "file-offer",
  "file-accept",
  "file-chunk",
  "dir-offer",
  "file-request",
  "resume-transfer",
  "resume-accept",
  "resume-reject",
  "call-offer",
  "call-answer",
  "call-end",
  "screen-share",
  "voice-sdp",
  "voice-ice",
] as const;

export type MessageType = (typeof MESSAGE_TYPES)[number];

const KNOWN_TYPES: ReadonlySet<string> = new Set(MESSAGE_TYPES);
const CALL_SIGNAL_TYPES: ReadonlySet<string> = new Set(["voice-sdp", "voice-ice"]);

/** Counts a handler's rejection of a message whose fields failed validation. */
export function rejectMessage(text: string, peerId: string): void {
  log.warn(`${text} ${id8(peerId)}`);
  counters.increment("webrtc.rejected");
}

export class MessageDispatcher {
  private readonly handlers = new Map<string, MessageHandler>();
  private onCallSignal: MessageHandler | null = null;

  constructor(
    readonly rateLimiter: RateLimiter = new RateLimiter(),
    private readonly knownServers: KnownServersPort | null = null,
  ) {
    this.handlers.set("known-servers", (peerId, message) =>
      this.handleKnownServers(peerId, message),
    );
  }

  /** Installs the handler of one message type; the owning feature registers its own. */
  on(type: MessageType, handler: MessageHandler): void {
    if (CALL_SIGNAL_TYPES.has(type)) this.onCallSignal = handler;
    else this.handlers.set(type, handler);
  }

  /** Handles one inbound message of `peerId`; never throws. */
  async dispatch(peerId: string, data: unknown): Promise<void> {
    try {
      await this.dispatchUnsafe(peerId, data);
    } catch (err) {
      counters.increment("webrtc.rejected");
      log.warn(`invalid message from ${id8(peerId)}`, err);
    }
  }

  private async dispatchUnsafe(peerId: string, data: unknown): Promise<void> {
    if (typeof data !== "string") throw new TypeError("data channel message is not text");
    // Size first, so an oversized message is never parsed: characters, then UTF-8 bytes.
    if (data.length > MAX_MESSAGE_CHARS || utf8Length(data) > MAX_MESSAGE_BYTES) {
      log.warn(`rejected oversized message from ${id8(peerId)}...`);
      counters.increment("webrtc.rejected");
      return;
    }
    const parsed: unknown = JSON.parse(data);
    const type =
      typeof parsed === "object" && parsed !== null ? (parsed as PeerMessage).type : null;
    if (!isNonEmptyString(type)) {
      log.warn("rejected message without type from", id8(peerId));
      counters.increment("webrtc.rejected");
      return;
    }
    const message = parsed as PeerMessage;
    if (CALL_SIGNAL_TYPES.has(type)) {
      this.onCallSignal?.(peerId, message);
      return;
    }
    if (Array.isArray(parsed)) {
      log.warn("invalid message structure from", id8(peerId));
      counters.increment("webrtc.rejected");
      return;
    }
    const version = message.v ?? ENVELOPE_VERSION;
    if (typeof version === "number" && version > ENVELOPE_VERSION) {
      log.warn(`peer ${id8(peerId)} uses protocol v${version} (we support v${ENVELOPE_VERSION})`);
    }
    const handler = this.handlers.get(type);
    if (!handler) {
      if (KNOWN_TYPES.has(type)) {
        // A type of a feature this build does not handle yet: dropped, but not the peer's fault.
        log.debug(`no handler for ${type} from ${id8(peerId)}`);
        return;
      }
      log.warn("rejected unknown message type from", id8(peerId));
      counters.increment("webrtc.rejected");
      return;
    }
    if (!this.rateLimiter.allow(peerId, limitNameFor(type))) return;
    await handler(peerId, message);
  }

  private handleKnownServers(_peerId: string, message: PeerMessage): void {
    // Anything that is not a short enough string list is ignored without a log line.
    if (!isStringList(message.urls, MAX_KNOWN_SERVER_URLS)) return;
    this.knownServers?.add(message.urls);
  }
}
