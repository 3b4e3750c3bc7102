// What the screens use of file transfer: the transfers, offers and directory offers to show, and
// the operations of the file shelf. Offers are made only while the peer's channel is open. The
// screens re-read when this notifier changes (at most every 100 ms while bytes flow).

import type { LinkPort } from "../../network/dispatch/ports";
import { ChangeNotifier } from "../../lib/store";
import type { DirOffer, FileOffer, FileTransferManager } from "./FileTransferManager";
import type { Transfer } from "./limits";

export class FileTransfers extends ChangeNotifier {
  constructor(
    readonly manager: FileTransferManager,
    private readonly links: LinkPort,
  ) {
    super();
  }

  /** Tells the screens that transfers or offers changed. */
  published(): void {
    this.changed();
  }

  get transfers(): Transfer[] {
    return this.manager.getTransfers();
  }

  get offers(): FileOffer[] {
    return this.manager.getOffers();
  }

  get dirOffers(): DirOffer[] {
    return this.manager.getDirOffers();
  }

  sendFileOffer(peerId: string, path: string): Promise<string | null> {
    if (!this.links.isConnected(peerId)) return Promise.resolve(null);
    return this.manager.sendOffer(peerId, path);
  }

  sendDirOffer(
    peerId: string,
    dirPath: string,
    files: { name: string; path: string; size: number }[],
  ): string | null {
    if (!this.links.isConnected(peerId)) return null;
    return this.manager.sendDirOffer(peerId, dirPath, files);
  }

  acceptFileOffer(peerId: string, fileId: string): void {
    this.manager.acceptOffer(peerId, fileId);
  }

  requestFileFromDir(peerId: string, dirId: string, fileName: string): void {
    this.manager.requestFromDir(peerId, dirId, fileName);
  }
}
