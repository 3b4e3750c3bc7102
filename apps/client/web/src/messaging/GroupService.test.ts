import { afterEach, describe, expect, it, vi } from "vitest";
import { counters } from "../lib/metrics";
import { wire } from "../network/dispatch/envelope";
import { MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import { ChatService } from "./ChatService";
import { GroupRegistry } from "./GroupRegistry";
import { GroupService } from "./GroupService";
import { MessageStore } from "./MessageStore";
import { GroupKeyMissingError } from "./seal";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);
const D = "d".repeat(64);

const hex = (text: string) =>
  Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, "0")).join("");
const unhex = (h: string) =>
  new TextDecoder().decode(new Uint8Array((h.match(/../g) ?? []).map((p) => parseInt(p, 16))));

/**
 * A backend for one node: sealing for a peer names the pair, so that only the intended peer
 * opens it; group sealing names the key; keys come from a counter shared by all nodes.
 */
let nextKey = 0;
function backend(self: string) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const fail = new Set<string>();
  const call = async (cmd: string, args: Record<string, unknown> = {}): Promise<unknown> => {
    calls.push({ cmd, args });
    if (fail.has(cmd)) throw `${cmd} failed`;
    switch (cmd) {
      case "generate_group_key":
        return (++nextKey).toString(16).padStart(64, "0");
      case "encrypt_at_rest":
        return `${args.plaintextHex as string}ff`;
      case "decrypt_at_rest":
        return (args.ciphertextHex as string).slice(0, -2);
      case "encrypt_for_peer":
        return hex(`${self}>${args.remotePeerId as string}:${args.plaintext as string}`);
      case "decrypt_from_peer": {
        const text = unhex(args.ciphertextHex as string);
        const head = `${args.remotePeerId as string}>${self}:`;
        if (!text.startsWith(head)) throw "decrypt failed: authentication failed";
        return text.slice(head.length);
      }
      case "encrypt_group_message":
        return hex(`${args.keyHex as string}|${args.plaintext as string}`);
      case "decrypt_group_message": {
        const text = unhex(args.ciphertextHex as string);
        const head = `${args.keyHex as string}|`;
        if (!text.startsWith(head)) throw "decrypt failed: authentication failed";
        return text.slice(head.length);
      }
      case "db_add_message":
        return true;
      case "db_get_groups":
      case "db_get_all_group_keys":
        return [];
      default:
        return null;
    }
  };
  return {
    call: call as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>,
    calls,
    fail,
  };
}

interface Node {
  id: string;
  chat: ChatService;
  groups: GroupService;
  registry: GroupRegistry;
  store: MessageStore;
  dispatcher: MessageDispatcher;
  backend: ReturnType<typeof backend>;
  inbox: { from: string; type: string }[];
}

/** Nodes whose open links deliver at once, through each receiver's dispatcher. */
class Net {
  readonly nodes = new Map<string, Node>();
  private readonly open = new Set<string>();
  /** Links that still look open but carry nothing (the other side is gone, unnoticed). */
  readonly dead = new Set<string>();
  private pending: Promise<void>[] = [];

  add(id: string): Node {
    const be = backend(id);
    const registry = new GroupRegistry(be.call);
    const store = new MessageStore({
      call: be.call,
      sleep: async () => {},
      scheduleIdle: (task) => task(),
      isGroup: (g) => registry.has(g),
    });
    const links = {
      sendTo: (to: string, text: string) => {
        if (!this.isOpen(id, to)) return false;
        if (this.dead.has([id, to].sort().join("|"))) return true;
        const target = this.nodes.get(to)!;
        target.inbox.push({ from: id, type: (JSON.parse(text) as { type: string }).type });
        this.pending.push(target.dispatcher.dispatch(id, text));
        return true;
      },
      isConnected: (to: string) => this.isOpen(id, to),
      getConnectedPeerIds: () => new Set([...this.nodes.keys()].filter((p) => this.isOpen(id, p))),
    };
    const chat = new ChatService({
      call: be.call,
      store,
      links,
      localPeerId: () => id,
      localName: () => id.slice(0, 1).toUpperCase(),
      // Every node knows every other node's agreement key.
      peerKey: (peerId) => (this.nodes.has(peerId) ? `key-of-${peerId}` : undefined),
      recordName: () => {},
      isGroup: (g) => registry.has(g),
      groupKey: (g) => registry.key(g),
      groupMembers: (g) => registry.get(g)?.members,
    });
    const dispatcher = new MessageDispatcher();
    chat.register(dispatcher);
    const groups = new GroupService({
      call: be.call,
      registry,
      chat,
      links,
      localPeerId: () => id,
      peerKey: (peerId) => (this.nodes.has(peerId) ? `key-of-${peerId}` : undefined),
    });
    groups.register(dispatcher);
    const node = { id, chat, groups, registry, store, dispatcher, backend: be, inbox: [] };
    this.nodes.set(id, node);
    return node;
  }

