// File offer records in the message list: "sent a file:" / "offers a file:" with the name and
// size, then the transfer's progress when there is one, else "accept" for an offer still held.
// A received image shows a preview once saved; clicking it opens the image in a new window.
// The transfers reach the rows through a context, so only these cards redraw on progress.

import { createContext, useContext, useEffect, useState } from "react";
import type { KeyboardEvent } from "react";
import { formatSize, PREVIEW_EXTENSIONS, type Transfer } from "../../messaging/files/limits";
import { TransferProgress } from "./FileShelf";

export interface FileRecords {
  transfers: ReadonlyMap<string, Transfer>;
  /** Ids of the received offers still waiting for "accept". */
  offerIds: ReadonlySet<string>;
  accept: (fileId: string) => void;
  /** The saved file's bytes for a preview; absent outside the application shell. */
  readImage?: (path: string) => Promise<Blob>;
}

export const FileRecordsContext = createContext<FileRecords | null>(null);

export interface OfferedFile {
  fileId: string;
  fileName: string;
  fileSize: number;
}

/** The offer a file offer record's text describes, or null when it is not one. */
export function offeredFile(text: string): OfferedFile | null {
  try {
    const offer = JSON.parse(text) as Record<string, unknown>;
    if (
      typeof offer.fileId !== "string" ||
      typeof offer.fileName !== "string" ||
      typeof offer.fileSize !== "number"
    ) {
      return null;
    }
    return { fileId: offer.fileId, fileName: offer.fileName, fileSize: offer.fileSize };
  } catch {
    return null;
  }
}

export function isPreviewable(name: string): boolean {
  const lower = name.toLowerCase();
  return PREVIEW_EXTENSIONS.some((ext) => lower.endsWith(ext));
}

function ImagePreview({ path, read }: { path: string; read: (path: string) => Promise<Blob> }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let live = true;
    let made: string | null = null;
    read(path).then(
      (blob) => {
        if (!live) return;
        made = URL.createObjectURL(blob);
        setUrl(made);
      },
      () => live && setFailed(true),
    );
    return () => {
      live = false;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path, read]);
  if (failed || url === null) return null;
  const open = () => window.open(url, "_blank", "noopener");
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Enter" || e.key === " ") {
      e.preventDefault();
      open();
    }
  };
  return (
    <img
      className="file-preview"
      src={url}
      alt={`Preview of ${path.slice(path.lastIndexOf("/") + 1)}`}
      tabIndex={0}
      role="button"
      onClick={open}
      onKeyDown={onKey}
      onError={() => setFailed(true)}
    />
  );
}

export function FileOfferCard({ text, own, label }: { text: string; own: boolean; label: string }) {
  const records = useContext(FileRecordsContext);
  const offer = offeredFile(text);
  if (!offer) {
    return (
      <div className="file-card">
        <span aria-hidden="true">📄</span> File offer
      </div>
    );
  }
  const transfer = records?.transfers.get(offer.fileId);
  const preview =
    transfer &&
    records?.readImage &&
    transfer.direction === "receive" &&
    transfer.status === "complete" &&
    transfer.savedPath &&
    isPreviewable(transfer.savedPath)
      ? transfer.savedPath
      : null;
  return (
    <div className="file-card">
      <div>
        <span aria-hidden="true">📄</span> {own ? "you" : label} {own ? "sent" : "offers"} a file:{" "}
        <strong>{offer.fileName}</strong> {formatSize(offer.fileSize)}
      </div>
      {transfer ? (
        <TransferProgress transfer={transfer} />
      ) : (
        !own &&
        records?.offerIds.has(offer.fileId) && (
          <button type="button" onClick={() => records.accept(offer.fileId)}>
            accept
          </button>
        )
      )}
      {preview && records?.readImage && <ImagePreview path={preview} read={records.readImage} />}
    </div>
  );
}
