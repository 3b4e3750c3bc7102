// The offline mailbox with every feature installed as the app installs them, over an in-memory
// backend and a signaling client that records its mailbox frames: deposits after the grace and
// on leaving, once per message, across restarts; group messages, edits and receipts; refusals
// and expiry; and collected envelopes that fail a check change nothing.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rowsOver } from "../lib/bridge";
import { reloadLogLevel } from "../lib/logger";
import { wire } from "../network/dispatch/envelope";
import type { FeatureEnvironment } from "../network/links/hooks";
import type { MailboxFrame } from "../network/signaling/protocol";
import {
  DEPOSIT_GRACE_MS,
  REFUSED_RETRY_MS,
  textId,
  type MailboxPort,
} from "../messaging/mailbox/Mailbox";
import { setMailboxEnabled } from "../messaging/mailbox/mailboxModule";
import { peerFeaturesModule, type AppFeatureModule } from "./features";

const LOCAL = "a".repeat(64);
const PEER = "b".repeat(64); // an accepted contact
const MEMBER = "e".repeat(64); // a group co-member, no contact
const STRANGER = "c".repeat(64);
const GROUP = "01GROUP0000000000000000000";
const KEYS: Record<string, string> = {
  [LOCAL]: "1".repeat(64),
  [PEER]: "2".repeat(64),
  [MEMBER]: "3".repeat(64),
};

/** The fake backend's signature of `signer` over an envelope. */
const signature = (signer: string, to: string, messageId: string, content: string) =>
  textId("", `${signer}|${to}|${messageId}|${content}`).repeat(8);
const hex = (text: string) =>
  Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, "0")).join("");

/** One installation's backend: what it stores survives a restart of the page. */
function backend() {
  const settings = new Map<string, string>();
  const messages = new Map<string, Record<string, unknown>>();
  const writes: string[] = [];
  const call = async <T = unknown>(cmd: string, a: Record<string, unknown> = {}): Promise<T> => {
    const answer = (): unknown => {
      switch (cmd) {
        case "db_get_contacts":
          return [
            { peerId: PEER, displayName: "Bob", addedAt: 1, status: "accepted", direction: "out" },
          ];
        case "db_get_groups":
          return [
            { id: GROUP, name: "Team", members: [LOCAL, PEER, MEMBER], creatorPeerId: LOCAL },
          ];
        case "db_get_all_group_keys":
          return [{ groupId: GROUP, symmetricKey: "f".repeat(64) }];
        case "decrypt_at_rest":
          return a.ciphertextHex;
        case "db_get_all_known_keys":
          return [];
        case "db_get_app_setting":
          return settings.get(String(a.key)) ?? null;
        case "db_set_app_setting":
          settings.set(String(a.key), String(a.value));
          return null;
        case "db_get_messages_since":
          return [];
        case "db_get_all_messages":
          return [...messages.values()];
        case "db_get_deleted_message_ids":
          return [];
        case "db_prune_deleted_ids":
          return 0;
        case "db_add_message": {
          const m = a.message as Record<string, unknown>;
          writes.push(`add ${String(m.id)}`);
          messages.set(String(m.id), { ...m, deliveryStatus: 0 });
          return true;
        }
        case "encrypt_for_peer":
        case "encrypt_group_message":
          return hex(String(a.plaintext));
        case "sign_mailbox_envelope":
          return signature(
            LOCAL,
            String(a.recipientPeerId),
            String(a.messageId),
            String(a.content),
          );
        case "verify_mailbox_envelope":
          return (
            a.signatureHex ===
            signature(
              String(a.senderPeerId),
              String(a.recipientPeerId),
              String(a.messageId),
              String(a.content),
            )
          );
        default:
          if (/^db_(get|search)_/.test(cmd)) return [];
          if (cmd.startsWith("db_")) writes.push(cmd);
          return null;
      }
    };
    return answer() as T;
  };
  return { call, settings, messages, writes };
}

type Backend = ReturnType<typeof backend>;

interface Deposit {
  to: string;
  messageId: string;
  envelope: Record<string, unknown>;
}

