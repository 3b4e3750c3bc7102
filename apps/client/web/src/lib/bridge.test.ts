import { describe, expect, it, vi } from "vitest";
import { Bridge, bridgeUnavailable, bridgeUrlFor } from "./bridge";

/** Stands in for the browser's WebSocket: records frames and lets the test drive events. */
class FakeSocket extends EventTarget {
  readyState = 0;
  sent: { id: number; cmd: string; args: unknown; binaryArg?: string }[] = [];
  binary: Uint8Array[] = [];
  constructor(readonly url: string) {
    super();
  }
  send(frame: string | Uint8Array): void {
    if (this.readyState !== 1) throw new Error("send before open");
    if (typeof frame === "string") {
      this.sent.push(JSON.parse(frame));
      return;
    }
    const length = new DataView(frame.buffer, frame.byteOffset).getUint32(0);
    this.sent.push(JSON.parse(new TextDecoder().decode(frame.subarray(4, 4 + length))));
    this.binary.push(frame.slice(4 + length));
  }
  open(): void {
    this.readyState = 1;
    this.dispatchEvent(new Event("open"));
  }
  reply(answer: unknown): void {
    this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(answer) }));
  }
  /** A binary answer frame: length, JSON header, bytes. */
  replyBinary(header: unknown, bytes: Uint8Array, declaredLength?: number): void {
    const json = new TextEncoder().encode(JSON.stringify(header));
    const frame = new Uint8Array(4 + json.length + bytes.length);
    new DataView(frame.buffer).setUint32(0, declaredLength ?? json.length);
    frame.set(json, 4);
    frame.set(bytes, 4 + json.length);
    this.dispatchEvent(new MessageEvent("message", { data: frame.buffer }));
  }
  close(code = 1006): void {
    this.readyState = 3;
    this.dispatchEvent(Object.assign(new Event("close"), { code }));
  }
}

function setUp() {
  const sockets: FakeSocket[] = [];
  const lost = vi.fn();
  const bridge = new Bridge(
    "ws://127.0.0.1:4000/bridge",
    (url) => {
      const s = new FakeSocket(url);
      sockets.push(s);
      return s as unknown as WebSocket;
    },
    lost,
  );
  return { bridge, sockets, lost };
}

