// Files in a conversation: "Attach files" stages chosen files as chips until they are sent; below,
// the transfers with the peer and its offers, each with its progress or an "accept" button, and
// the directories it shares with a "download" button per file.

import { useState } from "react";
import type { DirOffer, FileOffer } from "../../messaging/files/FileTransferManager";
import { formatSize, progressLabel, type Transfer } from "../../messaging/files/limits";

export interface FileShelfProps {
  peerId: string;
  /** Offers are made only while the peer's channel is open. */
  connected: boolean;
  transfers: Transfer[];
  offers: FileOffer[];
  dirOffers: DirOffer[];
  /** The shell's file dialog (multiple selection): the chosen paths, none when cancelled. */
  pickFiles: () => Promise<string[]>;
  sendFile: (path: string) => Promise<unknown>;
  /** The shell's dialog picking one directory and its files (directories left out); null when
   *  cancelled. Absent: no "Share folder". */
  pickFolder?: () => Promise<{
    path: string;
    files: { name: string; path: string; size: number }[];
  } | null>;
  shareFolder?: (path: string, files: { name: string; path: string; size: number }[]) => void;
  accept: (fileId: string) => void;
  download: (dirId: string, fileName: string) => void;
  onError?: (text: string, err: unknown) => void;
}

function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function TransferProgress({ transfer }: { transfer: Transfer }) {
  const colour =
    transfer.status === "error" ? "error" : transfer.status === "interrupted" ? "paused" : "ok";
  return (
    <span className="transfer-progress">
      <progress className={`transfer-bar ${colour}`} max={1} value={transfer.progress} />
      <span className="transfer-label">{progressLabel(transfer)}</span>
    </span>
  );
}

export function FileShelf(props: FileShelfProps) {
  const [staged, setStaged] = useState<string[]>([]);
  const transfers = props.transfers.filter((t) => t.peerId === props.peerId);
  const offers = props.offers.filter((o) => o.fromPeerId === props.peerId);
  const dirs = props.dirOffers.filter((d) => d.fromPeerId === props.peerId);

  const attach = async () => {
    try {
      const paths = await props.pickFiles();
      if (paths.length > 0) setStaged((s) => [...s, ...paths.filter((p) => !s.includes(p))]);
    } catch (err) {
      props.onError?.("failed to open the file dialog", err);
    }
  };
  const share = async () => {
    if (!props.connected || !props.pickFolder || !props.shareFolder) return;
    try {
      const folder = await props.pickFolder();
      if (folder) props.shareFolder(folder.path, folder.files);
    } catch (err) {
      props.onError?.("failed to share folder", err);
    }
  };
  const send = async () => {
    if (!props.connected) return;
    const paths = staged;
    setStaged([]);
    for (const path of paths) {
      try {
        await props.sendFile(path);
      } catch (err) {
        props.onError?.("failed to send file offer", err);
      }
    }
  };

  return (
    <div className="file-shelf">
      <div className="file-stage">
        <button type="button" onClick={() => void attach()}>
          Attach files
        </button>
        {props.pickFolder && (
          <button type="button" disabled={!props.connected} onClick={() => void share()}>
            Share folder
          </button>
        )}
        {staged.map((path) => (
          <span className="file-chip" key={path}>
            {baseName(path)}
            <button
              type="button"
              aria-label={`Remove ${baseName(path)}`}
              onClick={() => setStaged((s) => s.filter((p) => p !== path))}
            >
              ×
            </button>
          </span>
        ))}
        {staged.length > 0 && (
          <button type="button" disabled={!props.connected} onClick={() => void send()}>
            {`send ${staged.length} ${staged.length === 1 ? "file" : "files"}`}
          </button>
        )}
      </div>
      {offers.map((o) => (
        <div className="file-offer-row" key={o.fileId}>
          <strong>{o.fileName}</strong> {formatSize(o.fileSize)}{" "}
          <button type="button" onClick={() => props.accept(o.fileId)}>
            accept
          </button>
        </div>
      ))}
      {transfers.map((t) => (
        <div className="file-transfer-row" key={t.fileId}>
          {t.direction === "send" ? "sending" : "receiving"} <strong>{t.fileName}</strong>{" "}
          {formatSize(t.fileSize)} <TransferProgress transfer={t} />
        </div>
      ))}
      {dirs.map((d) => (
        <div className="dir-offer" key={d.dirId}>
          <div>
            shares directory: <strong>{d.dirName}/</strong>
          </div>
          {d.files.map((f) => (
            <div className="dir-file" key={f.name}>
              {f.name} {formatSize(f.size)}{" "}
              <button type="button" onClick={() => props.download(d.dirId, f.name)}>
                download
              </button>
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}
