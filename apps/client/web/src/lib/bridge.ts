// The command bridge to the backend: a WebSocket at /bridge on the page's own host. Requests are
// `{"id", "cmd", "args"}` text frames; answers carry the same id with either `ok: true` and a
// `value`, or `ok: false` and an `error` string, which becomes the rejection value unchanged.
// Raw bytes go as a binary frame: a 4-byte big-endian length, that many bytes of the request's
// JSON with `binaryArg` naming the argument, then the bytes themselves (never a JSON array). A
// command that answers raw bytes does so in the same layout, its JSON `{"id", "ok": true,
// "binaryValue": true}`; the call resolves to the bytes as a Uint8Array.

import type { BulkReply, BulkRequest } from "./bulkWorker";
import { getLogger } from "./logger";

const log = getLogger("app");

export type CommandArgs = Record<string, unknown>;

export type SocketFactory = (url: string) => WebSocket;

interface Pending {
  cmd: string;
  resolve: (value: unknown) => void;
  reject: (reason: unknown) => void;
}

interface Answer {
  id: number;
  ok: boolean;
  value?: unknown;
  error?: unknown;
}

const SOCKET_OPEN = 1;
/** The largest binary frame built in a connection's shared buffer: a file chunk and its header. */
const MAX_SCRATCH_FRAME = 512 * 1024;
const encoder = new TextEncoder();
/** Close code of a message over the backend's size limit: the backend is still there. */
const CLOSE_MESSAGE_TOO_BIG = 1009;

export function bridgeUnavailable(cmd: string): string {
  return `command bridge unavailable: cannot invoke ${cmd}`;
}

/** A message a running command sends on a channel the page opened: `{"channel", "message"}`. */
interface ChannelFrame {
  channel: number;
  message: unknown;
}

/** A binary answer: its JSON header (with `binaryValue`) and the bytes after it as `value`. */
function parseBinaryAnswer(data: ArrayBuffer): Answer | null {
  if (data.byteLength < 4) return null;
  const length = new DataView(data).getUint32(0);
  if (length > data.byteLength - 4) return null;
  let header: Partial<Answer> & { binaryValue?: unknown };
  try {
    header = JSON.parse(new TextDecoder().decode(new Uint8Array(data, 4, length))) as typeof header;
  } catch {
    return null;
  }
  if (typeof header?.id !== "number" || header.ok !== true || header.binaryValue !== true) {
    return null;
  }
  return { id: header.id, ok: true, value: new Uint8Array(data, 4 + length) };
}

function parseFrame(data: unknown): Answer | ChannelFrame | null {
  if (data instanceof ArrayBuffer) return parseBinaryAnswer(data);
  if (typeof data !== "string") return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(data);
  } catch {
    return null;
  }
  if (typeof parsed !== "object" || parsed === null) return null;
  const frame = parsed as Partial<Answer> & Partial<ChannelFrame>;
  if (typeof frame.channel === "number") return frame as ChannelFrame;
  if (typeof frame.id !== "number" || typeof frame.ok !== "boolean") return null;
  return frame as Answer;
}

/** A channel for the messages of a running command; its id goes in the command's arguments. */
export interface Channel {
  readonly id: number;
  close(): void;
}

export class Bridge {
  private socket: WebSocket | null = null;
  private opened = false;
  // Set when the page has no bridge or the socket could not be opened: later calls fail at once.
  private unavailable: boolean;
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private queue: (string | Uint8Array<ArrayBuffer>)[] = [];
  /** The buffer binary frames are built in (see `invokeBinary`). */
  private scratch = new Uint8Array(0);
  private nextChannel = 1;
  private readonly channels = new Map<number, (message: unknown) => void>();

  /**
   * `onLost` is called when a connection that had opened closes (other than for an oversized
   * message): the backend serving the page went away.
   */
  constructor(
    private readonly url: string | null,
    private readonly createSocket: SocketFactory = (u) => new WebSocket(u),
    private readonly onLost: (() => void) | null = null,
  ) {
    this.unavailable = url === null;
  }

  invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
    return this.request<T>(cmd, (id) => JSON.stringify({ id, cmd, args }));
  }

  /** Runs a command whose argument `key` is `bytes`, sent as they are in a binary frame. */
  invokeBinary<T = unknown>(
    cmd: string,
    args: CommandArgs,
    key: string,
    bytes: Uint8Array,
  ): Promise<T> {
    return this.request<T>(cmd, (id) => {
      const header = encoder.encode(JSON.stringify({ id, cmd, args, binaryArg: key }));
      const length = 4 + header.length + bytes.length;
      // A socket copies what it sends, so the frames sent at once share one buffer: a new
      // quarter-megabyte buffer per file chunk cost milliseconds each (see `request` for a frame
      // that waits for the socket).
      if (length > MAX_SCRATCH_FRAME) return this.fillFrame(new Uint8Array(length), header, bytes);
      if (this.scratch.length < length) {
        this.scratch = new Uint8Array(
          Math.min(MAX_SCRATCH_FRAME, Math.max(length, 2 * this.scratch.length)),
        );
      }
      return this.fillFrame(this.scratch.subarray(0, length), header, bytes);
    });
  }

  private fillFrame(
    frame: Uint8Array<ArrayBuffer>,
    header: Uint8Array,
    bytes: Uint8Array,
  ): Uint8Array<ArrayBuffer> {
    new DataView(frame.buffer, frame.byteOffset).setUint32(0, header.length);
    frame.set(header, 4);
    frame.set(bytes, 4 + header.length);
    return frame;
  }

  private request<T>(
    cmd: string,
    encode: (id: number) => string | Uint8Array<ArrayBuffer>,
  ): Promise<T> {
    if (this.unavailable) return Promise.reject(bridgeUnavailable(cmd));
    const id = this.nextId++;
    let frame: string | Uint8Array<ArrayBuffer>;
    try {
      frame = encode(id);
    } catch (err) {
      return Promise.reject(`cannot encode arguments of ${cmd}: ${String(err)}`);
    }
    const socket = this.connect();
    if (!socket) return Promise.reject(bridgeUnavailable(cmd));
    return new Promise<T>((resolve, reject) => {
      this.pending.set(id, { cmd, resolve: resolve as (value: unknown) => void, reject });
      if (socket.readyState === SOCKET_OPEN) socket.send(frame);
      // A frame in the shared buffer is copied before it waits: the next one would overwrite it.
      else
        this.queue.push(
          typeof frame !== "string" && frame.buffer === this.scratch.buffer ? frame.slice() : frame,
        );
    });
  }

  /** Opens a channel: messages that a command sends on it go to `onMessage` until it is closed. */
  openChannel(onMessage: (message: unknown) => void): Channel {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return { id, close: () => this.channels.delete(id) };
  }

  private connect(): WebSocket | null {
    if (this.socket) return this.socket;
    let socket: WebSocket;
    try {
      socket = this.createSocket(this.url!);
    } catch {
      this.unavailable = true;
      return null;
    }
    this.socket = socket;
    this.opened = false;
    socket.binaryType = "arraybuffer";
    socket.addEventListener("open", () => {
      if (this.socket !== socket) return;
      this.opened = true;
      const frames = this.queue;
      this.queue = [];
      for (const frame of frames) socket.send(frame);
    });
    socket.addEventListener("message", (event: MessageEvent) => this.answer(event.data));
    socket.addEventListener("close", (event: CloseEvent) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.queue = [];
      const failed = Array.from(this.pending.values());
      this.pending.clear();
      if (!this.opened) {
        // The socket never opened: the page has no backend behind it.
        this.unavailable = true;
        for (const p of failed) p.reject(bridgeUnavailable(p.cmd));
      } else {
        // The connection dropped; the next call opens a new one.
        for (const p of failed) p.reject(`command bridge closed before ${p.cmd} answered`);
        if (event.code !== CLOSE_MESSAGE_TOO_BIG) this.onLost?.();
      }
    });
    return socket;
  }

  private answer(data: unknown): void {
    const frame = parseFrame(data);
    if (!frame) return;
    if ("channel" in frame) {
      this.channels.get(frame.channel)?.(frame.message);
      return;
    }
    const answer = frame;
    const pending = this.pending.get(answer.id);
    if (!pending) return;
    this.pending.delete(answer.id);
    if (answer.ok) pending.resolve(answer.value ?? null);
    else pending.reject(typeof answer.error === "string" ? answer.error : String(answer.error));
  }
}

/** The bridge address for a page served by the backend, or null when there is none. */
export function bridgeUrlFor(loc: Pick<Location, "protocol" | "host">): string | null {
  if (loc.protocol === "http:") return `ws://${loc.host}/bridge`;
  if (loc.protocol === "https:") return `wss://${loc.host}/bridge`;
  return null;
}

let pageBridge: Bridge | null = null;
let bulkBridge: Bridge | null = null;

// The backend behind the page: it serves the page and its bridge, so a bridge that closes means
// the backend has gone (it ended, crashed or was killed) and the page works on without its store.
const lostListeners = new Set<() => void>();
let lost = false;

function backendGone(): void {
  if (lost) return;
  lost = true;
  log.error("the backend has gone away");
  for (const listener of [...lostListeners]) listener();
}

/** True once the page's bridge closed: the backend is gone. */
export function isBackendLost(): boolean {
  return lost;
}

/** Calls `listener` when the backend goes away (at once when it already has); returns the
 *  unsubscribe function. */
