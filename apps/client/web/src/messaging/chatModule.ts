// Installs one-to-one chat beside the peer features: the message store, the chat service with
// its handlers on the features' dispatcher, and the start-up and channel-opening steps it owns.

import type { PeerFeatures } from "../network/dispatch/PeerFeatures";
import type { FeatureEnvironment, PeerFeatureHooks } from "../network/links/hooks";
import type { LinkPort } from "../network/dispatch/ports";
import { ChatService, type MessageAlerts } from "./ChatService";
import { GroupRegistry, type Group } from "./GroupRegistry";
import { GroupService } from "./GroupService";
import { MessageStore } from "./MessageStore";
import { pageNotifier, prepareNotifications } from "./notify";
import { SyncService } from "./SyncService";
import type { ChatMessage } from "./types";

/**
 * The whole history is asked for this long after start-up's own answers: the first
 * conversation the user opens then decrypts its rows without waiting behind that large answer.
 */
const REST_LOAD_DELAY_MS = 1500;

export interface ChatModule {
  chat: ChatService;
  groups: GroupService;
  sync: SyncService;
  registry: GroupRegistry;
  /** The peers that share a held group with us (the own id left out). */
  coMembers(): Set<string>;
  hooks: Partial<PeerFeatureHooks>;
}

/** Every other member of the held groups that list the own id (a removed member links none). */
export function coMembersOf(groups: readonly Group[], local: string | null): Set<string> {
  const peers = new Set<string>();
  if (!local) return peers;
  for (const group of groups) {
    if (!group.members.includes(local)) continue;
    for (const peerId of group.members) if (peerId !== local) peers.add(peerId);
  }
  return peers;
}

/** The page's notices and sound for new messages; both only while the window is not focused. */
export function pageAlerts(call: FeatureEnvironment["call"]): MessageAlerts {
  return {
    wantsNotice: () => pageNotifier.wantsMessageNotice(),
    showNotice: (title, body) => void pageNotifier.showMessageNotice(call, title, body),
    playSound: () => pageNotifier.playMessageSound(),
  };
}

