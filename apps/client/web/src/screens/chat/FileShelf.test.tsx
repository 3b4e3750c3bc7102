import { describe, expect, it, vi } from "vitest";
import { click, getByRole, queryAllByRole, render } from "../../test/render";
import type { Transfer } from "../../messaging/files/limits";
import { FileOfferCard, FileRecordsContext, type FileRecords } from "./FileRecords";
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

describe("FileOfferCard", () => {
  const offer = (fileId: string, fileName: string) =>
    JSON.stringify({ fileId, fileName, fileSize: 2048 });
  const received = (fileId: string, savedPath: string): Transfer => ({
    fileId,
    fileName: savedPath.slice(savedPath.lastIndexOf("/") + 1),
    fileSize: 2048,
    peerId: PEER,
    direction: "receive",
    progress: 1,
    status: "complete",
    savedPath,
  });
  const records = (over: Partial<FileRecords> = {}): FileRecords => ({
    transfers: new Map(),
    offerIds: new Set(),
    accept: vi.fn(),
    ...over,
  });

  it("shows who offered what, then accept for a held offer or the transfer's progress", async () => {
    const r = records({
      offerIds: new Set(["held"]),
      transfers: new Map([
        ["going", { ...received("going", "/d/x.bin"), status: "transferring", progress: 0.5 }],
      ]),
    });
    const view = await render(
      <FileRecordsContext.Provider value={r}>
        <FileOfferCard text={offer("held", "a.txt")} own={false} label="Bob" />
        <FileOfferCard text={offer("going", "x.bin")} own={false} label="Bob" />
        <FileOfferCard text={offer("mine", "b.txt")} own={true} label="Alice" />
        <FileOfferCard text={offer("gone", "c.txt")} own={false} label="Bob" />
      </FileRecordsContext.Provider>,
    );
    const cards = [...view.querySelectorAll(".file-card")].map((c) => c.textContent);
    expect(cards).toEqual([
      expect.stringContaining("Bob offers a file: a.txt 2.0 KB"),
      expect.stringContaining("50%"),
      expect.stringContaining("you sent a file: b.txt"),
      expect.not.stringContaining("accept"),
    ]);
    expect(queryAllByRole(view, "button", "accept")).toHaveLength(1);
    await click(getByRole(view, "button", "accept"));
    expect(r.accept).toHaveBeenCalledWith("held");
  });

  it("previews a received image once saved, and hides a preview that fails", async () => {
    const readImage = vi.fn(async (path: string) => {
      if (path.endsWith("bad.png")) throw new Error("gone");
      return new Blob([new Uint8Array([1, 2, 3])]);
    });
    const r = records({
      readImage,
      transfers: new Map([
        ["img", received("img", "/d/cat.PNG")],
        ["bad", received("bad", "/d/bad.png")],
        ["doc", received("doc", "/d/notes.txt")],
      ]),
    });
    const view = await render(
      <FileRecordsContext.Provider value={r}>
        <FileOfferCard text={offer("img", "cat.PNG")} own={false} label="Bob" />
        <FileOfferCard text={offer("bad", "bad.png")} own={false} label="Bob" />
        <FileOfferCard text={offer("doc", "notes.txt")} own={false} label="Bob" />
      </FileRecordsContext.Provider>,
    );
    const previews = view.querySelectorAll("img.file-preview");
    expect(previews).toHaveLength(1);
    expect(previews[0]!.getAttribute("alt")).toBe("Preview of cat.PNG");
    expect(readImage).not.toHaveBeenCalledWith("/d/notes.txt");
  });
});
