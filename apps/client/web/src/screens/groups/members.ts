// How a group shows its members: a member's name is the own display name for the own id; else the
// contact's name, a name the peer announced, or the sender name of its newest message; else
// "Unknown (<last six characters of the id>)".

import { useCallback } from "react";
import { useOptionalChat } from "../../messaging/ChatContext";
import type { ChatService } from "../../messaging/ChatService";
import type { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";

export function memberName(
  peerId: string,
  features: PeerFeatures,
  chat: ChatService | null,
): string {
  if (peerId === features.localPeerId) return features.identity?.display_name || "you";
  return (
    features.contacts.get(peerId)?.displayName ||
    features.names.get(peerId) ||
    chat?.store.latestSenderName(peerId) ||
    `Unknown (${peerId.slice(-6)})`
  );
}

/**
 * `memberName` for the calling screen. The function changes whenever a name could have: memoised
 * views that take it redraw then.
 */
export function useMemberName(): (peerId: string) => string {
  const features = usePeerFeatures();
  const chat = useOptionalChat();
  const contactsVersion = features.contacts.version;
  const namesVersion = features.names.version;
  const storeVersion = chat?.store.version;
  const ownName = features.identity?.display_name;
  return useCallback(
    (peerId: string) => memberName(peerId, features, chat),
    // The versions and the own name stand for what memberName reads.
    [features, chat, contactsVersion, namesVersion, storeVersion, ownName],
  );
}

/** "1 member", "3 members". */
export function memberCountText(count: number): string {
  return count === 1 ? "1 member" : `${count} members`;
}
