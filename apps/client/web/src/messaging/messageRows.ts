// Messages as the store commands carry them: a stored row checked and turned into the record in
// memory, and the record turned into the payload of a write.

import type { ChatMessage } from "./types";

/** A message as the store commands return it (the type as stored, checked when read). */
export type ChatMessageRow = Omit<ChatMessage, "messageType"> & { messageType: string };

/**
 * Turns a stored row into the record in memory, in place (a load handles tens of thousands of
 * rows, so no copies): empty reply ids and zero times mean "not set".
 */
export function fromRow(row: ChatMessageRow): ChatMessage {
  const message = row as ChatMessage;
  message.encrypted = row.encrypted === true;
  if (!row.replyTo) message.replyTo = undefined;
  if (!row.expiresAt || row.expiresAt <= 0) message.expiresAt = undefined;
  message.edited = row.edited === true;
  if (!message.edited || !row.editedAt) message.editedAt = undefined;
  if (typeof row.deliveryStatus !== "number") message.deliveryStatus = 0;
  return message;
}

export function isRow(value: unknown): value is ChatMessageRow {
  return (
    typeof value === "object" &&
    value !== null &&
    typeof (value as ChatMessageRow).id === "string" &&
    (value as ChatMessageRow).id !== ""
  );
}

/** Whether a stored row says something else about a message than the record in memory. */
export function differs(a: ChatMessage, b: ChatMessage): boolean {
  return (
    a.body !== b.body ||
    a.encrypted !== b.encrypted ||
    (a.edited ?? false) !== (b.edited ?? false) ||
    a.editedAt !== b.editedAt ||
    (a.deliveryStatus ?? 0) < (b.deliveryStatus ?? 0) ||
    a.expiresAt !== b.expiresAt
  );
}

/** The `ChatMessagePayload` of `db_add_message`: only the fields the store keeps. */
export function toPayload(m: ChatMessage): Record<string, unknown> {
  const payload: Record<string, unknown> = {
    id: m.id,
    senderPeerId: m.senderPeerId,
    senderName: m.senderName,
    recipientPeerId: m.recipientPeerId,
    body: m.body,
    timestamp: m.timestamp,
    encrypted: m.encrypted,
    messageType: m.messageType,
  };
  if (m.replyTo) payload.replyTo = m.replyTo;
  if (typeof m.expiresAt === "number") payload.expiresAt = m.expiresAt;
  return payload;
}
