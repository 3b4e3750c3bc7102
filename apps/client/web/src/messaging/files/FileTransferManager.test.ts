import { describe, expect, it, vi } from "vitest";
import {
  FileTransferManager,
  fromBase64,
  toBase64,
  partIdFor,
  type PeerKey,
  type FileEntry,
  type TransferBackend,
  type TransferChannel,
} from "./FileTransferManager";
import { decodeChunk, encodeChunk } from "./binaryChunks";
import {
  BINARY_CHUNK_SIZE,
  BINARY_FORM,
  BINARY_WINDOW,
  CHUNK_SIZE,
  MAX_FILE_BYTES,
  SEND_HIGH_WATER,
  WRITE_WINDOW,
  chunkCount,
  cleanFileName,
  formatSize,
  progressLabel,
  resumeDecision,
  withinInflightLimits,
  type ChunkForm,
  type Transfer,
} from "./limits";

const ALICE = "a".repeat(64);
const BOB = "b".repeat(64);

async function sha256(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(
    await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>),
  );
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

/** The reference encoding: btoa over a binary string. */
function referenceBase64(bytes: Uint8Array): string {
  return btoa(Array.from(bytes, (b) => String.fromCharCode(b)).join(""));
}

function pattern(size: number, seed = 7): Uint8Array {
  const out = new Uint8Array(size);
  for (let i = 0; i < size; i++) out[i] = (i * 131 + seed) % 251;
  return out;
}

/** The backend's file commands over memory: source files by path, partial files, saved files. */
class FakeBackend implements TransferBackend {
  readonly files = new Map<string, Uint8Array>();
  /** Sizes reported without content (files too large to hold in a test). */
  readonly sizes = new Map<string, number>();
  parts = new Map<string, Uint8Array>();
  readonly saved = new Map<string, Uint8Array>();

  async listDirectory(dir: string): Promise<FileEntry[]> {
    const paths = new Set([...this.files.keys(), ...this.sizes.keys()]);
    return [...paths]
      .filter((p) => p.slice(0, p.lastIndexOf("/")) === dir)
      .map((p) => ({
        name: p.slice(p.lastIndexOf("/") + 1),
        size: this.sizes.get(p) ?? this.files.get(p)!.length,
        is_dir: false,
        path: p,
      }));
  }
  async readChunk(path: string, offset: number, length: number, sealFor?: PeerKey) {
    const file = this.files.get(path);
    if (!file) throw "failed to open file: No such file or directory";
    const bytes = file.slice(offset, offset + length);
    return toBase64(sealFor ? xorSeal(sealFor, bytes) : bytes);
  }
  async readChunkBytes(path: string, offset: number, length: number, sealFor?: PeerKey) {
    const file = this.files.get(path);
    if (!file) throw "failed to open file: No such file or directory";
    const bytes = file.slice(offset, offset + length);
    return sealFor ? xorSeal(sealFor, bytes) : bytes;
  }
  async hashFile(path: string): Promise<string> {
    return await sha256(this.files.get(path) ?? new Uint8Array());
  }
  async writeChunk(partId: string, offset: number, sealed: Uint8Array, openFrom?: PeerKey) {
    const data = openFrom ? xorOpen(openFrom, sealed) : sealed;
    const part = this.parts.get(partId) ?? new Uint8Array();
    if (offset > part.length) throw `offset ${offset} is beyond the partial file's end`;
    const next = new Uint8Array(Math.max(part.length, offset + data.length));
    next.set(part);
    next.set(data, offset);
    this.parts.set(partId, next);
    return next.length;
  }
  async partSize(partId: string): Promise<number> {
    return this.parts.get(partId)?.length ?? 0;
  }
  async finish(partId: string, fileName: string, hash: string | undefined): Promise<string> {
    const part = this.parts.get(partId);
    if (!part) throw `no partial file for transfer ${partId}`;
    if (hash && (await sha256(part)) !== hash) throw "file hash mismatch";
    let name = fileName;
    for (let n = 1; this.saved.has(name); n++) name = `${fileName} (${n})`;
    this.saved.set(name, part);
    this.parts.delete(partId);
    return `/desk/${name}`;
  }
  async removePart(partId: string): Promise<void> {
    this.parts.delete(partId);
  }
}

/** One end of a file's own channel between the two peers; what it sends arrives by `pump`. */
class FakeSide {
  readyState: RTCDataChannelState = "connecting";
  binaryType = "blob";
  bufferedAmount = 0;
  bufferedAmountLowThreshold = 0;
  onbufferedamountlow: (() => void) | null = null;
  onopen: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onclose: (() => void) | null = null;
  other!: FakeSide;
  constructor(
    readonly label: string,
    readonly from: string,
    private readonly wire: Wire,
  ) {}
  send(data: string | ArrayBuffer | ArrayBufferView): void {
    if (this.readyState !== "open") throw new Error("send on a channel that is not open");
    // A channel copies what it is given: the other end gets an ArrayBuffer of its own.
    const copy =
      typeof data === "string"
        ? data
        : ArrayBuffer.isView(data)
          ? (data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength) as ArrayBuffer)
          : data.slice(0);
    const sent = this.wire.tamperSide(this, copy);
    this.wire.sideLog.push({ from: this.from, data: sent });
    const to = this.other;
    this.wire.later(() => {
      if (to.readyState === "open") to.onmessage?.({ data: sent });
    });
  }
  /** Closes this end at once and the other once what was sent before has arrived. */
  close(): void {
    if (this.readyState === "closed") return;
    this.readyState = "closed";
    this.wire.later(() => this.onclose?.());
    const other = this.other;
    this.wire.later(() => {
      if (other.readyState === "closed") return;
      other.readyState = "closed";
      other.onclose?.();
    });
  }
}

