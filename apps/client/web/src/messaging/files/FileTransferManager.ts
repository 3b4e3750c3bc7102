// File transfer between two peers over their data channel: offers, accepts, chunks, stalls,
// interruption and resume, directory offers and file requests.
//
// The sender reads 64 KiB chunks from the backend and queues them on the channel only while its
// send buffer is below a high-water mark (Chromium closes a channel whose queue overflows). The
// receiver writes every chunk at its offset into a partial file that the backend keeps in the data
// directory, so no file is ever held in the page, and the backend moves the finished file into the
// save directory under a name that replaces nothing, once its SHA-256 matched the offer's.
// When each side holds the other's key the chunks are sealed with the pair key (the offer says
// so): the sender's backend seals a chunk as it reads it and the receiver's opens it as it writes
// it, so the file's bytes cross the channel sealed like a chat message.

import { getLogger } from "../../lib/logger";
import {
  CHUNK_SIZE,
  MAX_CHUNK_DATA_CHARS,
  MAX_CHUNKS,
  MAX_DIR_FILES,
  MAX_FILE_BYTES,
  SEND_HIGH_WATER,
  SEND_LOW_WATER,
  STALL_TIMEOUT_MS,
  chunkCount,
  cleanFileName,
  isFileId,
  isInFlight,
  resumeDecision,
  withinInflightLimits,
  type ResumeRejectReason,
  type Transfer,
} from "./limits";

const log = getLogger("file");

/** One entry of a directory listing, as the backend gives it. */
export interface FileEntry {
  name: string;
  size: number;
  is_dir: boolean;
  path: string;
}

/** A peer and its X25519 key: chunks to or from it are sealed with the pair key. */
export interface PeerKey {
  peerId: string;
  x25519: string;
}

/** Bytes a sealed value adds (nonce and tag). */
export const SEAL_OVERHEAD = 28;

/** The backend commands a transfer uses. */
export interface TransferBackend {
  listDirectory(path: string): Promise<FileEntry[]>;
  /** Up to `length` bytes at `offset` as Base64, sealed for `sealFor` when given. */
  readChunk(path: string, offset: number, length: number, sealFor?: PeerKey): Promise<string>;
  hashFile(path: string): Promise<string>;
  /** Writes at `offset` of the partial file `partId` (opening a chunk sealed by `openFrom`);
   *  resolves to the partial file's size afterwards. */
  writeChunk(partId: string, offset: number, data: Uint8Array, openFrom?: PeerKey): Promise<number>;
  partSize(partId: string): Promise<number>;
  /** Moves the partial file into the save directory; resolves to the saved path. Rejects with
   *  "file hash mismatch" when `sha256` is given and differs. */
  finish(partId: string, fileName: string, sha256: string | undefined): Promise<string>;
  removePart(partId: string): Promise<void>;
}

/** The data channel to each peer. */
export interface TransferChannel {
  /** Sends one text; false when nothing was sent (the channel is closed). */
  send(peerId: string, text: string): boolean;
  /** Bytes queued on the peer's channel, or null when there is no open channel. */
  bufferedAmount(peerId: string): number | null;
  /** Resolves once the queue has drained to `lowWater` bytes or the channel has closed. */
  drained(peerId: string, lowWater: number): Promise<void>;
}

export interface FileOffer {
  fileId: string;
  fileName: string;
  fileSize: number;
  fromPeerId: string;
  fileHash?: string;
  sealed: boolean;
}

export interface DirOffer {
  dirId: string;
  dirName: string;
  files: { name: string; size: number }[];
  fromPeerId: string;
}

/** What survives a restart: the unfinished transfers, and the paths of the files this side
 *  offered and may still have to send (by file id). */
export interface SavedTransfers {
  transfers: Transfer[];
  paths: Record<string, string>;
}

const STATUSES = new Set(["pending", "transferring", "complete", "error", "interrupted"]);

function isSavedTransfer(v: unknown): v is Transfer {
  if (typeof v !== "object" || v === null) return false;
  const t = v as Record<string, unknown>;
  return (
    isFileId(t.fileId) &&
    isNonEmptyString(t.fileName) &&
    isSize(t.fileSize, 1) &&
    isNonEmptyString(t.peerId) &&
    (t.direction === "send" || t.direction === "receive") &&
    typeof t.status === "string" &&
    STATUSES.has(t.status) &&
    (t.fileHash === undefined || typeof t.fileHash === "string") &&
    (t.totalChunks === undefined || t.totalChunks === chunkCount(t.fileSize as number))
  );
}