  /** Opens the link between two nodes and runs the group steps of the opening sequence. */
  async connect(a: string, b: string): Promise<void> {
    this.open.add([a, b].sort().join("|"));
    for (const [self, other] of [
      [a, b],
      [b, a],
    ] as const) {
      await this.nodes.get(self)!.groups.resendGroupKeys(other);
      await this.nodes.get(self)!.chat.flushOutboundQueue(other);
    }
    await this.settle();
  }

  /** Closes the link; each side runs its closing step. */
  disconnect(a: string, b: string): void {
    this.open.delete([a, b].sort().join("|"));
    this.dead.delete([a, b].sort().join("|"));
    this.nodes.get(a)!.chat.linkClosed(b);
    this.nodes.get(b)!.chat.linkClosed(a);
  }

  isOpen(a: string, b: string): boolean {
    return this.open.has([a, b].sort().join("|"));
  }

  /** Waits until every delivered message was handled, including what handlers sent on. */
  async settle(): Promise<void> {
    for (let round = 0; round < 20; round++) {
      const batch = this.pending;
      this.pending = [];
      await Promise.all(batch);
      await new Promise((r) => setTimeout(r, 0));
      if (this.pending.length === 0) return;
    }
  }
}

function fullMesh(...ids: string[]) {
  const net = new Net();
  for (const id of ids) net.add(id);
  return {
    net,
    async connectAll() {
      for (let i = 0; i < ids.length; i++) {
        for (let j = i + 1; j < ids.length; j++) await net.connect(ids[i]!, ids[j]!);
      }
    },
  };
}

const invite = (group: Record<string, unknown>, extra: Record<string, unknown> = {}) =>
  wire({ type: "group-invite", group, ...extra });

afterEach(() => vi.restoreAllMocks());