/**
 * Two peers' channels: what one sends is queued and handed to the other's manager by `pump`.
 * The queue's bytes are the sender's `bufferedAmount`. Files' own channels deliver through the
 * same pump.
 */
class Wire {
  readonly queues = new Map<string, string[]>([
    [ALICE, []],
    [BOB, []],
  ]);
  open = true;
  peakBuffered = 0;
  /** Applied to each text on its way (to corrupt a chunk). */
  tamper: (text: string) => string = (t) => t;
  private waiters: (() => void)[] = [];
  managers = new Map<string, FileTransferManager>();
  /** What the files' own channels carried, in order. */
  sideLog: { from: string; data: string | ArrayBuffer }[] = [];
  sides: FakeSide[] = [];
  /** Applied to each message on a file's channel. */
  tamperSide: (end: FakeSide, data: string | ArrayBuffer) => string | ArrayBuffer = (_e, d) => d;
  private tasks: (() => void)[] = [];

  later(task: () => void): void {
    this.tasks.push(task);
  }

  channel(self: string): TransferChannel {
    return {
      send: (to, text) => {
        if (!this.open) return false;
        this.queues.get(self)!.push(this.tamper(text));
        this.peakBuffered = Math.max(this.peakBuffered, this.buffered(self));
        return to !== self;
      },
      bufferedAmount: () => (this.open ? this.buffered(self) : null),
      drained: (_peer, low) =>
        new Promise<void>((resolve) => {
          const check = () => {
            if (!this.open || this.buffered(self) <= low) resolve();
            else this.waiters.push(check);
          };
          check();
        }),
      openSide: (to, label) => {
        if (!this.open) return null;
        const mine = new FakeSide(label, self, this);
        const theirs = new FakeSide(label, to, this);
        mine.other = theirs;
        theirs.other = mine;
        this.sides.push(mine);
        this.later(() => {
          this.managers.get(to)!.takeSideChannel(self, theirs as unknown as RTCDataChannel);
          for (const end of [mine, theirs]) {
            if (end.readyState !== "connecting") continue;
            end.readyState = "open";
            end.onopen?.();
          }
        });
        return mine as unknown as RTCDataChannel;
      },
    };
  }

  buffered(from: string): number {
    return this.queues.get(from)!.reduce((n, t) => n + t.length, 0);
  }

  /** Delivers everything queued (and what the answers queue) until both sides are quiet. */
  async pump(limit = Infinity): Promise<void> {
    let delivered = 0;
    for (;;) {
      let moved = false;
      const task = this.tasks.shift();
      if (task) {
        moved = true;
        task();
        await new Promise((r) => setTimeout(r, 0));
      }
      for (const [from, queue] of this.queues) {
        const text = queue.shift();
        if (text === undefined) continue;
        moved = true;
        const to = from === ALICE ? BOB : ALICE;
        await deliver(this.managers.get(to)!, from, JSON.parse(text));
        const waiters = this.waiters;
        this.waiters = [];
        waiters.forEach((w) => w());
        if (++delivered >= limit) return;
      }
      await new Promise((r) => setTimeout(r, 0));
      const quiet = () =>
        this.tasks.length === 0 &&
        this.queues.get(ALICE)!.length === 0 &&
        this.queues.get(BOB)!.length === 0;
      if (!moved && quiet()) {
        await new Promise((r) => setTimeout(r, 0));
        if (quiet()) return;
      }
    }
  }
}

async function deliver(m: FileTransferManager, from: string, msg: Record<string, unknown>) {
  switch (msg.type) {
    case "file-offer":
      m.handleIncomingOffer(from, msg);
      return;
    case "file-accept":
      m.handleAccept(from, msg);
      return;
    case "file-chunk":
      await m.handleChunk(from, msg);
      return;
    case "resume-transfer":
      void m.handleResumeRequest(from, msg);
      return;
    case "resume-accept":
      m.handleResumeAccept(from, msg);
      return;
    case "resume-reject":
      m.handleResumeReject(from, msg);
      return;
    case "dir-offer":
      m.handleIncomingDirOffer(from, msg);
      return;
    case "file-request":
      await m.handleFileRequest(from, msg);
      return;
  }
}

