// Sending a file: the offer (with the file's hash), the accept, and the chunk stream paced by the
// channel's send queue.

import { getLogger } from "../../lib/logger";
import { MAX_HEADER_BYTES, encodeChunk, fileChannelLabel, readAck } from "./binaryChunks";
import {
  BINARY_WINDOW,
  CHUNK_SIZE,
  MAX_CHUNKS,
  MAX_FILE_BYTES,
  SEND_HIGH_WATER,
  SEND_LOW_WATER,
  chunkCount,
  chunkSizeOf,
  type ChunkForm,
} from "./limits";
import { SEAL_OVERHEAD, type FileEntry, type PeerKey } from "./transferTypes";
import { isNonEmptyString, type TransferState } from "./TransferState";

const log = getLogger("file");

/** Chunks read ahead of the one being sent. */
const READ_AHEAD_CHUNKS = 4;
/** Binary chunks read ahead: a read's round trip grows with the machine's load, and the reads
 *  in flight must cover it for the channel to stay busy. */
const BINARY_READ_AHEAD = 8;
/** How often a binary send that waits looks whether it should still run. */
const BINARY_CHECK_MS = 1000;
/** A file's channel that has not opened (or heard the receiver) by then is given up. */
const BINARY_READY_TIMEOUT_MS = 30_000;

export class Sender {
  constructor(private readonly s: TransferState) {}

  private offerText(fileId: string, entry: FileEntry, hash: string, sealed: boolean): string {
    const forms = this.s.forms();
    return JSON.stringify({
      type: "file-offer",
      fileId,
      fileName: entry.name,
      fileSize: entry.size,
      sha256: hash,
      sealed,
      ...(forms.length > 0 ? { chunkForms: forms } : {}),
    });
  }

