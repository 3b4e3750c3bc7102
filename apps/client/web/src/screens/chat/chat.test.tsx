import { act, type ReactNode } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../../lib/logger";
import { ChangeNotifier } from "../../lib/store";
import { ChatProvider } from "../../messaging/ChatContext";
import { MessageTooLongError } from "../../messaging/ChatService";
import type { SearchResult } from "../../messaging/search";
import type { ChatMessage } from "../../messaging/types";
import type { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import { PeerFeaturesProvider } from "../../network/dispatch/PeerFeaturesContext";
import { NetworkContext, type NetworkService } from "../../network/NetworkService";
import { fakeBackend, screenFeatures } from "../../test/peerFakes";
import {
  click,
  getByRole,
  queryAllByRole,
  render,
  settle,
  type,
  waitUntil,
} from "../../test/render";
import { ContactSidebar } from "../peers/ContactSidebar";
import { ConversationScreen } from "./ConversationScreen";
import { timeLabel } from "./dateLabels";
import { DECRYPT_BATCH } from "./displayTexts";
import { SearchMessagesContext } from "./SearchPanel";
import { conversationOf, fakeChat, idOf, press, typeText, type FakeChat } from "./testChat";

const A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const B = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

/** The part of the network service the screen reads: the open links. */
class FakeNetwork extends ChangeNotifier {
  connectedPeerIds = new Set<string>();
  setConnected(ids: string[]): void {
    this.connectedPeerIds = new Set(ids);
    this.changed();
  }
}

let features: PeerFeatures;
let net: FakeNetwork;
let fc: FakeChat;
let onClose: ReturnType<typeof vi.fn<() => void>>;
let onShowPeerInfo: ReturnType<typeof vi.fn<() => void>>;
let onOpenConversationAt: ReturnType<typeof vi.fn<(to: unknown, messageId: string) => void>>;
let search: ReturnType<typeof vi.fn<(text: string, limit: number) => Promise<SearchResult[]>>>;

beforeEach(() => {
  const backend = fakeBackend(A);
  features = screenFeatures(backend.call, A, new Set());
  features.names.prime(B, "Bob");
  net = new FakeNetwork();
  fc = fakeChat();
  onClose = vi.fn<() => void>();
  onShowPeerInfo = vi.fn<() => void>();
  onOpenConversationAt = vi.fn();
  search = vi.fn(async () => []);
});

function providers(node: ReactNode) {
  return (
    <NetworkContext.Provider value={net as unknown as NetworkService}>
      <PeerFeaturesProvider features={features}>
        <ChatProvider chat={fc.chat}>
          <SearchMessagesContext.Provider value={search}>{node}</SearchMessagesContext.Provider>
        </ChatProvider>
      </PeerFeaturesProvider>
    </NetworkContext.Provider>
  );
}

function renderScreen() {
  return render(
    providers(
      <ConversationScreen
        peerId={B}
        onClose={onClose}
        onShowPeerInfo={onShowPeerInfo}
        onOpenConversationAt={onOpenConversationAt}
      />,
    ),
  );
}

const text = (el: Element) => el.textContent ?? "";
const rows = (c: HTMLElement) => Array.from(c.querySelectorAll<HTMLElement>(".message-row"));
const row = (c: HTMLElement, id: string) =>
  c.querySelector<HTMLElement>(`.message-row[data-message-id="${id}"]`)!;
const composer = (c: HTMLElement) =>
  c.querySelector<HTMLTextAreaElement>("textarea[aria-label=Message]")!;

function message(n: number, from: string, body: string, extra: Partial<ChatMessage> = {}) {
  return {
    id: idOf(n),
    senderPeerId: from,
    senderName: from === A ? "Alice" : "Bob",
    recipientPeerId: from === A ? B : A,
    body,
    timestamp: Date.now() - 1000 + n,
    encrypted: false,
    messageType: "text" as const,
    ...extra,
  };
}

async function pressKey(el: Element, key: string): Promise<void> {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
  });
  await settle();
}

/** Gives the list element the geometry jsdom lacks, with a settable scroll position. */
function giveGeometry(list: HTMLElement, scrollHeight: number, clientHeight: number) {
  let top = 0;
  Object.defineProperty(list, "scrollHeight", { configurable: true, get: () => scrollHeight });
  Object.defineProperty(list, "clientHeight", { configurable: true, get: () => clientHeight });
  Object.defineProperty(list, "scrollTop", {
    configurable: true,
    get: () => top,
    set: (v: number) => {
      top = Math.max(0, Math.min(v, scrollHeight - clientHeight));
    },
  });
  return {
    scrollTo: async (v: number) => {
      top = v;
      await act(async () => {
        list.dispatchEvent(new Event("scroll"));
      });
    },
  };
}

