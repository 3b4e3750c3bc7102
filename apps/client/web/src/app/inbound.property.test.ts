// Property tests of the inbound path with every feature installed as the app installs them
// (peerFeaturesModule: keys, contacts, presence, typing, own devices, chat, receipts, edits,
// reactions, groups, history sync) over an in-memory backend:
//   - no handler throws or rejects, whatever fields a message of its type carries;
//   - a message that fails validation, or that its sender may not send, changes nothing: not the
//     message store (messages, statuses, tombstones, reactions, unread counts), the contact book,
//     the group registry, the pinned keys, presence, typing, the sync positions, the known
//     servers, nor anything in the backend's store.
// Each case starts from a valid message that does change something, so a mutation that still
// changes nothing proves the check that refused it.

import fc from "fast-check";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { rowsOver } from "../lib/bridge";
import { MessageDispatcher, type MessageHandler } from "../network/dispatch/MessageDispatcher";
import { MAX_CHANGE_VAL } from "../messaging/SyncService";
import type { FeatureEnvironment } from "../network/links/hooks";
import { peerFeaturesModule, type AppFeatureModule as FeatureModule } from "./features";

const LOCAL = "a".repeat(64);
const PEER = "b".repeat(64); // an accepted contact, creator of the group
const STRANGER = "c".repeat(64); // linked, but no contact and nothing pinned
const MEMBER = "e".repeat(64); // the third member of the group
const OUTGOING = "7".repeat(64); // a contact request we sent, unanswered
const LOCAL_X = "1".repeat(64);
const PEER_X = "d".repeat(64);
const GROUP = "01GROUP0000000000000000000";
const GROUP_KEY = "f".repeat(64);
const M_OWN = "01J00000000000000000000001"; // LOCAL → PEER, sent
const M_PEER = "01J00000000000000000000002"; // PEER → LOCAL
const M_GROUP = "01J00000000000000000000003"; // PEER → GROUP
const NEW_ID = "01J00000000000000000000009";
const NEW_GROUP = "01GNEW00000000000000000000";
const SITE = "AB".repeat(16);
const PEERS = [LOCAL, PEER, STRANGER, MEMBER, OUTGOING];

/** What the fake backend accepts as the signature of `signer` over `key`. */
const sign = (signer: string, key: string) => `sig-${signer}-${key}`;
/** The fake sealing for a peer: the plaintext's UTF-8 in hex. */
const seal = (text: string) =>
  Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, "0")).join("");

function row(id: string, from: string, to: string, deliveryStatus: number) {
  return {
    id,
    senderPeerId: from,
    senderName: from === LOCAL ? "Me" : "Bob",
    recipientPeerId: to,
    body: `body of ${id}`,
    timestamp: 1_700_000_000_000,
    encrypted: false,
    messageType: "text",
    replyTo: "",
    edited: false,
    editedAt: 0,
    deliveryStatus,
    expiresAt: 0,
  };
}

// Commands that change the backend's store; every other command only reads or computes.
const WRITE = /^db_(add|set|save|update|edit|delete|remove|mark|clear|create|apply|index)_/;