export interface FileTransferOptions {
  backend: TransferBackend;
  channel: TransferChannel;
  /** The X25519 key of a peer that holds ours (keys exchanged on this channel), when known. */
  peerKey?: (peerId: string) => string | undefined;
  onChanged?: () => void;
  newFileId: () => string;
  /** A file offered to a peer by the user, or by a peer to us: the chat shows a record of it. */
  recordOffer?: (
    peerId: string,
    direction: "sent" | "received",
    offer: { fileId: string; fileName: string; fileSize: number },
  ) => void;
  newUuid?: () => string;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (timer: unknown) => void;
}

function isNonEmptyString(v: unknown): v is string {
  return typeof v === "string" && v.length > 0;
}

function isSize(v: unknown, min: number): v is number {
  return typeof v === "number" && Number.isFinite(v) && v >= min;
}

const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const B64_CODES = new Int16Array(128).fill(-1);
for (let i = 0; i < B64.length; i++) B64_CODES[B64.charCodeAt(i)] = i;

/** Standard Base64 with padding (a table: atob and btoa go through a binary string). */
export function toBase64(bytes: Uint8Array): string {
  const parts: string[] = [];
  let line = "";
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    line +=
      B64.charAt(n >> 18) +
      B64.charAt((n >> 12) & 63) +
      B64.charAt((n >> 6) & 63) +
      B64.charAt(n & 63);
    if (line.length >= 8192) {
      parts.push(line);
      line = "";
    }
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i]! << 16;
    line += B64.charAt(n >> 18) + B64.charAt((n >> 12) & 63) + "==";
  } else if (rest === 2) {
    const n = (bytes[i]! << 16) | (bytes[i + 1]! << 8);
    line += B64.charAt(n >> 18) + B64.charAt((n >> 12) & 63) + B64.charAt((n >> 6) & 63) + "=";
  }
  parts.push(line);
  return parts.join("");
}

/** Decodes standard padded Base64; throws on anything else. */
export function fromBase64(text: string): Uint8Array {
  if (text.length % 4 !== 0) throw new Error("invalid base64 length");
  const pad = text.endsWith("==") ? 2 : text.endsWith("=") ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - pad);
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    const last = i + 4 === text.length;
    let n = 0;
    for (let k = 0; k < 4; k++) {
      const c = text.charCodeAt(i + k);
      const v = c < 128 ? B64_CODES[c]! : -1;
      if (v < 0) {
        if (!(last && c === 61 && k >= 4 - pad)) throw new Error("invalid base64 character");
        n <<= 6;
      } else {
        if (last && k >= 4 - pad) throw new Error("invalid base64 character");
        n = (n << 6) | v;
      }
    }
    out[o++] = n >> 16;
    if (o < out.length) out[o++] = (n >> 8) & 255;
    if (o < out.length) out[o++] = n & 255;
  }
  return out;
}

/** Chunks read ahead of the one being sent. */
const READ_AHEAD_CHUNKS = 4;

/** The partial file of a received transfer: the sender's file id, scoped to the sender. */
export function partIdFor(peerId: string, fileId: string): string {
  return `${peerId.slice(0, 16)}_${fileId}`;
}

export class FileTransferManager {
  private readonly transfers = new Map<string, Transfer>();
  private offers: FileOffer[] = [];
  private readonly dirOffersList: DirOffer[] = [];
  private readonly pendingPaths = new Map<string, string>();
  private readonly dirPaths = new Map<string, Map<string, string>>();
  private readonly fileNames = new Map<string, string>();
  private readonly stallTimers = new Map<string, unknown>();
  /** Each send loop's generation: a newer loop (a resume) ends an older one. */
  private readonly sendRuns = new Map<string, number>();
  /** Receiving: the chunk writes of a transfer, one after the other. */
  private readonly writeChains = new Map<string, Promise<void>>();
  private readonly setTimer: (fn: () => void, ms: number) => unknown;
  private readonly clearTimer: (timer: unknown) => void;

  constructor(private readonly options: FileTransferOptions) {
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((t) => clearTimeout(t as number));
  }

