import { act, type ReactNode } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ChatProvider } from "../../messaging/ChatContext";
import { GroupProvider } from "../../messaging/GroupContext";
import { GroupRegistry, type Group } from "../../messaging/GroupRegistry";
import { GroupService } from "../../messaging/GroupService";
import type { Invoke } from "../../messaging/MessageStore";
import type { SearchResult } from "../../messaging/search";
import type { ChatMessage } from "../../messaging/types";
import type { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import { PeerFeaturesProvider } from "../../network/dispatch/PeerFeaturesContext";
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
import { SearchMessagesContext } from "../chat/SearchPanel";
import { fakeChat, idOf, press, typeText, type FakeChat } from "../chat/testChat";
import { ContactSidebar } from "../peers/ContactSidebar";
import { groupDelivery } from "../../messaging/StatusMarks";
import { GroupScreen } from "./GroupScreen";

const A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const B = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const C = "c".repeat(58) + "c0ca01";
const D = "d".repeat(58) + "d0da01";
const E = "e".repeat(58) + "e0ea01";
const G = "01JGROUP0000000000000000G1";
const KEY = "1".repeat(64);
const NEW_KEY = "2".repeat(64);

let features: PeerFeatures;
let fc: FakeChat;
let registry: GroupRegistry;
let groups: GroupService;
let onClose: ReturnType<typeof vi.fn<() => void>>;

beforeEach(() => {
  features = screenFeatures(fakeBackend(A).call, A, new Set());
  fc = fakeChat();
  // The group store commands succeed; keys are "sealed" as they are.
  const call = (async (cmd: string, args?: Record<string, unknown>) => {
    if (cmd === "generate_group_key") return NEW_KEY;
    if (cmd === "encrypt_at_rest") return args?.plaintextHex;
    return null;
  }) as Invoke;
  registry = new GroupRegistry(call);
  groups = new GroupService({
    call,
    registry,
    chat: fc.chat,
    links: { sendTo: () => false, isConnected: () => false, getConnectedPeerIds: () => new Set() },
    localPeerId: () => A,
    peerKey: () => undefined,
  });
  // The fake decrypts a group message only while the registry holds the group's key.
  fc.keyHeld = (m) => registry.key(m.recipientPeerId) !== undefined;
  onClose = vi.fn<() => void>();
});

function providers(node: ReactNode) {
  return (
    <PeerFeaturesProvider features={features}>
      <ChatProvider chat={fc.chat}>
        <GroupProvider groups={groups}>{node}</GroupProvider>
      </ChatProvider>
    </PeerFeaturesProvider>
  );
}

function addGroup(extra: Partial<Group> = {}): Group {
  const group = { id: G, name: "Friends", members: [A, B, C], creatorPeerId: A, ...extra };
  registry.add(group);
  return group;
}

const setKey = (key = KEY) => act(() => registry.setKey(G, key));
const openScreen = () => render(providers(<GroupScreen groupId={G} onClose={onClose} />));
const accept = (peerId: string, name: string) =>
  features.contacts.add(peerId, name, "accepted", "outgoing");

const text = (el: Element) => el.textContent ?? "";
const header = (c: HTMLElement) => c.querySelector("header")!;
const membersToggle = (c: HTMLElement) => getByRole(header(c), "button", /members?$/);
const members = (c: HTMLElement) => getByRole(c, "region", "members");
const memberNames = (c: HTMLElement) =>
  Array.from(members(c).querySelectorAll(":scope > ul .peer-name")).map(text);
const row = (c: HTMLElement, id: string) =>
  c.querySelector<HTMLElement>(`.message-row[data-message-id="${id}"]`)!;
const composer = (c: HTMLElement) =>
  c.querySelector<HTMLTextAreaElement>("textarea[aria-label=Message]")!;
const sendButton = (c: HTMLElement) => getByRole<HTMLButtonElement>(c, "button", "send");

function message(n: number, from: string, extra: Partial<ChatMessage> = {}): ChatMessage {
  return {
    id: idOf(n),
    senderPeerId: from,
    senderName: "",
    recipientPeerId: G,
    body: `cipher${n}`,
    timestamp: Date.now() - 1000 + n,
    encrypted: true,
    messageType: "text",
    ...extra,
  };
}

describe("group header", () => {
  it("names the group, toggles the member list from its count and closes", async () => {
    addGroup();
    const c = await openScreen();
    expect(header(c).querySelector("h2")!.textContent).toBe("Friends");
    expect(getByRole(c, "region", "Group Friends")).toBeTruthy();
    const toggle = membersToggle(c);
    expect([text(toggle), toggle.getAttribute("aria-expanded")]).toEqual(["3 members", "false"]);
    expect(queryAllByRole(c, "region", "members")).toHaveLength(0);

    await click(toggle);
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    expect(memberNames(c)).toHaveLength(3);
    await click(toggle);
    expect(queryAllByRole(c, "region", "members")).toHaveLength(0);

    await act(async () => registry.removeMember(G, C));
    expect(text(membersToggle(c))).toBe("2 members");
    await click(getByRole(header(c), "button", "Close conversation"));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it("marks the group encrypted only while its key is held", async () => {
    addGroup();
    const c = await openScreen();
    expect(header(c).querySelector(".encrypted-mark")).toBeNull();
    await setKey();
    const mark = header(c).querySelector(".encrypted-mark")!;
    expect(text(mark)).toBe("encrypted");
    expect(mark.getAttribute("title")).toBe(
      "End-to-end encrypted\n" +
        "Shared group key · ChaCha20-Poly1305 AEAD\n" +
        "Only group members can read these messages. Key is rotated when members are removed.",
    );
  });
});

describe("member list", () => {
  it("names members and senders by the own name, contact, announced name, last message, else Unknown", async () => {
    const cases: [string, string, () => Promise<unknown> | void, string][] = [
      ["the own id: the own display name", A, () => {}, "Alice"],
      [
        "a contact: its contact name before the others",
        B,
        async () => {
          await accept(B, "Bob");
          features.names.prime(B, "Robert");
          fc.store.addAll([message(1, B, { senderName: "Bobby" })]);
        },
        "Bob",
      ],
      [
        "a name the peer announced, before its message's",
        C,
        () => {
          features.names.prime(C, "Carol");
          fc.store.addAll([message(2, C, { senderName: "Caroline" })]);
        },
        "Carol",
      ],
      [
        "the sender name of its newest message",
        D,
        () => fc.store.addAll([message(3, D, { senderName: "Dee" })]),
        "Dee",
      ],
      ["nobody known: the last six characters of the id", E, () => {}, "Unknown (e0ea01)"],
    ];
    for (const [, , setUp] of cases) await setUp();
    fc.store.addAll([message(5, E)]);
    addGroup({ members: cases.map(([, peerId]) => peerId) });
    const c = await openScreen();
    await click(membersToggle(c));
    expect(memberNames(c)).toEqual(cases.map(([, , , name]) => name));
    // The message list labels the senders by the same rules.
    const senders = Array.from(c.querySelectorAll(".message-sender")).map(text);
    expect(senders).toEqual(["Bob", "Carol", "Dee", "Unknown (e0ea01)"]);
  });

  it.each([
    ["the creator", A, ["Remove Bob", "Remove Carol"]],
    ["another member", B, []],
  ])("in %s's view offers removal of the others: %j", async (_, creator, labels) => {
    await accept(B, "Bob");
    await accept(C, "Carol");
    await accept(D, "Dee");
    addGroup({ creatorPeerId: creator });
    const c = await openScreen();
    await click(membersToggle(c));
    const removes = queryAllByRole(members(c), "button", /^Remove /);
    expect(removes.map((b) => b.getAttribute("aria-label"))).toEqual(labels);
    // Adding is the creator's too.
    expect(queryAllByRole(members(c), "button", "Add Dee")).toHaveLength(labels.length ? 1 : 0);
  });

  it("removes a member at once, with a new key", async () => {
    addGroup();
    await accept(B, "Bob");
    const removeGroupMember = vi.spyOn(groups, "removeGroupMember");
    const c = await openScreen();
    await click(membersToggle(c));
    await click(getByRole(members(c), "button", "Remove Bob"));
    expect(removeGroupMember).toHaveBeenCalledExactlyOnceWith(G, B);
    expect(memberNames(c)).toEqual(["Alice", "Unknown (c0ca01)"]);
    expect(registry.key(G)).toBe(NEW_KEY);
  });

  it("adds an accepted contact that is not a member", async () => {
    addGroup({ members: [A, B] });
    await accept(B, "Bob");
    await accept(C, "Carol");
    await features.contacts.add(D, "Dee", "pending", "outgoing");
    const addGroupMember = vi.spyOn(groups, "addGroupMember");
    const c = await openScreen();
    await click(membersToggle(c));
    const adding = getByRole(members(c), "region", "Add member");
    expect(queryAllByRole(adding, "button").map((b) => b.getAttribute("aria-label"))).toEqual([
      "Add Carol",
    ]);
    await click(getByRole(adding, "button", "Add Carol"));
    expect(addGroupMember).toHaveBeenCalledExactlyOnceWith(G, C);
    expect(memberNames(c)).toEqual(["Alice", "Bob", "Carol"]);
    expect(queryAllByRole(members(c), "region", "Add member")).toHaveLength(0);
  });

  it("leaves only after yes, then closes the screen", async () => {
    addGroup();
    const leaveGroup = vi.spyOn(groups, "leaveGroup");
    const c = await openScreen();
    await click(membersToggle(c));
    await click(getByRole(members(c), "button", "Leave group"));
    const confirm = getByRole(members(c), "group", "Leave this group?");
    expect(text(confirm)).toContain("Leave this group?");
    await click(getByRole(confirm, "button", "no"));
    expect(leaveGroup).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();

    await click(getByRole(members(c), "button", "Leave group"));
    await click(getByRole(members(c), "button", "yes"));
    expect(leaveGroup).toHaveBeenCalledExactlyOnceWith(G);
    expect(registry.has(G)).toBe(false);
    expect(onClose).toHaveBeenCalled();
    expect(c.textContent).toBe("");
  });
});

describe("group messages", () => {
  it("shows the waiting text for what it cannot decrypt, and the texts once the key arrives", async () => {
    addGroup();
    await accept(B, "Bob");
    fc.store.addAll([
      message(1, B),
      message(2, C, { senderName: "Carol", replyTo: idOf(1) }),
      message(3, A),
    ]);
    fc.plaintexts.set(idOf(1), "hello");
    fc.plaintexts.set(idOf(2), "hi Bob");
    fc.plaintexts.set(idOf(3), "mine");
    const c = await openScreen();
    await waitUntil(() => fc.decryptCalls.length === 3);
    await settle();
    for (const n of [1, 2, 3]) {
      const waiting = row(c, idOf(n)).querySelector(".message-waiting");
      expect(waiting?.textContent).toBe("Waiting for the group key...");
      expect(text(row(c, idOf(n)))).not.toContain(`cipher${n}`);
    }
    expect(text(row(c, idOf(2)).querySelector("blockquote")!)).toBe(
      "Bob: Waiting for the group key...",
    );
    // An own message that cannot be read cannot be edited either.
    expect(queryAllByRole(row(c, idOf(3)), "button", "Edit message")).toHaveLength(0);

    await setKey();
    await waitUntil(() => c.querySelectorAll(".message-waiting").length === 0);
    expect(text(row(c, idOf(1)).querySelector(".message-text")!)).toBe("hello");
    expect(text(row(c, idOf(2)).querySelector("blockquote")!)).toBe("Bob: hello");
    expect(queryAllByRole(row(c, idOf(3)), "button", "Edit message")).toHaveLength(1);
  });

  it("an own message's mark tells how many members acknowledged it", async () => {
    addGroup();
    fc.store.addAll([message(1, A), message(2, A), message(3, A)]);
    fc.store.mark("sent", idOf(1));
    fc.store.mark("sent", idOf(2));
    fc.store.mark("delivered", idOf(3));
    const acked: Record<string, string[]> = { [idOf(1)]: [], [idOf(2)]: [B], [idOf(3)]: [B, C] };
    fc.groupDelivery.mockImplementation((m: ChatMessage) =>
      groupDelivery([A, B, C], A, new Set(acked[m.id]), undefined),
    );
    const c = await openScreen();
    await settle();
    const mark = (n: number) => row(c, idOf(n)).querySelector(".status-mark")!;
    expect([1, 2, 3].map((n) => [text(mark(n)), mark(n).getAttribute("title")])).toEqual([
      ["✓", "delivered to 0 of 2"],
      ["✓", "delivered to 1 of 2"],
      ["✓✓", "delivered to every member"],
    ]);
  });

  it("edits, deletes, reacts and replies with the group forms", async () => {
    addGroup();
    await setKey();
    await accept(B, "Bob");
    fc.store.addAll([message(1, B), message(2, A)]);
    fc.store.decrypted.set(idOf(1), "question");
    fc.store.decrypted.set(idOf(2), "draft");
    const c = await openScreen();

    await click(getByRole(row(c, idOf(1)), "button", "React to message"));
    await click(getByRole(row(c, idOf(1)), "button", "🎉"));
    expect(fc.edits.sendGroupReaction).toHaveBeenCalledExactlyOnceWith(G, idOf(1), "🎉");

    await click(getByRole(row(c, idOf(2)), "button", "Edit message"));
    await typeText(row(c, idOf(2)).querySelector("textarea")!, "final");
    await click(getByRole(row(c, idOf(2)), "button", "save"));
    expect(fc.edits.sendGroupEditMessage).toHaveBeenCalledExactlyOnceWith(G, idOf(2), "final");

    await click(getByRole(row(c, idOf(2)), "button", "Delete message"));
    expect(fc.edits.sendGroupDeleteMessage).toHaveBeenCalledExactlyOnceWith(G, idOf(2));

    await click(getByRole(row(c, idOf(1)), "button", "Reply to message"));
    expect(text(c.querySelector(".reply-banner-text")!)).toBe("Replying to Bob: question");
    await typeText(composer(c), "answer");
    await press(composer(c));
    expect(fc.sendGroupMessage).toHaveBeenCalledExactlyOnceWith(G, "answer", idOf(1));
    expect(c.querySelector(".reply-banner")).toBeNull();
    expect(fc.edits.sendEditMessage).not.toHaveBeenCalled();
    expect(fc.sendChatMessage).not.toHaveBeenCalled();
  });
});

describe("group composer", () => {
  it("refuses to send while the key is missing and sends once it arrives", async () => {
    addGroup();
    const c = await openScreen();
    expect(text(getByRole(c, "log", "Messages"))).toBe(
      "No messages yet. Say something to the group.",
    );
    const field = composer(c);
    expect([field.disabled, field.placeholder]).toEqual([true, "Waiting for the group key..."]);
    expect(sendButton(c).disabled).toBe(true);
    await press(field);
    expect(fc.sendGroupMessage).not.toHaveBeenCalled();

    await setKey();
    expect([field.disabled, field.placeholder, field.maxLength]).toEqual([
      false,
      "Message Friends...",
      5000,
    ]);
    await typeText(field, "  hello all \n");
    expect(sendButton(c).disabled).toBe(false);
    await click(sendButton(c));
    expect(fc.sendGroupMessage).toHaveBeenCalledExactlyOnceWith(G, "hello all", null);
    expect(field.value).toBe("");
    expect(sendButton(c).disabled).toBe(true);

    await typeText(field, "second");
    expect(await press(field, true)).toBe(true);
    expect(fc.sendGroupMessage).toHaveBeenCalledOnce();
    await press(field);
    expect(fc.sendGroupMessage).toHaveBeenLastCalledWith(G, "second", null);
  });

  it("logs a send the service refuses and stays", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    fc.sendGroupMessage.mockRejectedValue(new Error("Waiting for the group key"));
    addGroup();
    await setKey();
    const c = await openScreen();
    await typeText(composer(c), "hello");
    await click(sendButton(c));
    expect(String(error.mock.calls[0]![0])).toContain("failed to send message");
    expect(getByRole(c, "region", "Group Friends")).toBeTruthy();
  });
});

describe("group read receipts", () => {
  it("clears the unread count and acknowledges on opening and when the window regains focus", async () => {
    addGroup();
    await setKey();
    fc.store.addAll([message(1, B)]);
    fc.store.unread.set(G, 3);
    await openScreen();
    expect(fc.sendGroupReadReceipts).toHaveBeenCalledWith(G);
    expect(fc.store.unreadCount(G)).toBe(0);

    fc.sendGroupReadReceipts.mockClear();
    fc.store.unread.set(G, 1);
    await act(async () => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(fc.sendGroupReadReceipts).toHaveBeenCalledExactlyOnceWith(G);
    expect(fc.store.unreadCount(G)).toBe(0);
    expect(fc.sendReadReceipts).not.toHaveBeenCalled();
  });
});

describe("sidebar groups", () => {
  const renderSidebar = (onSelectGroup = vi.fn()) =>
    render(providers(<ContactSidebar onSelectPeer={() => {}} onSelectGroup={onSelectGroup} />));
  const section = (c: HTMLElement) => getByRole(c, "region", "groups");
  const newGroup = (c: HTMLElement) => queryAllByRole(c, "button", "+ new group");
  const forms = (c: HTMLElement) => c.querySelectorAll('form[aria-label="New group"]');

  it("lists every group with its unread count, else its member count, and opens it", async () => {
    addGroup();
    registry.add({ id: "G2", name: "Club", members: [A, B], creatorPeerId: B });
    fc.store.unread.set("G2", 4);
    const onSelectGroup = vi.fn();
    const c = await renderSidebar(onSelectGroup);
    // Groups alone are someone to talk to: no peer id card.
    expect(text(c)).not.toContain("Your Peer ID:");
    const friends = getByRole(section(c), "button", /^Friends/);
    const club = getByRole(section(c), "button", /^Club/);
    const count = friends.querySelector(".member-count")!;
    expect([text(count), count.getAttribute("aria-label")]).toEqual(["3", "3 members"]);
    expect(friends.querySelector(".unread-badge")).toBeNull();
    const badge = club.querySelector(".unread-badge")!;
    expect([text(badge), badge.getAttribute("aria-label")]).toEqual(["4", "4 unread"]);
    expect(club.querySelector(".member-count")).toBeNull();

    await act(async () => fc.store.clearUnread("G2"));
    expect(text(club.querySelector(".member-count")!)).toBe("2");
    await click(friends);
    expect(onSelectGroup).toHaveBeenCalledExactlyOnceWith(G);
  });

  it("offers a new group only with more than one accepted contact", async () => {
    await accept(A, "Alice"); // the note to self is no one to invite
    await accept(B, "Bob");
    await features.contacts.add(C, "Carol", "pending", "outgoing");
    const c = await renderSidebar();
    expect(newGroup(c)).toHaveLength(0);
    await act(async () => {
      await features.contacts.setStatus(C, "accepted");
    });
    expect(newGroup(c)).toHaveLength(1);
  });

  it("creates a group from a trimmed name and the chosen contacts, then opens it", async () => {
    await accept(B, "Bob");
    await accept(C, "Carol");
    await accept(D, "Dee");
    const createGroup = vi.spyOn(groups, "createGroup");
    const onSelectGroup = vi.fn();
    const c = await renderSidebar(onSelectGroup);
    await click(newGroup(c)[0]!);
    const form = forms(c)[0] as HTMLFormElement;
    const name = getByRole<HTMLInputElement>(form, "textbox", "Group name");
    expect(name.placeholder).toBe("Group name...");
    const boxes = queryAllByRole(form, "checkbox");
    const labels = boxes.map((b) => form.querySelector(`label[for="${b.id}"]`)!.textContent);
    expect(labels).toEqual(["Bob", "Carol", "Dee"]);
    const create = getByRole<HTMLButtonElement>(form, "button", "create");
    const box = (label: string) => getByRole(form, "checkbox", label);

    // Needs a name that is not blank and at least one contact.
    expect(create.disabled).toBe(true);
    await type(name, "  Team ");
    expect(create.disabled).toBe(true);
    await click(box("Dee"));
    await type(name, "   ");
    expect(create.disabled).toBe(true);
    await type(name, "  Team ");
    await click(box("Bob"));
    expect(create.disabled).toBe(false);
    await click(create);

    expect(createGroup).toHaveBeenCalledExactlyOnceWith("Team", [B, D]);
    const created = registry.list()[0]!;
    expect(created).toMatchObject({ name: "Team", members: [A, B, D], creatorPeerId: A });
    expect(onSelectGroup).toHaveBeenCalledExactlyOnceWith(created.id);
    expect(forms(c)).toHaveLength(0);
    expect(getByRole(section(c), "button", /^Team/)).toBeTruthy();

    // The form opens empty again; cancel closes it without a group.
    await click(newGroup(c)[0]!);
    expect(getByRole<HTMLInputElement>(c, "textbox", "Group name").value).toBe("");
    expect(queryAllByRole(c, "checkbox").some((b) => (b as HTMLInputElement).checked)).toBe(false);
    await click(getByRole(c, "button", "cancel"));
    expect(forms(c)).toHaveLength(0);
    expect(createGroup).toHaveBeenCalledOnce();
  });
});

describe("group search", () => {
  it("searches from the header, names the group, shows a result here and hands one elsewhere on", async () => {
    addGroup();
    await accept(B, "Bob");
    fc.store.addAll([
      message(1, B, { encrypted: false, body: "dinner at eight" }),
      message(2, B, { encrypted: false, body: "dinner?", recipientPeerId: A }),
    ]);
    const hit = (n: number): SearchResult => ({
      messageId: idOf(n),
      snippet: "<mark>dinner</mark>",
      senderName: "Bob",
      timestamp: Date.now(),
    });
    const search = vi.fn(async () => [hit(1), hit(2)]);
    const onOpenConversationAt = vi.fn();
    const c = await render(
      providers(
        <SearchMessagesContext.Provider value={search}>
          <GroupScreen groupId={G} onClose={onClose} onOpenConversationAt={onOpenConversationAt} />
        </SearchMessagesContext.Provider>,
      ),
    );
    const results = () => Array.from(c.querySelectorAll(".search-result"));
    const searchFor = async (query: string) => {
      await click(getByRole(header(c), "button", "Search messages"));
      await type(c.querySelector('input[placeholder="Search all messages..."]')!, query);
      await waitUntil(() => results().length === 2);
    };

    await searchFor("dinner");
    expect(search).toHaveBeenCalledExactlyOnceWith("dinner", 20);
    expect(results().map((r) => text(r.querySelector(".search-result-where")!))).toEqual([
      "Friends",
      "Bob",
    ]);
    await click(results()[0]!);
    expect(row(c, idOf(1)).classList.contains("highlighted")).toBe(true);
    expect(onOpenConversationAt).not.toHaveBeenCalled();

    await searchFor("dinner");
    await click(results()[1]!);
    expect(onOpenConversationAt).toHaveBeenCalledExactlyOnceWith({ peerId: B }, idOf(2));
    expect(results()).toHaveLength(0);
  });
});