function fakeBackend() {
  const writes: { cmd: string; args: unknown }[] = [];
  const knownKeys = new Map([[PEER, PEER_X]]);
  const reads: Record<string, (a: Record<string, unknown>) => unknown> = {
    db_get_contacts: () => [
      { peerId: PEER, displayName: "Bob", addedAt: 1, status: "accepted", direction: "outgoing" },
      { peerId: OUTGOING, displayName: "", addedAt: 1, status: "pending", direction: "outgoing" },
    ],
    db_get_all_known_keys: () =>
      [...knownKeys].map(([peerId, key]) => ({
        peerId,
        x25519Public: key,
        firstSeen: 1,
        lastSeen: 1,
        displayName: "",
      })),
    db_get_known_key: (a) => {
      const key = knownKeys.get(String(a.peerId));
      return key ? { peerId: a.peerId, x25519Public: key, firstSeen: 1, lastSeen: 1 } : null;
    },
    db_get_app_setting: () => "true",
    db_get_peer_ids_with_messages: () => [],
    db_get_groups: () => [
      { id: GROUP, name: "Team", members: [LOCAL, PEER, MEMBER], creatorPeerId: PEER },
    ],
    db_get_all_group_keys: () => [{ groupId: GROUP, symmetricKey: `sealed${GROUP_KEY}` }],
    decrypt_at_rest: (a) => String(a.ciphertextHex).replace(/^sealed/, ""),
    encrypt_at_rest: (a) => `sealed${String(a.plaintextHex)}`,
    db_prune_deleted_ids: () => 0,
    db_get_deleted_message_ids: () => [],
    db_get_messages_since: () => [],
    db_get_all_messages: () => [
      row(M_OWN, LOCAL, PEER, 1),
      row(M_PEER, PEER, LOCAL, 0),
      row(M_GROUP, PEER, GROUP, 0),
    ],
    verify_key_exchange: (a) =>
      a.signatureHex === sign(String(a.senderEd25519PubHex), String(a.x25519PublicHex)),
    decrypt_from_peer: (a) => {
      const hex = String(a.ciphertextHex);
      if (!/^(?:[0-9a-f]{2})+$/.test(hex)) throw "invalid ciphertext hex";
      return new TextDecoder().decode(
        Uint8Array.from(hex.match(/../g)!, (b) => Number.parseInt(b, 16)),
      );
    },
    db_get_changes_since: () => [],
    db_get_changed_messages: () => ({ messages: [], goneIds: [] }),
    db_get_cr_sync_states: () => [],
    db_search_messages: () => [],
    "plugin:notification|is_permission_granted": () => false,
  };
  const call = async <T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    if (WRITE.test(cmd)) {
      writes.push({ cmd, args: structuredClone(args) });
      if (cmd === "db_save_known_key")
        knownKeys.set(String(args.peerId), String(args.x25519Public));
      if (cmd === "db_add_message") return true as T;
      if (cmd === "db_add_messages") {
        return (args.messages as { id: string }[]).map((m) => m.id) as T;
      }
      return (cmd === "db_apply_changes" ? 1 : null) as T;
    }
    const read = reads[cmd];
    if (!read) throw `unexpected command ${cmd}`;
    return read(args) as T;
  };
  return { call, writes };
}

interface Stack {
  module: FeatureModule;
  backend: ReturnType<typeof fakeBackend>;
  env: FeatureEnvironment;
  knownServers: string[][];
  /** Every handler the features registered on their dispatcher, by message type. */
  handlers: Map<string, MessageHandler>;
}

/** The installed features on the fake backend, loaded as at start-up. */
async function stack(): Promise<Stack> {
  const backend = fakeBackend();
  const linked = new Set([LOCAL, PEER, STRANGER, MEMBER, OUTGOING]);
  const knownServers: string[][] = [];
  const env = {
    call: backend.call,
    callRows: rowsOver(backend.call),
    dispatch: {
      connMgr: {
        sendTo: (to: string) => linked.has(to),
        get: (to: string) => (linked.has(to) ? { isOpen: () => true } : undefined),
        getConnectedPeerIds: () => new Set(linked),
      },
      fileMgr: null,
      typingMgr: null,
      identityRef: { current: null },
      peerX25519Ref: { current: new Map<string, string>() },
      crSyncMap: { current: new Map() },
      localSiteId: { current: SITE },
      localPeerId: { current: LOCAL },
      onKeyVerified: () => {},
      onKeyWarning: () => {},
      onKeyRotated: () => {},
      onPeerVersion: () => {},
      onCallSignal: () => {},
    },
    send: {},
    knownServers: { add: (urls: string[]) => void knownServers.push([...urls]) },
    signaling: () => null,
    topology: () => null,
    publish: () => {},
    unlink: () => {},
  } as unknown as FeatureEnvironment;

  const handlers = new Map<string, MessageHandler>();
  const on = MessageDispatcher.prototype.on;
  const spy = vi.spyOn(MessageDispatcher.prototype, "on").mockImplementation(function (
    this: MessageDispatcher,
    type,
    handler,
  ) {
    handlers.set(type, handler);
    on.call(this, type, handler);
  });
  const module = peerFeaturesModule(env);
  spy.mockRestore();

  const features = module.peerFeatures!;
  features.setIdentity({ public_key: LOCAL, fingerprint: "aaaaaa", display_name: "Me" }, LOCAL_X);
  await features.loadContacts();
  await features.loadKnownKeys();
  await module.groups!.registry.load();
  await module.chat!.store.loadAll();
  await settle();
  backend.writes.length = 0;
  return { module, backend, env, knownServers, handlers };
}

