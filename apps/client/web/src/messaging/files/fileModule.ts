// Installs file transfer beside the peer features: the manager with its handlers on the
// features' dispatcher, the channel's send queue for pacing, the steps it owns when a data
// channel opens (resume what was interrupted) and closes (interrupt what runs), and the screens'
// view of it (`FileTransfers`).

import { getLogger } from "../../lib/logger";
import type { MessageDispatcher } from "../../network/dispatch/MessageDispatcher";
import type { LinkPort } from "../../network/dispatch/ports";
import type { FeatureEnvironment, PeerFeatureHooks } from "../../network/links/hooks";
import type { MessageStore } from "../MessageStore";
import { newUlid } from "../ulid";
import { bridgeTransferBackend } from "./backend";
import { FileTransferManager, type TransferBackend } from "./FileTransferManager";
import { FileTransfers } from "./FileTransfers";

const log = getLogger("file");

/** The send queue of each peer's channel (the connection manager's links). */
export interface FlowPort {
  bufferedAmount(peerId: string): number | null;
  drained(peerId: string, lowWater: number): Promise<void>;
  /** A channel of its own beside the peer's open link (a file's, in the binary form). */
  openSideChannel(peerId: string, label: string): RTCDataChannel | null;
}

/** The app setting that keeps unfinished transfers between runs (JSON, `SavedTransfers`). */
export const FILE_TRANSFERS_SETTING = "file_transfers";
/** Progress changes with every chunk (hundreds a second): the state is written at most this
 *  often, and the screens redraw at most this often. */
const SAVE_DELAY_MS = 1000;
const PUBLISH_DELAY_MS = 100;

export interface FileModule {
  files: FileTransferManager;
  /** The screens' face of `files`. */
  transfers: FileTransfers;
  hooks: Partial<PeerFeatureHooks>;
}

export function fileModule(
  env: FeatureEnvironment,
  dispatcher: MessageDispatcher,
  links: LinkPort,
  flow: FlowPort,
  chat: { store: MessageStore; localPeerId: () => string | null; localName: () => string },
  backend: TransferBackend = bridgeTransferBackend(env.call),
): FileModule {
  let saveTimer: ReturnType<typeof setTimeout> | null = null;
  let saving = Promise.resolve();
  let loaded = false;
  let publishTimer: ReturnType<typeof setTimeout> | null = null;
  const publish = () => {
    if (publishTimer !== null) return;
    publishTimer = setTimeout(() => {
      publishTimer = null;
      transfers.published();
    }, PUBLISH_DELAY_MS);
  };
  const save = () => {
    if (saveTimer !== null || !loaded) return;
    saveTimer = setTimeout(() => {
      saveTimer = null;
      saving = saving.then(async () => {
        const value = JSON.stringify(files.snapshot());
        try {
          await env.call("db_set_app_setting", { key: FILE_TRANSFERS_SETTING, value });
        } catch (err) {
          log.warn("failed to save file transfers:", err);
        }
      });
    }, SAVE_DELAY_MS);
  };
  const files: FileTransferManager = new FileTransferManager({
    backend,
    channel: {
      send: (peerId, text) => links.sendTo(peerId, text),
      bufferedAmount: (peerId) => flow.bufferedAmount(peerId),
      drained: (peerId, lowWater) => flow.drained(peerId, lowWater),
      openSide: (peerId, label) => flow.openSideChannel(peerId, label),
    },
    peerKey: (peerId) => env.dispatch.peerX25519Ref.current.get(peerId),
    onChanged: () => {
      publish();
      save();
    },
    newFileId: () => newUlid(),
    // The offer's record in the conversation (only once the own identity is known).
    recordOffer: (peerId, direction, offer) => {
      const self = chat.localPeerId();
      if (!self) return;
      const sent = direction === "sent";
      chat.store.add({
        id: newUlid(),
        senderPeerId: sent ? self : peerId,
        senderName: sent ? chat.localName() : peerId.slice(0, 8),
        recipientPeerId: sent ? peerId : self,
        body: JSON.stringify(offer),
        timestamp: Date.now(),
        encrypted: false,
        messageType: "file-offer",
      });
    },
  });
  const transfers = new FileTransfers(files, links);
  dispatcher.on("file-offer", (peerId, m) => void files.handleIncomingOffer(peerId, m));
  dispatcher.on("file-accept", (peerId, m) => files.handleAccept(peerId, m));
  // Not awaited: the dispatcher goes on while a chunk is written (writes keep their order).
  dispatcher.on("file-chunk", (peerId, m) => void files.handleChunk(peerId, m));
  dispatcher.on("dir-offer", (peerId, m) => files.handleIncomingDirOffer(peerId, m));
  dispatcher.on("file-request", (peerId, m) => files.handleFileRequest(peerId, m));
  dispatcher.on("resume-transfer", (peerId, m) => void files.handleResumeRequest(peerId, m));
  dispatcher.on("resume-accept", (peerId, m) => files.handleResumeAccept(peerId, m));
  dispatcher.on("resume-reject", (peerId, m) => files.handleResumeReject(peerId, m));
  return {
    files,
    transfers,
    hooks: {
      loadMessages: async () => {
        try {
          const saved = await env.call<string | null>("db_get_app_setting", {
            key: FILE_TRANSFERS_SETTING,
          });
          if (saved) files.restore(JSON.parse(saved));
        } catch (err) {
          log.warn("failed to load file transfers:", err);
        }
        // Partial files no kept transfer names (ended while the app was closing) go.
        try {
          const removed = await env.call<number>("prune_transfers", { keep: files.partIds() });
          if (removed > 0) log.info(`removed ${removed} stale partial file(s)`);
        } catch (err) {
          log.warn("failed to remove stale partial files:", err);
        }
        loaded = true;
      },
      resumeTransfers: async (peerId) => {
        for (const t of files.getResumableTransfers(peerId)) await files.requestResume(t.fileId);
      },
      interruptTransfers: (peerId) => files.markErrorForPeer(peerId),
      onSideChannel: (peerId, channel) => files.takeSideChannel(peerId, channel),
    },
  };
}
