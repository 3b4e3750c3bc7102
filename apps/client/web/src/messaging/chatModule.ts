// Installs one-to-one chat beside the peer features: the message store, the chat service with
// its handlers on the features' dispatcher, and the start-up and channel-opening steps it owns.

import type { PeerFeatures } from "../network/dispatch/PeerFeatures";
import type { FeatureEnvironment, PeerFeatureHooks } from "../network/links/hooks";
import type { LinkPort } from "../network/dispatch/ports";
import { ChatService, type MessageAlerts } from "./ChatService";
import { MessageStore } from "./MessageStore";
import {
  notificationsEnabled,
  playMessageSound,
  prepareNotifications,
  showMessageNotice,
} from "./notify";

export interface ChatModule {
  chat: ChatService;
  hooks: Partial<PeerFeatureHooks>;
}

/** The page's notices and sound for new messages; both only while the window is not focused. */
export function pageAlerts(call: FeatureEnvironment["call"]): MessageAlerts {
  return {
    wantsNotice: () => notificationsEnabled() && !document.hasFocus(),
    showNotice: (title, body) => void showMessageNotice(call, title, body),
    playSound: () => playMessageSound(),
  };
}

export function chatModule(
  env: FeatureEnvironment,
  features: PeerFeatures,
  links: LinkPort,
  alerts: MessageAlerts = pageAlerts(env.call),
): ChatModule {
  const store = new MessageStore({ call: env.call });
  const chat = new ChatService({
    call: env.call,
    store,
    links,
    localPeerId: () => features.localPeerId,
    localName: () => features.identity?.display_name ?? "",
    peerKey: (peerId) => env.dispatch.peerX25519Ref.current.get(peerId),
    recordName: (peerId, name) => features.names.record(peerId, name),
    alerts,
  });
  chat.register(features.dispatcher);
  features.names.latestSenderName = (peerId) => store.latestSenderName(peerId);
  return {
    chat,
    hooks: {
      prepareNotifications: () => prepareNotifications(env.call),
      loadMessages: () => store.loadAll(),
      flushOutboundQueue: (peerId) => chat.flushOutboundQueue(peerId),
    },
  };
}