/** The app on `store`, with links open to `linked` and a registered signaling connection. */
async function start(store: Backend, linked = new Set<string>()) {
  const deposits: Deposit[] = [];
  const acks: string[] = [];
  let collects = 0;
  const signaling: MailboxPort = {
    isRegistered: true,
    depositEnvelope: (to, messageId, envelope) => {
      deposits.push({ to, messageId, envelope });
      return true;
    },
    collectMailbox: () => void collects++,
    ackMailbox: (ids) => void acks.push(...ids),
  };
  const env = {
    call: store.call,
    callRows: rowsOver(store.call),
    dispatch: {
      connMgr: {
        sendTo: (to: string) => linked.has(to),
        get: (to: string) => (linked.has(to) ? { isOpen: () => true } : undefined),
        getConnectedPeerIds: () => new Set(linked),
      },
      peerX25519Ref: { current: new Map(Object.entries(KEYS)) },
      crSyncMap: { current: new Map() },
      localSiteId: { current: null },
      localPeerId: { current: LOCAL },
    },
    send: {},
    knownServers: { add: () => {} },
    signaling: () => signaling,
    topology: () => null,
    iceServers: () => [],
    publish: () => {},
    unlink: () => {},
  } as unknown as FeatureEnvironment;
  const app: AppFeatureModule = peerFeaturesModule(env);
  const features = app.peerFeatures!;
  features.setIdentity({ public_key: LOCAL, fingerprint: "aaaaaa", display_name: "Me" }, null);
  const hooks = app.hooks!;
  await hooks.loadGroups!();
  await hooks.loadMessages!();
  await hooks.loadContacts!();
  await vi.advanceTimersByTimeAsync(2000); // the whole history, then deposits may begin
  hooks.signalingRegistered!();
  return {
    app,
    hooks,
    deposits,
    acks,
    collects: () => collects,
    frame: (f: MailboxFrame) => hooks.onMailboxFrame!(f),
    status: (id: string) => app.chat.store.status(app.chat.store.get(id)!, LOCAL),
    ownIds: () =>
      app.chat.store
        .all()
        .filter((m) => m.senderPeerId === LOCAL)
        .map((m) => m.id),
  };
}

type App = Awaited<ReturnType<typeof start>>;

/** The warnings logged from now on. */
function warnings() {
  localStorage.setItem("lumafern:log-level", "warn");
  reloadLogLevel();
  const spy = vi.spyOn(console, "warn").mockImplementation(() => {});
  return {
    text: () => spy.mock.calls.flat().join(" "),
    restore: () => spy.mockRestore(),
  };
}

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});

afterEach(() => {
  vi.useRealTimers();
});

