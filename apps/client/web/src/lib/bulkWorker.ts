// Runs one bridge command whose answer is a long list, off the page's main thread: receives the
// answer on a WebSocket of its own, parses it and hands the list back in chunks, each of which
// the page takes in a task of its own. A very large answer then never costs the page one long
// task for its transfer, text decoding and parsing.

export interface BulkRequest {
  url: string;
  cmd: string;
  args: Record<string, unknown>;
  chunkSize: number;
}

export type BulkReply =
  { kind: "rows"; rows: unknown[] } | { kind: "done" } | { kind: "error"; error: string };

interface WorkerScope {
  onmessage: ((event: MessageEvent<BulkRequest>) => void) | null;
  postMessage(message: BulkReply): void;
  close(): void;
}

const scope = self as unknown as WorkerScope;

scope.onmessage = (event) => {
  const { url, cmd, args, chunkSize } = event.data;
  let answered = false;
  const finish = (reply: BulkReply): void => {
    answered = true;
    scope.postMessage(reply);
    socket.close();
  };
  const socket = new WebSocket(url);
  socket.onopen = () => socket.send(JSON.stringify({ id: 1, cmd, args }));
  socket.onmessage = (message: MessageEvent<unknown>) => {
    if (typeof message.data !== "string") return;
    let answer: { ok?: unknown; value?: unknown; error?: unknown };
    try {
      answer = JSON.parse(message.data) as typeof answer;
    } catch {
      finish({ kind: "error", error: `unreadable answer to ${cmd}` });
      return;
    }
    if (answer.ok !== true) {
      finish({
        kind: "error",
        error: typeof answer.error === "string" ? answer.error : String(answer.error),
      });
      return;
    }
    if (!Array.isArray(answer.value)) {
      finish({ kind: "error", error: `the answer to ${cmd} is not a list` });
      return;
    }
    const list = answer.value as unknown[];
    for (let start = 0; start < list.length; start += chunkSize) {
      scope.postMessage({ kind: "rows", rows: list.slice(start, start + chunkSize) });
    }
    finish({ kind: "done" });
  };
  socket.onclose = () => {
    if (!answered)
      scope.postMessage({ kind: "error", error: `command bridge closed before ${cmd} answered` });
  };
};