export function chatModule(
  env: FeatureEnvironment,
  features: PeerFeatures,
  links: LinkPort,
  alerts: MessageAlerts = pageAlerts(env.call),
): ChatModule {
  const registry = new GroupRegistry(env.call);
  const store = new MessageStore({
    call: env.call,
    rowsCall: env.callRows,
    isGroup: (id) => registry.has(id),
  });
  const chat = new ChatService({
    call: env.call,
    store,
    links,
    localPeerId: () => features.localPeerId,
    localName: () => features.identity?.display_name ?? "",
    peerKey: (peerId) => env.dispatch.peerX25519Ref.current.get(peerId),
    recordName: (peerId, name) => features.names.record(peerId, name),
    replayGuard: features.replayGuard,
    isGroup: (id) => registry.has(id),
    groupKey: (id) => registry.key(id),
    groupMembers: (id) => registry.get(id)?.members,
    alerts,
    notifyOwnDevices: () => sync.pushToOwnDevices(),
  });
  chat.register(features.dispatcher);
  const groups = new GroupService({
    call: env.call,
    registry,
    chat,
    links,
    localPeerId: () => features.localPeerId,
    peerKey: (peerId) => env.dispatch.peerX25519Ref.current.get(peerId),
  });
  groups.register(features.dispatcher);
  const local = (): string | null => features.localPeerId;
  const sync: SyncService = new SyncService({
    call: env.call,
    store,
    links,
    localPeerId: local,
    localSiteId: () => env.dispatch.localSiteId.current,
    positions: env.dispatch.crSyncMap.current,
    sharedGroups: (peerId) =>
      registry
        .list()
        .filter((g) => g.members.includes(peerId) && g.members.includes(local() ?? ""))
        .map((g) => g.id),
    isGroupMember: (groupId, peerId) => registry.get(groupId)?.members.includes(peerId) ?? false,
    onAdded: (messages, fromOwnDevice) => syncedIn(messages, fromOwnDevice),
  });
  sync.register(features.dispatcher);
  // Every change of the history (sent, received, edited, deleted, receipts) is news for the own
  // identity's other device; what came from that device is not.
  store.subscribe(() => {
    if (!sync.applyingOwnChanges) sync.pushToOwnDevices();
  });
  const syncedIn = (messages: readonly ChatMessage[], fromOwnDevice: boolean): void => {
    for (const message of messages) chat.indexer.add(message);
    if (!fromOwnDevice) return;
    // Own messages that another device sent while it could not reach their peer go out from
    // here when this device can.
    const me = local();
    const peers = new Set<string>();
    for (const m of messages) {
      if (m.senderPeerId === me && !registry.has(m.recipientPeerId)) peers.add(m.recipientPeerId);
    }
    for (const peerId of peers) {
      if (peerId !== me && links.isConnected(peerId)) void chat.flushOutboundQueue(peerId);
    }
  };
  // A member removed meanwhile no longer counts towards the marks of the group's messages.
  registry.subscribe(() => {
    for (const group of registry.list()) chat.settleGroup(group.id);
  });
  features.names.latestSenderName = (peerId) => store.latestSenderName(peerId);
  // The start-up load brings the last day's messages first; the whole history follows a little
  // after the rest of start-up has had its answers (or after the same wait when start-up stops
  // early), so that one large answer holds up neither the contacts and the identity nor the
  // first conversation's decryption. A channel opening wants it at once (sync names every id).
  let restTimer: ReturnType<typeof setTimeout> | undefined;
  // The start-up's group load, shared by the messages, which are filed under their groups.
  let groupsLoad: Promise<void> | null = null;
  const loadGroups = (): Promise<void> => (groupsLoad ??= registry.load());
  let restStarted = false;
  const loadRest = (): void => {
    clearTimeout(restTimer);
    if (restStarted) return;
    restStarted = true;
    void store.loadRest().then(() => chat.indexer.addHistory(store.all()));
  };
  return {
    chat,
    groups,
    sync,
    registry,
    coMembers: () => coMembersOf(registry.list(), local()),
    hooks: {
      loadSyncStates: () => sync.loadPositions(),
      // Once the whole history is in memory (its load starts now if it has not yet): the
      // request names every id held.
      startHistorySync: async (peerId) => {
        loadRest();
        void store.whenLoaded().then(() => sync.startSync(peerId));
      },
      prepareNotifications: () => prepareNotifications(env.call),
      loadGroups,
      redistributeGroupKeys: (peerId) => groups.resendGroupKeys(peerId),
      onChannelClose: (peerId) => chat.linkClosed(peerId),
      loadMessages: async () => {
        // Tombstones, then the last day's messages (asked for at once, filed once the groups are
        // in), then reactions and the expiry sweep; the whole history follows.
        await store.loadRecent({ after: loadGroups() });
        await store.reactions.load();
        store.startExpirySweep();
        await chat.edits.outbound.load();
        if (restStarted) return;
        clearTimeout(restTimer);
        restTimer = setTimeout(loadRest, REST_LOAD_DELAY_MS);
      },
      knownKeysLoaded: () => {
        if (restStarted) return;
        clearTimeout(restTimer);
        restTimer = setTimeout(loadRest, REST_LOAD_DELAY_MS);
      },
      stopBackground: () => {
        clearTimeout(restTimer);
        store.stopExpirySweep();
        chat.indexer.stop();
        chat.stop();
        sync.stop();
      },
      // The queue is taken from the whole history.
      flushOutboundQueue: async (peerId) => {
        await store.whenLoaded();
        await chat.flushOutboundQueue(peerId);
        // Edits, deletions and reactions after the messages they may be about.
        chat.edits.outbound.flush(peerId);
      },
    },
  };
}
