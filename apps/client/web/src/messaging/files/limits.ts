// The limits of file transfer and the pure decisions built on them: chunk counts, name cleaning,
// the in-flight bound and the answer to a resume request.

/** Bytes of file content in one chunk of the Base64 form (a JSON text on the link's channel). */
export const CHUNK_SIZE = 65536;
/**
 * The binary form: each file on a channel of its own, a chunk a binary message with a small
 * header. A peer that names no form in its offer or accept knows only the Base64 form.
 */
export const BINARY_FORM = "binary-256k";
export type ChunkForm = typeof BINARY_FORM;
/**
 * Bytes of file content in one binary chunk: with the header and the seal's bytes a chunk stays
 * within the 262144 bytes a Chromium data channel takes in one message.
 */
export const BINARY_CHUNK_SIZE = 261120;
/** Binary chunks the sender has out before the receiver acknowledged them written. */
export const BINARY_WINDOW = 16;
/**
 * Chunk writes a receiver hands to the backend before the earliest of them answered. The
 * backend applies the writes of one transfer in the order they were sent.
 */
export const WRITE_WINDOW = 8;
/** The largest file that is offered, accepted or requested. */
export const MAX_FILE_BYTES = 209715200;
/** The most chunks of one file. */
export const MAX_CHUNKS = 3200;
/** The most transfers in flight at once. */
export const MAX_INFLIGHT = 6;
/** The most bytes in flight at once (sum of the file sizes). */
export const MAX_INFLIGHT_BYTES = 419430400;
/** The longest `data` of one chunk, in characters. */
export const MAX_CHUNK_DATA_CHARS = 120000;
/** A receiving transfer without a chunk for this long is given up. */
export const STALL_TIMEOUT_MS = 60000;
/** The most files in a directory offer. */
export const MAX_DIR_FILES = 2000;
/** The sender stops queueing chunks while the channel holds more than this... */
export const SEND_HIGH_WATER = 1024 * 1024;
/** ...and goes on once it has drained to this (the channel's `bufferedAmountLowThreshold`). */
export const SEND_LOW_WATER = 256 * 1024;
/** Image file extensions shown as a preview. */
export const PREVIEW_EXTENSIONS = [".png", ".jpg", ".jpeg", ".gif", ".webp", ".bmp"];

export type TransferStatus = "pending" | "transferring" | "complete" | "error" | "interrupted";

export interface Transfer {
  fileId: string;
  fileName: string;
  fileSize: number;
  peerId: string;
  direction: "send" | "receive";
  progress: number;
  status: TransferStatus;
  /** Sending: the local source path; receiving: where the file was saved. */
  savedPath?: string;
  /** The file's SHA-256 (lower-case hex): computed by the sender, announced in the offer. */
  fileHash?: string;
  totalChunks?: number;
  receivedChunks?: number;
  /** Chunks travel sealed with the pair key. */
  sealed?: boolean;
  /** The binary form, when both sides took it; absent for the Base64 form. */
  chunkForm?: ChunkForm;
}

/** Bytes of file content in each chunk of `form` (the Base64 form when absent). */
export function chunkSizeOf(form: ChunkForm | undefined): number {
  return form === BINARY_FORM ? BINARY_CHUNK_SIZE : CHUNK_SIZE;
}

export function chunkCount(size: number, form?: ChunkForm): number {
  return Math.ceil(size / chunkSizeOf(form));
}

export function isInFlight(t: Transfer): boolean {
  return t.status !== "complete" && t.status !== "error" && t.status !== "interrupted";
}

/** True when one more transfer of `size` bytes keeps within both in-flight bounds. */
export function withinInflightLimits(transfers: Iterable<Transfer>, size: number): boolean {
  let count = 0;
  let bytes = 0;
  for (const t of transfers) {
    if (!isInFlight(t)) continue;
    count += 1;
    bytes += t.fileSize;
  }
  return count + 1 <= MAX_INFLIGHT && bytes + size <= MAX_INFLIGHT_BYTES;
}

/** The longest file name the file system takes, in UTF-8 bytes. */
export const MAX_NAME_BYTES = 255;

function utf8Bytes(text: string): number {
  return new TextEncoder().encode(text).length;
}

/**
 * The name a received file is saved under: what follows the last "/" or "\", every ".." made
 * "_", NUL characters dropped, and "download" when nothing is left. A name too long for the file
 * system loses the end of its stem (whole characters), keeping a short extension.
 */
export function cleanFileName(name: string): string {
  const cut = Math.max(name.lastIndexOf("/"), name.lastIndexOf("\\"));
  const bare = name
    .slice(cut + 1)
    .replaceAll("..", "_")
    .replaceAll("\0", "");
  if (bare === "") return "download";
  if (utf8Bytes(bare) <= MAX_NAME_BYTES) return bare;
  const dot = bare.lastIndexOf(".");
  const ext = dot > 0 && bare.length - dot <= 16 ? bare.slice(dot) : "";
  let stem = Array.from(ext ? bare.slice(0, dot) : bare);
  while (stem.length > 0 && utf8Bytes(stem.join("") + ext) > MAX_NAME_BYTES)
    stem = stem.slice(0, -1);
  return stem.join("") + ext;
}

/** File ids name partial files on disk: only ULIDs, UUIDs and the like are taken. */
export function isFileId(id: unknown): id is string {
  return typeof id === "string" && /^[0-9A-Za-z-]{1,64}$/.test(id);
}

export type ResumeRejectReason = "no-state" | "file-modified" | "unknown";

export interface ResumeRequest {
  fileSize: number;
  fileHash: string;
  receivedChunks: number;
  totalChunks: number;
  chunkForm?: ChunkForm;
}

/**
 * The sender's answer to a resume request: the chunk to go on from, or the reason to refuse.
 * `known` is whether this side still holds the transfer and its path; `currentHash` the file's
 * hash now (undefined when it could not be read).
 */
export function resumeDecision(
  known: boolean,
  request: ResumeRequest,
  currentHash: string | undefined,
): { startChunk: number } | { reason: ResumeRejectReason } {
  if (!known) return { reason: "no-state" };
  if (request.fileHash !== "" && request.fileHash.toLowerCase() !== currentHash) {
    return { reason: "file-modified" };
  }
  if (
    request.totalChunks !== chunkCount(request.fileSize, request.chunkForm) ||
    request.receivedChunks > request.totalChunks
  ) {
    return { reason: "unknown" };
  }
  return { startChunk: request.receivedChunks };
}

/** Sizes as the screens write them: "512 B", "1.5 KB", "2.0 MB", "1.1 GB". */
export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(1)} GB`;
}

/** The progress label: "done", "error", "paused <n>%" or "<n>%". */
export function progressLabel(t: Pick<Transfer, "status" | "progress">): string {
  const percent = Math.round(t.progress * 100);
  if (t.status === "complete") return "done";
  if (t.status === "error") return "error";
  if (t.status === "interrupted") return `paused ${percent}%`;
  return `${percent}%`;
}
