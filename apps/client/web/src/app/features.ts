// The features the app installs into its network service: the network's own (keys, contacts,
// presence, typing, calls) and, beside them on the same dispatcher and ports, the messaging
// features (chat, groups, history sync, file transfer). A new feature plugs in here: it
// registers its handlers on `net.peerFeatures.dispatcher`, returns the hooks it needs, and the
// screens reach it through a React context of its own (see `AppServices.tsx`).

import { chatModule, coMembersOf } from "../messaging/chatModule";
import type { ChatService } from "../messaging/ChatService";
import { fileModule } from "../messaging/files/fileModule";
import type { FileTransferManager } from "../messaging/files/FileTransferManager";
import type { FileTransfers } from "../messaging/files/FileTransfers";
import type { Group } from "../messaging/GroupRegistry";
import type { GroupService } from "../messaging/GroupService";
import type { Mailbox } from "../messaging/mailbox/Mailbox";
import { mailboxModule } from "../messaging/mailbox/mailboxModule";
import { networkFeaturesModule } from "../network/dispatch/networkModule";
import type { PeerFeaturesOptions } from "../network/dispatch/PeerFeatures";
import {
  combineHooks,
  noContacts,
  withCoMembers,
  type FeatureEnvironment,
  type FeatureModule,
} from "../network/links/hooks";

/** Everything installed, with the messaging services the screens are given. */
export interface AppFeatureModule extends FeatureModule {
  chat: ChatService;
  groups: GroupService;
  files: FileTransferManager;
  transfers: FileTransfers;
  mailbox: Mailbox;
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
  const mail = mailboxModule(env, features, chat, net.ports.links);
  // Members of a shared group link directly, like contacts; what authorises such a link is the
  // membership, so a peer that shares no group any more and is no contact is unlinked.
  // The member lists are kept as they were, so that the comparison holds also when the own id
  // became known after they last changed.
  const snapshot = (): Group[] =>
    chat.registry.list().map((g) => ({ ...g, members: [...g.members] }));
  let before = snapshot();
  chat.registry.subscribe(() => {
    const now = snapshot();
    const local = features.localPeerId;
    const still = coMembersOf(now, local);
    for (const peerId of coMembersOf(before, local)) {
      if (!still.has(peerId) && !features.contacts.get(peerId)) env.unlink(peerId);
    }
    before = now;
  });
  return {
    peerFeatures: features,
    calls: net.calls,
    contacts: withCoMembers(net.contacts ?? noContacts, chat.coMembers),
    chat: chat.chat,
    groups: chat.groups,
    files: files.files,
    transfers: files.transfers,
    mailbox: mail.mailbox,
    // Several parts may own the same hook: each runs, in this order (a spread would keep only
    // the last one's).
    hooks: combineHooks([net.peerHooks, chat.hooks, files.hooks, mail.hooks, net.callHooks]),
  };
}
