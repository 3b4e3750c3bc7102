// The binary chunk form on the wire, and which form a transfer takes.
//
// A file in the binary form goes on a data channel of its own, labelled "file:<fileId>", opened
// by the sender beside the link's channel. Sender to receiver, each message is one chunk:
//
//   byte 0        1 (the header's version)
//   byte 1        L, the length of the file id (1 to 64)
//   bytes 2..     the file id (ASCII)
//   4 bytes       the chunk's index, big-endian
//   the rest      the chunk's bytes (sealed with the pair key when the transfer is sealed)
//
// Receiver to sender, texts `{"next": n}`: every chunk below n is written. The first one says the
// receiver is ready and where it wants the chunks to start; the sender keeps at most
// BINARY_WINDOW chunks beyond the last n it heard.

import { testSwitch } from "../../network/testSwitches";
import { BINARY_FORM, isFileId, type ChunkForm } from "./limits";

const HEADER_VERSION = 1;
const MAX_ID_LENGTH = 64;

/** The label of a file's own channel. */
export function fileChannelLabel(fileId: string): string {
  return `file:${fileId}`;
}

/** The file id a channel's label names, or null when it is no file channel. */
export function fileIdOfLabel(label: string): string | null {
  if (!label.startsWith("file:")) return null;
  const id = label.slice(5);
  return isFileId(id) ? id : null;
}

/** The forms this side can use, best first (none beyond Base64 under the test switch). */
export function ownChunkForms(): ChunkForm[] {
  return testSwitch("base64-files") ? [] : [BINARY_FORM];
}

/**
 * The `chunkForms` of an offer: undefined when absent (an older sender), null when malformed.
 * Unknown names are kept: they are simply never chosen.
 */
export function offeredForms(value: unknown): string[] | undefined | null {
  if (value === undefined) return undefined;
  if (!Array.isArray(value) || value.length > 16) return null;
  return value.every((f) => typeof f === "string" && f.length <= 64) ? (value as string[]) : null;
}

/** The form a receiver that knows `own` takes from what the sender offered: the best both
 *  know, or none (Base64). */
export function chooseForm(
  own: readonly ChunkForm[],
  offered: readonly string[] | undefined,
): ChunkForm | undefined {
  return own.find((f) => offered?.includes(f));
}

/** The most bytes a chunk's header takes. */
export const MAX_HEADER_BYTES = 2 + MAX_ID_LENGTH + 4;

/**
 * A chunk as it goes on the wire: in `scratch` when that is large enough, else in a buffer of
 * its own. A channel copies what it sends, so a sender fills one buffer for every chunk: a new
 * quarter megabyte per chunk cost the page milliseconds each.
 */
export function encodeChunk(
  fileId: string,
  index: number,
  bytes: Uint8Array,
  scratch?: Uint8Array,
): Uint8Array {
  const id = new TextEncoder().encode(fileId);
  const head = 2 + id.length + 4;
  const length = head + bytes.length;
  const out =
    scratch && scratch.length >= length ? scratch.subarray(0, length) : new Uint8Array(length);
  out[0] = HEADER_VERSION;
  out[1] = id.length;
  out.set(id, 2);
  new DataView(out.buffer, out.byteOffset).setUint32(2 + id.length, index);
  out.set(bytes, head);
  return out;
}

export interface BinaryChunk {
  fileId: string;
  index: number;
  bytes: Uint8Array;
}

/** Reads a binary chunk; null when its header is not one. */
export function decodeChunk(data: ArrayBuffer): BinaryChunk | null {
  const view = new Uint8Array(data);
  if (view.length < 2 || view[0] !== HEADER_VERSION) return null;
  const idLength = view[1]!;
  if (idLength === 0 || idLength > MAX_ID_LENGTH || view.length < 2 + idLength + 4) return null;
  let fileId = "";
  for (let i = 2; i < 2 + idLength; i++) fileId += String.fromCharCode(view[i]!);
  if (!isFileId(fileId)) return null;
  const index = new DataView(data).getUint32(2 + idLength);
  return { fileId, index, bytes: view.subarray(2 + idLength + 4) };
}

/** The receiver's acknowledgement: every chunk below `next` is written. */
export function ackText(next: number): string {
  return JSON.stringify({ next });
}

/** The `next` of an acknowledgement, or null when the text is none. */
export function readAck(data: unknown): number | null {
  if (typeof data !== "string" || data.length > 64) return null;
  try {
    const next = (JSON.parse(data) as { next?: unknown } | null)?.next;
    return Number.isInteger(next) && (next as number) >= 0 ? (next as number) : null;
  } catch {
    return null;
  }
}
