import { describe, expect, it, vi } from "vitest";
import type { FileTransferManager } from "./FileTransferManager";
import { FileTransfers } from "./FileTransfers";

const PEER = "b".repeat(64);

function setUp(open: boolean) {
  const manager = {
    sendOffer: vi.fn(async () => "file-1"),
    sendDirOffer: vi.fn(() => "dir-1"),
  };
  const links = {
    sendTo: () => open,
    isConnected: (peerId: string) => open && peerId === PEER,
    getConnectedPeerIds: () => new Set(open ? [PEER] : []),
  };
  const files = new FileTransfers(manager as unknown as FileTransferManager, links);
  return { files, manager };
}

describe("FileTransfers", () => {
  it.each([
    ["open", true, "file-1", "dir-1"],
    ["closed", false, null, null],
  ])("offers files and folders only while the channel is %s", async (_, open, file, dir) => {
    const { files, manager } = setUp(open);
    expect(await files.sendFileOffer(PEER, "/a.txt")).toBe(file);
    expect(files.sendDirOffer(PEER, "/pics", [{ name: "x", path: "/pics/x", size: 1 }])).toBe(dir);
    expect(manager.sendOffer).toHaveBeenCalledTimes(open ? 1 : 0);
    expect(manager.sendDirOffer).toHaveBeenCalledTimes(open ? 1 : 0);
  });
});
