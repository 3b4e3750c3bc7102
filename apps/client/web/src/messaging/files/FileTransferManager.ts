// File transfer between two peers over their data channel: offers, accepts, chunks, stalls,
// interruption and resume, directory offers and file requests.
//
// Two chunk forms: the offer names the forms the sender can use and the accept the one the
// receiver took. In the binary form (`binaryChunks.ts`) each file goes on a data channel of its
// own as binary messages of up to 255 KiB, paced by the receiver's acknowledgements, so chat never
// waits behind file data. Peers that name no form use the Base64 form: 64 KiB chunks as JSON
// texts on the link's channel, queued only while its send buffer is below a high-water mark
// (Chromium closes a channel whose queue overflows). In both forms the receiver writes every chunk at its offset into a partial file that the backend keeps in the data
// directory, so no file is ever held in the page, and the backend moves the finished file into the
// save directory under a name that replaces nothing, once its SHA-256 matched the offer's.
// When each side holds the other's key the chunks are sealed with the pair key (the offer says
// so): the sender's backend seals a chunk as it reads it and the receiver's opens it as it writes
// it, so the file's bytes cross the channel sealed like a chat message.

// The manager is the one object the app holds; its parts live beside it, one concern each:
// `sending.ts`, `receiving.ts`, `resume.ts`, `directories.ts`, over the state they share
// (`TransferState.ts`), with what outlives a run in `savedTransfers.ts`.

import { Directories } from "./directories";
import type { Transfer } from "./limits";
import { Receiver } from "./receiving";
import { Resume } from "./resume";
import { SavedState } from "./savedTransfers";
import { Sender } from "./sending";
import { TransferState } from "./TransferState";
import {
  partIdFor,
  type DirOffer,
  type FileOffer,
  type FileTransferOptions,
  type SavedTransfers,
} from "./transferTypes";

export { fromBase64, toBase64 } from "./base64";
export {
  partIdFor,
  SEAL_OVERHEAD,
  type DirOffer,
  type FileEntry,
  type FileOffer,
  type FileTransferOptions,
  type PeerKey,
  type SavedTransfers,
  type TransferBackend,
  type TransferChannel,
} from "./transferTypes";

export class FileTransferManager {
  private readonly s: TransferState;
  private readonly saved: SavedState;
  private readonly sender: Sender;
  private readonly receiver: Receiver;
  private readonly resume: Resume;
  private readonly dirs: Directories;

  constructor(options: FileTransferOptions) {
    this.s = new TransferState(options);
    this.saved = new SavedState(this.s);
    this.sender = new Sender(this.s);
    this.receiver = new Receiver(this.s);
    this.resume = new Resume(this.s, this.sender, this.receiver);
    this.dirs = new Directories(this.s, this.sender);
  }

  getTransfers(): Transfer[] {
    return [...this.s.transfers.values()].map((t) => ({ ...t }));
  }
  /** The partial files that unfinished received transfers still need. */
  partIds(): string[] {
    return [...this.s.transfers.values()]
      .filter((t) => t.direction === "receive" && t.status !== "complete" && t.status !== "error")
      .map((t) => partIdFor(t.peerId, t.fileId));
  }
  getOffers(): FileOffer[] {
    return this.s.offers.map((o) => ({ ...o }));
  }
  getDirOffers(): DirOffer[] {
    return this.s.dirOffersList.map((d) => ({ ...d, files: [...d.files] }));
  }

  /** The state to keep for the next run (see `restore`). */
  snapshot(): SavedTransfers {
    return this.saved.snapshot();
  }
  /**
   * Takes back what an earlier run kept: every transfer comes back "interrupted", so that a
   * receiver asks to resume when the peer's channel opens and a sender can answer it.
   */
  restore(saved: unknown): void {
    this.saved.restore(saved);
  }

  // --- Sending ---

  /** Offers the file at `path` to `peerId`; resolves to the new file id, or null when refused. */
  sendOffer(peerId: string, path: string): Promise<string | null> {
    return this.sender.sendOffer(peerId, path);
  }
  handleAccept(peerId: string, msg: Record<string, unknown>): void {
    this.sender.handleAccept(peerId, msg);
  }
  /** Streams the chunks from `start` on, as fast as the channel drains. */
  sendChunks(fileId: string, path: string, peerId: string, start: number): Promise<void> {
    return this.sender.sendChunks(fileId, path, peerId, start);
  }

  // --- Receiving ---

  handleIncomingOffer(peerId: string, msg: Record<string, unknown>): FileOffer | null {
    return this.receiver.handleIncomingOffer(peerId, msg);
  }
  /** Accepts an offer: the sender starts streaming. */
  acceptOffer(peerId: string, fileId: string): void {
    this.receiver.acceptOffer(peerId, fileId);
  }
  /** One chunk; resolves once its write (and, for the last, the save) has ended. */
  handleChunk(peerId: string, msg: Record<string, unknown>): Promise<void> {
    return this.receiver.handleChunk(peerId, msg);
  }
  /** A channel the peer opened beside the link: a file's own, in the binary form. */
  takeSideChannel(peerId: string, channel: RTCDataChannel): void {
    this.receiver.takeSideChannel(peerId, channel);
  }
  resetStallTimer(fileId: string): void {
    this.receiver.resetStallTimer(fileId);
  }

  // --- Interruption and resume ---

  /** A resume request from the receiver. */
  handleResumeRequest(peerId: string, msg: Record<string, unknown>): Promise<void> {
    return this.resume.handleResumeRequest(peerId, msg);
  }
  /** The channel to `peerId` closed. */
  markErrorForPeer(peerId: string): void {
    this.resume.markErrorForPeer(peerId);
  }
  getResumableTransfers(peerId: string): Transfer[] {
    return this.resume.getResumableTransfers(peerId);
  }
  /** Asks the sender to go on from the chunks the partial file holds. */
  requestResume(fileId: string): Promise<void> {
    return this.resume.requestResume(fileId);
  }
  handleResumeAccept(peerId: string, msg: Record<string, unknown>): void {
    this.resume.handleResumeAccept(peerId, msg);
  }
  handleResumeReject(peerId: string, msg: Record<string, unknown>): void {
    this.resume.handleResumeReject(peerId, msg);
  }

  // --- Directories ---

  /** Offers a directory's files; answers the directory id, or null when refused. */
  sendDirOffer(
    peerId: string,
    dirPath: string,
    files: { name: string; path: string; size: number }[],
  ): string | null {
    return this.dirs.sendDirOffer(peerId, dirPath, files);
  }
  handleIncomingDirOffer(peerId: string, msg: Record<string, unknown>): void {
    this.dirs.handleIncomingDirOffer(peerId, msg);
  }
  requestFromDir(peerId: string, dirId: string, fileName: string): boolean {
    return this.dirs.requestFromDir(peerId, dirId, fileName);
  }
  /** A file of a shared directory was asked for: it is offered like any other. */
  handleFileRequest(peerId: string, msg: Record<string, unknown>): Promise<void> {
    return this.dirs.handleFileRequest(peerId, msg);
  }
}
