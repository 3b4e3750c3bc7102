// The features the app installs into its network service: the network's own (keys, contacts,
// presence, typing, calls) and, beside them on the same dispatcher and ports, the messaging
// features (chat, groups, history sync, file transfer). A new feature plugs in here: it
// registers its handlers on `net.peerFeatures.dispatcher`, returns the hooks it needs, and the
// screens reach it through a React context of its own (see `AppServices.tsx`).

import { chatModule } from "../messaging/chatModule";
import type { ChatService } from "../messaging/ChatService";
import { fileModule } from "../messaging/files/fileModule";
import type { FileTransferManager } from "../messaging/files/FileTransferManager";
import type { FileTransfers } from "../messaging/files/FileTransfers";
import type { GroupService } from "../messaging/GroupService";
import { networkFeaturesModule } from "../network/dispatch/networkModule";
import type { PeerFeaturesOptions } from "../network/dispatch/PeerFeatures";
import { combineHooks, type FeatureEnvironment, type FeatureModule } from "../network/links/hooks";

/** Everything installed, with the messaging services the screens are given. */
export interface AppFeatureModule extends FeatureModule {
  chat: ChatService;
  groups: GroupService;
  files: FileTransferManager;
  transfers: FileTransfers;
}

export function peerFeaturesModule(
  env: FeatureEnvironment,
  options: Omit<PeerFeaturesOptions, "ports" | "call" | "keyMap" | "keyEvents"> = {},
): AppFeatureModule {
  const net = networkFeaturesModule(env, options);
  const features = net.peerFeatures;
  const chat = chatModule(env, features, net.ports.links);
  const files = fileModule(env, features.dispatcher, net.ports.links, env.dispatch.connMgr, {
    store: chat.chat.store,
    localPeerId: () => features.localPeerId,
    localName: () => features.identity?.display_name ?? "",
  });
  return {
    peerFeatures: features,
    calls: net.calls,
    contacts: net.contacts,
    chat: chat.chat,
    groups: chat.groups,
    files: files.files,
    transfers: files.transfers,
    // Several parts may own the same hook: each runs, in this order (a spread would keep only
    // the last one's).
    hooks: combineHooks([net.peerHooks, chat.hooks, files.hooks, net.callHooks]),
  };
}