/** Stands in for the pair key's sealing: 28 bytes of header, then the bytes scrambled. */
function xorSeal(_key: PeerKey, data: Uint8Array): Uint8Array {
  const out = new Uint8Array(28 + data.length);
  out[0] = 0xee;
  for (let i = 0; i < data.length; i++) out[28 + i] = data[i]! ^ 0x5a;
  return out;
}
function xorOpen(_key: PeerKey, sealed: Uint8Array): Uint8Array {
  if (sealed[0] !== 0xee) throw "decrypt failed: authentication failed";
  return sealed.slice(28).map((b) => b ^ 0x5a);
}

/** `forms`: the chunk forms each side knows beside Base64 (none unless given). */
function setup(opts: { keys?: boolean; forms?: { alice?: ChunkForm[]; bob?: ChunkForm[] } } = {}) {
  const wire = new Wire();
  const records: string[] = [];
  const timers: (() => void)[] = [];
  let ids = 0;
  const make = (self: string) => {
    const backend = new FakeBackend();
    const manager = new FileTransferManager({
      backend,
      chunkForms: (self === ALICE ? opts.forms?.alice : opts.forms?.bob) ?? [],
      channel: wire.channel(self),
      // Each side seals with a key named after itself: opening checks the sender's.
      peerKey: opts.keys ? (peer) => (peer === ALICE ? "alice-key" : "bob-key") : undefined,
      newFileId: () => `01HZFILE${String(++ids).padStart(4, "0")}`,
      newUuid: () => `00000000-0000-4000-8000-${String(++ids).padStart(12, "0")}`,
      setTimer: (fn) => timers.push(fn),
      recordOffer: (peer, direction, offer) =>
        records.push(`${self.slice(0, 1)} ${direction} ${offer.fileName} ${peer.slice(0, 1)}`),
      clearTimer: () => {},
    });
    wire.managers.set(self, manager);
    return { backend, manager };
  };
  return { wire, alice: make(ALICE), bob: make(BOB), timers, records };
}

async function offerAndAccept(env: ReturnType<typeof setup>, path: string, content: Uint8Array) {
  env.alice.backend.files.set(path, content);
  const fileId = await env.alice.manager.sendOffer(BOB, path);
  expect(fileId).not.toBeNull();
  await env.wire.pump();
  env.bob.manager.acceptOffer(ALICE, fileId!);
  return fileId!;
}

function chunk(fileId: string, chunkIndex: number, totalChunks: number, data = "AAAA") {
  return { type: "file-chunk", fileId, chunkIndex, totalChunks, data };
}

describe("limits", () => {
  it("cleans names down to one component", () => {
    const cases: [string, string][] = [
      ["report.pdf", "report.pdf"],
      ["../../etc/passwd", "passwd"],
      ["a\\b\\c.txt", "c.txt"],
      ["..", "_"],
      ["dir/", "download"],
      ["", "download"],
      ["x..y", "x_y"],
    ];
    for (const [name, clean] of cases) expect(cleanFileName(name), name).toBe(clean);
    // Too long for the file system: the stem gives way, whole characters, the extension stays.
    const long = cleanFileName("é".repeat(200) + ".jpeg");
    expect(long).toBe("é".repeat(125) + ".jpeg");
    expect(new TextEncoder().encode(long).length).toBeLessThanOrEqual(255);
    expect(cleanFileName("a\0b.txt")).toBe("ab.txt");
  });

  it("answers resume requests", () => {
    const req = { fileSize: 20 * CHUNK_SIZE, fileHash: "ab", receivedChunks: 10, totalChunks: 20 };
    expect(resumeDecision(false, req, "ab")).toEqual({ reason: "no-state" });
    expect(resumeDecision(true, req, "cd")).toEqual({ reason: "file-modified" });
    expect(resumeDecision(true, req, undefined)).toEqual({ reason: "file-modified" });
    expect(resumeDecision(true, { ...req, fileHash: "" }, "cd")).toEqual({ startChunk: 10 });
    expect(resumeDecision(true, { ...req, totalChunks: 21 }, "ab")).toEqual({ reason: "unknown" });
    expect(resumeDecision(true, { ...req, receivedChunks: 21 }, "ab")).toEqual({
      reason: "unknown",
    });
    expect(resumeDecision(true, req, "ab")).toEqual({ startChunk: 10 });
  });

  it("bounds what is in flight by count and bytes", () => {
    const t = (fileSize: number, status: Transfer["status"] = "transferring") =>
      ({ fileSize, status }) as Transfer;
    const six = Array.from({ length: 6 }, () => t(1));
    expect(withinInflightLimits(six.slice(0, 5), 1)).toBe(true);
    expect(withinInflightLimits(six, 1)).toBe(false);
    expect(withinInflightLimits([...six.slice(0, 5), t(1, "interrupted")], 1)).toBe(true);
    expect(withinInflightLimits([t(MAX_FILE_BYTES)], MAX_FILE_BYTES)).toBe(true);
    expect(withinInflightLimits([t(MAX_FILE_BYTES)], MAX_FILE_BYTES + 1)).toBe(false);
    expect(chunkCount(MAX_FILE_BYTES)).toBe(3200);
  });

  it("writes sizes and progress as the screens show them", () => {
    expect([1023, 1536, 5 * 1024 * 1024, 3 * 1024 ** 3].map(formatSize)).toEqual([
      "1023 B",
      "1.5 KB",
      "5.0 MB",
      "3.0 GB",
    ]);
    expect(
      (["complete", "error", "interrupted", "transferring"] as const).map((status) =>
        progressLabel({ status, progress: 0.504 }),
      ),
    ).toEqual(["done", "error", "paused 50%", "50%"]);
  });
});