  getTransfers(): Transfer[] {
    return [...this.transfers.values()].map((t) => ({ ...t }));
  }
  /** The partial files that unfinished received transfers still need. */
  partIds(): string[] {
    return [...this.transfers.values()]
      .filter((t) => t.direction === "receive" && t.status !== "complete" && t.status !== "error")
      .map((t) => partIdFor(t.peerId, t.fileId));
  }
  getOffers(): FileOffer[] {
    return this.offers.map((o) => ({ ...o }));
  }
  getDirOffers(): DirOffer[] {
    return this.dirOffersList.map((d) => ({ ...d, files: [...d.files] }));
  }

  private changed(): void {
    this.options.onChanged?.();
  }

  /** The state to keep for the next run (see `restore`). */
  snapshot(): SavedTransfers {
    const transfers = [...this.transfers.values()].filter((t) =>
      t.direction === "send"
        ? this.pendingPaths.has(t.fileId)
        : t.status === "transferring" || t.status === "interrupted",
    );
    const paths: Record<string, string> = {};
    for (const t of transfers) {
      const path = this.pendingPaths.get(t.fileId);
      if (path) paths[t.fileId] = path;
    }
    return { transfers: transfers.map((t) => ({ ...t })), paths };
  }

  /**
   * Takes back what an earlier run kept: every transfer comes back "interrupted", so that a
   * receiver asks to resume when the peer's channel opens and a sender can answer it.
   */
  restore(saved: unknown): void {
    if (typeof saved !== "object" || saved === null) return;
    const { transfers, paths } = saved as Partial<Record<keyof SavedTransfers, unknown>>;
    if (!Array.isArray(transfers) || typeof paths !== "object" || paths === null) return;
    for (const t of transfers) {
      if (!isSavedTransfer(t) || this.transfers.has(t.fileId)) continue;
      const path = (paths as Record<string, unknown>)[t.fileId];
      if (t.direction === "send" && typeof path !== "string") continue;
      if (t.direction === "receive" && t.totalChunks === undefined) continue;
      this.transfers.set(t.fileId, {
        fileId: t.fileId,
        fileName: t.fileName,
        fileSize: t.fileSize,
        peerId: t.peerId,
        direction: t.direction,
        progress: typeof t.progress === "number" ? Math.min(Math.max(t.progress, 0), 1) : 0,
        status: "interrupted",
        savedPath: t.direction === "send" ? (path as string) : undefined,
        fileHash: t.fileHash,
        totalChunks: t.totalChunks,
        receivedChunks: t.direction === "receive" ? 0 : undefined,
        sealed: t.sealed === true,
      });
      if (t.direction === "send") this.pendingPaths.set(t.fileId, path as string);
      else this.fileNames.set(t.fileId, t.fileName);
    }
    this.changed();
  }

  private updateTransfer(fileId: string, fields: Partial<Transfer>): void {
    const t = this.transfers.get(fileId);
    if (!t) return;
    Object.assign(t, fields);
    this.changed();
  }

  private keyOf(peerId: string): PeerKey | undefined {
    const x25519 = this.options.peerKey?.(peerId);
    return x25519 ? { peerId, x25519 } : undefined;
  }

  private inflightOk(size: number): boolean {
    return withinInflightLimits(this.transfers.values(), size);
  }

  private async locate(path: string): Promise<FileEntry | undefined> {
    const cut = path.lastIndexOf("/");
    const dir = cut <= 0 ? "/" : path.slice(0, cut);
    const entries = await this.options.backend.listDirectory(dir);
    return entries.find((e) => e.path === path && !e.is_dir);
  }

  private offerText(fileId: string, entry: FileEntry, hash: string, sealed: boolean): string {
    return JSON.stringify({
      type: "file-offer",
      fileId,
      fileName: entry.name,
      fileSize: entry.size,
      sha256: hash,
      sealed,
    });
  }

  // --- Sending ---

  /** Offers the file at `path` to `peerId`; resolves to the new file id, or null when refused. */
  /** Hashes the file, records the sending transfer and sends the offer. */
  private async offerFile(
    peerId: string,
    path: string,
    entry: FileEntry,
    fileId: string,
  ): Promise<void> {
    const hash = await this.options.backend.hashFile(path);
    const sealed = this.keyOf(peerId) !== undefined;
    this.pendingPaths.set(fileId, path);
    this.transfers.set(fileId, {
      fileId,
      fileName: entry.name,
      fileSize: entry.size,
      peerId,
      direction: "send",
      progress: 0,
      status: "pending",
      savedPath: path,
      fileHash: hash,
      sealed,
    });
    this.changed();
    this.options.channel.send(peerId, this.offerText(fileId, entry, hash, sealed));
  }