/** Lets the work a message started (store mirrors, queued sync pieces) finish. */
async function settle(): Promise<void> {
  for (let i = 0; i < 4; i++) await new Promise((resolve) => setTimeout(resolve, 0));
}

/** Everything a message could change. */
function snapshot(s: Stack) {
  const features = s.module.peerFeatures!;
  const registry = s.module.groups!.registry;
  const store = s.module.chat!.store;
  const ids = [M_OWN, M_PEER, M_GROUP, NEW_ID, ...store.all().map((m) => m.id)];
  return {
    messages: store.all().map((m) => ({ ...m, status: store.status(m, LOCAL) })),
    deleted: ids.filter((id) => store.isDeleted(id)),
    reactions: ids.map((id) => store.reactions.of(id) ?? null),
    unread: [...PEERS, GROUP].map((key) => store.unreadCount(key)),
    contacts: features.contacts.list(),
    groups: registry.list().map((g) => ({ ...g, key: registry.key(g.id) })),
    keys: [...s.env.dispatch.peerX25519Ref.current].sort(),
    presence: PEERS.map((p) => features.presence.announced(p) ?? null),
    typing: [...features.typingPeerIds].sort(),
    positions: [...s.env.dispatch.crSyncMap.current],
    knownServers: structuredClone(s.knownServers),
    writes: structuredClone(s.backend.writes),
  };
}

async function deliver(s: Stack, from: string, message: Record<string, unknown>): Promise<void> {
  await s.module.peerFeatures!.dispatch(from, JSON.stringify(message));
  await settle();
}

// ---- arbitraries ----

