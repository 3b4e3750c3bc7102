// The peer message envelope: one JSON object per data channel text message, with a non-empty
// string `type`, the envelope version `v` and the type's own fields at the top level.

export const ENVELOPE_VERSION = 1;

/** Largest inbound message, both in characters and in UTF-8 bytes. */
export const MAX_MESSAGE_CHARS = 524_288;
export const MAX_MESSAGE_BYTES = 524_288;

export const MAX_ID_LIST = 1000;
/** Members a group record from a peer may list. */
export const MAX_GROUP_MEMBERS = 256;
export const MAX_KNOWN_SERVER_URLS = 100;
export const MAX_DISPLAY_NAME = 50;

export type PeerMessage = { type: string } & Record<string, unknown>;

/** The text of a message: its own fields, then `v` = 1. */
export function wire(message: { type: string } & Record<string, unknown>): string {
  const { v: _ignored, ...fields } = message;
  return JSON.stringify({ ...fields, v: ENVELOPE_VERSION });
}

/** The first eight characters of a peer id, as log lines name peers. */
export function id8(peerId: string): string {
  return peerId.slice(0, 8);
}

// Validation vocabulary shared by the handlers.

const HEX_KEY = /^[0-9a-fA-F]{64}$/;

export function isHexKey(value: unknown): value is string {
  return typeof value === "string" && HEX_KEY.test(value);
}

export function isNonEmptyString(value: unknown): value is string {
  return typeof value === "string" && value.length > 0;
}

export function isFiniteNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

export function isInteger(value: unknown): value is number {
  return typeof value === "number" && Number.isInteger(value);
}

export function isStringList(value: unknown, max = MAX_ID_LIST): value is string[] {
  return (
    Array.isArray(value) && value.length <= max && value.every((item) => typeof item === "string")
  );
}

/** A display name carried by contact messages: a string of 1 to 50 characters. */
export function isDisplayName(value: unknown): value is string {
  return typeof value === "string" && value.length >= 1 && value.length <= MAX_DISPLAY_NAME;
}

/** A peer id as the backend writes it: 64 hexadecimal digits. */
export function isPeerId(value: unknown): value is string {
  return isHexKey(value);
}

const NON_ASCII = /[^\x00-\x7f]/;

/** UTF-8 length of a string without encoding it (lone surrogates count as the 3-byte U+FFFD). */
export function utf8Length(text: string): number {
  // Most texts on the wire are ASCII up to the end (JSON with hex bodies): a native search finds
  // where counting has to start.
  const first = text.search(NON_ASCII);
  if (first < 0) return text.length;
  let bytes = first;
  for (let i = first; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) bytes += 1;
    else if (c < 0x800) bytes += 2;
    else if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i++;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}