  async sendOffer(peerId: string, path: string): Promise<string | null> {
    try {
      const entry = await this.locate(path);
      if (!entry) return null;
      if (entry.size > MAX_FILE_BYTES) {
        log.warn(`file too large to send (${entry.size} bytes)`);
        return null;
      }
      // A receiver refuses an offer of nothing: it could never be completed.
      if (entry.size === 0) {
        log.warn("empty file not sent");
        return null;
      }
      if (!this.inflightOk(entry.size)) {
        log.warn("too many in-flight transfers — rejecting new send");
        return null;
      }
      const fileId = this.options.newFileId();
      await this.offerFile(peerId, path, entry, fileId);
      this.options.recordOffer?.(peerId, "sent", {
        fileId,
        fileName: entry.name,
        fileSize: entry.size,
      });
      return fileId;
    } catch (err) {
      log.error("sendOffer failed:", err);
      return null;
    }
  }

  handleAccept(peerId: string, msg: Record<string, unknown>): void {
    if (!isNonEmptyString(msg.fileId)) {
      log.warn(`rejected invalid file-accept from ${peerId.slice(0, 8)}`);
      return;
    }
    const path = this.pendingPaths.get(msg.fileId);
    const t = this.transfers.get(msg.fileId);
    if (!path || !t || t.peerId !== peerId) return;
    this.updateTransfer(msg.fileId, { status: "transferring" });
    void this.sendChunks(msg.fileId, path, peerId, 0);
  }

  /** Streams the chunks from `start` on, as fast as the channel drains. */
  async sendChunks(fileId: string, path: string, peerId: string, start: number): Promise<void> {
    const run = (this.sendRuns.get(fileId) ?? 0) + 1;
    this.sendRuns.set(fileId, run);
    const current = () => this.sendRuns.get(fileId) === run;
    const fail = (text: string, ...rest: unknown[]) => {
      log.warn(text, ...rest);
      if (current()) this.updateTransfer(fileId, { status: "error" });
    };
    try {
      const entry = await this.locate(path);
      if (!entry) return;
      if (entry.size > MAX_FILE_BYTES) return fail(`file too large to send (${entry.size} bytes)`);
      const total = chunkCount(entry.size);
      if (total > MAX_CHUNKS) return fail(`too many chunks (${total})`);
      if (start >= total) return fail(`startChunk ${start} >= totalChunks ${total}`);
      const sealFor = this.transfers.get(fileId)?.sealed ? this.keyOf(peerId) : undefined;
      if (this.transfers.get(fileId)?.sealed && !sealFor) return fail("send error: no key to seal");
      const { backend, channel } = this.options;
      // The next chunks are read (and sealed) while this one waits for room on the channel:
      // a read costs a bridge round trip, which would otherwise hold every chunk.
      const reads = new Map<number, Promise<string>>();
      const readAhead = (from: number) => {
        for (let i = from; i < Math.min(from + READ_AHEAD_CHUNKS, total); i++) {
          if (reads.has(i)) continue;
          const read = backend.readChunk(path, i * CHUNK_SIZE, CHUNK_SIZE, sealFor);
          read.catch(() => {}); // awaited below, or dropped when the run ends early
          reads.set(i, read);
        }
      };
      for (let g = start; g < total; g++) {
        readAhead(g);
        const queued = channel.bufferedAmount(peerId);
        if (queued !== null && queued > SEND_HIGH_WATER) {
          await channel.drained(peerId, SEND_LOW_WATER);
        }
        if (!current()) return;
        const data = await reads.get(g)!;
        reads.delete(g);
        if (!current()) return;
        const text = JSON.stringify({
          type: "file-chunk",
          fileId,
          chunkIndex: g,
          totalChunks: total,
          data,
        });
        if (!channel.send(peerId, text)) return fail("data channel closed during transfer");
        this.updateTransfer(fileId, { progress: (g + 1) / total });
      }
      this.updateTransfer(fileId, { status: "complete", progress: 1 });
      this.pendingPaths.delete(fileId);
    } catch (err) {
      fail("send error:", err);
    }
  }

