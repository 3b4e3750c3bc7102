// The state the parts of file transfer share (sending, receiving, resume, directories) and the
// small helpers they all use.

import { ownChunkForms } from "./binaryChunks";
import { withinInflightLimits, type ChunkForm, type Transfer } from "./limits";
import type { DirOffer, FileEntry, FileOffer, FileTransferOptions, PeerKey } from "./transferTypes";

export function isNonEmptyString(v: unknown): v is string {
  return typeof v === "string" && v.length > 0;
}

export function isSize(v: unknown, min: number): v is number {
  return typeof v === "number" && Number.isFinite(v) && v >= min;
}

/** A receiving transfer's own channel (the binary form) and the next chunk it expects, -1 until
 *  this side said it is ready. */
export interface SideChannel {
  channel: RTCDataChannel;
  next: number;
}

/** What every part of file transfer shares: transfers, offers, paths and timers. */
export class TransferState {
  readonly transfers = new Map<string, Transfer>();
  offers: FileOffer[] = [];
  readonly dirOffersList: DirOffer[] = [];
  /** Sending: the path of each offered file, by file id, until it was sent whole. */
  readonly pendingPaths = new Map<string, string>();
  /** Shared directories: file name → path, by directory id. */
  readonly dirPaths = new Map<string, Map<string, string>>();
  /** Receiving: the offered name of each file, by file id. */
  readonly fileNames = new Map<string, string>();
  readonly stallTimers = new Map<string, unknown>();
  /** Each send loop's generation: a newer loop (a resume) ends an older one. */
  readonly sendRuns = new Map<string, number>();
  /** Receiving: each chunk's handling of a transfer (its write's outcome), one after the other. */
  readonly writeChains = new Map<string, Promise<void>>();
  /** Receiving: the writes of a transfer's latest chunks, handed to the backend before earlier
   * ones answered (at most `WRITE_WINDOW` outstanding). */
  readonly writeWindows = new Map<string, Promise<boolean>[]>();
  /** Receiving in the binary form: each transfer's own channel. */
  readonly sideChannels = new Map<string, SideChannel>();
  readonly setTimer: (fn: () => void, ms: number) => unknown;
  readonly clearTimer: (timer: unknown) => void;

  constructor(readonly options: FileTransferOptions) {
    this.setTimer = options.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
    this.clearTimer = options.clearTimer ?? ((t) => clearTimeout(t as number));
  }

  changed(): void {
    this.options.onChanged?.();
  }

  updateTransfer(fileId: string, fields: Partial<Transfer>): void {
    const t = this.transfers.get(fileId);
    if (!t) return;
    Object.assign(t, fields);
    this.changed();
  }

  /** The chunk forms this side can use beside Base64. */
  forms(): ChunkForm[] {
    return this.options.chunkForms ?? ownChunkForms();
  }

  keyOf(peerId: string): PeerKey | undefined {
    const x25519 = this.options.peerKey?.(peerId);
    return x25519 ? { peerId, x25519 } : undefined;
  }

  inflightOk(size: number): boolean {
    return withinInflightLimits(this.transfers.values(), size);
  }

  async locate(path: string): Promise<FileEntry | undefined> {
    const cut = path.lastIndexOf("/");
    const dir = cut <= 0 ? "/" : path.slice(0, cut);
    const entries = await this.options.backend.listDirectory(dir);
    return entries.find((e) => e.path === path && !e.is_dir);
  }
}
