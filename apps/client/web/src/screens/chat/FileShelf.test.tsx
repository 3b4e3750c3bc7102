import { describe, expect, it, vi } from "vitest";
import { click, getByRole, queryAllByRole, render } from "../../test/render";
import type { Transfer } from "../../messaging/files/limits";
import { FileShelf, type FileShelfProps } from "./FileShelf";

const PEER = "p".repeat(64);

function props(over: Partial<FileShelfProps> = {}): FileShelfProps {
  return {
    peerId: PEER,
    connected: true,
    transfers: [],
    offers: [],
    dirOffers: [],
    pickFiles: async () => ["/home/me/a.txt", "/home/me/photos/b.png"],
    sendFile: vi.fn(async () => "id"),
    accept: vi.fn(),
    download: vi.fn(),
    ...over,
  };
}

describe("FileShelf", () => {
  it("stages chosen files as chips, removes one, and sends the rest", async () => {
    const p = props();
    const view = await render(<FileShelf {...p} />);
    await click(getByRole(view, "button", "Attach files"));
    expect(view.querySelectorAll(".file-chip")).toHaveLength(2);
    await click(getByRole(view, "button", "Remove a.txt"));
    await click(getByRole(view, "button", "send 1 file"));
    expect(p.sendFile).toHaveBeenCalledWith("/home/me/photos/b.png");
    expect(p.sendFile).toHaveBeenCalledTimes(1);
    expect(view.querySelectorAll(".file-chip")).toHaveLength(0);
  });

  it("shows offers with accept, transfers with their labels, and shared directories", async () => {
    const t = (fileId: string, status: Transfer["status"], progress: number): Transfer => ({
      fileId,
      fileName: `${fileId}.bin`,
      fileSize: 1536,
      peerId: PEER,
      direction: "receive",
      progress,
      status,
    });
    const p = props({
      offers: [
        {
          fileId: "o1",
          fileName: "movie.mkv",
          fileSize: 5 * 1024 * 1024,
          fromPeerId: PEER,
          sealed: true,
        },
      ],
      transfers: [
        t("t1", "complete", 1),
        t("t2", "interrupted", 0.5),
        t("t3", "transferring", 0.257),
        t("t4", "error", 0.1),
      ],
      dirOffers: [
        { dirId: "d1", dirName: "pics", files: [{ name: "cat.png", size: 10 }], fromPeerId: PEER },
      ],
    });
    const view = await render(<FileShelf {...p} />);
    expect(view.querySelector(".file-offer-row")!.textContent).toContain("movie.mkv 5.0 MB");
    await click(getByRole(view, "button", "accept"));
    expect(p.accept).toHaveBeenCalledWith("o1");
    expect([...view.querySelectorAll(".transfer-label")].map((e) => e.textContent)).toEqual([
      "done",
      "paused 50%",
      "26%",
      "error",
    ]);
    expect(view.querySelector(".dir-offer")!.textContent).toContain("pics/");
    await click(getByRole(view, "button", "download"));
    expect(p.download).toHaveBeenCalledWith("d1", "cat.png");
  });

  it("shares the files of a chosen folder", async () => {
    const files = [{ name: "cat.png", path: "/pics/cat.png", size: 10 }];
    const shareFolder = vi.fn();
    const p = props({ pickFolder: async () => ({ path: "/pics", files }), shareFolder });
    const view = await render(<FileShelf {...p} />);
    await click(getByRole(view, "button", "Share folder"));
    expect(shareFolder).toHaveBeenCalledWith("/pics", files);
  });

  it("sends nothing while the peer is away", async () => {
    const p = props({ connected: false });
    const view = await render(<FileShelf {...p} />);
    await click(getByRole(view, "button", "Attach files"));
    expect(queryAllByRole(view, "button", "send 2 files")[0]).toHaveProperty("disabled", true);
    expect(p.sendFile).not.toHaveBeenCalled();
  });
});