  /** A resume request from the receiver. */
  async handleResumeRequest(peerId: string, msg: Record<string, unknown>): Promise<void> {
    const { fileId, fileName, fileSize, fileHash, receivedChunks, totalChunks } = msg;
    if (
      !isNonEmptyString(fileId) ||
      !isNonEmptyString(fileName) ||
      !isSize(fileSize, 1) ||
      typeof fileHash !== "string" ||
      !Number.isInteger(receivedChunks) ||
      (receivedChunks as number) < 0 ||
      !Number.isInteger(totalChunks) ||
      (totalChunks as number) <= 0
    ) {
      log.warn(`rejected invalid resume-transfer from ${peerId.slice(0, 8)}`);
      return;
    }
    const t = this.transfers.get(fileId);
    const path = this.pendingPaths.get(fileId);
    const known = !!t && !!path && t.peerId === peerId;
    let currentHash: string | undefined;
    if (known && fileHash !== "") {
      currentHash = await this.options.backend.hashFile(path).catch(() => undefined);
    }
    const request = {
      fileSize,
      fileHash,
      receivedChunks: receivedChunks as number,
      totalChunks: totalChunks as number,
    };
    const decision = resumeDecision(known, request, currentHash);
    if ("reason" in decision) {
      this.options.channel.send(
        peerId,
        JSON.stringify({ type: "resume-reject", fileId, reason: decision.reason }),
      );
      log.warn(
        {
          "no-state": `rejected resume for ${fileId} — no local state`,
          "file-modified": `rejected resume for ${fileId} — file modified since last transfer`,
          unknown: `rejected resume for ${fileId} — chunk count mismatch`,
        }[decision.reason],
      );
      return;
    }
    this.options.channel.send(
      peerId,
      JSON.stringify({ type: "resume-accept", fileId, startChunk: decision.startChunk }),
    );
    this.updateTransfer(fileId, { status: "transferring", peerId });
    log.info(
      `accepted resume for ${t!.fileName}, sending from chunk ${decision.startChunk}/${request.totalChunks}`,
    );
    await this.sendChunks(fileId, path!, peerId, decision.startChunk);
  }

  // --- Receiving ---

  handleIncomingOffer(peerId: string, msg: Record<string, unknown>): FileOffer | null {
    const { fileId, fileName, fileSize, sha256, sealed } = msg;
    if (
      !isFileId(fileId) ||
      !isNonEmptyString(fileName) ||
      !isSize(fileSize, 0) ||
      fileSize <= 0 ||
      (sha256 !== undefined && !(typeof sha256 === "string" && /^[0-9a-fA-F]{64}$/.test(sha256))) ||
      (sealed !== undefined && typeof sealed !== "boolean")
    ) {
      log.warn(`rejected invalid file-offer from ${peerId.slice(0, 8)}`);
      return null;
    }
    if (fileSize > MAX_FILE_BYTES) {
      log.warn(`rejected incoming file offer (${fileSize} bytes)`);
      return null;
    }
    if (!this.inflightOk(fileSize)) {
      log.warn("too many in-flight transfers — rejecting offer");
      return null;
    }
    if (this.transfers.has(fileId) || this.offers.some((o) => o.fileId === fileId)) return null;
    const offer: FileOffer = {
      fileId,
      fileName,
      fileSize,
      fromPeerId: peerId,
      fileHash: typeof sha256 === "string" ? sha256.toLowerCase() : undefined,
      sealed: sealed === true,
    };
    this.offers.push(offer);
    this.options.recordOffer?.(peerId, "received", { fileId, fileName, fileSize });
    this.changed();
    return offer;
  }

