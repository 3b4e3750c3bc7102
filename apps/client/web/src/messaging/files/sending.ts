// Sending a file: the offer (with the file's hash), the accept, and the chunk stream paced by the
// channel's send queue.

import { getLogger } from "../../lib/logger";
import {
  CHUNK_SIZE,
  MAX_CHUNKS,
  MAX_FILE_BYTES,
  SEND_HIGH_WATER,
  SEND_LOW_WATER,
  chunkCount,
} from "./limits";
import type { FileEntry } from "./transferTypes";
import { isNonEmptyString, type TransferState } from "./TransferState";

const log = getLogger("file");

/** Chunks read ahead of the one being sent. */
const READ_AHEAD_CHUNKS = 4;

export class Sender {
  constructor(private readonly s: TransferState) {}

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
    this.s.updateTransfer(msg.fileId, { status: "transferring" });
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
      const total = chunkCount(entry.size);
      if (total > MAX_CHUNKS) return fail(`too many chunks (${total})`);
      if (start >= total) return fail(`startChunk ${start} >= totalChunks ${total}`);
      const sealFor = this.s.transfers.get(fileId)?.sealed ? this.s.keyOf(peerId) : undefined;
      if (this.s.transfers.get(fileId)?.sealed && !sealFor)
        return fail("send error: no key to seal");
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
}
