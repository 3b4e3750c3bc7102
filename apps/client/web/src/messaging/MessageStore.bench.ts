// Start-up load of 50 000 stored messages. Run with `npx vitest bench --run MessageStore`.

import { bench, describe } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import { MessageStore, type Invoke } from "./MessageStore";

const COUNT = 50_000;
const ME = "a".repeat(64);
const PEERS = Array.from({ length: 20 }, (_, i) => i.toString(16).padStart(2, "0").repeat(32));

/** Rows as the bridge hands them over: parsed JSON, so every row has its own strings. */
function storedRows(): unknown[] {
  const rows = Array.from({ length: COUNT }, (_, i) => {
    const peer = PEERS[(i >> 3) % PEERS.length]!;
    const mine = i % 3 === 0;
    return {
      id: `01H${String(i).padStart(23, "0")}`,
      senderPeerId: mine ? ME : peer,
      senderName: mine ? "Me" : "Peer",
      recipientPeerId: mine ? peer : ME,
      body: "ab".repeat(100),
      timestamp: 1_700_000_000_000 + i,
      encrypted: true,
      messageType: "text",
      replyTo: "",
      edited: false,
      editedAt: 0,
      deliveryStatus: i % 4,
      expiresAt: 0,
    };
  });
  return JSON.parse(JSON.stringify(rows)) as unknown[];
}

localStorage.setItem("lumafern:log-level", "error");
reloadLogLevel();

const WARMUP = 2;
const ITERATIONS = 8;

describe("MessageStore", () => {
  // Every run gets an empty store and rows of its own, parsed before timing starts (a row's
  // strings are hashed on first use, so reused rows would make later runs look faster).
  let pool: unknown[][] = [];
  bench(
    "loadAll with 50 000 rows",
    async () => {
      const rows = pool.pop()!;
      const call = (async (cmd: string) =>
        cmd === "db_get_all_messages" ? rows : cmd === "db_prune_deleted_ids" ? 0 : []) as Invoke;
      const store = new MessageStore({ call, scheduleIdle: () => {} });
      await store.loadAll();
      if (store.size !== COUNT) throw new Error(`loaded ${store.size} messages`);
    },
    {
      setup: () => {
        pool = Array.from({ length: WARMUP + ITERATIONS }, storedRows);
      },
      warmupIterations: WARMUP,
      warmupTime: 0,
      iterations: ITERATIONS,
      time: 0,
    },
  );
});