export function onBackendLost(listener: () => void): () => void {
  if (lost) {
    queueMicrotask(listener);
    return () => {};
  }
  lostListeners.add(listener);
  return () => lostListeners.delete(listener);
}

function pageBridgeUrl(): string | null {
  return typeof location === "undefined" ? null : bridgeUrlFor(location);
}

/** Runs a backend command; resolves to its value or rejects with its error string. */
export function invoke<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  pageBridge ??= new Bridge(pageBridgeUrl(), undefined, backendGone);
  return pageBridge.invoke<T>(cmd, args);
}

/** Runs a command with one argument of raw bytes (see `Bridge.invokeBinary`). */
export function invokeBinary<T = unknown>(
  cmd: string,
  args: CommandArgs,
  key: string,
  bytes: Uint8Array,
): Promise<T> {
  pageBridge ??= new Bridge(pageBridgeUrl(), undefined, backendGone);
  return pageBridge.invokeBinary<T>(cmd, args, key, bytes);
}

/** Opens a channel on the page's bridge (see `Bridge.openChannel`). */
export function openChannel(onMessage: (message: unknown) => void): Channel {
  pageBridge ??= new Bridge(pageBridgeUrl(), undefined, backendGone);
  return pageBridge.openChannel(onMessage);
}

/**
 * Runs a command whose answer is large (a whole message history) on a bridge connection of its
 * own, so that the answer's transfer does not hold up the answers of other commands behind it.
 */
export function invokeBulk<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  bulkBridge ??= new Bridge(pageBridgeUrl());
  return bulkBridge.invoke<T>(cmd, args);
}

let filesBridge: Bridge | null = null;
const files = (): Bridge => (filesBridge ??= new Bridge(pageBridgeUrl()));

/**
 * Runs a command of a file transfer (a chunk's read or write) on a bridge connection of its own:
 * megabytes of file data a second would otherwise queue ahead of every other command's answer
 * (a chat message's sealing) on the page's connection.
 */
export function invokeFiles<T = unknown>(cmd: string, args: CommandArgs = {}): Promise<T> {
  return files().invoke<T>(cmd, args);
}

/** `invokeBinary` on the file transfer's connection (see `invokeFiles`). */
export function invokeFilesBinary<T = unknown>(
  cmd: string,
  args: CommandArgs,
  key: string,
  bytes: Uint8Array,
): Promise<T> {
  return files().invokeBinary<T>(cmd, args, key, bytes);
}

/** Receives the rows of a list answer, a chunk at a time. */
export type RowsSink = (rows: unknown[]) => void;

/** Runs a command whose answer is a list, handing the list to `onRows` in one or more chunks. */
export type InvokeRows = (cmd: string, args: CommandArgs, onRows: RowsSink) => Promise<void>;

/** Rows per chunk a worker hands over: each chunk is one short task for the page. */
export const ROWS_PER_CHUNK = 2000;

/** `InvokeRows` over an ordinary bridge call: the whole list in one chunk. */
export function rowsOver(
  call: <T = unknown>(cmd: string, args?: CommandArgs) => Promise<T>,
): InvokeRows {
  return async (cmd, args, onRows) => {
    const value = await call<unknown>(cmd, args);
    if (!Array.isArray(value)) throw `the answer to ${cmd} is not a list`;
    onRows(value);
  };
}

/**
 * Runs a command with a very large list answer in a worker, which receives and parses it off the
 * main thread and hands the rows over in chunks. Where workers are not available, or the worker
 * cannot start, the command runs on a bridge connection of its own instead.
 */
export const invokeRows: InvokeRows = (cmd, args, onRows) => {
  const url = pageBridgeUrl();
  if (url === null || typeof Worker === "undefined") return rowsOver(invokeBulk)(cmd, args, onRows);
  let worker: Worker;
  try {
    worker = new Worker(new URL("./bulkWorker.ts", import.meta.url), { type: "module" });
  } catch {
    return rowsOver(invokeBulk)(cmd, args, onRows);
  }
  return new Promise<void>((resolve, reject) => {
    let started = false;
    worker.onmessage = (event: MessageEvent<BulkReply>) => {
      started = true;
      const reply = event.data;
      if (reply.kind === "rows") {
        onRows(reply.rows);
        return;
      }
      worker.terminate();
      if (reply.kind === "done") resolve();
      else reject(reply.error);
    };
    worker.onerror = (event) => {
      event.preventDefault();
      worker.terminate();
      // A worker that failed before answering anything: run the command here instead.
      if (!started) {
        log.warn(`worker for ${cmd} failed to start; running it on the page:`, event.message);
        rowsOver(invokeBulk)(cmd, args, onRows).then(resolve, reject);
      } else reject(`the worker running ${cmd} failed`);
    };
    const request: BulkRequest = { url, cmd, args, chunkSize: ROWS_PER_CHUNK };
    worker.postMessage(request);
  });
};
