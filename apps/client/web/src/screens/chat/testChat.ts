// Test stand-ins for the chat service and its message store: messages in memory (one-to-one and
// group conversations), status sets, unread counters, a decrypted cache and a real reaction table
// (whose writes go nowhere), with every operation the screens call recorded.

import { act } from "react";
import { vi } from "vitest";
import { ChangeNotifier } from "../../lib/store";
import type { ChatService } from "../../messaging/ChatService";
import type { MessageStore } from "../../messaging/MessageStore";
import { ReactionTable } from "../../messaging/reactions";
import type { GroupDelivery } from "../../messaging/StatusMarks";
import {
  conversationKey,
  groupConversationKey,
  type ChatMessage,
  type MessageStatus,
} from "../../messaging/types";

export class FakeMessageStore extends ChangeNotifier {
  private readonly byId = new Map<string, ChatMessage>();
  private readonly views = new Map<string, { version: number; list: ChatMessage[] }>();
  readonly sent = new Set<string>();
  readonly delivered = new Set<string>();
  readonly read = new Set<string>();
  readonly failed = new Set<string>();
  readonly stored = new Set<string>();
  readonly expired = new Set<string>();
  readonly unread = new Map<string, number>();
  readonly decrypted = new Map<string, string>();
  readonly reactions = new ReactionTable(async () => undefined as never);

  /** The whole history is in memory: at once, unless a test holds it with `holdHistory`. */
  private loaded: Promise<void> = Promise.resolve();
  whenLoaded(): Promise<void> {
    return this.loaded;
  }
  /** Holds `whenLoaded` until the returned function is called. */
  holdHistory(): () => void {
    let release = () => {};
    this.loaded = new Promise((resolve) => (release = resolve));
    return release;
  }

  /** Adds messages (in any order) with one change. */
  addAll(messages: ChatMessage[]): void {
    for (const m of messages) this.byId.set(m.id, m);
    this.changed();
  }
  add(m: ChatMessage): boolean {
    if (this.byId.has(m.id)) return false;
    this.addAll([m]);
    return true;
  }
  get(id: string): ChatMessage | undefined {
    return this.byId.get(id);
  }
  conversation(a: string, b: string): readonly ChatMessage[] {
    const key = conversationKey(a, b);
    return this.view(key, (m) => conversationKey(m.senderPeerId, m.recipientPeerId) === key);
  }
  groupConversation(groupId: string): readonly ChatMessage[] {
    return this.view(groupConversationKey(groupId), (m) => m.recipientPeerId === groupId);
  }
  /** The same array until the store changes, as the real store's views. */
  private view(key: string, belongs: (m: ChatMessage) => boolean): readonly ChatMessage[] {
    const cached = this.views.get(key);
    if (cached && cached.version === this.version) return cached.list;
    const list = Array.from(this.byId.values())
      .filter(belongs)
      .sort((x, y) => (x.id < y.id ? -1 : 1));
    this.views.set(key, { version: this.version, list });
    return list;
  }
  latestSenderName(peerId: string): string | undefined {
    let newest: ChatMessage | undefined;
    for (const m of this.byId.values()) {
      if (m.senderPeerId === peerId && m.senderName !== "" && (!newest || m.id > newest.id)) {
        newest = m;
      }
    }
    return newest?.senderName;
  }
  status(m: ChatMessage, local: string): MessageStatus {
    if (m.senderPeerId !== local) return "none";
    if (m.recipientPeerId === local && !this.sent.has(m.id)) return "none";
    if (this.failed.has(m.id)) return "failed";
    if (this.read.has(m.id)) return "read";
    if (this.delivered.has(m.id)) return "delivered";
    if (this.expired.has(m.id)) return "expired";
    if (this.stored.has(m.id)) return "stored";
    if (this.sent.has(m.id)) return "sent";
    return "queued";
  }
  mark(set: "sent" | "delivered" | "read" | "failed" | "stored" | "expired", id: string): void {
    this[set].add(id);
    this.changed();
  }
  incrementUnread(key: string): void {
    this.unread.set(key, this.unreadCount(key) + 1);
    this.changed();
  }
  clearUnread(key: string): void {
    this.unread.delete(key);
    this.changed();
  }
  unreadCount(key: string): number {
    return this.unread.get(key) ?? 0;
  }
}