describe("deposits", () => {
  it("leaves a queued message after the grace, once, also across a restart", async () => {
    const store = backend();
    const a = await start(store);
    expect(a.collects()).toBe(1); // registration collects
    await a.app.chat.sendChatMessage(PEER, "hello");
    const [id] = a.ownIds();
    await vi.advanceTimersByTimeAsync(DEPOSIT_GRACE_MS - 500);
    expect(a.deposits).toEqual([]);
    await vi.advanceTimersByTimeAsync(2500);
    expect(a.deposits).toHaveLength(1);
    const { to, messageId, envelope } = a.deposits[0]!;
    expect([to, messageId, envelope.to, envelope.messageId]).toEqual([PEER, id, PEER, id]);
    const content = JSON.parse(String(envelope.content));
    expect(content).toMatchObject({ type: "chat", message: { id, recipientPeerId: PEER } });
    expect(envelope.signature).toBe(signature(LOCAL, PEER, id!, String(envelope.content)));
    expect(a.status(id!)).toBe("queued");
    a.frame({ type: "mailbox-deposited", targetPeerId: PEER, messageId: id!, id: "1-1" });
    expect(a.status(id!)).toBe("stored");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(a.deposits).toHaveLength(1);
    a.hooks.stopBackground!();

    // The next run knows it was deposited (and shows it stored); it stays in the queue.
    const again = await start(store);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(again.deposits).toEqual([]);
    expect(again.status(id!)).toBe("stored");
    expect(again.app.chat.store.queuedFor(LOCAL, PEER).map((m) => m.id)).toEqual([id]);
    again.hooks.stopBackground!();
  });

  it("leaves everything signed at once when the app is leaving", async () => {
    const a = await start(backend());
    await a.app.chat.sendChatMessage(PEER, "one");
    await a.app.chat.sendChatMessage(PEER, "two");
    await vi.advanceTimersByTimeAsync(200);
    expect(a.deposits).toEqual([]);
    a.hooks.leaving!();
    expect(a.deposits.map((d) => d.messageId)).toEqual(a.ownIds());
    await vi.advanceTimersByTimeAsync(60_000);
    expect(a.deposits).toHaveLength(2);
    a.hooks.stopBackground!();
  });

  it("leaves nothing for a linked peer, nor when the user turned deposits off", async () => {
    const linked = await start(backend(), new Set([PEER]));
    await linked.app.chat.sendChatMessage(PEER, "direct");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(linked.deposits).toEqual([]);
    linked.hooks.stopBackground!();

    setMailboxEnabled(false);
    try {
      const off = await start(backend());
      await off.app.chat.sendChatMessage(PEER, "kept here");
      await vi.advanceTimersByTimeAsync(60_000);
      off.hooks.leaving!();
      expect(off.deposits).toEqual([]);
      off.hooks.stopBackground!();
    } finally {
      setMailboxEnabled(true);
    }
  });

  it("leaves a group message for each member lacking it, and edits and reactions", async () => {
    const a = await start(backend(), new Set([PEER]));
    await a.app.chat.sendGroupMessage(GROUP, "to the team");
    const [id] = a.ownIds();
    await vi.advanceTimersByTimeAsync(DEPOSIT_GRACE_MS + 2000);
    expect(a.deposits.map((d) => [d.to, d.messageId])).toEqual([[MEMBER, id]]);

    // An edit for the offline member waits in its queue and goes as an envelope of its own.
    a.app.chat.edits.sendGroupReaction(GROUP, id!, "👍");
    await vi.advanceTimersByTimeAsync(DEPOSIT_GRACE_MS + 2000);
    const op = a.deposits[1]!;
    expect(op.to).toBe(MEMBER);
    expect(op.messageId).toMatch(/^op-[0-9a-f]{16}$/);
    expect(JSON.parse(String(op.envelope.content))).toMatchObject({ type: "message-reaction" });
    expect(a.deposits).toHaveLength(2);
    a.hooks.stopBackground!();
  });

  it("logs a refusal, keeps the message queued and tries again later; expiry is shown", async () => {
    const a = await start(backend());
    const warn = warnings();
    await a.app.chat.sendChatMessage(PEER, "big");
    const [id] = a.ownIds();
    await vi.advanceTimersByTimeAsync(DEPOSIT_GRACE_MS + 2000);
    a.frame({
      type: "mailbox-refused",
      targetPeerId: PEER,
      messageId: id!,
      reason: "recipient mailbox full",
    });
    expect(warn.text()).toContain("recipient mailbox full");
    expect(a.status(id!)).toBe("queued");
    await vi.advanceTimersByTimeAsync(REFUSED_RETRY_MS + DEPOSIT_GRACE_MS + 2000);
    expect(a.deposits.map((d) => d.messageId)).toEqual([id, id]);

    a.frame({ type: "mailbox-deposited", targetPeerId: PEER, messageId: id!, id: "1-2" });
    a.frame({ type: "mailbox-expired", items: [{ targetPeerId: PEER, messageId: id! }] });
    expect(a.status(id!)).toBe("expired");
    // A late answer does not undo the expiry, and it is not deposited again.
    a.frame({ type: "mailbox-deposited", targetPeerId: PEER, messageId: id!, id: "1-2" });
    await vi.advanceTimersByTimeAsync(REFUSED_RETRY_MS * 2);
    expect(a.status(id!)).toBe("expired");
    expect(a.deposits).toHaveLength(2);
    expect(a.app.chat.store.queuedFor(LOCAL, PEER).map((m) => m.id)).toEqual([id]);
    // The receipt still makes it delivered.
    await a.app.peerFeatures!.dispatch(PEER, wire({ type: "message-delivered", messageIds: [id] }));
    expect(a.status(id!)).toBe("delivered");
    warn.restore();
    a.hooks.stopBackground!();
  });
});