describe("conversation header", () => {
  it("shows name, marks and offline state, and its buttons act", async () => {
    features.keys.keyMap.set(B, "e".repeat(64));
    features.keys.setPeerVersion(B, "0.6.4");
    const c = await renderScreen();
    const header = c.querySelector("header")!;
    expect(header.querySelector("h2")!.textContent).toBe("Bob");
    expect(text(header)).toContain("v0.6.4");
    expect(header.querySelector(".encrypted-mark")?.getAttribute("title")).toContain(
      "End-to-end encrypted",
    );
    expect(text(header)).toContain("offline");
    await act(async () => net.setConnected([B]));
    expect(text(header)).not.toContain("offline");

    await click(getByRole(header, "button", "Peer info for Bob"));
    expect(onShowPeerInfo).toHaveBeenCalledOnce();
    await click(getByRole(header, "button", "Close conversation"));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("clears the conversation here only after yes", async () => {
    const c = await renderScreen();
    const header = c.querySelector("header")!;
    await click(getByRole(header, "button", "Clear chat"));
    expect(text(header)).toContain("delete?");
    await click(getByRole(header, "button", "no"));
    expect(queryAllByRole(header, "button", "yes")).toHaveLength(0);
    expect(fc.edits.clearConversation).not.toHaveBeenCalled();

    await click(getByRole(header, "button", "Clear chat"));
    await click(getByRole(header, "button", "yes"));
    expect(fc.edits.clearConversation).toHaveBeenCalledExactlyOnceWith(B);
    expect(getByRole(header, "button", "Clear chat")).toBeTruthy();
  });

  it.each([
    ["an unnamed peer by the last six characters of its id", "c".repeat(58) + "123abc", "123abc"],
    ["a note to self like the own contact entry", A, "Alice (you)"],
  ])("names %s", async (_, peerId, expected) => {
    const c = await render(
      providers(
        <ConversationScreen peerId={peerId} onClose={onClose} onShowPeerInfo={onShowPeerInfo} />,
      ),
    );
    expect(c.querySelector("header h2")!.textContent).toBe(expected);
    expect(c.querySelector(".encrypted-mark")).toBeNull();
    expect(c.querySelector(".version")).toBeNull();
  });
});

describe("message list", () => {
  it("reads an empty conversation", async () => {
    const c = await renderScreen();
    expect(text(getByRole(c, "log", "Messages"))).toBe("No messages yet. Say something.");
  });

  it("draws dividers, sender labels, quotes, edits and file cards", async () => {
    const day = 86_400_000;
    const long = "q".repeat(81);
    fc.store.addAll([
      message(1, B, long, { timestamp: Date.now() - day }),
      message(2, A, "mine", { timestamp: Date.now() - day + 1 }),
      message(3, A, "edited text", { edited: true, editedAt: Date.now() - 5 }),
      message(4, B, "answer", { replyTo: idOf(1), senderName: "" }),
      message(5, B, JSON.stringify({ fileId: "f", fileName: "report.pdf", fileSize: 3 }), {
        messageType: "file-offer",
      }),
    ]);
    const c = await renderScreen();
    const log = getByRole(c, "log", "Messages");
    expect(queryAllByRole(log, "separator").map(text)).toEqual(["Yesterday", "Today"]);
    expect(rows(c).map((r) => text(r.querySelector(".message-sender")!))).toEqual([
      "Bob",
      "Alice",
      "Alice",
      "Bob", // no sender name in the record: the peer's name
      "Bob",
    ]);
    expect(rows(c)[1]!.className).toContain("own");
    expect(row(c, idOf(4)).querySelector("blockquote")!.textContent).toBe(
      `Bob: ${"q".repeat(80)}...`,
    );
    const edited = row(c, idOf(3)).querySelector(".message-edited")!;
    expect(edited.textContent).toBe("(edited)");
    expect(edited.getAttribute("title")).toMatch(/^Edited \S/);
    expect(text(row(c, idOf(5)).querySelector(".file-card")!)).toContain("report.pdf");
    expect(text(row(c, idOf(1)).querySelector("time")!)).toMatch(/\d{2}.\d{2}/);
  });

  it("labels own messages 'you' without a display name", async () => {
    features.setIdentity({ public_key: A, fingerprint: A.slice(-6), display_name: null }, null);
    fc.store.addAll([message(1, A, "hi")]);
    const c = await renderScreen();
    expect(text(rows(c)[0]!.querySelector(".message-sender")!)).toBe("you");
  });

  it("marks own messages by status, with tooltips, and retries a failed one", async () => {
    const statuses = [
      ["read", "✓✓", "Read by recipient"],
      ["delivered", "✓✓", "Delivered to peer"],
      ["stored", "✉", "stored for delivery"],
      ["expired", "⌛", "not delivered — expired on the server"],
      ["sent", "✓", "Sent to network"],
      ["queued", "●", "Queued — peer is offline"],
      ["failed", "✗", "Failed to send"],
    ] as const;
    fc.store.addAll([...statuses.map((_, i) => message(i + 1, A, `own ${i}`)), message(9, B, "x")]);
    for (const [i, [status]] of statuses.entries()) {
      if (status === "queued") continue;
      if (status !== "failed") fc.store.sent.add(idOf(i + 1));
      if (status !== "sent") fc.store.mark(status, idOf(i + 1));
    }
    const c = await renderScreen();
    for (const [i, [status, mark, tooltip]] of statuses.entries()) {
      const r = row(c, idOf(i + 1));
      const el = getByRole(r, "img", tooltip);
      expect([el.textContent, el.getAttribute("title"), el.className]).toEqual([
        mark,
        tooltip,
        `status-mark ${status}`,
      ]);
      expect(r.classList.contains("queued")).toBe(status === "queued");
      expect(r.classList.contains("failed")).toBe(status === "failed");
      expect(queryAllByRole(r, "button", "Retry sending message")).toHaveLength(
        status === "failed" ? 1 : 0,
      );
    }
    expect(row(c, idOf(9)).querySelector(".status-mark")).toBeNull();

    await click(getByRole(c, "button", "Retry sending message"));
    expect(fc.retryMessage).toHaveBeenCalledWith(B, idOf(statuses.length));
  });

  it("shows the typing line while the peer types", async () => {
    const c = await renderScreen();
    expect(text(c.querySelector(".typing-line")!)).toBe("");
    await act(async () => features.typing.handleTyping(B, true));
    expect(text(c.querySelector(".typing-line")!)).toBe("Bob is typing...");
    await act(async () => features.typing.handleTyping(B, false));
    expect(text(c.querySelector(".typing-line")!)).toBe("");
    features.typing.destroy();
  });
});

describe("read receipts and unread", () => {
  it("acknowledges on opening and on each new message while at the end, not when scrolled up", async () => {
    fc.store.addAll(conversationOf(A, B, 50));
    fc.store.unread.set(B, 2);
    const c = await renderScreen();
    expect(fc.sendReadReceipts).toHaveBeenLastCalledWith(B);
    expect(fc.store.unreadCount(B)).toBe(0);
    const opened = fc.sendReadReceipts.mock.calls.length;

    await act(async () => fc.store.add(message(100, B, "new")));
    expect(fc.sendReadReceipts.mock.calls.length).toBe(opened + 1);

    const list = getByRole(c, "log", "Messages");
    const geometry = giveGeometry(list, 5000, 500);
    await geometry.scrollTo(1000);
    await act(async () => {
      fc.store.add(message(101, B, "while away"));
      fc.store.incrementUnread(B);
    });
    expect(fc.sendReadReceipts.mock.calls.length).toBe(opened + 1);
    expect(fc.store.unreadCount(B)).toBe(1);

    await click(getByRole(c, "button", "Scroll to bottom"));
    expect(list.scrollTop).toBe(4500);
    expect(fc.sendReadReceipts.mock.calls.length).toBe(opened + 2);
    expect(fc.store.unreadCount(B)).toBe(0);
    expect(queryAllByRole(c, "button", "Scroll to bottom")).toHaveLength(0);

    // Sending returns to the end from anywhere.
    await geometry.scrollTo(0);
    expect(queryAllByRole(c, "button", "Scroll to bottom")).toHaveLength(1);
    await typeText(composer(c), "back to the end");
    await press(composer(c));
    expect(list.scrollTop).toBe(4500);
    expect(queryAllByRole(c, "button", "Scroll to bottom")).toHaveLength(0);
  });

  it("the sidebar shows a count above zero and choosing the contact clears it", async () => {
    await act(async () => {
      features.onServerContactRequest(B, "Bob");
      features.respondToContactRequest(B, true);
    });
    const onSelect = vi.fn();
    const c = await render(providers(<ContactSidebar onSelectPeer={onSelect} />));
    const contact = () => getByRole(c, "button", /^Bob/);
    expect(contact().querySelector(".unread-badge")).toBeNull();
    await act(async () => {
      fc.store.incrementUnread(B);
      fc.store.incrementUnread(B);
    });
    const badge = contact().querySelector(".unread-badge")!;
    expect([badge.textContent, badge.getAttribute("aria-label")]).toEqual(["2", "2 unread"]);
    await click(contact());
    expect(onSelect).toHaveBeenCalledWith(B);
    expect(fc.store.unreadCount(B)).toBe(0);
    expect(contact().querySelector(".unread-badge")).toBeNull();
  });
});

describe("composer", () => {
  it("sends the trimmed text on Enter, keeps Shift+Enter for line breaks", async () => {
    const textChanged = vi.spyOn(features.typingSender, "textChanged");
    const messageSent = vi.spyOn(features.typingSender, "messageSent");
    const c = await renderScreen();
    const field = composer(c);
    expect(field.placeholder).toBe("Message Bob...");
    expect(field.maxLength).toBe(5000);

    await typeText(field, "  hello\n");
    expect(textChanged).toHaveBeenLastCalledWith(B, "  hello\n");
    expect(await press(field, true)).toBe(true);
    expect(fc.sendChatMessage).not.toHaveBeenCalled();

    expect(await press(field)).toBe(false);
    expect(fc.sendChatMessage).toHaveBeenCalledWith(B, "hello", null);
    expect(field.value).toBe("");
    expect(messageSent).toHaveBeenCalledWith(B);

    await typeText(field, "   \n ");
    await press(field);
    expect(fc.sendChatMessage).toHaveBeenCalledTimes(1);
  });

  it.each([
    [4500, null, true],
    [4501, "char-counter", true],
    [5000, "char-counter danger", true],
    [5001, "char-counter danger", false],
  ])("%i characters: counter %s, sent %s", async (length, counter, sent) => {
    const c = await renderScreen();
    const field = composer(c);
    await typeText(field, "a".repeat(length));
    const shown = c.querySelector(".char-counter");
    expect(shown?.textContent ?? null).toBe(counter && `${length}/5000`);
    expect(shown?.className ?? null).toBe(counter);
    await press(field);
    expect(fc.sendChatMessage.mock.calls.length).toBe(sent ? 1 : 0);
    expect(field.value.length).toBe(sent ? 0 : length);
  });

  it("replies with a banner that names the author, and can cancel", async () => {
    fc.store.addAll([message(1, B, "b".repeat(61)), message(2, A, "short one")]);
    const c = await renderScreen();
    await click(getByRole(row(c, idOf(1)), "button", "Reply to message"));
    expect(text(c.querySelector(".reply-banner-text")!)).toBe(
      `Replying to Bob: ${"b".repeat(60)}...`,
    );
    await click(getByRole(row(c, idOf(2)), "button", "Reply to message"));
    expect(text(c.querySelector(".reply-banner-text")!)).toBe("Replying to yourself: short one");
    await click(getByRole(c, "button", "Cancel reply"));
    expect(c.querySelector(".reply-banner")).toBeNull();

    await click(getByRole(row(c, idOf(1)), "button", "Reply to message"));
    await typeText(composer(c), "sure");
    await press(composer(c));
    expect(fc.sendChatMessage).toHaveBeenCalledWith(B, "sure", idOf(1));
    expect(c.querySelector(".reply-banner")).toBeNull();
  });

  it.each([
    ["rejects", () => Promise.reject(new MessageTooLongError(6000))],
    [
      "throws",
      () => {
        throw new Error("boom");
      },
    ],
  ])("a send that %s is logged and the screen stays", async (_, impl) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fc.sendChatMessage.mockImplementation(impl);
    const c = await renderScreen();
    await typeText(composer(c), "hello");
    await press(composer(c));
    expect(error).toHaveBeenCalled();
    expect(String(error.mock.calls[0]![0])).toContain("failed to send message");
    expect(getByRole(c, "log", "Messages")).toBeTruthy();
    expect(composer(c).value).toBe("");
  });
});

describe("windowing and display decryption", () => {
  it.each([
    [200, 200, 200],
    [1000, 4, 21],
  ])(
    "%i messages draw %i rows on opening and %i once idle, ending at the newest",
    async (count, opening, drawn) => {
      fc.store.addAll(conversationOf(A, B, count));
      const c = await renderScreen();
      expect(rows(c)).toHaveLength(opening);
      expect(rows(c).at(-1)!.dataset.messageId).toBe(idOf(count));
      await waitUntil(() => rows(c).length === drawn);
      expect(rows(c).at(-1)!.dataset.messageId).toBe(idOf(count));
    },
  );

  it("settles when measuring feeds on itself (a view whose height moves with every look)", async () => {
    // Each look at the list's height finds another one: without a bound on the corrections in a
    // row, the list would correct its layout for ever (and React give up on the screen).
    let looks = 0;
    const list = vi
      .spyOn(HTMLElement.prototype, "clientHeight", "get")
      .mockImplementation(function (this: HTMLElement) {
        return this.getAttribute("role") === "log" ? 500 + 10 * (looks++ % 7) : 0;
      });
    fc.store.addAll(conversationOf(A, B, 1000));
    const c = await renderScreen();
    expect(rows(c).at(-1)!.dataset.messageId).toBe(idOf(1000));
    expect(looks).toBeLessThan(50);
    list.mockRestore();
  });

  it("decrypts only the drawn rows, newest first, a batch at a time", async () => {
    const messages = conversationOf(A, B, 1000).map((m) => ({
      ...m,
      encrypted: true,
      body: `cipher-${m.id}`,
    }));
    for (const m of messages) fc.plaintexts.set(m.id, `plain ${m.id}`);
    fc.plaintexts.delete(idOf(999)); // cannot be decrypted: stays ciphertext
    fc.store.addAll(messages);
    const c = await renderScreen();
    const newest = row(c, idOf(1000));
    // (The rows in view are asked for at once: whether the first answers are in by now depends
    // on the machine, so the ciphertext shown before them is not checked here.)
    await waitUntil(() => fc.decryptCalls.length === 21 && text(newest).includes("plain"));
    await settle();
    expect(fc.decryptCalls[0]).toBe(idOf(1000));
    expect(new Set(fc.decryptCalls)).toEqual(new Set(rows(c).map((r) => r.dataset.messageId)));
    // The rows in view go together, and no more than a batch is ever asked for at once.
    expect(fc.maxInFlight()).toBeGreaterThan(1);
    expect(fc.maxInFlight()).toBeLessThanOrEqual(DECRYPT_BATCH);
    expect(text(row(c, idOf(999)))).toContain(`cipher-${idOf(999)}`);
    expect(text(row(c, idOf(998)))).toContain(`plain ${idOf(998)}`);

    // New peer keys: the one that failed is tried again, the others are not asked for.
    fc.plaintexts.set(idOf(999), "late");
    await act(async () => features.keys.keyVerified(B));
    await waitUntil(() => text(row(c, idOf(999))).includes("late"));
    expect(fc.decryptCalls).toHaveLength(22);
  });
});

describe("message actions", () => {
  const actions = (r: HTMLElement) =>
    queryAllByRole(r.querySelector(".row-actions")!, "button").map((b) =>
      b.getAttribute("aria-label"),
    );

  it("offers edit and delete on own messages only, and no edit of a file offer or of ciphertext", async () => {
    const offer = JSON.stringify({ fileId: "f", fileName: "a.txt", fileSize: 1 });
    fc.store.addAll([
      message(1, A, "mine"),
      message(2, B, "theirs"),
      message(3, A, offer, { messageType: "file-offer" }),
      message(4, B, offer, { messageType: "file-offer" }),
      // Own, encrypted, and not decrypted (yet): the row shows the ciphertext.
      message(5, A, "abcdef0123", { encrypted: true }),
    ]);
    const c = await renderScreen();
    const anyone = ["React to message", "Reply to message"];
    expect([1, 2, 3, 4, 5].map((n) => actions(row(c, idOf(n))))).toEqual([
      [...anyone, "Edit message", "Delete message"],
      anyone,
      [...anyone, "Delete message"],
      anyone,
      [...anyone, "Delete message"],
    ]);
  });

  it("deletes at once, dropping a reply in progress to the message", async () => {
    fc.store.addAll([message(1, A, "oops")]);
    const c = await renderScreen();
    await click(getByRole(row(c, idOf(1)), "button", "Reply to message"));
    await click(getByRole(row(c, idOf(1)), "button", "Delete message"));
    expect(fc.edits.sendDeleteMessage).toHaveBeenCalledExactlyOnceWith(B, idOf(1));
    expect(c.querySelector(".reply-banner")).toBeNull();
  });
});

describe("editing", () => {
  const editButton = (c: HTMLElement, n: number) =>
    getByRole(row(c, idOf(n)), "button", "Edit message");
  const editors = (c: HTMLElement) => Array.from(c.querySelectorAll(".message-editor"));

  it("opens one editor at a time, prefilled with the shown text and focused", async () => {
    fc.store.addAll([message(1, A, "cipher", { encrypted: true }), message(2, A, "second")]);
    fc.store.decrypted.set(idOf(1), "the plain text");
    const c = await renderScreen();
    await click(editButton(c, 1));
    const field = row(c, idOf(1)).querySelector("textarea")!;
    expect(field.value).toBe("the plain text");
    expect(document.activeElement).toBe(field);
    expect(queryAllByRole(row(c, idOf(1)), "button", "Edit message")).toHaveLength(0);
    // While the draft changes, the row still reads as the message it edits.
    await typeText(field, "a new draft");
    expect(text(row(c, idOf(1)))).toContain("the plain text");

    await click(editButton(c, 2));
    expect(editors(c)).toHaveLength(1);
    expect(row(c, idOf(2)).contains(editors(c)[0]!)).toBe(true);
    expect(text(row(c, idOf(1)).querySelector(".message-text")!)).toBe("the plain text");
  });

  it.each([
    ["save sends the trimmed text", "  changed \n", "save", "changed"],
    ["Enter sends", "changed", "Enter", "changed"],
    ["save sends no empty text", "   ", "save", null],
    ["save sends no unchanged text", " hello ", "save", null],
    ["cancel sends nothing", "changed", "cancel", null],
    ["Escape sends nothing", "changed", "Escape", null],
  ])("%s and closes the editor", async (_, typed, how, sent) => {
    fc.store.addAll([message(1, A, "hello")]);
    const c = await renderScreen();
    const r = row(c, idOf(1));
    await click(editButton(c, 1));
    const field = r.querySelector("textarea")!;
    await typeText(field, typed);
    if (how === "save" || how === "cancel") await click(getByRole(r, "button", how));
    else await pressKey(field, how);
    expect(fc.edits.sendEditMessage.mock.calls).toEqual(sent === null ? [] : [[B, idOf(1), sent]]);
    expect(editors(c)).toHaveLength(0);
    expect(text(r.querySelector(".message-text")!)).toBe("hello");
  });

  it("logs an edit the service refuses", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fc.edits.sendEditMessage.mockRejectedValue(new MessageTooLongError(6000));
    fc.store.addAll([message(1, A, "hello")]);
    const c = await renderScreen();
    await click(editButton(c, 1));
    await typeText(row(c, idOf(1)).querySelector("textarea")!, "changed");
    await click(getByRole(row(c, idOf(1)), "button", "save"));
    expect(String(error.mock.calls[0]![0])).toContain("failed to edit message");
    expect(editors(c)).toHaveLength(0);
  });
});