export interface FakeChat {
  chat: ChatService;
  store: FakeMessageStore;
  sendChatMessage: ReturnType<typeof vi.fn>;
  retryMessage: ReturnType<typeof vi.fn>;
  sendReadReceipts: ReturnType<typeof vi.fn>;
  sendGroupMessage: ReturnType<typeof vi.fn>;
  sendGroupReadReceipts: ReturnType<typeof vi.fn>;
  /** What the group service sends to the members; nothing goes anywhere. */
  fanOut: ReturnType<typeof vi.fn>;
  groupDelivery: ReturnType<typeof vi.fn>;
  /** The edit service's calls; none changes the store. */
  edits: {
    sendEditMessage: ReturnType<typeof vi.fn>;
    sendDeleteMessage: ReturnType<typeof vi.fn>;
    sendReaction: ReturnType<typeof vi.fn>;
    sendGroupEditMessage: ReturnType<typeof vi.fn>;
    sendGroupDeleteMessage: ReturnType<typeof vi.fn>;
    sendGroupReaction: ReturnType<typeof vi.fn>;
    clearConversation: ReturnType<typeof vi.fn>;
    clearAllMessages: ReturnType<typeof vi.fn>;
  };
  /** Plaintexts `displayText` hands out, by message id; absent ids cannot be decrypted. */
  plaintexts: Map<string, string>;
  /** Whether the key of a message is held (`displayText` resolves null without it); always. */
  keyHeld: (m: ChatMessage) => boolean;
  /** Ids passed to `displayText`, in call order, and the most calls running at once. */
  decryptCalls: string[];
  maxInFlight: () => number;
}

export function fakeChat(): FakeChat {
  const store = new FakeMessageStore();
  const plaintexts = new Map<string, string>();
  const decryptCalls: string[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const edits = {
    sendEditMessage: vi.fn(async () => {}),
    sendDeleteMessage: vi.fn(),
    sendReaction: vi.fn(),
    sendGroupEditMessage: vi.fn(async () => {}),
    sendGroupDeleteMessage: vi.fn(),
    sendGroupReaction: vi.fn(),
    clearConversation: vi.fn(),
    clearAllMessages: vi.fn(async () => {}),
  };
  const chat = {
    edits,
    store: store as unknown as MessageStore,
    sendChatMessage: vi.fn(async () => {}),
    retryMessage: vi.fn(),
    sendReadReceipts: vi.fn(),
    sendGroupMessage: vi.fn(async () => {}),
    sendGroupReadReceipts: vi.fn(),
    fanOut: vi.fn(() => false),
    groupDelivery: vi.fn((_m: ChatMessage): GroupDelivery | null => null),
    async displayText(m: ChatMessage): Promise<string | null> {
      decryptCalls.push(m.id);
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      await new Promise((resolve) => setTimeout(resolve, 0));
      inFlight -= 1;
      const text = plaintexts.get(m.id);
      if (text === undefined || !fake.keyHeld(m)) return null;
      store.decrypted.set(m.id, text);
      return text;
    },
    cachedDisplayText(m: ChatMessage): string | undefined {
      return m.encrypted ? store.decrypted.get(m.id) : m.body;
    },
  };
  const fake: FakeChat = {
    chat: chat as unknown as ChatService,
    store,
    sendChatMessage: chat.sendChatMessage,
    retryMessage: chat.retryMessage,
    sendReadReceipts: chat.sendReadReceipts,
    sendGroupMessage: chat.sendGroupMessage,
    sendGroupReadReceipts: chat.sendGroupReadReceipts,
    fanOut: chat.fanOut,
    groupDelivery: chat.groupDelivery,
    edits,
    plaintexts,
    keyHeld: () => true,
    decryptCalls,
    maxInFlight: () => maxInFlight,
  };
  return fake;
}

/** A message id that sorts by `n` (the store compares ids as text). */
export function idOf(n: number): string {
  return `01J${String(n).padStart(23, "0")}`;
}

/** `count` alternating messages between `a` and `b`, one minute apart, ending at `end`. */
export function conversationOf(
  a: string,
  b: string,
  count: number,
  end = Date.now(),
): ChatMessage[] {
  return Array.from({ length: count }, (_, i) => {
    const mine = i % 2 === 0;
    return {
      id: idOf(i + 1),
      senderPeerId: mine ? a : b,
      senderName: mine ? "Alice" : "Bob",
      recipientPeerId: mine ? b : a,
      body: `message ${i + 1}`,
      timestamp: end - (count - 1 - i) * 60_000,
      encrypted: false,
      messageType: "text" as const,
    };
  });
}

/** Types into a text area the way React listens for it. */
export async function typeText(field: HTMLTextAreaElement, value: string): Promise<void> {
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

/** Presses Enter (with Shift when asked) in the field; false when the press was cancelled. */
export async function press(field: HTMLTextAreaElement, shiftKey = false): Promise<boolean> {
  let notCancelled = true;
  await act(async () => {
    notCancelled = field.dispatchEvent(
      new KeyboardEvent("keydown", { key: "Enter", shiftKey, bubbles: true, cancelable: true }),
    );
  });
  // What the send started settles (as the harness's settle does).
  for (let i = 0; i < 5; i++) await act(async () => await Promise.resolve());
  return notCancelled;
}