describe("collection", () => {
  const ID = "01J00000000000000000000042";
  const chat = (from: string, to = LOCAL, id = ID) =>
    wire({
      type: "chat",
      message: {
        id,
        senderPeerId: from,
        senderName: "Bob",
        recipientPeerId: to,
        body: "from the mailbox",
        timestamp: 1_700_000_000_000,
        encrypted: false,
        messageType: "text",
      },
    });
  let n = 0;
  const envelopeFrame = (
    from: string,
    content: string,
    { to = LOCAL, messageId = ID, sig = signature(from, to, messageId, content) } = {},
  ): MailboxFrame => ({
    type: "mailbox-envelope",
    id: `${1000 + ++n}-1`,
    fromPeerId: from,
    messageId,
    depositedAt: 1,
    envelope: { v: 1, to, messageId, content, signature: sig },
  });
  const taken = async (a: App, frame: MailboxFrame) => {
    a.frame(frame);
    await vi.advanceTimersByTimeAsync(100);
  };

  it("stores a valid envelope, acknowledges it after the write, and receipts go back", async () => {
    const store = backend();
    const a = await start(store);
    const frame = envelopeFrame(PEER, chat(PEER));
    await taken(a, frame);
    expect(a.app.chat.store.get(ID)?.body).toBe("from the mailbox");
    expect(store.writes).toContain(`add ${ID}`);
    expect(a.acks).toEqual([(frame as { id: string }).id]);
    // The receipt finds no link: it goes to the sender's mailbox.
    const receipt = a.deposits.find((d) => d.to === PEER)!;
    expect(JSON.parse(String(receipt.envelope.content))).toMatchObject({
      type: "message-delivered",
      messageIds: [ID],
    });
    // The same envelope again (a replay): dropped, acknowledged, nothing written.
    const writes = store.writes.length;
    await taken(a, {
      ...(frame as Extract<MailboxFrame, { type: "mailbox-envelope" }>),
      id: "9-9",
    });
    expect(store.writes.length).toBe(writes);
    expect(a.acks).toEqual([(frame as { id: string }).id, "9-9"]);
    expect(a.deposits).toHaveLength(1);
    a.hooks.stopBackground!();
  });

  it("keeps the order of collected envelopes", async () => {
    const a = await start(backend());
    const ids = [
      "01J00000000000000000000051",
      "01J00000000000000000000052",
      "01J00000000000000000000053",
    ];
    for (const id of ids) a.frame(envelopeFrame(PEER, chat(PEER, LOCAL, id), { messageId: id }));
    await vi.advanceTimersByTimeAsync(200);
    expect(a.app.chat.store.conversation(LOCAL, PEER).map((m) => m.id)).toEqual(ids);
    expect(a.acks).toHaveLength(3);
    a.hooks.stopBackground!();
  });

  it.each([
    ["a bad signature", () => envelopeFrame(PEER, chat(PEER), { sig: "0".repeat(128) })],
    [
      "content altered after signing",
      () => {
        const f = envelopeFrame(PEER, chat(PEER)) as { envelope: Record<string, unknown> };
        f.envelope.content = chat(PEER).replace("from the mailbox", "forged");
        return f as MailboxFrame;
      },
    ],
    ["another recipient's id", () => envelopeFrame(PEER, chat(PEER, STRANGER), { to: STRANGER })],
    ["a stranger's sender", () => envelopeFrame(STRANGER, chat(STRANGER))],
    ["the own id as sender", () => envelopeFrame(LOCAL, chat(LOCAL))],
    [
      "a message id other than the server's",
      () => {
        const f = envelopeFrame(PEER, chat(PEER)) as { messageId: string };
        f.messageId = "01J00000000000000000000099";
        return f as MailboxFrame;
      },
    ],
  ])("drops an envelope with %s: nothing changes, it is acknowledged", async (_, make) => {
    const store = backend();
    const a = await start(store);
    const warn = warnings();
    const before = { size: a.app.chat.store.size, writes: store.writes.length };
    const frame = make();
    await taken(a, frame);
    expect(a.app.chat.store.size).toBe(before.size);
    expect(store.writes.length).toBe(before.writes);
    expect(a.deposits).toEqual([]);
    expect(a.acks).toEqual([(frame as { id: string }).id]);
    expect(warn.text()).toContain("dropped a mailbox envelope");
    warn.restore();
    a.hooks.stopBackground!();
  });

  it("takes envelopes of a group co-member, and refuses a replayed id after a restart", async () => {
    const store = backend();
    const a = await start(store);
    const groupChat = chat(MEMBER, GROUP);
    const frame = envelopeFrame(MEMBER, groupChat);
    await taken(a, frame);
    expect(a.app.chat.store.get(ID)?.recipientPeerId).toBe(GROUP);
    a.hooks.stopBackground!();
    await vi.advanceTimersByTimeAsync(1000);

    const again = await start(store);
    store.messages.clear(); // even were the message gone, its id was seen
    const writes = store.writes.length;
    await taken(again, {
      ...(frame as Extract<MailboxFrame, { type: "mailbox-envelope" }>),
      id: "7-7",
    });
    expect(store.writes.length).toBe(writes);
    again.hooks.stopBackground!();
  });

  it("collects again while the server says more are waiting", async () => {
    const a = await start(backend());
    a.frame({ type: "mailbox-collected", count: 100, more: true });
    await vi.advanceTimersByTimeAsync(10);
    expect(a.collects()).toBe(2);
    a.frame({ type: "mailbox-collected", count: 3, more: false });
    await vi.advanceTimersByTimeAsync(10);
    expect(a.collects()).toBe(2);
    a.hooks.stopBackground!();
  });
});