describe("reactions", () => {
  const toggle = (c: HTMLElement, n: number) =>
    getByRole(row(c, idOf(n)), "button", "React to message");
  const pickers = (c: HTMLElement) => queryAllByRole(c, "group", "Quick reactions");
  const chips = (c: HTMLElement, n: number) =>
    Array.from(row(c, idOf(n)).querySelectorAll(".reaction-chip")).map((b) => [
      b.getAttribute("aria-label"),
      b.getAttribute("aria-pressed"),
    ]);

  it("opens one picker at a time; choosing sends the reaction and closes it", async () => {
    fc.store.addAll([message(1, B, "one"), message(2, A, "two")]);
    const c = await renderScreen();
    await click(toggle(c, 1));
    expect(queryAllByRole(pickers(c)[0]!, "button").map(text)).toEqual([
      "👍",
      "❤️",
      "😂",
      "😮",
      "😢",
      "🎉",
    ]);
    expect(toggle(c, 1).getAttribute("aria-expanded")).toBe("true");

    await click(toggle(c, 2));
    expect(pickers(c)).toHaveLength(1);
    expect(row(c, idOf(2)).contains(pickers(c)[0]!)).toBe(true);
    await click(toggle(c, 2));
    expect(pickers(c)).toHaveLength(0);
    await click(toggle(c, 2));
    await pressKey(getByRole(pickers(c)[0]!, "button", "👍"), "Escape");
    expect(pickers(c)).toHaveLength(0);

    await click(toggle(c, 1));
    await click(getByRole(row(c, idOf(1)), "button", "😂"));
    expect(fc.edits.sendReaction).toHaveBeenCalledExactlyOnceWith(B, idOf(1), "😂");
    expect(pickers(c)).toHaveLength(0);
  });

  it("shows a chip per emoji with its count, marks the own ones, and follows changes", async () => {
    const table = fc.store.reactions;
    fc.store.addAll([message(1, B, "one"), message(2, B, "two")]);
    table.add(idOf(1), "👍", B);
    table.add(idOf(1), "🎉", B);
    table.add(idOf(1), "👍", A);
    const c = await renderScreen();
    expect(chips(c, 1)).toEqual([
      ["👍 2", "true"],
      ["🎉 1", "false"],
    ]);
    expect(chips(c, 2)).toEqual([]);

    await click(getByRole(c, "button", "🎉 1"));
    expect(fc.edits.sendReaction).toHaveBeenCalledExactlyOnceWith(B, idOf(1), "🎉");

    // The rows are memoised: a change of the table alone must reach the rows it concerns.
    await act(async () => {
      table.remove(idOf(1), "👍", A);
      table.add(idOf(2), "❤️", A);
    });
    expect(chips(c, 1)).toEqual([
      ["👍 1", "false"],
      ["🎉 1", "false"],
    ]);
    expect(chips(c, 2)).toEqual([["❤️ 1", "true"]]);
    await act(async () => table.forget([idOf(1)]));
    expect(row(c, idOf(1)).querySelector(".reaction-chips")).toBeNull();
  });
});

