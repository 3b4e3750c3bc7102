// The transfer's backend commands over the page's bridge. The commands of a transfer's partial
// file and its chunks go on a connection of their own, in the order they were made (the backend
// keeps one transfer's commands in that order), so that file data never holds up other
// commands' answers. Chunk bytes to write go as binary frames; chunks read come back as Base64
// for the Base64 form and as a binary answer for the binary form.

import { invoke, invokeFiles, invokeFilesBinary } from "../../lib/bridge";
import type { FileEntry, PeerKey, TransferBackend } from "./FileTransferManager";

type Call = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
type CallBinary = <T = unknown>(
  cmd: string,
  args: Record<string, unknown>,
  key: string,
  bytes: Uint8Array,
) => Promise<T>;

function keyArgs(key: PeerKey | undefined): Record<string, string> {
  return key ? { remoteX25519PublicHex: key.x25519, remotePeerId: key.peerId } : {};
}

/** The page's file connection, reached only when a transfer runs (screens' tests replace the
 *  module). */
const filesCall: Call = (cmd, args) => invokeFiles(cmd, args);
const filesBinary: CallBinary = (cmd, args, key, bytes) => invokeFilesBinary(cmd, args, key, bytes);

export function bridgeTransferBackend(
  call: Call = invoke,
  chunkCall: Call = filesCall,
  callBinary: CallBinary = filesBinary,
): TransferBackend {
  return {
    listDirectory: (path) => call<FileEntry[]>("list_directory", { path }),
    readChunk: (path, offset, length, sealFor) =>
      chunkCall<string>("read_file_chunk", { path, offset, length, ...keyArgs(sealFor) }),
    readChunkBytes: (path, offset, length, sealFor) =>
      chunkCall<Uint8Array>("read_file_chunk", {
        path,
        offset,
        length,
        binary: true,
        ...keyArgs(sealFor),
      }),
    hashFile: (path) => chunkCall<string>("hash_file", { path }),
    writeChunk: (partId, offset, data, openFrom) =>
      callBinary<number>(
        "write_transfer_chunk",
        { transferId: partId, offset, ...keyArgs(openFrom) },
        "data",
        data,
      ),
    partSize: (partId) => chunkCall<number>("get_transfer_size", { transferId: partId }),
    finish: (partId, fileName, sha256) =>
      chunkCall<string>("finish_transfer", {
        transferId: partId,
        fileName,
        ...(sha256 ? { sha256 } : {}),
      }),
    removePart: async (partId) => {
      await chunkCall("delete_transfer", { transferId: partId });
    },
  };
}