  /** Accepts an offer: the sender starts streaming. */
  acceptOffer(peerId: string, fileId: string): void {
    const offer = this.offers.find((o) => o.fileId === fileId && o.fromPeerId === peerId);
    if (!offer) return;
    if (offer.fileSize > MAX_FILE_BYTES) {
      log.warn(`rejected file offer (${offer.fileSize} bytes)`);
      this.offers = this.offers.filter((o) => o !== offer);
      this.changed();
      return;
    }
    if (!this.inflightOk(offer.fileSize)) {
      log.warn("too many in-flight transfers — rejecting accept");
      return;
    }
    // A sealed offer from a peer whose key is not held here cannot be opened: refuse it.
    if (offer.sealed && !this.keyOf(peerId)) {
      log.warn(`cannot open sealed chunks from ${peerId.slice(0, 8)} — no key`);
      return;
    }
    this.fileNames.set(fileId, offer.fileName);
    this.transfers.set(fileId, {
      fileId,
      fileName: offer.fileName,
      fileSize: offer.fileSize,
      peerId,
      direction: "receive",
      progress: 0,
      status: "transferring",
      fileHash: offer.fileHash,
      totalChunks: chunkCount(offer.fileSize),
      receivedChunks: 0,
      sealed: offer.sealed,
    });
    this.offers = this.offers.filter((o) => o !== offer);
    this.changed();
    this.options.channel.send(peerId, JSON.stringify({ type: "file-accept", fileId }));
  }

  /**
   * One chunk. Chunks arrive in order on the reliable channel; each is written at its offset,
   * one write after the other. Resolves once this chunk's write (and, for the last, the move
   * into the save directory) has ended.
   */
  handleChunk(peerId: string, msg: Record<string, unknown>): Promise<void> {
    const { fileId, chunkIndex, totalChunks, data } = msg;
    if (
      !isNonEmptyString(fileId) ||
      !Number.isInteger(chunkIndex) ||
      !Number.isInteger(totalChunks) ||
      typeof data !== "string"
    ) {
      log.warn(`rejected invalid file-chunk from ${peerId.slice(0, 8)}`);
      return Promise.resolve();
    }
    const t = this.transfers.get(fileId);
    if (!t || t.direction !== "receive" || t.peerId !== peerId) {
      log.warn(`rejected chunk for unknown transfer ${fileId}`);
      return Promise.resolve();
    }
    if (data.length > MAX_CHUNK_DATA_CHARS) {
      log.warn(`rejected oversized chunk data (${data.length} chars)`);
      return Promise.resolve();
    }
    const index = chunkIndex as number;
    const total = totalChunks as number;
    if (total > MAX_CHUNKS) {
      log.warn(`rejected invalid totalChunks (${total})`);
      return Promise.resolve();
    }
    if (total <= 0 || index < 0 || index >= total) {
      log.warn(`rejected invalid chunk: index=${index} total=${total}`);
      return Promise.resolve();
    }
    if (t.totalChunks !== total) {
      log.warn(`rejected chunk with mismatched totalChunks (${total})`);
      return Promise.resolve();
    }
    if (t.status !== "transferring") return Promise.resolve();
    this.resetStallTimer(fileId);
    const previous = this.writeChains.get(fileId) ?? Promise.resolve();
    const next = previous.then(() => this.writeChunk(t, index, data));
    this.writeChains.set(fileId, next);
    return next;
  }

  private async writeChunk(t: Transfer, index: number, data: string): Promise<void> {
    if (t.status !== "transferring") return;
    const partId = partIdFor(t.peerId, t.fileId);
    const total = t.totalChunks!;
    try {
      const bytes = fromBase64(data);
      const openFrom = t.sealed ? this.keyOf(t.peerId) : undefined;
      if (t.sealed && !openFrom) throw "no key to open sealed chunks";
      // Every chunk but the last is whole; the last holds the rest of the file.
      const plain = index === total - 1 ? t.fileSize - index * CHUNK_SIZE : CHUNK_SIZE;
      const expected = plain + (t.sealed ? SEAL_OVERHEAD : 0);
      if (bytes.length !== expected) throw `chunk ${index} holds ${bytes.length} bytes`;
      await this.options.backend.writeChunk(partId, index * CHUNK_SIZE, bytes, openFrom);
    } catch (err) {
      return this.failReceive(t, "chunk error:", err);
    }
    const received = Math.max(t.receivedChunks ?? 0, index + 1);
    this.updateTransfer(t.fileId, { receivedChunks: received, progress: received / total });
    if (received === total) await this.complete(t);
  }

  private async complete(t: Transfer): Promise<void> {
    this.stopStallTimer(t.fileId);
    const partId = partIdFor(t.peerId, t.fileId);
    const name = cleanFileName(this.fileNames.get(t.fileId) ?? t.fileId);
    try {
      const saved = await this.options.backend.finish(partId, name, t.fileHash);
      log.info(`saved to ${saved}`);
      this.updateTransfer(t.fileId, { status: "complete", progress: 1, savedPath: saved });
    } catch (err) {
      await this.failReceive(t, "save error:", err);
    }
  }