describe("groups", () => {
  it("creates a group known to every member with one key; texts reach all, sealed", async () => {
    const { net, connectAll } = fullMesh(A, B, C);
    await connectAll();
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    // The own id among the chosen peers is listed once, first.
    const group = await a!.groups.createGroup("Trio", [B, A, C, B]);
    expect(group.members).toEqual([A, B, C]);
    await net.settle();
    const key = a!.registry.key(group.id);
    for (const node of [b!, c!]) {
      expect(node.registry.get(group.id)).toMatchObject({ name: "Trio", members: [A, B, C] });
      expect(node.registry.key(group.id)).toBe(key);
    }
    // The key is stored sealed at rest only.
    const saved = a!.backend.calls.filter((x) => x.cmd === "db_save_group_key").map((x) => x.args);
    expect(saved).toEqual([{ groupId: group.id, symmetricKey: `${key}ff` }]);

    await b!.chat.sendGroupMessage(group.id, "hello trio");
    await net.settle();
    for (const node of [a!, c!]) {
      const [m] = node.store.groupConversation(group.id);
      expect(m).toMatchObject({ senderPeerId: B, recipientPeerId: group.id, encrypted: true });
      expect(await node.chat.displayText(m!)).toBe("hello trio");
    }
  });

  it.each([
    [256, true],
    [257, false],
  ])("an invite listing %i members is taken: %s", async (count, accepted) => {
    const { net } = fullMesh(A, B);
    await net.connect(A, B);
    const others = Array.from({ length: count - 2 }, (_, i) => i.toString(16).padStart(64, "c"));
    const members = [A, B, ...others];
    const rejected = counters.get("webrtc.rejected");
    await net.nodes.get(B)!.dispatcher.dispatch(A, invite({ id: "G", name: "Big", members }));
    expect(net.nodes.get(B)!.registry.has("G")).toBe(accepted);
    expect(counters.get("webrtc.rejected") - rejected).toBe(accepted ? 0 : 1);
  });

  it("an invite for a held group keeps it, but a member's valid key replaces the key", async () => {
    const { net, connectAll } = fullMesh(A, B, C);
    await connectAll();
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    const sealedFor = (from: string, to: string, key: string) => hex(`${from}>${to}:${key}`);
    const rejected = counters.get("webrtc.rejected");
    const renamed = { id: group.id, name: "Renamed", members: [C, B, D] };

    // From a member (not the creator): name and members stay, the key is taken.
    const fromMember = "9".repeat(64);
    await b!.dispatcher.dispatch(
      C,
      invite(renamed, { encryptedGroupKey: sealedFor(C, B, fromMember) }),
    );
    expect(b!.registry.get(group.id)).toMatchObject({ name: "Trio", members: [A, B, C] });
    expect(b!.registry.key(group.id)).toBe(fromMember);

    // From a peer that is not a member, or a key of 63 digits: refused and counted.
    net.add(D);
    await net.connect(B, D);
    await b!.dispatcher.dispatch(
      D,
      invite(renamed, { encryptedGroupKey: sealedFor(D, B, "8".repeat(64)) }),
    );
    await b!.dispatcher.dispatch(
      C,
      invite(renamed, { encryptedGroupKey: sealedFor(C, B, "7".repeat(63)) }),
    );
    expect(b!.registry.key(group.id)).toBe(fromMember);
    expect(counters.get("webrtc.rejected") - rejected).toBe(2);
    expect(c!.registry.has(group.id)).toBe(true);
  });

  it("a new group is taken only from one of its members, and only when we are in it", async () => {
    const { net } = fullMesh(A, B);
    await net.connect(A, B);
    const b = net.nodes.get(B)!;
    await b.dispatcher.dispatch(A, invite({ id: "G1", name: "Not theirs", members: [B, C] }));
    await b.dispatcher.dispatch(A, invite({ id: "G2", name: "Not mine", members: [A, C] }));
    await b.dispatcher.dispatch(A, invite({ id: "G3", name: "Ours", members: [A, B] }));
    expect(b.registry.list().map((g) => g.id)).toEqual(["G3"]);
  });

  it("removing a member rotates the key for the others; the removed one learns nothing more", async () => {
    const { net, connectAll } = fullMesh(A, B, C);
    await connectAll();
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    const oldKey = a!.registry.key(group.id);
    c!.inbox.length = 0;

    await a!.groups.removeGroupMember(group.id, C);
    await net.settle();
    const newKey = a!.registry.key(group.id);
    expect(newKey).not.toBe(oldKey);
    expect(b!.registry.key(group.id)).toBe(newKey);
    expect(b!.registry.get(group.id)!.members).toEqual([A, B]);
    expect(c!.inbox).toEqual([]);
    expect(c!.registry.key(group.id)).toBe(oldKey);

    await b!.chat.sendGroupMessage(group.id, "without C");
    await net.settle();
    expect(c!.store.groupConversation(group.id)).toEqual([]);
    // A message C still writes into the group is refused by the others.
    await c!.chat.sendGroupMessage(group.id, "still here?");
    await net.settle();
    expect(a!.store.groupConversation(group.id).map((m) => m.senderPeerId)).toEqual([B]);
  });

  it("a removal from a member who is not the creator is refused; the remover's key still spreads", async () => {
    const { net, connectAll } = fullMesh(A, B, C);
    await connectAll();
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    await b!.groups.removeGroupMember(group.id, C);
    await net.settle();
    expect(b!.registry.get(group.id)!.members).toEqual([A, B]);
    expect(a!.registry.get(group.id)!.members).toEqual([A, B, C]);
    expect(a!.registry.key(group.id)).toBe(b!.registry.key(group.id));
    expect(c!.registry.get(group.id)!.members).toEqual([A, B, C]);
  });

  it("a member offline at creation gets the group and key when it connects; leaving tells the others", async () => {
    const { net } = fullMesh(A, B, C);
    await net.connect(A, B);
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    expect(c!.registry.has(group.id)).toBe(false);
    await net.connect(A, C);
    expect(c!.registry.key(group.id)).toBe(a!.registry.key(group.id));

    await net.connect(B, C);
    await b!.groups.leaveGroup(group.id);
    await net.settle();
    expect(b!.registry.has(group.id)).toBe(false);
    expect(b!.registry.key(group.id)).toBeUndefined();
    for (const node of [a!, c!]) expect(node.registry.get(group.id)!.members).toEqual([A, C]);
  });

  it("the creator adds a member: it gets the key, and members offline then learn of it later", async () => {
    const { net } = fullMesh(A, B, C, D);
    await net.connect(A, B);
    await net.connect(A, C);
    const [a, b, c, d] = [A, B, C, D].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    net.disconnect(A, C);
    await net.connect(A, D);
    await a!.groups.addGroupMember(group.id, D);
    await net.settle();
    expect(d!.registry.get(group.id)!.members).toEqual([A, B, C, D]);
    expect(d!.registry.key(group.id)).toBe(a!.registry.key(group.id));
    expect(b!.registry.get(group.id)!.members).toEqual([A, B, C, D]);
    expect(c!.registry.get(group.id)!.members).toEqual([A, B, C]);
    await net.connect(A, C);
    expect(c!.registry.get(group.id)!.members).toEqual([A, B, C, D]);
    // Only the creator adds.
    await b!.groups.addGroupMember(group.id, "e".repeat(64));
    expect(b!.registry.get(group.id)!.members).toHaveLength(4);
  });

  it("a held group without its key sends nothing; received texts wait for the key", async () => {
    const { net } = fullMesh(A, B);
    const [a, b] = [A, B].map((id) => net.nodes.get(id)!);
    a!.backend.fail.add("generate_group_key");
    vi.spyOn(console, "error").mockImplementation(() => {});
    const keyless = await a!.groups.createGroup("Keyless", [B]);
    await net.connect(A, B);
    await expect(a!.chat.sendGroupMessage(keyless.id, "in the clear?")).rejects.toBeInstanceOf(
      GroupKeyMissingError,
    );
    expect(a!.store.groupConversation(keyless.id)).toEqual([]);
    expect(b!.inbox.filter((m) => m.type === "chat")).toEqual([]);

    // B holds a group whose key has not come yet: A's sealed text shows nothing until it does.
    a!.backend.fail.delete("generate_group_key");
    net.disconnect(A, B);
    const group = await a!.groups.createGroup("Keyed", [B]);
    await net.connect(A, B);
    b!.registry.delete(group.id);
    await b!.dispatcher.dispatch(A, wire({ type: "group-invite", group: { ...group } }));
    await a!.chat.sendGroupMessage(group.id, "sealed for the group");
    await net.settle();
    const [received] = b!.store.groupConversation(group.id);
    expect(await b!.chat.displayText(received!)).toBeNull();
    await a!.groups.resendGroupKeys(B);
    await net.settle();
    expect(await b!.chat.displayText(received!)).toBe("sealed for the group");
  });

  it("a group message that reached nobody goes to the members reachable when retried", async () => {
    const { net } = fullMesh(A, B, C);
    await net.connect(A, B);
    await net.connect(A, C);
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    net.disconnect(A, B);
    net.disconnect(A, C);
    await a!.chat.sendGroupMessage(group.id, "nobody there");
    const [m] = a!.store.groupConversation(group.id);
    expect(a!.store.status(m!, A)).toBe("queued");
    await net.connect(A, B);
    a!.chat.retryMessage(group.id, m!.id);
    await net.settle();
    expect(a!.store.status(m!, A)).toBe("sent");
    expect(b!.store.groupConversation(group.id)).toHaveLength(1);
    expect(c!.store.groupConversation(group.id)).toHaveLength(0);
  });

  it("a member out of reach, or whose link closes just after, gets the group's texts when it is back", async () => {
    const { net, connectAll } = fullMesh(A, B, C);
    await connectAll();
    const [a, b, c] = [A, B, C].map((id) => net.nodes.get(id)!);
    const group = await a!.groups.createGroup("Trio", [B, C]);
    await net.settle();
    const shown = (node: typeof b) => node!.store.groupConversation(group.id).map((m) => m.id);
    net.disconnect(A, C);
    await a!.chat.sendGroupMessage(group.id, "while C is away");
    const [away] = shown(a);
    // The link to B is dead before anyone knows: the next text goes nowhere.
    net.dead.add([A, B].sort().join("|"));
    await a!.chat.sendGroupMessage(group.id, "into B's dead link");
    await net.settle();
    const lost = shown(a).find((id) => id !== away);
    expect(shown(b)).toEqual([away]);
    expect(shown(c)).toEqual([]);

    net.disconnect(A, B);
    await net.connect(A, C);
    await net.connect(A, B);
    expect(new Set(shown(c))).toEqual(new Set([away, lost]));
    expect(new Set(shown(b))).toEqual(new Set([away, lost]));
  });

  it("loads groups and keys, sealing again a key an older version stored in the clear", async () => {
    const be = backend(A);
    const plain = "1".repeat(64);
    const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
      if (cmd === "db_get_groups") {
        return [{ id: "G", name: "Old", members: [A, B], creatorPeerId: "", createdAt: 5 }];
      }
      if (cmd === "db_get_all_group_keys") return [{ groupId: "G", symmetricKey: plain }];
      // A value that does not open is returned as it is.
      if (cmd === "decrypt_at_rest") return args.ciphertextHex;
      return be.call(cmd, args);
    }) as typeof be.call;
    const registry = new GroupRegistry(call);
    await registry.load();
    expect(registry.get("G")).toEqual({ id: "G", name: "Old", members: [A, B], createdAt: 5 });
    expect(registry.key("G")).toBe(plain);
    expect(be.calls.filter((c) => c.cmd === "db_save_group_key").map((c) => c.args)).toEqual([
      { groupId: "G", symmetricKey: `${plain}ff` },
    ]);
  });
});