describe("FileTransferManager", () => {
  it("refuses one byte over the largest file at offer and request; takes the largest", async () => {
    const env = setup();
    const bob = env.bob.manager;
    const offer = (fileId: string, fileSize: number) =>
      bob.handleIncomingOffer(ALICE, { type: "file-offer", fileId, fileName: "f", fileSize });
    expect(offer("01A", MAX_FILE_BYTES)).not.toBeNull();
    expect(offer("01B", MAX_FILE_BYTES + 1)).toBeNull();
    expect(bob.getOffers().map((o) => o.fileId)).toEqual(["01A"]);
    bob.acceptOffer(ALICE, "01A");
    expect(bob.getTransfers()[0]!.totalChunks).toBe(3200);

    // A requested file of a shared directory is refused the same way.
    const alice = env.alice.manager;
    env.alice.backend.sizes.set("/share/big.bin", MAX_FILE_BYTES + 1);
    const dirId = alice.sendDirOffer(BOB, "/share", [
      { name: "big.bin", path: "/share/big.bin", size: MAX_FILE_BYTES + 1 },
    ])!;
    env.wire.queues.get(ALICE)!.length = 0;
    await alice.handleFileRequest(BOB, { type: "file-request", dirId, fileName: "big.bin" });
    expect(env.wire.queues.get(ALICE)).toEqual([]);
  });

  it("refuses a seventh transfer and one over the in-flight bytes", () => {
    const bob = setup().bob.manager;
    const offer = (fileId: string, fileSize: number) =>
      bob.handleIncomingOffer(ALICE, { type: "file-offer", fileId, fileName: "f", fileSize });
    for (let i = 0; i < 6; i++) {
      expect(offer(`01F${i}`, 1000)).not.toBeNull();
      bob.acceptOffer(ALICE, `01F${i}`);
    }
    expect(offer("01F6", 1000)).toBeNull();

    const other = setup().bob.manager;
    other.handleIncomingOffer(ALICE, {
      type: "file-offer",
      fileId: "01G1",
      fileName: "a",
      fileSize: MAX_FILE_BYTES,
    });
    other.acceptOffer(ALICE, "01G1");
    other.handleIncomingOffer(ALICE, {
      type: "file-offer",
      fileId: "01G2",
      fileName: "b",
      fileSize: MAX_FILE_BYTES,
    });
    other.acceptOffer(ALICE, "01G2");
    expect(
      other.handleIncomingOffer(ALICE, {
        type: "file-offer",
        fileId: "01G3",
        fileName: "c",
        fileSize: 1,
      }),
    ).toBeNull();
  });

  it("refuses offers whose ids could not name a partial file", () => {
    const bob = setup().bob.manager;
    for (const fileId of ["../x", "a/b", "", "x".repeat(65), 7]) {
      expect(
        bob.handleIncomingOffer(ALICE, { type: "file-offer", fileId, fileName: "f", fileSize: 1 }),
      ).toBeNull();
    }
    expect(
      bob.handleIncomingOffer(ALICE, {
        type: "file-offer",
        fileId: "01OK",
        fileName: "f",
        fileSize: 1,
        sha256: "not-a-hash",
      }),
    ).toBeNull();
  });

  it("drops chunks outside the announced count", async () => {
    const env = setup();
    const bob = env.bob.manager;
    bob.handleIncomingOffer(ALICE, {
      type: "file-offer",
      fileId: "01C",
      fileName: "f",
      fileSize: 3 * CHUNK_SIZE,
    });
    bob.acceptOffer(ALICE, "01C");
    for (const c of [
      chunk("01C", 3, 3),
      chunk("01C", -1, 3),
      chunk("01C", 0, 3201),
      chunk("01C", 0, 4),
    ]) {
      await bob.handleChunk(ALICE, c);
    }
    await bob.handleChunk(BOB, chunk("01C", 0, 3)); // not the sender of the offer
    await bob.handleChunk(ALICE, chunk("01C", 0, 3, "A".repeat(120001)));
    expect(env.bob.backend.parts.size).toBe(0);
    expect(bob.getTransfers()[0]!).toMatchObject({ status: "transferring", receivedChunks: 0 });
  });

  it("moves a file intact, within the channel's high-water mark", async () => {
    const env = setup();
    const content = pattern(40 * CHUNK_SIZE + 1234);
    const fileId = await offerAndAccept(env, "/home/a/film.mkv", content);
    await env.wire.pump();

    expect(await sha256(env.bob.backend.saved.get("film.mkv")!)).toBe(await sha256(content));
    expect(env.bob.manager.getTransfers()[0]!).toMatchObject({
      fileId,
      status: "complete",
      progress: 1,
      savedPath: "/desk/film.mkv",
      fileHash: await sha256(content),
    });
    expect(env.alice.manager.getTransfers()[0]!).toMatchObject({ status: "complete", progress: 1 });
    // Chunks wait for the queue to drain: it never holds much more than the mark.
    expect(env.wire.peakBuffered).toBeLessThanOrEqual(SEND_HIGH_WATER + 2 * CHUNK_SIZE);
    expect(env.bob.backend.parts.size).toBe(0);
    expect(env.records).toEqual(["a sent film.mkv b", "b received film.mkv a"]);
  });

  it("keeps a window of chunk writes with the backend, taken in chunk order", async () => {
    const env = setup();
    // Eleven chunks: under the channel's high-water mark, so the sender sends them all at once.
    const content = pattern(10 * CHUNK_SIZE + 5);
    await offerAndAccept(env, "/home/a/disk.img", content);
    await env.wire.pump(1); // the accept
    const sent = env.wire.queues.get(ALICE)!;
    while (sent.length < 11) await new Promise((r) => setTimeout(r, 0));

    // Bob's backend applies each write when it is handed over and answers when the test says.
    const backend = env.bob.backend;
    const write = backend.writeChunk.bind(backend);
    const answers: (() => void)[] = [];
    let outstanding = 0;
    let peak = 0;
    backend.writeChunk = (partId, offset, data, openFrom) => {
      peak = Math.max(peak, ++outstanding);
      const applied = write(partId, offset, data, openFrom);
      return new Promise<number>((resolve, reject) =>
        answers.push(() => {
          outstanding--;
          applied.then(resolve, reject);
        }),
      );
    };
    // As the dispatcher does: every chunk handed over as it comes, nothing awaited.
    const handled = sent
      .splice(0)
      .map((text) => env.bob.manager.handleChunk(ALICE, JSON.parse(text)));
    await new Promise((r) => setTimeout(r, 0));
    expect(outstanding).toBe(WRITE_WINDOW);
    while (answers.length > 0) {
      answers.shift()!();
      await new Promise((r) => setTimeout(r, 0));
    }
    await Promise.all(handled);
    expect(peak).toBe(WRITE_WINDOW);
    expect(await sha256(backend.saved.get("disk.img")!)).toBe(await sha256(content));
    expect(env.bob.manager.getTransfers()[0]!).toMatchObject({ status: "complete", progress: 1 });
  });

  it("ends in error with nothing saved when a chunk was changed on the way", async () => {
    const env = setup();
    const content = pattern(3 * CHUNK_SIZE);
    env.wire.tamper = (text) => {
      const msg = JSON.parse(text);
      if (msg.type !== "file-chunk" || msg.chunkIndex !== 1) return text;
      const bytes = fromBase64(msg.data);
      bytes[5]! ^= 1;
      return JSON.stringify({ ...msg, data: toBase64(bytes) });
    };
    await offerAndAccept(env, "/home/a/doc.pdf", content);
    await env.wire.pump();
    expect(env.bob.manager.getTransfers()[0]!.status).toBe("error");
    expect(env.bob.backend.saved.size).toBe(0);
    expect(env.bob.backend.parts.size).toBe(0);
  });

  it("seals chunks when both sides hold the keys", async () => {
    const env = setup({ keys: true });
    const content = pattern(2 * CHUNK_SIZE + 10);
    const seen: string[] = [];
    env.wire.tamper = (text) => (seen.push(text), text);
    await offerAndAccept(env, "/home/a/secret.txt", content);
    await env.wire.pump();
    expect(await sha256(env.bob.backend.saved.get("secret.txt")!)).toBe(await sha256(content));
    const first = seen.map((t) => JSON.parse(t)).find((m) => m.type === "file-chunk");
    expect(fromBase64(first.data)).not.toEqual(content.slice(0, CHUNK_SIZE));
    expect(JSON.parse(seen[0]!)).toMatchObject({ type: "file-offer", sealed: true });
  });

  it("does not accept sealed chunks it could not open", () => {
    const bob = setup().bob.manager; // no keys here
    bob.handleIncomingOffer(ALICE, {
      type: "file-offer",
      fileId: "01S",
      fileName: "s",
      fileSize: 5,
      sealed: true,
    });
    bob.acceptOffer(ALICE, "01S");
    expect(bob.getTransfers()).toEqual([]);
    expect(bob.getOffers()).toHaveLength(1);
  });

  it("resumes an interrupted transfer from what the partial file holds", async () => {
    const env = setup();
    const content = pattern(20 * CHUNK_SIZE);
    const fileId = await offerAndAccept(env, "/home/a/disk.img", content);
    await env.wire.pump(11); // the accept, then 10 chunks
    env.wire.open = false;
    env.wire.queues.get(ALICE)!.length = 0;
    env.bob.manager.markErrorForPeer(ALICE);
    env.alice.manager.markErrorForPeer(BOB);
    expect(env.bob.manager.getTransfers()[0]!).toMatchObject({
      status: "interrupted",
      receivedChunks: 10,
      progress: 0.5,
    });
    expect(progressLabel(env.bob.manager.getTransfers()[0]!)).toBe("paused 50%");

    env.wire.open = true;
    const sent: Record<string, unknown>[] = [];
    const tamper = env.wire.tamper;
    env.wire.tamper = (t) => (sent.push(JSON.parse(t)), tamper(t));
    for (const t of env.bob.manager.getResumableTransfers(ALICE)) {
      await env.bob.manager.requestResume(t.fileId);
    }
    await env.wire.pump();
    expect(sent[0]).toMatchObject({
      type: "resume-transfer",
      fileId,
      receivedChunks: 10,
      totalChunks: 20,
      fileHash: await sha256(content),
    });
    expect(sent.find((m) => m.type === "resume-accept")).toMatchObject({ startChunk: 10 });
    expect(sent.filter((m) => m.type === "file-chunk").map((m) => m.chunkIndex)).toEqual(
      Array.from({ length: 10 }, (_, i) => 10 + i),
    );
    expect(await sha256(env.bob.backend.saved.get("disk.img")!)).toBe(await sha256(content));
  });

  it("resumes after both apps restarted, from what they kept", async () => {
    const env = setup();
    const content = pattern(20 * CHUNK_SIZE + 5);
    await offerAndAccept(env, "/home/a/big.iso", content);
    await env.wire.pump(11);
    const keptA = JSON.parse(JSON.stringify(env.alice.manager.snapshot()));
    const keptB = JSON.parse(JSON.stringify(env.bob.manager.snapshot()));
    expect(keptB.paths).toEqual({});
    expect(keptA.paths).toEqual({ [keptA.transfers[0].fileId]: "/home/a/big.iso" });

    // Both come back with their disks (source file, partial file) and the kept state only.
    const again = setup();
    again.alice.backend.files.set("/home/a/big.iso", content);
    again.bob.backend.parts = env.bob.backend.parts;
    again.alice.manager.restore(keptA);
    again.bob.manager.restore(keptB);
    // Anything malformed in the kept state is skipped.
    again.bob.manager.restore({ transfers: [{ fileId: "../x" }, null, 7], paths: {} });
    expect(again.bob.manager.getTransfers()).toHaveLength(1);
    expect(again.bob.manager.getTransfers()[0]!.status).toBe("interrupted");

    const sent: Record<string, unknown>[] = [];
    again.wire.tamper = (t) => (sent.push(JSON.parse(t)), t);
    for (const t of again.bob.manager.getResumableTransfers(ALICE)) {
      await again.bob.manager.requestResume(t.fileId);
    }
    // The sender hashes its file again before it serves the resume, which may outlast a quiet
    // wire: deliver until the file is saved.
    await vi.waitFor(
      async () => {
        await again.wire.pump();
        expect(again.bob.backend.saved.has("big.iso")).toBe(true);
      },
      { timeout: 10_000, interval: 5 },
    );
    expect(sent[0]).toMatchObject({ type: "resume-transfer", receivedChunks: 10, totalChunks: 21 });
    expect(await sha256(again.bob.backend.saved.get("big.iso")!)).toBe(await sha256(content));
    expect(again.bob.manager.snapshot().transfers).toEqual([]);
  });

  it("turns a resume the sender cannot serve into an error", async () => {
    const env = setup();
    const content = pattern(4 * CHUNK_SIZE);
    await offerAndAccept(env, "/home/a/x.bin", content);
    await env.wire.pump(3);
    env.bob.manager.markErrorForPeer(ALICE);
    // The source changed meanwhile: its hash no longer matches the offer's.
    env.alice.backend.files.set("/home/a/x.bin", pattern(4 * CHUNK_SIZE, 9));
    env.wire.queues.get(ALICE)!.length = 0;
    await env.bob.manager.requestResume(env.bob.manager.getTransfers()[0]!.fileId);
    await env.wire.pump();
    expect(env.bob.manager.getTransfers()[0]!).toMatchObject({ status: "error" });
    expect(env.bob.manager.getTransfers()[0]!.receivedChunks).toBeUndefined();
    expect(env.bob.backend.parts.size).toBe(0);
  });

  it("marks a receiver without any chunk as error when the channel closes", () => {
    const env = setup();
    const bob = env.bob.manager;
    bob.handleIncomingOffer(ALICE, {
      type: "file-offer",
      fileId: "01E",
      fileName: "f",
      fileSize: 10,
    });
    bob.acceptOffer(ALICE, "01E");
    bob.markErrorForPeer(ALICE);
    expect(bob.getTransfers()[0]!.status).toBe("error");
    expect(bob.getResumableTransfers(ALICE)).toEqual([]);
  });

  it("gives up a stalled transfer", async () => {
    const env = setup();
    await offerAndAccept(env, "/home/a/s.bin", pattern(3 * CHUNK_SIZE));
    await env.wire.pump(2);
    env.wire.open = false;
    env.timers.at(-1)!();
    await new Promise((r) => setTimeout(r, 0));
    expect(env.bob.manager.getTransfers()[0]!.status).toBe("error");
    expect(env.bob.backend.parts.size).toBe(0);
  });

  it("offers a directory and serves a requested file like any other", async () => {
    const env = setup();
    const content = pattern(CHUNK_SIZE + 3);
    env.alice.backend.files.set("/pics/cat.png", content);
    env.alice.manager.sendDirOffer(BOB, "/pics/", [
      { name: "cat.png", path: "/pics/cat.png", size: content.length },
    ]);
    await env.wire.pump();
    const [dir] = env.bob.manager.getDirOffers();
    expect(dir).toMatchObject({
      dirName: "pics",
      files: [{ name: "cat.png", size: content.length }],
    });
    env.bob.manager.requestFromDir(ALICE, dir!.dirId, "cat.png");
    await env.wire.pump();
    const [offer] = env.bob.manager.getOffers();
    env.bob.manager.acceptOffer(ALICE, offer!.fileId);
    await env.wire.pump();
    expect(await sha256(env.bob.backend.saved.get("cat.png")!)).toBe(await sha256(content));
    // Only the requester's chat shows the offer of a requested file.
    expect(env.records).toEqual(["b received cat.png a"]);
    expect(partIdFor(ALICE, offer!.fileId)).toMatch(/^[0-9A-Za-z_-]{1,128}$/);
  });
});

