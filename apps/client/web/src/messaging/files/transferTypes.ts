// The records of file transfer: what the backend and the channel offer it, offers, what is
// kept between runs, and the options of the manager.

import type { ChunkForm, Transfer } from "./limits";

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
  /** The same as the bytes themselves (a binary answer of the bridge). */
  readChunkBytes(
    path: string,
    offset: number,
    length: number,
    sealFor?: PeerKey,
  ): Promise<Uint8Array>;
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
  /** A channel of its own beside the peer's link, labelled `label`; null when the link is not
   *  open. */
  openSide(peerId: string, label: string): RTCDataChannel | null;
}

export interface FileOffer {
  fileId: string;
  fileName: string;
  fileSize: number;
  fromPeerId: string;
  fileHash?: string;
  sealed: boolean;
  /** The chunk forms the sender can use beside Base64 (absent from older senders). */
  chunkForms?: string[];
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

export interface FileTransferOptions {
  backend: TransferBackend;
  /** The chunk forms this side can use beside Base64 (by default all it knows, see
   *  `ownChunkForms`). */
  chunkForms?: ChunkForm[];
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

/** The partial file of a received transfer: the sender's file id, scoped to the sender. */
export function partIdFor(peerId: string, fileId: string): string {
  return `${peerId.slice(0, 16)}_${fileId}`;
}
