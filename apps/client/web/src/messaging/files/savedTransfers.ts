// What of file transfer outlives a run: the unfinished transfers and the paths of the files this
// side offered, checked field by field when taken back.

import { BINARY_FORM, chunkCount, isFileId, type ChunkForm, type Transfer } from "./limits";
import type { SavedTransfers } from "./transferTypes";
import { isNonEmptyString, isSize, type TransferState } from "./TransferState";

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
    (t.chunkForm === undefined || t.chunkForm === BINARY_FORM) &&
    (t.totalChunks === undefined ||
      t.totalChunks === chunkCount(t.fileSize as number, t.chunkForm as ChunkForm | undefined))
  );
}

/** The unfinished transfers, kept between runs in an app setting. */
export class SavedState {
  constructor(private readonly s: TransferState) {}

  /** The state to keep for the next run (see `restore`). */
  snapshot(): SavedTransfers {
    const transfers = [...this.s.transfers.values()].filter((t) =>
      t.direction === "send"
        ? this.s.pendingPaths.has(t.fileId)
        : t.status === "transferring" || t.status === "interrupted",
    );
    const paths: Record<string, string> = {};
    for (const t of transfers) {
      const path = this.s.pendingPaths.get(t.fileId);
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
      if (!isSavedTransfer(t) || this.s.transfers.has(t.fileId)) continue;
      const path = (paths as Record<string, unknown>)[t.fileId];
      if (t.direction === "send" && typeof path !== "string") continue;
      if (t.direction === "receive" && t.totalChunks === undefined) continue;
      this.s.transfers.set(t.fileId, {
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
        ...(t.chunkForm ? { chunkForm: t.chunkForm } : {}),
      });
      if (t.direction === "send") this.s.pendingPaths.set(t.fileId, path as string);
      else this.s.fileNames.set(t.fileId, t.fileName);
    }
    this.s.changed();
  }
}