describe("the binary form", () => {
  const BINARY: ChunkForm[] = [BINARY_FORM];
  /** What a run put on the link's channel and on the files' own channels. */
  function watch(env: ReturnType<typeof setup>) {
    const link: Record<string, unknown>[] = [];
    env.wire.tamper = (t) => (link.push(JSON.parse(t)), t);
    const chunks = () =>
      env.wire.sideLog
        .filter((m) => m.data instanceof ArrayBuffer)
        .map((m) => decodeChunk(m.data as ArrayBuffer)!);
    return { link, chunks };
  }

  it("is taken only when both sides know it; otherwise Base64 carries the file", async () => {
    const cases: { alice: ChunkForm[]; bob: ChunkForm[]; binary: boolean }[] = [
      { alice: BINARY, bob: BINARY, binary: true },
      { alice: [], bob: BINARY, binary: false }, // an older sender
      { alice: BINARY, bob: [], binary: false }, // an older receiver
    ];
    for (const c of cases) {
      const env = setup({ keys: true, forms: { alice: c.alice, bob: c.bob } });
      const { link, chunks } = watch(env);
      const content = pattern(2 * BINARY_CHUNK_SIZE + 7);
      await offerAndAccept(env, "/home/a/film.mkv", content);
      await env.wire.pump();
      const label = JSON.stringify(c);
      const offer = link.find((m) => m.type === "file-offer")!;
      const accept = link.find((m) => m.type === "file-accept")!;
      expect(offer.chunkForms, label).toEqual(c.alice.length > 0 ? BINARY : undefined);
      expect(accept.chunkForm, label).toBe(c.binary ? BINARY_FORM : undefined);
      expect(link.filter((m) => m.type === "file-chunk").length, label).toBe(
        c.binary ? 0 : chunkCount(content.length),
      );
      expect(
        chunks().map((k) => k.index),
        label,
      ).toEqual(c.binary ? [0, 1, 2] : []);
      if (c.binary) expect(env.wire.sides.every((e) => e.readyState === "closed")).toBe(true);
      expect(await sha256(env.bob.backend.saved.get("film.mkv")!), label).toBe(
        await sha256(content),
      );
      for (const side of [env.alice, env.bob]) {
        expect(side.manager.getTransfers()[0], label).toMatchObject({
          status: "complete",
          progress: 1,
        });
      }
    }
  });

  it("ends in error when a chunk's header, index or size is wrong", async () => {
    const reencode = (index: (i: number) => number, fileId?: string, extra = 0) => {
      return (data: ArrayBuffer) => {
        const k = decodeChunk(data)!;
        const bytes = new Uint8Array(k.bytes.length + extra);
        bytes.set(k.bytes);
        return encodeChunk(fileId ?? k.fileId, index(k.index), bytes).buffer as ArrayBuffer;
      };
    };
    const cases: [string, (data: ArrayBuffer) => ArrayBuffer][] = [
      ["a header of an unknown version", (d) => ((new Uint8Array(d)[0] = 9), d)],
      ["a header cut short", (d) => d.slice(0, 5)],
      ["another transfer's id", reencode((i) => i, "01HZOTHER")],
      ["an index beyond the count", reencode(() => 3)],
      ["an index out of order", reencode((i) => i + 1)],
      ["a chunk one byte too long", reencode((i) => i, undefined, 1)],
    ];
    for (const [what, change] of cases) {
      const env = setup({ forms: { alice: BINARY, bob: BINARY } });
      env.wire.tamperSide = (end, data) =>
        end.from === ALICE && data instanceof ArrayBuffer && decodeChunk(data)?.index === 1
          ? change(data)
          : data;
      await offerAndAccept(env, "/home/a/x.bin", pattern(3 * BINARY_CHUNK_SIZE));
      await env.wire.pump();
      expect(env.bob.manager.getTransfers()[0]!.status, what).toBe("error");
      expect(env.bob.backend.parts.size, what).toBe(0);
      expect(env.bob.backend.saved.size, what).toBe(0);
      // The receiver closed the file's channel: the sender stops and says so.
      expect(env.alice.manager.getTransfers()[0]!.status, what).toBe("error");
    }
  });

  it("never has more than its window out beyond what the receiver wrote", async () => {
    const env = setup({ forms: { alice: BINARY, bob: BINARY } });
    const { chunks } = watch(env);
    // Bob's writes wait until the test lets them go.
    const backend = env.bob.backend;
    const write = backend.writeChunk.bind(backend);
    const held: (() => void)[] = [];
    backend.writeChunk = (...args) =>
      new Promise<number>((resolve, reject) =>
        held.push(() => void write(...args).then(resolve, reject)),
      );
    const content = pattern((BINARY_WINDOW + 8) * BINARY_CHUNK_SIZE - 3);
    await offerAndAccept(env, "/home/a/big.bin", content);
    await env.wire.pump();
    expect(chunks()).toHaveLength(BINARY_WINDOW);
    // A chat message sent now goes straight through: the link's channel holds no file data.
    expect(env.wire.buffered(ALICE)).toBe(0);
    for (let released = 0; held.length > 0 || released === 0; released++) {
      held.splice(0).forEach((go) => go());
      await env.wire.pump();
      const acks = env.wire.sideLog
        .filter((m) => typeof m.data === "string")
        .map((m) => JSON.parse(m.data as string).next as number);
      const sent = chunks().length;
      expect(sent - Math.max(0, ...acks)).toBeLessThanOrEqual(BINARY_WINDOW);
    }
    expect(chunks()).toHaveLength(BINARY_WINDOW + 8);
    expect(await sha256(backend.saved.get("big.bin")!)).toBe(await sha256(content));
  });

  it("resumes in the binary form from the last chunk the partial file holds", async () => {
    const env = setup({ keys: true, forms: { alice: BINARY, bob: BINARY } });
    const { link, chunks } = watch(env);
    const content = pattern(6 * BINARY_CHUNK_SIZE + 100);
    const fileId = await offerAndAccept(env, "/home/a/disk.img", content);
    // The link drops once the receiver wrote its third chunk.
    const backend = env.bob.backend;
    const write = backend.writeChunk.bind(backend);
    let dropped = false;
    backend.writeChunk = async (...args) => {
      const size = await write(...args);
      if (size >= 3 * BINARY_CHUNK_SIZE && !dropped) {
        dropped = true;
        env.wire.open = false;
        env.wire.sides.forEach((s) => s.close());
        env.alice.manager.markErrorForPeer(BOB);
        env.bob.manager.markErrorForPeer(ALICE);
      }
      return size;
    };
    await env.wire.pump();
    expect(env.bob.manager.getTransfers()[0]).toMatchObject({ status: "interrupted" });
    expect(backend.parts.get(partIdFor(ALICE, fileId))!.length).toBe(3 * BINARY_CHUNK_SIZE);

    env.wire.open = true;
    const before = chunks().length;
    for (const t of env.bob.manager.getResumableTransfers(ALICE)) {
      await env.bob.manager.requestResume(t.fileId);
    }
    await vi.waitFor(
      async () => {
        await env.wire.pump();
        expect(backend.saved.has("disk.img")).toBe(true);
      },
      { timeout: 10_000, interval: 5 },
    );
    expect(link.find((m) => m.type === "resume-transfer")).toMatchObject({
      receivedChunks: 3,
      totalChunks: 7,
      chunkForm: BINARY_FORM,
    });
    expect(
      chunks()
        .slice(before)
        .map((k) => k.index),
    ).toEqual([3, 4, 5, 6]);
    expect(link.some((m) => m.type === "file-chunk")).toBe(false);
    expect(await sha256(backend.saved.get("disk.img")!)).toBe(await sha256(content));
  });
});

describe("base64", () => {
  it("matches the standard encoding and refuses what is not", async () => {
    for (const size of [0, 1, 2, 3, 4, 5, 100, 65536]) {
      const bytes = pattern(size);
      const text = referenceBase64(bytes);
      expect(toBase64(bytes)).toBe(text);
      expect(fromBase64(text)).toEqual(bytes);
    }
    for (const bad of ["A", "AAA", "A=AA", "AA*A", "====", "AAAAA==="]) {
      expect(() => fromBase64(bad), bad).toThrow();
    }
  });
});
