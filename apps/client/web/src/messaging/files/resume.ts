// Interruption and resume: a closing channel interrupts what runs; the receiver asks to go on
// from what its partial file holds, and the sender answers from its file if it is unchanged.

import { getLogger } from "../../lib/logger";
import {
  chunkSizeOf,
  isInFlight,
  resumeDecision,
  type ChunkForm,
  type ResumeRejectReason,
  type Transfer,
} from "./limits";
import { partIdFor } from "./transferTypes";
import { isNonEmptyString, isSize, type TransferState } from "./TransferState";
import type { Sender } from "./sending";
import type { Receiver } from "./receiving";

const log = getLogger("file");

export class Resume {
  constructor(
    private readonly s: TransferState,
    private readonly sender: Sender,
    private readonly receiver: Receiver,
  ) {}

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
    // A resume goes on in the form the receiver names: one this side knows, or Base64.
    const form = msg.chunkForm;
    const formKnown = form === undefined || this.s.forms().includes(form as ChunkForm);
    const t = this.s.transfers.get(fileId);
    const path = this.s.pendingPaths.get(fileId);
    const known = !!t && !!path && t.peerId === peerId;
    let currentHash: string | undefined;
    if (known && fileHash !== "") {
      currentHash = await this.s.options.backend.hashFile(path).catch(() => undefined);
    }
    const request = {
      fileSize,
      fileHash,
      receivedChunks: receivedChunks as number,
      totalChunks: totalChunks as number,
      chunkForm: form as ChunkForm | undefined,
    };
    const decision = formKnown
      ? resumeDecision(known, request, currentHash)
      : { reason: "unknown" as const };
    if ("reason" in decision) {
      this.s.options.channel.send(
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
    this.s.options.channel.send(
      peerId,
      JSON.stringify({ type: "resume-accept", fileId, startChunk: decision.startChunk }),
    );
    this.s.updateTransfer(fileId, { status: "transferring", peerId, chunkForm: request.chunkForm });
    log.info(
      `accepted resume for ${t!.fileName}, sending from chunk ${decision.startChunk}/${request.totalChunks}`,
    );
    await this.sender.sendChunks(fileId, path!, peerId, decision.startChunk);
  }

  /** The channel to `peerId` closed. */
  markErrorForPeer(peerId: string): void {
    let any = false;
    for (const t of this.s.transfers.values()) {
      if (t.peerId !== peerId || !isInFlight(t)) continue;
      this.receiver.stopStallTimer(t.fileId);
      this.receiver.closeSide(t.fileId);
      any = true;
      if (t.direction === "receive" && (t.receivedChunks ?? 0) > 0 && t.totalChunks) {
        t.status = "interrupted";
        log.info(
          `transfer ${t.fileId} interrupted at ${t.receivedChunks}/${t.totalChunks} chunks — resumable`,
        );
      } else {
        t.status = "error";
        this.s.sendRuns.set(t.fileId, (this.s.sendRuns.get(t.fileId) ?? 0) + 1);
        if (t.direction === "receive") {
          void this.s.options.backend.removePart(partIdFor(t.peerId, t.fileId)).catch(() => {});
        }
      }
    }
    if (any) this.s.changed();
  }

  getResumableTransfers(peerId: string): Transfer[] {
    return [...this.s.transfers.values()].filter(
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
    const t = this.s.transfers.get(fileId);
    if (!t || t.status !== "interrupted") {
      log.warn(`cannot resume transfer ${fileId} — not interrupted`);
      return;
    }
    if (t.totalChunks === undefined || t.receivedChunks === undefined) {
      log.warn(`cannot resume transfer ${fileId} — missing chunk info`);
      return;
    }
    // What is on disk decides: a chunk cut short by a crash is written again.
    await (this.s.writeChains.get(fileId) ?? Promise.resolve());
    const onDisk = await this.s.options.backend
      .partSize(partIdFor(t.peerId, fileId))
      .catch(() => 0);
    const received = Math.min(Math.floor(onDisk / chunkSizeOf(t.chunkForm)), t.totalChunks);
    t.receivedChunks = received;
    this.s.options.channel.send(
      t.peerId,
      JSON.stringify({
        type: "resume-transfer",
        fileId,
        fileName: t.fileName,
        fileSize: t.fileSize,
        fileHash: t.fileHash ?? "",
        receivedChunks: received,
        totalChunks: t.totalChunks,
        ...(t.chunkForm ? { chunkForm: t.chunkForm } : {}),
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
    const t = this.s.transfers.get(fileId);
    if (!t || t.peerId !== peerId || t.status !== "interrupted") {
      log.warn(`resume-accept for non-interrupted transfer ${fileId}`);
      return;
    }
    if ((startChunk as number) < 0 || startChunk !== t.receivedChunks) {
      log.warn(`invalid startChunk in resume-accept: ${String(startChunk)}`);
      return;
    }
    this.s.updateTransfer(fileId, { status: "transferring" });
    this.receiver.resetStallTimer(fileId);
    log.info(`resume accepted for ${t.fileName}, expecting chunks from ${String(startChunk)}`);
    // In the binary form the file's channel may have come first: it hears now where to start.
    this.receiver.sideReady(t);
  }

  handleResumeReject(peerId: string, msg: Record<string, unknown>): void {
    if (!isNonEmptyString(msg.fileId)) {
      log.warn(`rejected invalid resume-reject from ${peerId.slice(0, 8)}`);
      return;
    }
    const reason: ResumeRejectReason =
      msg.reason === "file-modified" || msg.reason === "no-state" ? msg.reason : "unknown";
    const t = this.s.transfers.get(msg.fileId);
    if (!t || t.peerId !== peerId || t.direction !== "receive") return;
    log.warn(`resume rejected for ${t.fileName}: ${reason}`);
    this.receiver.closeSide(t.fileId);
    this.s.updateTransfer(msg.fileId, {
      status: "error",
      totalChunks: undefined,
      receivedChunks: undefined,
    });
    void this.s.options.backend.removePart(partIdFor(peerId, msg.fileId)).catch(() => {});
  }
}
