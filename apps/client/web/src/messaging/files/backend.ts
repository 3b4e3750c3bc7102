// The transfer's backend commands over the page's bridge. Chunk bytes to write go as binary
// frames; chunks read come back as Base64, which is what the channel carries anyway.

import { invoke, invokeBinary } from "../../lib/bridge";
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

/** The page's bridge, reached only when a chunk is written (screens' tests replace the module). */
const pageBinary: CallBinary = (cmd, args, key, bytes) => invokeBinary(cmd, args, key, bytes);

export function bridgeTransferBackend(
  call: Call = invoke,
  callBinary: CallBinary = pageBinary,
): TransferBackend {
  return {
    listDirectory: (path) => call<FileEntry[]>("list_directory", { path }),
    readChunk: (path, offset, length, sealFor) =>
      call<string>("read_file_chunk", { path, offset, length, ...keyArgs(sealFor) }),
    hashFile: (path) => call<string>("hash_file", { path }),
    writeChunk: (partId, offset, data, openFrom) =>
      callBinary<number>(
        "write_transfer_chunk",
        { transferId: partId, offset, ...keyArgs(openFrom) },
        "data",
        data,
      ),
    partSize: (partId) => call<number>("get_transfer_size", { transferId: partId }),
    finish: (partId, fileName, sha256) =>
      call<string>("finish_transfer", {
        transferId: partId,
        fileName,
        ...(sha256 ? { sha256 } : {}),
      }),
    removePart: async (partId) => {
      await call("delete_transfer", { transferId: partId });
    },
  };
}
