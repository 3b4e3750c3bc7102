// Installs one-to-one chat beside the peer features: the message store, the chat service with
// its handlers on the features' dispatcher, and the start-up and channel-opening steps it owns.

import type { PeerFeatures } from "../network/dispatch/PeerFeatures";
import type { FeatureEnvironment, PeerFeatureHooks } from "../network/links/hooks";
import type { LinkPort } from "../network/dispatch/ports";
import { ChatService, type MessageAlerts } from "./ChatService";
import { MessageStore } from "./MessageStore";

export interface ChatModule {
  chat: ChatService;
  hooks: Partial<PeerFeatureHooks>;
}

export function chatModule(
  env: FeatureEnvironment,
  features: PeerFeatures,
  links: LinkPort,
  alerts?: MessageAlerts,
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
      loadMessages: () => store.loadAll(),
      flushOutboundQueue: (peerId) => chat.flushOutboundQueue(peerId),
    },
  };
}