  private async failReceive(t: Transfer, text: string, err: unknown): Promise<void> {
    log.error(text, err);
    this.stopStallTimer(t.fileId);
    this.updateTransfer(t.fileId, { status: "error" });
    await this.options.backend.removePart(partIdFor(t.peerId, t.fileId)).catch(() => {});
  }

  resetStallTimer(fileId: string): void {
    this.stopStallTimer(fileId);
    const timer = this.setTimer(() => {
      this.stallTimers.delete(fileId);
      const t = this.transfers.get(fileId);
      if (!t || t.status !== "transferring") return;
      log.warn(`transfer ${fileId} stalled — marking as error`);
      void this.failReceive(t, `transfer ${fileId} stalled`, "no chunk");
    }, STALL_TIMEOUT_MS);
    this.stallTimers.set(fileId, timer);
  }

  private stopStallTimer(fileId: string): void {
    const timer = this.stallTimers.get(fileId);
    if (timer !== undefined) this.clearTimer(timer);
    this.stallTimers.delete(fileId);
  }

  // --- Interruption and resume ---

  /** The channel to `peerId` closed. */
  markErrorForPeer(peerId: string): void {
    let any = false;
    for (const t of this.transfers.values()) {
      if (t.peerId !== peerId || !isInFlight(t)) continue;
      this.stopStallTimer(t.fileId);
      any = true;
      if (t.direction === "receive" && (t.receivedChunks ?? 0) > 0 && t.totalChunks) {
        t.status = "interrupted";
        log.info(
          `transfer ${t.fileId} interrupted at ${t.receivedChunks}/${t.totalChunks} chunks — resumable`,
        );
      } else {
        t.status = "error";
        this.sendRuns.set(t.fileId, (this.sendRuns.get(t.fileId) ?? 0) + 1);
        if (t.direction === "receive") {
          void this.options.backend.removePart(partIdFor(t.peerId, t.fileId)).catch(() => {});
        }
      }
    }
    if (any) this.changed();
  }

  getResumableTransfers(peerId: string): Transfer[] {
    return [...this.transfers.values()].filter(
      (t) =>
        t.peerId === peerId &&
        t.direction === "receive" &&
        t.status === "interrupted" &&
        t.totalChunks !== undefined &&
        t.receivedChunks !== undefined,
    );
  }

  /** Asks the sender to go on from the chunks the partial file holds. */
  async requestResume(fileId: string): Promise<void> {
    const t = this.transfers.get(fileId);
    if (!t || t.status !== "interrupted") {
      log.warn(`cannot resume transfer ${fileId} — not interrupted`);
      return;
    }
    if (t.totalChunks === undefined || t.receivedChunks === undefined) {
      log.warn(`cannot resume transfer ${fileId} — missing chunk info`);
      return;
    }
    // What is on disk decides: a chunk cut short by a crash is written again.
    await (this.writeChains.get(fileId) ?? Promise.resolve());
    const onDisk = await this.options.backend.partSize(partIdFor(t.peerId, fileId)).catch(() => 0);
    const received = Math.min(Math.floor(onDisk / CHUNK_SIZE), t.totalChunks);
    t.receivedChunks = received;
    this.options.channel.send(
      t.peerId,
      JSON.stringify({
        type: "resume-transfer",
        fileId,
        fileName: t.fileName,
        fileSize: t.fileSize,
        fileHash: t.fileHash ?? "",
        receivedChunks: received,
        totalChunks: t.totalChunks,
      }),
    );
    log.info(`requesting resume for ${t.fileName} from chunk ${received}/${t.totalChunks}`);
  }

  handleResumeAccept(peerId: string, msg: Record<string, unknown>): void {
    const { fileId, startChunk } = msg;
    if (!isNonEmptyString(fileId) || !Number.isInteger(startChunk)) {
      log.warn(`rejected invalid resume-accept from ${peerId.slice(0, 8)}`);
      return;
    }
    const t = this.transfers.get(fileId);
    if (!t || t.peerId !== peerId || t.status !== "interrupted") {
      log.warn(`resume-accept for non-interrupted transfer ${fileId}`);
      return;
    }
    if ((startChunk as number) < 0 || startChunk !== t.receivedChunks) {
      log.warn(`invalid startChunk in resume-accept: ${String(startChunk)}`);
      return;
    }
    this.updateTransfer(fileId, { status: "transferring" });
    this.resetStallTimer(fileId);
    log.info(`resume accepted for ${t.fileName}, expecting chunks from ${String(startChunk)}`);
  }