describe("message search", () => {
  const C = "c".repeat(58) + "0c0c0c";
  const header = (c: HTMLElement) => c.querySelector("header")!;
  const toggle = (c: HTMLElement) => getByRole(header(c), "button", "Search messages");
  const field = (c: HTMLElement) =>
    c.querySelector<HTMLInputElement>('input[placeholder="Search all messages..."]');
  const results = (c: HTMLElement) => Array.from(c.querySelectorAll(".search-result"));
  const status = (c: HTMLElement) => text(getByRole(getByRole(c, "search"), "status"));
  const noResults = (c: HTMLElement) => text(c).includes("No results found");
  const hit = (messageId: string, extra: Partial<SearchResult> = {}): SearchResult => ({
    messageId,
    snippet: "a <mark>hit</mark>",
    senderName: "Bob",
    timestamp: Date.now(),
    ...extra,
  });
  const elapse = async (ms: number) => {
    await act(async () => vi.advanceTimersByTime(ms));
    await settle();
  };
  /** Opens the panel and searches for `query` (the delay elapsed). */
  async function searchFor(c: HTMLElement, query: string) {
    if (!field(c)) await click(toggle(c));
    await type(field(c)!, query);
    await elapse(300);
  }
  function stubScrollIntoView() {
    const scrollIntoView = vi.fn();
    Object.defineProperty(Element.prototype, "scrollIntoView", {
      configurable: true,
      value: scrollIntoView,
    });
    return scrollIntoView;
  }
  function deferred() {
    let resolve!: (results: SearchResult[]) => void;
    const promise = new Promise<SearchResult[]>((res) => (resolve = res));
    return { promise, resolve: (r: SearchResult[]) => act(async () => resolve(r)) };
  }

  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
  });
  afterEach(() => {
    vi.useRealTimers();
    delete (Element.prototype as Partial<Element>).scrollIntoView;
  });

  it("opens focused under the header; Escape, the close button and the toggle close it", async () => {
    const c = await renderScreen();
    expect(field(c)).toBeNull();
    expect(toggle(c).getAttribute("title")).toBe("Search messages");
    for (const close of [
      () => pressKey(field(c)!, "Escape"),
      () => click(getByRole(c, "button", "Close search")),
      () => click(toggle(c)),
    ]) {
      await click(toggle(c));
      expect(toggle(c).getAttribute("aria-expanded")).toBe("true");
      expect(document.activeElement).toBe(field(c));
      await close();
      expect(field(c)).toBeNull();
      expect(toggle(c).getAttribute("aria-expanded")).toBe("false");
    }
  });

  it("searches once, 300 ms after the last change, and never for a blank text", async () => {
    search.mockResolvedValue([hit(idOf(1))]);
    const c = await renderScreen();
    await searchFor(c, "   ");
    expect(search).not.toHaveBeenCalled();

    for (const typed of ["h", "he", "hel", "hell", "hello"]) {
      await type(field(c)!, typed);
      await elapse(100);
    }
    expect(search).not.toHaveBeenCalled();
    await elapse(199);
    expect(search).not.toHaveBeenCalled();
    await elapse(1);
    expect(search).toHaveBeenCalledExactlyOnceWith("hello", 20);
    expect(results(c)).toHaveLength(1);

    // Emptied: the results go, nothing is asked.
    await searchFor(c, " ");
    expect(search).toHaveBeenCalledOnce();
    expect(results(c)).toHaveLength(0);
    expect(noResults(c)).toBe(false);
  });

  it("says searching... while a search runs, then shows the results or No results found", async () => {
    const c = await renderScreen();
    const none = deferred();
    search.mockReturnValueOnce(none.promise);
    await searchFor(c, "zzz");
    expect(status(c)).toBe("searching...");
    expect(noResults(c)).toBe(false);
    await none.resolve([]);
    expect(status(c)).toBe("");
    expect(noResults(c)).toBe(true);

    const some = deferred();
    search.mockReturnValueOnce(some.promise);
    await searchFor(c, "hello");
    expect(status(c)).toBe("searching...");
    await some.resolve([hit(idOf(1)), hit(idOf(2))]);
    expect([status(c), results(c).length, noResults(c)]).toEqual(["", 2, false]);
  });

  it("logs a failed search and shows no results", async () => {
    localStorage.setItem("lumafern:log-level", "warn");
    reloadLogLevel();
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const c = await renderScreen();
    search.mockResolvedValueOnce([hit(idOf(1))]);
    await searchFor(c, "hel");
    expect(results(c)).toHaveLength(1);

    search.mockRejectedValueOnce("index unavailable");
    await searchFor(c, "hello");
    expect(warn).toHaveBeenCalledWith("[db] search failed:", "index unavailable");
    expect([results(c).length, status(c)]).toEqual([0, ""]);
  });

  it("drops the answer to an older text that arrives after a newer one", async () => {
    const c = await renderScreen();
    const older = deferred();
    const newer = deferred();
    search.mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    await searchFor(c, "hel");
    await searchFor(c, "hello");
    await newer.resolve([hit(idOf(2))]);
    await older.resolve([hit(idOf(1)), hit(idOf(3))]);
    expect(results(c).map((r) => text(r.querySelector(".search-result-snippet")!))).toEqual([
      "a hit",
    ]);
    expect(status(c)).toBe("");
  });

  it("shows the sender, time, conversation and the snippet with only its matches marked", async () => {
    features.names.prime(C, "Carol");
    const at = new Date(2026, 0, 5, 9, 7).getTime();
    fc.store.addAll([
      message(1, A, "to Bob"),
      message(2, C, "from Carol", { recipientPeerId: A }),
      message(3, A, "a note", { recipientPeerId: A }),
    ]);
    search.mockResolvedValue([
      hit(idOf(1), {
        senderName: "",
        timestamp: at,
        snippet:
          "<b>bold</b> and <mark>hit</mark> <img src=x onerror=alert(1)>end <mark>two</mark>",
      }),
      hit(idOf(2), { senderName: "Carol" }),
      hit(idOf(3), { senderName: "Alice" }),
      hit(idOf(99)), // not in memory
    ]);
    const c = await renderScreen();
    await searchFor(c, "hit");
    const rows = results(c);
    const part = (r: Element, cls: string) => r.querySelector(`.search-result-${cls}`);
    expect(
      rows.map((r) => ["sender", "time", "where"].map((k) => part(r, k)?.textContent)),
    ).toEqual([
      ["Unknown", timeLabel(at), "Bob"],
      ["Carol", expect.any(String), "Carol"],
      ["Alice", expect.any(String), "Alice (you)"],
      ["Bob", expect.any(String), undefined],
    ]);
    const snippet = part(rows[0]!, "snippet")!;
    expect(snippet.textContent).toBe("bold and hit end two");
    expect(Array.from(snippet.children).map((el) => [el.tagName, el.textContent])).toEqual([
      ["MARK", "hit"],
      ["MARK", "two"],
    ]);
    expect(rows[0]!.tagName).toBe("BUTTON");
  });

  it("choosing a result here closes the panel, scrolls to the row and outlines it for 2000 ms", async () => {
    const scrollIntoView = stubScrollIntoView();
    fc.store.addAll(conversationOf(A, B, 50));
    search.mockResolvedValue([hit(idOf(3))]);
    const c = await renderScreen();
    giveGeometry(getByRole(c, "log", "Messages"), 5000, 500);
    await searchFor(c, "message");
    await click(results(c)[0]!);
    expect(field(c)).toBeNull();
    expect(scrollIntoView).toHaveBeenCalledExactlyOnceWith({ block: "center", behavior: "smooth" });
    expect(scrollIntoView.mock.contexts[0]).toBe(row(c, idOf(3)));
    const outlined = () => Array.from(c.querySelectorAll(".message-row.highlighted"));
    expect(outlined()).toEqual([row(c, idOf(3))]);
    // Let go of the end: new messages no longer pull the view away.
    expect(queryAllByRole(c, "button", "Scroll to bottom")).toHaveLength(1);
    await elapse(1999);
    expect(outlined()).toHaveLength(1);
    await elapse(1);
    expect(outlined()).toHaveLength(0);

    // The same message again, while it is still outlined: scrolled to again, outlined anew.
    await searchFor(c, "message");
    await click(results(c)[0]!);
    await elapse(1000);
    await searchFor(c, "message");
    await click(results(c)[0]!);
    expect(scrollIntoView).toHaveBeenCalledTimes(3);
    await elapse(1999);
    expect(outlined()).toHaveLength(1);
    await elapse(1);
    expect(outlined()).toHaveLength(0);
    expect(onOpenConversationAt).not.toHaveBeenCalled();
  });

  it("moves the window of a long conversation to a result near its start", async () => {
    const scrollIntoView = stubScrollIntoView();
    fc.store.addAll(conversationOf(A, B, 2000));
    search.mockResolvedValue([hit(idOf(5))]);
    const c = await renderScreen();
    expect(c.querySelector(`[data-message-id="${idOf(5)}"]`)).toBeNull();
    await searchFor(c, "message 5");
    await click(results(c)[0]!);
    expect(row(c, idOf(5)).classList.contains("highlighted")).toBe(true);
    expect(scrollIntoView.mock.contexts).toEqual([row(c, idOf(5))]);
    const drawn = rows(c).map((r) => r.dataset.messageId);
    expect(drawn).toContain(idOf(1));
    expect(drawn).not.toContain(idOf(2000));
  });

  it("shows a result of the older history chosen before that history is in memory", async () => {
    stubScrollIntoView();
    const release = fc.store.holdHistory();
    fc.store.addAll(conversationOf(A, B, 5).slice(3));
    search.mockResolvedValue([hit(idOf(1)), hit(idOf(2))]);
    const c = await renderScreen();
    await searchFor(c, "message");
    await click(results(c)[0]!);
    expect(c.querySelector(".highlighted")).toBeNull();
    // The history arrives: the message is in this conversation, so it is outlined here.
    await act(async () => {
      fc.store.addAll(conversationOf(A, B, 5).slice(0, 3));
      release();
    });
    await waitUntil(() => row(c, idOf(1)).classList.contains("highlighted"));
    expect(onOpenConversationAt).not.toHaveBeenCalled();
  });

  it.each([
    ["an own message to another peer", message(1, A, "x", { recipientPeerId: C }), { peerId: C }],
    ["a message from another peer", message(1, C, "x"), { peerId: C }],
    ["a note to self", message(1, A, "x", { recipientPeerId: A }), { peerId: A }],
    ["a message not in memory", null, null],
  ])("choosing %s asks for its conversation, or only closes", async (_, found, target) => {
    if (found) fc.store.addAll([found]);
    search.mockResolvedValue([hit(idOf(1))]);
    const c = await renderScreen();
    await searchFor(c, "x");
    await click(results(c)[0]!);
    expect(field(c)).toBeNull();
    expect(onOpenConversationAt.mock.calls).toEqual(target ? [[target, idOf(1)]] : []);
    expect(c.querySelector(".highlighted")).toBeNull();
  });
});
