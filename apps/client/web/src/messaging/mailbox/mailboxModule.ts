// Installs the offline mailbox beside chat: what waits for each peer, the receipts that find no
// link, the mailbox frames of the signaling client and the moments that start deposits
// (registration, changes of the messages and links, the page leaving).

import { readBool, writeBool } from "../../lib/prefs";
import { wire } from "../../network/dispatch/envelope";
import type { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import type { LinkPort } from "../../network/dispatch/ports";
import type { FeatureEnvironment, PeerFeatureHooks } from "../../network/links/hooks";
import type { ChatModule } from "../chatModule";
import { wireRecord } from "../ChatService";
import { Mailbox, RETENTION_MS, textId, type OutboundItem } from "./Mailbox";

/** The user's setting: messages for offline peers are left in the server's mailbox. */
export function mailboxEnabled(): boolean {
  return readBool("mailbox", true);
}

export function setMailboxEnabled(on: boolean): void {
  writeBool("mailbox", on);
}

export interface MailboxModule {
  mailbox: Mailbox;
  hooks: Partial<PeerFeatureHooks>;
}

/**
 * Everything that waits for a peer's receipt: own one-to-one messages in the queue, own group
 * messages for each member that has not acknowledged them, and queued edits, deletions and
 * reactions. Messages older than the server's retention are left to the links.
 */
export function outboundItems(
  chat: ChatModule,
  local: string,
  peers: Iterable<string>,
  now: number,
): OutboundItem[] {
  const store = chat.chat.store;
  const items: OutboundItem[] = [];
  const recent = now - RETENTION_MS;
  const chatText = (m: Parameters<typeof wireRecord>[0]): string =>
    wire({ type: "chat", message: wireRecord(m) });
  for (const peerId of new Set(peers)) {
    if (peerId === local) continue;
    for (const m of store.queuedFor(local, peerId)) {
      // A file offer is of no use without a link to fetch the file over.
      if (m.messageType !== "text" || m.timestamp < recent) continue;
      items.push({ peerId, messageId: m.id, content: chatText(m) });
    }
  }
  for (const group of chat.registry.list()) {
    if (!group.members.includes(local)) continue;
    for (const m of store.groupConversation(group.id)) {
      if (m.senderPeerId !== local || m.messageType !== "text" || m.timestamp < recent) continue;
      const status = store.status(m, local);
      if (status === "delivered" || status === "read" || status === "failed") continue;
      for (const member of chat.chat.membersLacking(m.id)) {
        items.push({ peerId: member, messageId: m.id, content: chatText(m) });
      }
    }
  }
  const ops = chat.chat.edits.outbound;
  for (const peerId of ops.pendingPeers()) {
    for (const text of ops.pendingTexts(peerId)) {
      items.push({ peerId, messageId: textId("op-", text), content: text });
    }
  }
  return items;
}

/** Whether what a collected envelope carried is stored (a chat message that was taken). */
function settledIn(chat: ChatModule, content: string): boolean {
  try {
    const parsed = JSON.parse(content) as { type?: unknown; message?: { id?: unknown } };
    if (parsed.type !== "chat" || typeof parsed.message?.id !== "string") return true;
    const id = parsed.message.id;
    const store = chat.chat.store;
    return !store.has(id) || store.isStored(id);
  } catch {
    return true;
  }
}

export function mailboxModule(
  env: FeatureEnvironment,
  features: PeerFeatures,
  chat: ChatModule,
  links: LinkPort,
  enabled: () => boolean = mailboxEnabled,
): MailboxModule {
  const local = (): string | null => features.localPeerId;
  const mailbox = new Mailbox({
    call: env.call,
    signaling: () => env.signaling(),
    links,
    localPeerId: local,
    outbound: () => {
      const me = local();
      if (!me) return [];
      const peers = [...features.contacts.list().map((c) => c.peerId), ...chat.coMembers()];
      return outboundItems(chat, me, peers, Date.now());
    },
    isKnownSender: (peerId) => features.isAcceptedContact(peerId) || chat.coMembers().has(peerId),
    dispatch: (peerId, text) => features.dispatch(peerId, text),
    settled: (content) => settledIn(chat, content),
    mark: (kind, messageId) => chat.chat.store.markMailbox(kind, [messageId]),
    enabled,
  });
  chat.chat.receiptFallback = (peerId, ids) => mailbox.depositReceipt(peerId, ids);
  chat.chat.store.subscribe(() => mailbox.changed());
  return {
    mailbox,
    hooks: {
      // After chat's own load; deposits start once the whole history is in memory.
      loadMessages: async () => {
        await mailbox.load();
        void chat.chat.store.whenLoaded().then(() => mailbox.start());
      },
      signalingRegistered: () => mailbox.registered(),
      onMailboxFrame: (frame) => mailbox.onFrame(frame),
      connectionsChanged: () => mailbox.changed(),
      leaving: () => mailbox.leaving(),
      stopBackground: () => mailbox.stop(),
    },
  };
}
