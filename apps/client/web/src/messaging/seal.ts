// Sealing a text for the conversation it goes to: for one peer with the key agreed with it (or as
// it is while no key was agreed), for a group with the group's key, never in the clear: a group's
// texts wait until its key is held.

import type { Invoke } from "./MessageStore";

/** Where a message or an operation goes: one peer, or every member of a group. */
export type Conversation = { peerId: string } | { groupId: string };

/** What sealing needs to know about keys. */
export interface SealKeys {
  /** The X25519 public key of a peer, when known. */
  peerKey(peerId: string): string | undefined;
  /** The key of a group, when held. */
  groupKey(groupId: string): string | undefined;
}

export interface Sealed {
  body: string;
  encrypted: boolean;
}

/** Raised for a text to a group whose key is not held here. */
export class GroupKeyMissingError extends Error {
  constructor() {
    super("Waiting for the group key");
    this.name = "GroupKeyMissingError";
  }
}

/**
 * The body to send: sealed when a key is known, else (one peer only) the text itself. Rejects when
 * sealing fails, and with `GroupKeyMissingError` for a group without its key.
 */
export async function sealText(
  call: Invoke,
  keys: SealKeys,
  to: Conversation,
  text: string,
): Promise<Sealed> {
  if ("peerId" in to) {
    const key = keys.peerKey(to.peerId);
    if (!key) return { body: text, encrypted: false };
    const body = await call<string>("encrypt_for_peer", {
      remoteX25519PublicHex: key,
      remotePeerId: to.peerId,
      plaintext: text,
    });
    return { body, encrypted: true };
  }
  const key = keys.groupKey(to.groupId);
  if (!key) throw new GroupKeyMissingError();
  const body = await call<string>("encrypt_group_message", { keyHex: key, plaintext: text });
  return { body, encrypted: true };
}