  /** Offers the file at `path` to `peerId`; resolves to the new file id, or null when refused. */
  /** Hashes the file, records the sending transfer and sends the offer. */
  async offerFile(peerId: string, path: string, entry: FileEntry, fileId: string): Promise<void> {
    const hash = await this.s.options.backend.hashFile(path);
    const sealed = this.s.keyOf(peerId) !== undefined;
    this.s.pendingPaths.set(fileId, path);
    this.s.transfers.set(fileId, {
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
    this.s.changed();
    this.s.options.channel.send(peerId, this.offerText(fileId, entry, hash, sealed));
  }

  async sendOffer(peerId: string, path: string): Promise<string | null> {
    try {
      const entry = await this.s.locate(path);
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
      if (!this.s.inflightOk(entry.size)) {
        log.warn("too many in-flight transfers — rejecting new send");
        return null;
      }
      const fileId = this.s.options.newFileId();
      await this.offerFile(peerId, path, entry, fileId);
      this.s.options.recordOffer?.(peerId, "sent", {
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
    const path = this.s.pendingPaths.get(msg.fileId);
    const t = this.s.transfers.get(msg.fileId);
    if (!path || !t || t.peerId !== peerId) return;
    // The receiver names the form it took; only one this side offered is taken.
    const form = msg.chunkForm;
    if (form !== undefined && !this.s.forms().includes(form as ChunkForm)) {
      log.warn(`rejected file-accept with an unknown chunk form from ${peerId.slice(0, 8)}`);
      this.s.updateTransfer(msg.fileId, { status: "error" });
      return;
    }
    this.s.updateTransfer(msg.fileId, {
      status: "transferring",
      chunkForm: form as ChunkForm | undefined,
    });
    void this.sendChunks(msg.fileId, path, peerId, 0);
  }

  /** Streams the chunks from `start` on, as fast as the channel drains. */
  async sendChunks(fileId: string, path: string, peerId: string, start: number): Promise<void> {
    const run = (this.s.sendRuns.get(fileId) ?? 0) + 1;
    this.s.sendRuns.set(fileId, run);
    const current = () => this.s.sendRuns.get(fileId) === run;
    const fail = (text: string, ...rest: unknown[]) => {
      log.warn(text, ...rest);
      if (current()) this.s.updateTransfer(fileId, { status: "error" });
    };
    try {
      const entry = await this.s.locate(path);
      if (!entry) return;
      if (entry.size > MAX_FILE_BYTES) return fail(`file too large to send (${entry.size} bytes)`);
      const form = this.s.transfers.get(fileId)?.chunkForm;
      const total = chunkCount(entry.size, form);
      if (total > MAX_CHUNKS) return fail(`too many chunks (${total})`);
      if (start >= total) return fail(`startChunk ${start} >= totalChunks ${total}`);
      const sealFor = this.s.transfers.get(fileId)?.sealed ? this.s.keyOf(peerId) : undefined;
      if (this.s.transfers.get(fileId)?.sealed && !sealFor)
        return fail("send error: no key to seal");
      if (form !== undefined) {
        return await this.sendBinary({ fileId, path, peerId, total, sealFor, current, fail });
      }
      const { backend, channel } = this.s.options;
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
        this.s.updateTransfer(fileId, { progress: (g + 1) / total });
      }
      this.s.updateTransfer(fileId, { status: "complete", progress: 1 });
      this.s.pendingPaths.delete(fileId);
    } catch (err) {
      fail("send error:", err);
    }
  }

  /**
   * The binary form: the file's own channel, chunks read (and sealed) ahead as bytes, at most
   * BINARY_WINDOW beyond the receiver's last acknowledgement and no more than SEND_HIGH_WATER
   * queued on the channel. The receiver's first word says
   * where to start (what its partial file holds); the send is complete once it acknowledged the
   * last chunk.
   */
  private async sendBinary(run: {
    fileId: string;
    path: string;
    peerId: string;
    total: number;
    sealFor: PeerKey | undefined;
    current: () => boolean;
    fail: (text: string, ...rest: unknown[]) => void;
  }): Promise<void> {
    const { fileId, path, peerId, total, sealFor, current, fail } = run;
    const channel = this.s.options.channel.openSide(peerId, fileChannelLabel(fileId));
    if (!channel) return fail("data channel closed during transfer");
    channel.binaryType = "arraybuffer";
    const size = chunkSizeOf(this.s.transfers.get(fileId)?.chunkForm);
    let acked: number | null = null;
    let wake: (() => void) | null = null;
    const notify = () => {
      const w = wake;
      wake = null;
      w?.();
    };
    // Waits for an acknowledgement or the channel's close, and at most a moment, so that a run
    // ended from outside (the link closed, a newer run) is noticed.
    const changed = () =>
      new Promise<void>((resolve) => {
        const timer = this.s.setTimer(notify, BINARY_CHECK_MS);
        wake = () => {
          this.s.clearTimer(timer);
          resolve();
        };
      });
    channel.onmessage = (event: MessageEvent) => {
      const next = readAck(event.data);
      if (next === null || next > total) return;
      acked = Math.max(acked ?? 0, next);
      this.s.updateTransfer(fileId, { progress: acked / total });
      notify();
    };
    channel.onclose = notify;
    // The channel's own queue is kept short too: a chat message on the link waits behind what
    // the connection already holds of the file.
    channel.bufferedAmountLowThreshold = SEND_LOW_WATER;
    channel.onbufferedamountlow = notify;
    const closed = () => channel.readyState === "closing" || channel.readyState === "closed";
    const { backend } = this.s.options;
    const reads = new Map<number, Promise<Uint8Array>>();
    const readAhead = (from: number) => {
      for (let i = from; i < Math.min(from + BINARY_READ_AHEAD, total); i++) {
        if (reads.has(i)) continue;
        const read = backend.readChunkBytes(path, i * size, size, sealFor);
        read.catch(() => {});
        reads.set(i, read);
      }
    };
    const scratch = new Uint8Array(MAX_HEADER_BYTES + size + (sealFor ? SEAL_OVERHEAD : 0));
    const readyBy = Date.now() + BINARY_READY_TIMEOUT_MS;
    let next = -1;
    try {
      for (;;) {
        if (!current() || closed()) break;
        if (acked === null) {
          if (Date.now() > readyBy) break;
          await changed();
          continue;
        }
        if (acked >= total) break;
        // The first acknowledgement says where to start; a later one never sends a chunk again.
        if (next < acked) next = acked;
        if (
          next >= total ||
          next >= acked + BINARY_WINDOW ||
          channel.bufferedAmount > SEND_HIGH_WATER
        ) {
          await changed();
          continue;
        }
        readAhead(next);
        const bytes = await reads.get(next)!;
        reads.delete(next);
        if (!current() || closed()) break;
        channel.send(encodeChunk(fileId, next, bytes, scratch) as Uint8Array<ArrayBuffer>);
        next += 1;
      }
      if (!current()) return;
      if (acked !== null && acked >= total) {
        this.s.updateTransfer(fileId, { status: "complete", progress: 1 });
        this.s.pendingPaths.delete(fileId);
      } else {
        fail(
          acked === null
            ? "the receiver never took the file's channel"
            : "data channel closed during transfer",
        );
      }
    } catch (err) {
      fail("send error:", err);
    } finally {
      channel.onmessage = null;
      channel.onclose = null;
      channel.onbufferedamountlow = null;
      try {
        channel.close();
      } catch {
        // Already closed.
      }
    }
  }
}
