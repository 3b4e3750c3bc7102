// Shared directories: offering a folder's list of files, and offering one of its files when the
// peer asks for it.

import { getLogger } from "../../lib/logger";
import { MAX_DIR_FILES, MAX_FILE_BYTES } from "./limits";
import { isNonEmptyString, isSize, type TransferState } from "./TransferState";
import type { Sender } from "./sending";

const log = getLogger("file");

export class Directories {
  constructor(
    private readonly s: TransferState,
    private readonly sender: Sender,
  ) {}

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
    const dirId = (this.s.options.newUuid ?? (() => crypto.randomUUID()))();
    this.s.dirPaths.set(dirId, new Map(files.map((f) => [f.name, f.path])));
    const trimmed = dirPath.replace(/\/+$/, "");
    const dirName = trimmed.slice(trimmed.lastIndexOf("/") + 1) || dirPath;
    this.s.options.channel.send(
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
    this.s.dirOffersList.push({
      dirId,
      dirName,
      files: (files as { name: string; size: number }[]).map((f) => ({
        name: f.name,
        size: f.size,
      })),
      fromPeerId: peerId,
    });
    this.s.changed();
  }

  requestFromDir(peerId: string, dirId: string, fileName: string): boolean {
    return this.s.options.channel.send(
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
    const path = this.s.dirPaths.get(dirId)?.get(fileName);
    if (!path) return;
    try {
      const entry = await this.s.locate(path);
      if (!entry) return;
      if (entry.size > MAX_FILE_BYTES) {
        log.warn(`requested file too large (${entry.size} bytes)`);
        return;
      }
      if (!this.s.inflightOk(entry.size)) {
        log.warn("too many in-flight transfers — rejecting request");
        return;
      }
      // Kept as a transfer so that the accept and any resume find it; the chat shows no record.
      const fileId = (this.s.options.newUuid ?? (() => crypto.randomUUID()))();
      await this.sender.offerFile(peerId, path, entry, fileId);
    } catch (err) {
      log.error("file request failed:", err);
    }
  }
}