  handleResumeReject(peerId: string, msg: Record<string, unknown>): void {
    if (!isNonEmptyString(msg.fileId)) {
      log.warn(`rejected invalid resume-reject from ${peerId.slice(0, 8)}`);
      return;
    }
    const reason: ResumeRejectReason =
      msg.reason === "file-modified" || msg.reason === "no-state" ? msg.reason : "unknown";
    const t = this.transfers.get(msg.fileId);
    if (!t || t.peerId !== peerId || t.direction !== "receive") return;
    log.warn(`resume rejected for ${t.fileName}: ${reason}`);
    this.updateTransfer(msg.fileId, {
      status: "error",
      totalChunks: undefined,
      receivedChunks: undefined,
    });
    void this.options.backend.removePart(partIdFor(peerId, msg.fileId)).catch(() => {});
  }

  // --- Directories ---

  /** Offers a directory's files; resolves to the directory id, or null when refused. */
  sendDirOffer(
    peerId: string,
    dirPath: string,
    files: { name: string; path: string; size: number }[],
  ): string | null {
    if (files.length > MAX_DIR_FILES) {
      log.warn(`dir offer too large (${files.length} files)`);
      return null;
    }
    const dirId = (this.options.newUuid ?? (() => crypto.randomUUID()))();
    this.dirPaths.set(dirId, new Map(files.map((f) => [f.name, f.path])));
    const trimmed = dirPath.replace(/\/+$/, "");
    const dirName = trimmed.slice(trimmed.lastIndexOf("/") + 1) || dirPath;
    this.options.channel.send(
      peerId,
      JSON.stringify({
        type: "dir-offer",
        dirId,
        dirName,
        files: files.map((f) => ({ name: f.name, size: f.size })),
      }),
    );
    return dirId;
  }

  handleIncomingDirOffer(peerId: string, msg: Record<string, unknown>): void {
    const { dirId, dirName, files } = msg;
    const valid =
      isNonEmptyString(dirId) &&
      isNonEmptyString(dirName) &&
      Array.isArray(files) &&
      files.every(
        (f: unknown) =>
          typeof f === "object" &&
          f !== null &&
          isNonEmptyString((f as { name?: unknown }).name) &&
          isSize((f as { size?: unknown }).size, 0),
      );
    if (!valid) {
      log.warn(`rejected invalid dir-offer from ${peerId.slice(0, 8)}`);
      return;
    }
    if (files.length > MAX_DIR_FILES) {
      log.warn(`rejected dir offer (${files.length} files)`);
      return;
    }
    this.dirOffersList.push({
      dirId,
      dirName,
      files: (files as { name: string; size: number }[]).map((f) => ({
        name: f.name,
        size: f.size,
      })),
      fromPeerId: peerId,
    });
    this.changed();
  }

  requestFromDir(peerId: string, dirId: string, fileName: string): boolean {
    return this.options.channel.send(
      peerId,
      JSON.stringify({ type: "file-request", dirId, fileName }),
    );
  }

  /** A file of a shared directory was asked for: it is offered like any other. */
  async handleFileRequest(peerId: string, msg: Record<string, unknown>): Promise<void> {
    const { dirId, fileName } = msg;
    if (!isNonEmptyString(dirId) || !isNonEmptyString(fileName)) {
      log.warn(`rejected invalid file-request from ${peerId.slice(0, 8)}`);
      return;
    }
    const path = this.dirPaths.get(dirId)?.get(fileName);
    if (!path) return;
    try {
      const entry = await this.locate(path);
      if (!entry) return;
      if (entry.size > MAX_FILE_BYTES) {
        log.warn(`requested file too large (${entry.size} bytes)`);
        return;
      }
      if (!this.inflightOk(entry.size)) {
        log.warn("too many in-flight transfers — rejecting request");
        return;
      }
      // Kept as a transfer so that the accept and any resume find it; the chat shows no record.
      const fileId = (this.options.newUuid ?? (() => crypto.randomUUID()))();
      await this.offerFile(peerId, path, entry, fileId);
    } catch (err) {
      log.error("file request failed:", err);
    }
  }
}