/** Inputs per property; PROPERTY_RUNS=1000 for a deeper search. */
const RUNS = Number(
  (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env
    .PROPERTY_RUNS || 40,
);

type Path = (string | number)[];
const DELETE = Symbol("delete");

/** A deep copy of `value` with the value at `path` replaced (or removed), when the path exists. */
function setAt(value: unknown, path: Path, to: unknown): unknown {
  const copy = structuredClone(value) as Record<string | number, unknown>;
  let node = copy;
  for (const key of path.slice(0, -1)) {
    const next = node[key];
    if (typeof next !== "object" || next === null) return copy;
    node = next as Record<string | number, unknown>;
  }
  const last = path[path.length - 1]!;
  if (to === DELETE) delete node[last];
  else node[last] = to;
  return copy;
}

const json = fc.jsonValue({ maxDepth: 2 });
const notString = json.filter((v) => typeof v !== "string");
const notNonEmptyString = fc.oneof(notString, fc.constant(""));
const notNumber = json.filter((v) => typeof v !== "number");
const notBoolean = json.filter((v) => typeof v !== "boolean");
const notObject = json.filter((v) => typeof v !== "object" || v === null || Array.isArray(v));
const notHexKey = fc.oneof(
  notString,
  fc.string().filter((v) => !/^[0-9a-fA-F]{64}$/.test(v)),
  fc.constant("g".repeat(64)),
);
const notStringList = fc.oneof(
  json.filter((v) => !Array.isArray(v)),
  fc.tuple(fc.array(fc.string(), { maxLength: 3 }), notString).map(([list, bad]) => [...list, bad]),
);
const notDisplayName = fc.oneof(notString, fc.constant(""), fc.constant("n".repeat(51)));
const tooLong = (n: number) => fc.constant("x".repeat(n));
/** The field at `path` removed, or given one of the `bad` values. */
const badAt = (path: Path, bad: fc.Arbitrary<unknown>) =>
  fc.oneof(fc.constant({ path, to: DELETE as unknown }), badValue(path, bad));
/** The optional field at `path` given one of the `bad` values. */
const badValue = (path: Path, bad: fc.Arbitrary<unknown>) => bad.map((to) => ({ path, to }));

interface Case {
  type: string;
  /** Who sends the valid message. */
  from: string;
  valid: Record<string, unknown>;
  /** The valid message changes nothing either (it only answers, or only logs). */
  noEffect?: true;
  /** Ways to spoil it: a field removed or given a value it may not have. */
  spoil: fc.Arbitrary<{ path: Path; to: unknown }>[];
  /** Whole messages, valid in shape, from a sender that may not send them. */
  refused?: [from: string, message: Record<string, unknown>][];
}

const chatRecord = (to = LOCAL, from = PEER) => ({
  id: NEW_ID,
  senderPeerId: from,
  senderName: "Bob",
  recipientPeerId: to,
  body: "hello",
  timestamp: 1_700_000_000_123,
});
const change = {
  table: "messages",
  pk: "X'010B0161'",
  cid: "body",
  val: "x",
  colVersion: 1,
  dbVersion: 3,
  siteId: "CD".repeat(16),
  cl: 1,
  seq: 0,
};

const CASES: Case[] = [
  {
    type: "chat",
    from: PEER,
    valid: { message: chatRecord() },
    spoil: [
      badAt(["message"], notObject),
      badAt(["message", "id"], notNonEmptyString),
      badAt(["message", "senderPeerId"], notNonEmptyString),
      badAt(["message", "senderName"], notString),
      badAt(["message", "recipientPeerId"], notNonEmptyString),
      badAt(["message", "body"], fc.oneof(notString, tooLong(5001))),
      badAt(["message", "timestamp"], notNumber),
      fc.constant({ path: ["message", "encrypted"], to: true }), // a body that is not hex
    ],
    refused: [
      [STRANGER, { message: chatRecord(LOCAL, PEER) }], // in another's name
      [PEER, { message: chatRecord(STRANGER) }], // not addressed to us
      [STRANGER, { message: chatRecord(GROUP, STRANGER) }], // into a group it is not in
    ],
  },
  ...(["message-delivered", "message-read"] as const).map((type): Case => ({
    type,
    from: PEER,
    valid: { messageIds: [M_OWN] },
    spoil: [badAt(["messageIds"], notStringList)],
    refused: [
      [STRANGER, { messageIds: [M_OWN] }], // not the message's recipient
      [PEER, { messageIds: [M_PEER, M_GROUP, "unknown"] }], // not our messages
    ],
  })),
  {
    type: "message-edit",
    from: PEER,
    valid: { messageId: M_PEER, newBody: "changed", encrypted: false },
    spoil: [
      badAt(["messageId"], notNonEmptyString),
      badAt(["newBody"], fc.oneof(notNonEmptyString, tooLong(5001))),
      fc.constant({ path: ["encrypted"], to: true }),
    ],
    refused: [
      [STRANGER, { messageId: M_PEER, newBody: "changed" }],
      [PEER, { messageId: M_OWN, newBody: "changed" }],
    ],
  },
  {
    type: "message-deleted",
    from: PEER,
    valid: { messageIds: [M_PEER] },
    spoil: [badAt(["messageIds"], notStringList)],
    refused: [
      [STRANGER, { messageIds: [M_PEER, M_GROUP] }],
      [PEER, { messageIds: [M_OWN] }],
    ],
  },
  {
    type: "message-reaction",
    from: PEER,
    valid: { messageId: M_PEER, emoji: "👍" },
    spoil: [
      badAt(["messageId"], notNonEmptyString),
      badAt(["emoji"], fc.oneof(notNonEmptyString, tooLong(33))),
    ],
    refused: [
      [STRANGER, { messageId: M_PEER, emoji: "👍" }], // a message of another conversation
      [STRANGER, { messageId: M_OWN, emoji: "👍" }],
      [STRANGER, { messageId: M_GROUP, emoji: "👍" }], // a group it is not in
      [MEMBER, { messageId: M_PEER, emoji: "👍" }], // shares a group, not this conversation
    ],
  },
  {
    type: "set-disappearing-timer",
    from: PEER,
    valid: { duration: 60_000 },
    noEffect: true,
    spoil: [badAt(["duration"], fc.oneof(notNumber, fc.constant(-1)))],
  },
  {
    type: "group-invite",
    from: PEER,
    valid: {
      group: { id: NEW_GROUP, name: "New", members: [PEER, LOCAL], creatorPeerId: PEER },
      encryptedGroupKey: seal("9".repeat(64)),
    },
    spoil: [
      badAt(["group"], notObject),
      badAt(["group", "id"], notNonEmptyString),
      badAt(["group", "name"], notDisplayName),
      badAt(["group", "members"], notStringList),
      badAt(["group", "members", 1], notHexKey),
      fc.constant({ path: ["group", "members"], to: Array(257).fill(PEER) }),
      fc.constant({ path: ["group", "members"], to: [PEER] }), // not us
      fc.constant({ path: ["group", "members"], to: [LOCAL, MEMBER] }), // not the sender
    ],
    refused: [
      [STRANGER, { group: { id: NEW_GROUP, name: "New", members: [PEER, LOCAL] } }],
      // A member that is not the creator adds nobody.
      [MEMBER, { group: { id: GROUP, name: "Team", members: [LOCAL, PEER, MEMBER, STRANGER] } }],
    ],
  },
  {
    type: "group-member-removed",
    from: PEER,
    valid: { groupId: GROUP, removedPeerId: MEMBER },
    spoil: [
      badAt(["groupId"], fc.oneof(notNonEmptyString, fc.constant(NEW_GROUP))),
      badAt(["removedPeerId"], notNonEmptyString),
    ],
    refused: [[MEMBER, { groupId: GROUP, removedPeerId: PEER }]], // not the creator
  },
  {
    type: "group-leave",
    from: PEER,
    valid: { groupId: GROUP },
    spoil: [badAt(["groupId"], fc.oneof(notNonEmptyString, fc.constant(NEW_GROUP)))],
    refused: [[STRANGER, { groupId: GROUP }]],
  },
  {
    type: "key-exchange",
    from: STRANGER,
    valid: { x25519PublicKey: "2".repeat(64), signature: sign(STRANGER, "2".repeat(64)) },
    spoil: [
      badAt(["x25519PublicKey"], notHexKey),
      badAt(["signature"], fc.oneof(notNonEmptyString, fc.string())),
    ],
  },
  {
    type: "key-rotated",
    from: PEER,
    valid: {
      oldPublicKey: PEER,
      newPublicKey: "3".repeat(64),
      signature: sign(PEER, "3".repeat(64)),
    },
    spoil: [
      badAt(["oldPublicKey"], notHexKey),
      badAt(["newPublicKey"], notHexKey),
      badAt(["signature"], fc.oneof(notNonEmptyString, fc.string())),
    ],
    refused: [
      [
        STRANGER,
        { oldPublicKey: PEER, newPublicKey: "3".repeat(64), signature: sign(PEER, "3".repeat(64)) },
      ],
    ],
  },
  {
    type: "contact-request",
    from: STRANGER,
    valid: { displayName: "Carol" },
    spoil: [badAt(["displayName"], notDisplayName)],
  },
  {
    type: "contact-response",
    from: OUTGOING,
    valid: { displayName: "Olga", accepted: true },
    spoil: [badAt(["displayName"], notDisplayName), badAt(["accepted"], notBoolean)],
    // An acceptance of a request never made.
    refused: [[STRANGER, { displayName: "Carol", accepted: true }]],
  },
  {
    type: "presence",
    from: PEER,
    valid: { status: "away" },
    spoil: [
      badAt(
        ["status"],
        json.filter((v) => v !== "online" && v !== "away"),
      ),
    ],
  },
  {
    type: "typing",
    from: PEER,
    valid: { isTyping: true },
    spoil: [badAt(["isTyping"], notBoolean)],
  },
  {
    type: "device-contacts",
    from: LOCAL,
    valid: {
      contacts: [
        { peerId: "5".repeat(64), displayName: "Dan", status: "accepted", direction: "outgoing" },
      ],
    },
    spoil: [
      badAt(
        ["contacts"],
        json.filter((v) => !Array.isArray(v)),
      ),
      fc.constant({ path: ["contacts"], to: Array(1001).fill({}) }),
      badAt(["contacts", 0], notObject),
      badAt(["contacts", 0, "peerId"], notHexKey),
      badAt(["contacts", 0, "displayName"], fc.oneof(notString, tooLong(51))),
      badAt(
        ["contacts", 0, "status"],
        json.filter((v) => v !== "pending" && v !== "accepted"),
      ),
      badAt(
        ["contacts", 0, "direction"],
        json.filter((v) => v !== "incoming" && v !== "outgoing"),
      ),
      badValue(["contacts", 0, "x25519Public"], notHexKey),
    ],
    refused: [
      [
        PEER,
        {
          contacts: [
            {
              peerId: "5".repeat(64),
              displayName: "Dan",
              status: "accepted",
              direction: "outgoing",
            },
          ],
        },
      ],
    ],
  },
  {
    type: "known-servers",
    from: PEER,
    valid: { urls: ["wss://signal.example"] },
    spoil: [
      badAt(["urls"], notStringList),
      fc.constant({ path: ["urls"], to: Array(101).fill("wss://x") }),
    ],
  },
  {
    type: "sync-request",
    from: PEER,
    valid: { conversationWith: PEER, knownIds: [] },
    noEffect: true,
    spoil: [
      badAt(["conversationWith"], json),
      badAt(["knownIds"], notStringList),
      badValue(["afterId"], fc.oneof(notNonEmptyString, tooLong(65))),
    ],
  },
  {
    type: "sync-response",
    from: PEER,
    valid: { messages: [chatRecord()] },
    spoil: [
      badAt(
        ["messages"],
        json.filter((v) => !Array.isArray(v)),
      ),
      fc.constant({ path: ["messages"], to: Array(2001).fill(chatRecord()) }),
      badAt(["messages", 0], notObject),
      badAt(["messages", 0, "id"], notNonEmptyString),
      badAt(["messages", 0, "senderPeerId"], notNonEmptyString),
      badAt(["messages", 0, "body"], fc.oneof(notString, tooLong(5001))),
      badAt(["messages", 0, "timestamp"], notNumber),
    ],
    refused: [
      [PEER, { messages: [chatRecord(LOCAL, STRANGER)] }], // a conversation it is not in
      [STRANGER, { messages: [chatRecord(GROUP, PEER)] }], // a group it is not in
    ],
  },
  {
    type: "cr-sync-request",
    from: LOCAL,
    valid: { siteId: SITE, sinceVersion: 0 },
    spoil: [
      badAt(["siteId"], fc.oneof(notNonEmptyString, tooLong(65))),
      badAt(["sinceVersion"], fc.oneof(notNumber, fc.constant(0.5))),
    ],
  },
  {
    type: "cr-sync-response",
    from: LOCAL,
    valid: { changes: [change] },
    spoil: [
      badAt(
        ["changes"],
        json.filter((v) => !Array.isArray(v)),
      ),
      badAt(["changes", 0], notObject),
      badAt(["changes", 0, "table"], fc.oneof(notString, fc.constant("contacts"))),
      badAt(["changes", 0, "pk"], notString),
      badAt(["changes", 0, "cid"], notString),
      badValue(
        ["changes", 0, "val"],
        fc.oneof(
          fc.boolean(),
          fc.constant([]),
          tooLong(MAX_CHANGE_VAL + 1),
          fc.constantFrom({ blob: "0" }, { blob: "zz" }, { blob: "00", x: 1 }, { b: "00" }),
          fc.constant({ blob: "00".repeat(MAX_CHANGE_VAL / 2 + 1) }),
        ),
      ),
      badAt(["changes", 0, "colVersion"], notNumber),
      badAt(["changes", 0, "dbVersion"], fc.oneof(notNumber, fc.constant(1.5))),
      badAt(["changes", 0, "siteId"], notString),
      badAt(["changes", 0, "cl"], fc.oneof(notNumber, fc.constant(1.5))),
      badAt(["changes", 0, "seq"], fc.oneof(notNumber, fc.constant(1.5))),
    ],
    refused: [[PEER, { changes: [change] }]], // not a device of this identity
  },
];

// Field names the handlers read, so that random messages often carry them.
const FIELDS = [
  ...new Set(
    CASES.flatMap((c) => [
      ...Object.keys(c.valid),
      ...Object.keys(chatRecord()),
      ...Object.keys(change),
    ]),
  ),
  "action",
  "isBot",
  "appVersion",
  "upToId",
  "afterId",
  "removedPeerId",
];
const NEAR_VALUES = fc.constantFrom<unknown>(
  LOCAL,
  PEER,
  STRANGER,
  M_OWN,
  M_PEER,
  GROUP,
  "",
  "online",
  "remove",
  0,
  -1,
  1e308,
  [],
  {},
  null,
);
const anyValue = fc.oneof(json, NEAR_VALUES);
const anyFields = fc.dictionary(
  fc.oneof(fc.constantFrom(...FIELDS, "__proto__", "constructor"), fc.string()),
  anyValue,
  { maxKeys: 6 },
);

// Silenced for every test and left so after the last one (the configuration restores mocks
// before each test, not after): handlers still finishing after the last test would otherwise log
// while the worker closes, which fails the run.
beforeEach(() => {
  for (const level of ["debug", "info", "warn", "error", "log"] as const) {
    vi.spyOn(console, level).mockImplementation(() => {});
  }
});

describe("inbound messages with every feature installed", () => {
  it("registers a handler for each case", async () => {
    const s = await stack();
    for (const c of CASES) {
      if (c.type !== "known-servers") expect(s.handlers.has(c.type), c.type).toBe(true);
    }
  });

  it.each(CASES.filter((c) => !c.noEffect).map((c) => [c.type, c] as const))(
    "a valid %s changes something (the base of its cases)",
    async (_type, c) => {
      const s = await stack();
      const before = snapshot(s);
      await deliver(s, c.from, { type: c.type, ...c.valid });
      expect(snapshot(s)).not.toEqual(before);
    },
  );

  it.each(CASES.map((c) => [c.type, c] as const))(
    "no %s handler throws, whatever the fields",
    async (type, c) => {
      await fc.assert(
        fc.asyncProperty(
          fc.oneof(
            anyFields,
            // The valid message with some fields (nested ones too) replaced.
            fc
              .array(
                fc.tuple(
                  fc.constantFrom(...leafPaths(c.valid)),
                  fc.oneof(anyValue, fc.constant(DELETE)),
                ),
                { maxLength: 3 },
              )
              .map((edits) =>
                edits.reduce<unknown>((m, [path, to]) => setAt(m, path, to), c.valid),
              ),
          ),
          fc.constantFrom(...PEERS, "not a peer id"),
          async (fields, from) => {
            const s = await stack();
            const handler = s.handlers.get(type);
            const message = JSON.parse(JSON.stringify({ ...(fields as object), type }));
            if (handler) await handler(from, message);
            await deliver(s, from, message);
          },
        ),
        { numRuns: RUNS },
      );
    },
  );

  it.each(CASES.map((c) => [c.type, c] as const))(
    "a spoilt or refused %s changes nothing",
    async (type, c) => {
      const spoilt = fc
        .oneof(...c.spoil)
        .map(({ path, to }) => [c.from, setAt(c.valid, path, to)] as const);
      const candidates = c.refused?.length
        ? fc.oneof(spoilt, fc.constantFrom(...c.refused))
        : spoilt;
      await fc.assert(
        fc.asyncProperty(candidates, async ([from, fields]) => {
          const s = await stack();
          const before = snapshot(s);
          await deliver(s, from, { ...(fields as object), type });
          expect(snapshot(s)).toEqual(before);
        }),
        { numRuns: RUNS },
      );
    },
  );
});

/** Every path into `value` (objects and arrays, one level of each element too). */
function leafPaths(value: unknown, prefix: Path = []): Path[] {
  if (typeof value !== "object" || value === null) return [prefix];
  const paths: Path[] = prefix.length ? [prefix] : [];
  for (const [key, child] of Object.entries(value)) {
    const k = Array.isArray(value) ? Number(key) : key;
    paths.push(...leafPaths(child, [...prefix, k]));
  }
  return paths;
}
