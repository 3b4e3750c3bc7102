// Bounds of a message body, shared by chat and by edits (which carry a new body).

import { MAX_MESSAGE_LENGTH } from "./types";

/** Bytes a sealed value adds to its plaintext: the 12-byte nonce and the 16-byte tag. */
const SEAL_OVERHEAD_BYTES = 28;

/**
 * Longest body a peer may send. A plaintext body is bounded by the composer's limit. An encrypted
 * body is the hex of a sealed value whose plaintext is at most 5000 UTF-16 units, each at most
 * three UTF-8 bytes (a surrogate pair is two units and four bytes).
 */
export const MAX_PLAINTEXT_BODY = MAX_MESSAGE_LENGTH;
export const MAX_ENCRYPTED_BODY = 2 * (SEAL_OVERHEAD_BYTES + 3 * MAX_MESSAGE_LENGTH);

// Hex digits only; the even length is checked apart (a pattern of digit pairs costs several
// times as much on the long bodies of a sync answer).
const HEX = /^[0-9a-fA-F]*$/;

/**
 * Whether a body from a peer (a message's, or an edit's new one) is within bounds: a plaintext
 * one holds at most 5000 characters, an encrypted one is hex no longer than the sealed form of
 * the longest text.
 */
export function isValidBody(body: string, encrypted: boolean): boolean {
  return encrypted
    ? body.length <= MAX_ENCRYPTED_BODY && body.length % 2 === 0 && HEX.test(body)
    : body.length <= MAX_PLAINTEXT_BODY;
}

/** Raised by `sendChatMessage` for a text over the limit. */
export class MessageTooLongError extends Error {
  constructor(length: number) {
    super(`Message body is too long (${length} characters, max ${MAX_MESSAGE_LENGTH})`);
    this.name = "MessageTooLongError";
  }
}