describe("Bridge", () => {
  it("sends raw bytes in a binary frame behind the request's JSON", async () => {
    const { bridge, sockets } = setUp();
    const bytes = Uint8Array.from([0, 255, 7, 128]);
    const done = bridge.invokeBinary(
      "write_transfer_chunk",
      { transferId: "t", offset: 0 },
      "data",
      bytes,
    );
    sockets[0]!.open();
    expect(sockets[0]!.sent).toEqual([
      {
        id: 1,
        cmd: "write_transfer_chunk",
        args: { transferId: "t", offset: 0 },
        binaryArg: "data",
      },
    ]);
    expect(sockets[0]!.binary).toEqual([bytes]);
    sockets[0]!.reply({ id: 1, ok: true, value: 4 });
    await expect(done).resolves.toBe(4);
  });

  it("keeps each binary frame's bytes, sent at once or waiting for the socket", async () => {
    const { bridge, sockets } = setUp();
    const chunks = [Uint8Array.from([1, 2, 3]), Uint8Array.from([4, 5]), Uint8Array.from([6])];
    const write = (bytes: Uint8Array) =>
      bridge.invokeBinary("write_transfer_chunk", { transferId: "t" }, "data", bytes);
    // The first two wait for the socket; the third goes out on the open socket.
    const done = [write(chunks[0]!), write(chunks[1]!)];
    sockets[0]!.open();
    done.push(write(chunks[2]!));
    expect(sockets[0]!.binary).toEqual(chunks);
    for (const id of [1, 2, 3]) sockets[0]!.reply({ id, ok: true, value: id });
    await expect(Promise.all(done)).resolves.toEqual([1, 2, 3]);
  });

  it("resolves a binary answer to its bytes, matched by id in any order", async () => {
    const { bridge, sockets } = setUp();
    const first = bridge.invoke("read_file_chunk", { binary: true });
    const second = bridge.invoke("read_file_chunk", { binary: true });
    const third = bridge.invoke("hash_file", {});
    sockets[0]!.open();
    expect((sockets[0] as unknown as WebSocket).binaryType).toBe("arraybuffer");
    const bytes = Uint8Array.from([0, 123, 34, 255]);
    sockets[0]!.replyBinary({ id: 2, ok: true, binaryValue: true }, bytes);
    sockets[0]!.reply({ id: 3, ok: true, value: "h" });
    // Frames that do not read as an answer are dropped: a length beyond the frame, no flag.
    sockets[0]!.replyBinary({ id: 1, ok: true, binaryValue: true }, bytes, 999);
    sockets[0]!.replyBinary({ id: 1, ok: true }, bytes);
    sockets[0]!.replyBinary({ id: 1, ok: true, binaryValue: true }, new Uint8Array(0));
    await expect(second).resolves.toEqual(bytes);
    await expect(third).resolves.toBe("h");
    await expect(first).resolves.toEqual(new Uint8Array(0));
  });

  it("hands a running command's channel messages to the channel until it is closed", async () => {
    const { bridge, sockets } = setUp();
    const got: unknown[] = [];
    const channel = bridge.openChannel((m) => got.push(m));
    const call = bridge.invoke("plugin:updater|download_and_install", {
      rid: 1,
      onEvent: channel.id,
    });
    sockets[0]!.open();
    sockets[0]!.reply({ channel: channel.id, message: { event: "Progress" } });
    sockets[0]!.reply({ channel: channel.id + 1, message: "another channel" });
    sockets[0]!.reply({ id: 1, ok: true, value: null });
    await expect(call).resolves.toBeNull();
    channel.close();
    sockets[0]!.reply({ channel: channel.id, message: "late" });
    expect(got).toEqual([{ event: "Progress" }]);
  });

  it("queues requests while connecting and resolves or rejects by id", async () => {
    const { bridge, sockets } = setUp();
    const a = bridge.invoke("has_identity");
    const b = bridge.invoke("unlock_identity", { password: "pw", username: null });
    expect(sockets).toHaveLength(1);
    expect(sockets[0]!.url).toBe("ws://127.0.0.1:4000/bridge");
    sockets[0]!.open();
    expect(sockets[0]!.sent).toEqual([
      { id: 1, cmd: "has_identity", args: {} },
      { id: 2, cmd: "unlock_identity", args: { password: "pw", username: null } },
    ]);
    // Answers may come in any order; the error string passes through unchanged.
    sockets[0]!.reply({ id: 2, ok: false, error: "Wrong password" });
    sockets[0]!.reply({ id: 1, ok: true, value: true });
    await expect(a).resolves.toBe(true);
    await expect(b).rejects.toBe("Wrong password");

    // Once open, requests go out at once on the same socket; an absent value is null.
    const c = bridge.invoke("reset_identity");
    expect(sockets[0]!.sent.at(-1)).toEqual({ id: 3, cmd: "reset_identity", args: {} });
    sockets[0]!.reply({ id: 3, ok: true });
    await expect(c).resolves.toBeNull();
    expect(sockets).toHaveLength(1);
  });

  it("gives each caller its own answer when the backend's lanes answer out of order", async () => {
    const { bridge, sockets } = setUp();
    const got: unknown[] = [];
    const channel = bridge.openChannel((m) => got.push(m));
    const calls = Array.from({ length: 40 }, (_, i) =>
      bridge.invoke(i % 3 === 0 ? "hash_file" : "db_get_app_setting", { key: `k${i}` }),
    );
    sockets[0]!.open();
    const ids = sockets[0]!.sent.map((f) => f.id);
    // A fixed shuffle: slow commands answer last, the rest in reverse, a channel message between.
    const order = [
      ...ids.filter((id) => id % 3 !== 1).reverse(),
      ...ids.filter((id) => id % 3 === 1),
    ];
    for (const [n, id] of order.entries()) {
      if (n === 5)
        sockets[0]!.dispatchEvent(
          new MessageEvent("message", {
            data: JSON.stringify({ channel: channel.id, message: { event: "Progress" } }),
          }),
        );
      const ok = id % 7 !== 0;
      sockets[0]!.reply(
        ok ? { id, ok, value: `value of ${id}` } : { id, ok, error: `error of ${id}` },
      );
    }
    const settled = await Promise.allSettled(calls);
    settled.forEach((result, i) => {
      const id = i + 1;
      if (id % 7 !== 0) expect(result).toEqual({ status: "fulfilled", value: `value of ${id}` });
      else expect(result).toEqual({ status: "rejected", reason: `error of ${id}` });
    });
    expect(got).toEqual([{ event: "Progress" }]);
  });

  it("ignores malformed frames and answers for unknown ids", async () => {
    const { bridge, sockets } = setUp();
    const p = bridge.invoke("is_unlocked");
    sockets[0]!.open();
    sockets[0]!.dispatchEvent(new MessageEvent("message", { data: "not json" }));
    sockets[0]!.reply({ id: 99, ok: true, value: false });
    sockets[0]!.reply({ ok: true, value: false });
    sockets[0]!.reply({ id: 1, ok: true, value: true });
    await expect(p).resolves.toBe(true);
  });

  it("fails at once, sending nothing, when the socket never opens", async () => {
    const { bridge, sockets } = setUp();
    const queued = bridge.invoke("has_identity");
    sockets[0]!.close();
    await expect(queued).rejects.toBe(bridgeUnavailable("has_identity"));
    await expect(bridge.invoke("needs_migration")).rejects.toBe(
      "command bridge unavailable: cannot invoke needs_migration",
    );
    expect(sockets).toHaveLength(1);
  });

  it("rejects pending calls when an open connection drops, then reconnects", async () => {
    const { bridge, sockets } = setUp();
    const p = bridge.invoke("get_identity_info");
    sockets[0]!.open();
    sockets[0]!.close();
    await expect(p).rejects.toBe("command bridge closed before get_identity_info answered");
    const q = bridge.invoke("is_unlocked");
    expect(sockets).toHaveLength(2);
    sockets[1]!.open();
    sockets[1]!.reply({ id: 2, ok: true, value: false });
    await expect(q).resolves.toBe(false);
  });

  it.each([
    ["a connection that had opened closes", true, 1000, true],
    ["the backend ends abruptly", true, 1006, true],
    ["a message was over the size limit", true, 1009, false],
    ["the connection never opened", false, 1006, false],
  ])("reports the backend lost or not when %s", async (_what, opened, code, reported) => {
    const { bridge, sockets, lost } = setUp();
    const p = bridge.invoke("has_identity").catch(() => {});
    if (opened) sockets[0]!.open();
    sockets[0]!.close(code);
    await p;
    expect(lost).toHaveBeenCalledTimes(reported ? 1 : 0);
  });

  it("has no bridge outside a page served over http(s)", async () => {
    expect(bridgeUrlFor({ protocol: "http:", host: "127.0.0.1:4000" })).toBe(
      "ws://127.0.0.1:4000/bridge",
    );
    expect(bridgeUrlFor({ protocol: "https:", host: "h:1" })).toBe("wss://h:1/bridge");
    expect(bridgeUrlFor({ protocol: "file:", host: "" })).toBeNull();
    let created = 0;
    const bridge = new Bridge(null, () => {
      created++;
      throw new Error("unreachable");
    });
    await expect(bridge.invoke("has_identity")).rejects.toBe(bridgeUnavailable("has_identity"));
    expect(created).toBe(0);
  });
});
