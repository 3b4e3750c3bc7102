// Fan-out of one group message to 255 other members over open (fake) channels: sealing with the
// group key, the store, and one wire text sent to each member. Run with
// `npx vitest bench --run GroupService`.

import { afterAll, bench, describe } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import { ChatService } from "./ChatService";
import { GroupRegistry } from "./GroupRegistry";
import { MessageStore, type Invoke } from "./MessageStore";

const ME = "a".repeat(64);
const MEMBERS = [ME, ...Array.from({ length: 255 }, (_, i) => i.toString(16).padStart(64, "0"))];
const GROUP = "01GROUP0000000000000000000";
const KEY = "1".repeat(64);

localStorage.setItem("lumafern:log-level", "error");
reloadLogLevel();

// A backend that answers at once: the figure is the frontend's own work.
const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
  if (cmd === "encrypt_group_message") return "ab".repeat((args.plaintext as string).length + 28);
  if (cmd === "db_add_message") return true;
  return null;
}) as Invoke;

const registry = new GroupRegistry(call);
registry.add({ id: GROUP, name: "Big", members: MEMBERS, creatorPeerId: ME });
await registry.setKey(GROUP, KEY);
let sent = 0;
const links = {
  sendTo: (_peerId: string, text: string) => {
    sent += text.length > 0 ? 1 : 0;
    return true;
  },
  isConnected: () => true,
  getConnectedPeerIds: () => new Set(MEMBERS),
};
const store = new MessageStore({ call, isGroup: (id) => id === GROUP, scheduleIdle: () => {} });
const chat = new ChatService({
  call,
  store,
  links,
  localPeerId: () => ME,
  localName: () => "Me",
  peerKey: () => undefined,
  recordName: () => {},
  isGroup: (id) => id === GROUP,
  groupKey: (id) => registry.key(id),
  groupMembers: (id) => registry.get(id)?.members,
});
const text = "a group message of an ordinary length, about a line of text long".repeat(2);

describe("group fan-out", () => {
  bench(
    "one message to 255 members",
    async () => {
      await chat.sendGroupMessage(GROUP, text);
    },
    { warmupIterations: 20, iterations: 200 },
  );
});

afterAll(() => console.log(`sends per message: ${sent / Math.max(1, store.size)}`));
