// Receiving a file: the offer and its accept, the chunks written in order into the partial file,
// the move into the save directory once whole, and the stall timer.

import { getLogger } from "../../lib/logger";
import {
  CHUNK_SIZE,
  MAX_CHUNK_DATA_CHARS,
  MAX_CHUNKS,
  MAX_FILE_BYTES,
  STALL_TIMEOUT_MS,
  WRITE_WINDOW,
  chunkCount,
  cleanFileName,
  isFileId,
  type Transfer,
} from "./limits";
import { fromBase64 } from "./base64";
import { partIdFor, SEAL_OVERHEAD, type FileOffer } from "./transferTypes";
import { isNonEmptyString, isSize, type TransferState } from "./TransferState";

const log = getLogger("file");

export class Receiver {
  constructor(private readonly s: TransferState) {}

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
    if (!this.s.inflightOk(fileSize)) {
      log.warn("too many in-flight transfers — rejecting offer");
      return null;
    }
    if (this.s.transfers.has(fileId) || this.s.offers.some((o) => o.fileId === fileId)) return null;
    const offer: FileOffer = {
      fileId,
      fileName,
      fileSize,
      fromPeerId: peerId,
      fileHash: typeof sha256 === "string" ? sha256.toLowerCase() : undefined,
      sealed: sealed === true,
    };
    this.s.offers.push(offer);
    this.s.options.recordOffer?.(peerId, "received", { fileId, fileName, fileSize });
    this.s.changed();
    return offer;
  }

  /** Accepts an offer: the sender starts streaming. */
  acceptOffer(peerId: string, fileId: string): void {
    const offer = this.s.offers.find((o) => o.fileId === fileId && o.fromPeerId === peerId);
    if (!offer) return;
    if (offer.fileSize > MAX_FILE_BYTES) {
      log.warn(`rejected file offer (${offer.fileSize} bytes)`);
      this.s.offers = this.s.offers.filter((o) => o !== offer);
      this.s.changed();
      return;
    }
    if (!this.s.inflightOk(offer.fileSize)) {
      log.warn("too many in-flight transfers — rejecting accept");
      return;
    }
    // A sealed offer from a peer whose key is not held here cannot be opened: refuse it.
    if (offer.sealed && !this.s.keyOf(peerId)) {
      log.warn(`cannot open sealed chunks from ${peerId.slice(0, 8)} — no key`);
      return;
    }
    this.s.fileNames.set(fileId, offer.fileName);
    this.s.transfers.set(fileId, {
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
    this.s.offers = this.s.offers.filter((o) => o !== offer);
    this.s.changed();
    this.s.options.channel.send(peerId, JSON.stringify({ type: "file-accept", fileId }));
  }

  /**
   * One chunk. Chunks arrive in order on the reliable channel; each is written at its offset.
   * Up to WRITE_WINDOW writes are with the backend at once (it applies one transfer's writes in
   * the order they were sent); their outcomes are taken in chunk order. Resolves once this
   * chunk's write (and, for the last, the move into the save directory) has ended.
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
    const t = this.s.transfers.get(fileId);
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
    const window = this.s.writeWindows.get(fileId) ?? [];
    this.s.writeWindows.set(fileId, window);
    // The write starts once the one WRITE_WINDOW chunks earlier has answered. Writes answer in
    // the order they were sent, so the writes also start in chunk order.
    const slot = window.length >= WRITE_WINDOW ? window.shift()! : Promise.resolve(true);
    const written = slot.then(() => this.writeChunk(t, index, data));
    window.push(written);
    const previous = this.s.writeChains.get(fileId) ?? Promise.resolve();
    const next = previous.then(async () => {
      if (await written) await this.afterWrite(t, index);
    });
    this.s.writeChains.set(fileId, next);
    return next;
  }

  /** Writes one chunk; false when it failed (the transfer then ends in error) or was not due. */
  private async writeChunk(t: Transfer, index: number, data: string): Promise<boolean> {
    if (t.status !== "transferring") return false;
    const partId = partIdFor(t.peerId, t.fileId);
    const total = t.totalChunks!;
    try {
      const bytes = fromBase64(data);
      const openFrom = t.sealed ? this.s.keyOf(t.peerId) : undefined;
      if (t.sealed && !openFrom) throw "no key to open sealed chunks";
      // Every chunk but the last is whole; the last holds the rest of the file.
      const plain = index === total - 1 ? t.fileSize - index * CHUNK_SIZE : CHUNK_SIZE;
      const expected = plain + (t.sealed ? SEAL_OVERHEAD : 0);
      if (bytes.length !== expected) throw `chunk ${index} holds ${bytes.length} bytes`;
      await this.s.options.backend.writeChunk(partId, index * CHUNK_SIZE, bytes, openFrom);
      return true;
    } catch (err) {
      // Writes sent after a failed one fail too (they would leave a gap): one error is enough.
      if (t.status === "transferring") await this.failReceive(t, "chunk error:", err);
      return false;
    }
  }

  private async afterWrite(t: Transfer, index: number): Promise<void> {
    if (t.status !== "transferring") return;
    const total = t.totalChunks!;
    const received = Math.max(t.receivedChunks ?? 0, index + 1);
    this.s.updateTransfer(t.fileId, { receivedChunks: received, progress: received / total });
    if (received === total) await this.complete(t);
  }

  private async complete(t: Transfer): Promise<void> {
    this.stopStallTimer(t.fileId);
    const partId = partIdFor(t.peerId, t.fileId);
    const name = cleanFileName(this.s.fileNames.get(t.fileId) ?? t.fileId);
    try {
      const saved = await this.s.options.backend.finish(partId, name, t.fileHash);
      log.info(`saved to ${saved}`);
      this.s.updateTransfer(t.fileId, { status: "complete", progress: 1, savedPath: saved });
    } catch (err) {
      await this.failReceive(t, "save error:", err);
    }
  }

  async failReceive(t: Transfer, text: string, err: unknown): Promise<void> {
    log.error(text, err);
    this.stopStallTimer(t.fileId);
    this.s.updateTransfer(t.fileId, { status: "error" });
    await this.s.options.backend.removePart(partIdFor(t.peerId, t.fileId)).catch(() => {});
  }

  resetStallTimer(fileId: string): void {
    this.stopStallTimer(fileId);
    const timer = this.s.setTimer(() => {
      this.s.stallTimers.delete(fileId);
      const t = this.s.transfers.get(fileId);
      if (!t || t.status !== "transferring") return;
      log.warn(`transfer ${fileId} stalled — marking as error`);
      void this.failReceive(t, `transfer ${fileId} stalled`, "no chunk");
    }, STALL_TIMEOUT_MS);
    this.s.stallTimers.set(fileId, timer);
  }

  stopStallTimer(fileId: string): void {
    const timer = this.s.stallTimers.get(fileId);
    if (timer !== undefined) this.s.clearTimer(timer);
    this.s.stallTimers.delete(fileId);
  }
}
