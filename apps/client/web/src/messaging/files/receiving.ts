// Receiving a file: the offer and its accept, the chunks written in order into the partial file,
// the move into the save directory once whole, and the stall timer.

import { getLogger } from "../../lib/logger";
import {
  BINARY_FORM,
  MAX_CHUNK_DATA_CHARS,
  MAX_CHUNKS,
  MAX_FILE_BYTES,
  STALL_TIMEOUT_MS,
  WRITE_WINDOW,
  chunkCount,
  chunkSizeOf,
  cleanFileName,
  isFileId,
  type Transfer,
} from "./limits";
import { fromBase64 } from "./base64";
import { ackText, chooseForm, decodeChunk, fileIdOfLabel, offeredForms } from "./binaryChunks";
import { partIdFor, SEAL_OVERHEAD, type FileOffer } from "./transferTypes";
import { isNonEmptyString, isSize, type SideChannel, type TransferState } from "./TransferState";

const log = getLogger("file");

export class Receiver {
  constructor(private readonly s: TransferState) {}

  handleIncomingOffer(peerId: string, msg: Record<string, unknown>): FileOffer | null {
    const { fileId, fileName, fileSize, sha256, sealed } = msg;
    const chunkForms = offeredForms(msg.chunkForms);
    if (
      chunkForms === null ||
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
      ...(chunkForms ? { chunkForms } : {}),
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
    const form = chooseForm(this.s.forms(), offer.chunkForms);
    this.s.transfers.set(fileId, {
      fileId,
      fileName: offer.fileName,
      fileSize: offer.fileSize,
      peerId,
      direction: "receive",
      progress: 0,
      status: "transferring",
      fileHash: offer.fileHash,
      totalChunks: chunkCount(offer.fileSize, form),
      receivedChunks: 0,
      sealed: offer.sealed,
      ...(form ? { chunkForm: form } : {}),
    });
    this.s.offers = this.s.offers.filter((o) => o !== offer);
    this.s.changed();
    log.info(`receiving ${offer.fileName} in ${form ?? "base64"} chunks`);
    this.s.options.channel.send(
      peerId,
      JSON.stringify({ type: "file-accept", fileId, ...(form ? { chunkForm: form } : {}) }),
    );
  }

  /**
   * The sender opened a file's own channel (the binary form): it is taken for a transfer from
   * that peer in that form that runs or waits to resume; anything else is closed.
   */
  takeSideChannel(peerId: string, channel: RTCDataChannel): void {
    const fileId = fileIdOfLabel(channel.label);
    const t = fileId ? this.s.transfers.get(fileId) : undefined;
    if (
      !t ||
      t.direction !== "receive" ||
      t.peerId !== peerId ||
      t.chunkForm !== BINARY_FORM ||
      (t.status !== "transferring" && t.status !== "interrupted")
    ) {
      log.warn(`refused a channel "${channel.label.slice(0, 80)}" from ${peerId.slice(0, 8)}`);
      channel.close();
      return;
    }
    this.closeSide(t.fileId);
    channel.binaryType = "arraybuffer";
    const side: SideChannel = { channel, next: -1 };
    this.s.sideChannels.set(t.fileId, side);
    channel.onmessage = (event: MessageEvent) => this.handleBinaryChunk(t, side, event.data);
    channel.onclose = () => {
      if (this.s.sideChannels.get(t.fileId) === side) this.s.sideChannels.delete(t.fileId);
    };
    if (channel.readyState === "open") this.sideReady(t);
    else channel.onopen = () => this.sideReady(t);
  }

  /**
   * Tells the sender on the file's channel that this side is ready, and from which chunk: once
   * the channel is open and the transfer runs (a resume waits for its accept).
   */
  sideReady(t: Transfer): void {
    const side = this.s.sideChannels.get(t.fileId);
    if (!side || side.next >= 0 || side.channel.readyState !== "open") return;
    if (t.status !== "transferring") return;
    side.next = t.receivedChunks ?? 0;
    this.resetStallTimer(t.fileId);
    this.sendAck(t.fileId, side.next);
  }

  private sendAck(fileId: string, next: number): void {
    const side = this.s.sideChannels.get(fileId);
    if (side?.channel.readyState !== "open") return;
    try {
      side.channel.send(ackText(next));
    } catch {
      // The channel is closing; the sender notices.
    }
  }

  /** Closes a transfer's own channel, if it has one: the sender stops. */
  closeSide(fileId: string): void {
    const side = this.s.sideChannels.get(fileId);
    if (!side) return;
    this.s.sideChannels.delete(fileId);
    side.channel.onmessage = null;
    try {
      side.channel.close();
    } catch {
      // Already closed.
    }
  }

  /**
   * One message on a file's own channel: a chunk in the binary form. A chunk whose header is not
   * this transfer's, whose index is not the next one due, or whose size is not that chunk's ends
   * the transfer in error.
   */
  private handleBinaryChunk(t: Transfer, side: SideChannel, data: unknown): void {
    if (this.s.sideChannels.get(t.fileId) !== side || t.status !== "transferring") return;
    const chunk = data instanceof ArrayBuffer ? decodeChunk(data) : null;
    const total = t.totalChunks!;
    const refuse = (why: string) => void this.failReceive(t, `transfer ${t.fileId} failed:`, why);
    if (!chunk || chunk.fileId !== t.fileId)
      return refuse("rejected binary chunk with a bad header");
    if (side.next < 0 || chunk.index !== side.next || chunk.index >= total) {
      return refuse(
        `rejected binary chunk: index=${chunk.index} expected=${side.next} total=${total}`,
      );
    }
    if (chunk.bytes.length !== this.chunkBytes(t, chunk.index)) {
      return refuse(`rejected binary chunk of ${chunk.bytes.length} bytes`);
    }
    side.next += 1;
    this.resetStallTimer(t.fileId);
    void this.queueWrite(t, chunk.index, chunk.bytes);
  }

  /** The bytes chunk `index` of `t` carries on the wire: the file's bytes, and the seal's. */
  private chunkBytes(t: Transfer, index: number): number {
    const size = chunkSizeOf(t.chunkForm);
    const plain = index === t.totalChunks! - 1 ? t.fileSize - index * size : size;
    return plain + (t.sealed ? SEAL_OVERHEAD : 0);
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
    if (t.chunkForm !== undefined) {
      log.warn(`rejected file-chunk for ${fileId}, which travels in the binary form`);
      return Promise.resolve();
    }
    if (t.status !== "transferring") return Promise.resolve();
    this.resetStallTimer(fileId);
    return this.queueWrite(t, index, data);
  }

  /**
   * Hands a chunk's write to the backend behind the transfer's earlier ones (see `handleChunk`);
   * resolves once its outcome was taken.
   */
  private queueWrite(t: Transfer, index: number, data: string | Uint8Array): Promise<void> {
    const fileId = t.fileId;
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
  private async writeChunk(
    t: Transfer,
    index: number,
    data: string | Uint8Array,
  ): Promise<boolean> {
    if (t.status !== "transferring") return false;
    const partId = partIdFor(t.peerId, t.fileId);
    try {
      const bytes = typeof data === "string" ? fromBase64(data) : data;
      const openFrom = t.sealed ? this.s.keyOf(t.peerId) : undefined;
      if (t.sealed && !openFrom) throw "no key to open sealed chunks";
      // Every chunk but the last is whole; the last holds the rest of the file.
      if (bytes.length !== this.chunkBytes(t, index)) {
        throw `chunk ${index} holds ${bytes.length} bytes`;
      }
      const offset = index * chunkSizeOf(t.chunkForm);
      await this.s.options.backend.writeChunk(partId, offset, bytes, openFrom);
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
    if (t.chunkForm !== undefined) this.sendAck(t.fileId, received);
    if (received === total) await this.complete(t);
  }

  private async complete(t: Transfer): Promise<void> {
    this.stopStallTimer(t.fileId);
    const partId = partIdFor(t.peerId, t.fileId);
    const name = cleanFileName(this.s.fileNames.get(t.fileId) ?? t.fileId);
    try {
      const saved = await this.s.options.backend.finish(partId, name, t.fileHash);
      log.info(`saved to ${saved}`);
      this.closeSide(t.fileId);
      this.s.updateTransfer(t.fileId, { status: "complete", progress: 1, savedPath: saved });
    } catch (err) {
      await this.failReceive(t, "save error:", err);
    }
  }

  async failReceive(t: Transfer, text: string, err: unknown): Promise<void> {
    log.error(text, err);
    this.closeSide(t.fileId);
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
