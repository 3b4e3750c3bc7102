// The sidebar's peer sections: "contact requests" (pending incoming), "contacts" (accepted, with
// presence), "sent requests" (pending outgoing, which can be cancelled) and "groups", the "Add
// Contact" button, and the peer id card while there is nobody yet.

import { useId, useState } from "react";
import { useOptionalChat } from "../../messaging/ChatContext";
import { useOptionalGroups } from "../../messaging/GroupContext";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { GroupsSection } from "../groups/GroupsSection";
import { AddContactDialog } from "./AddContactDialog";
import { Avatar } from "./Avatar";
import { CopyButton } from "./CopyButton";

export function ContactSidebar({
  selectedPeerId,
  onSelectPeer,
  selectedGroupId,
  onSelectGroup = () => {},
}: {
  selectedPeerId?: string | null;
  onSelectPeer: (peerId: string) => void;
  selectedGroupId?: string | null;
  onSelectGroup?: (groupId: string) => void;
}) {
  const features = usePeerFeatures();
  const chat = useOptionalChat();
  const groups = useOptionalGroups();
  const [adding, setAdding] = useState(false);
  const requestsHeading = useId();
  const contactsHeading = useId();
  const sentHeading = useId();
  const requests = features.contacts.pendingIncoming();
  const contacts = features.contacts.accepted();
  const sent = features.contacts.pendingOutgoing();
  const hasGroups = (groups?.registry.list().length ?? 0) > 0;
  const own = features.localPeerId;
  const ownName = features.identity?.display_name || "me";

  return (
    <div className="contact-sidebar">
      <div className="button-row">
        <button type="button" onClick={() => setAdding(true)}>
          Add Contact
        </button>
      </div>
      {requests.length > 0 && (
        <section aria-labelledby={requestsHeading} className="sidebar-section">
          <h4 id={requestsHeading}>contact requests</h4>
          <ul>
            {requests.map((c) => {
              const name = c.displayName || features.displayName(c.peerId);
              return (
                <li key={c.peerId} className="peer-row">
                  <Avatar peerId={c.peerId} size={24} />
                  <span className="peer-name">{name}</span>
                  <button
                    type="button"
                    aria-label={`accept ${name}`}
                    onClick={() => features.respondToContactRequest(c.peerId, true)}
                  >
                    accept
                  </button>
                  <button
                    type="button"
                    aria-label={`decline ${name}`}
                    onClick={() => features.respondToContactRequest(c.peerId, false)}
                  >
                    decline
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {contacts.length > 0 && (
        <section aria-labelledby={contactsHeading} className="sidebar-section">
          <h4 id={contactsHeading}>contacts</h4>
          <ul>
            {contacts.map((c) => {
              const presence = features.getPeerPresence(c.peerId);
              const unread = chat?.store.unreadCount(c.peerId) ?? 0;
              const self = c.peerId === own;
              const name = self
                ? `${ownName} (you)`
                : c.displayName || features.displayName(c.peerId);
              return (
                <li key={c.peerId}>
                  <button
                    type="button"
                    className={c.peerId === selectedPeerId ? "peer-row selected" : "peer-row"}
                    onClick={() => {
                      if (unread > 0) chat?.store.clearUnread(c.peerId);
                      onSelectPeer(c.peerId);
                    }}
                  >
                    <Avatar peerId={c.peerId} size={24} presence={presence} />
                    <span className="peer-name">
                      {name}
                      {features.presence.isBot(c.peerId) && <span className="bot-mark">Bot</span>}
                      {presence !== "online" && <span className="muted"> ({presence})</span>}
                    </span>
                    {unread > 0 && (
                      <span className="unread-badge" aria-label={`${unread} unread`}>
                        {unread}
                      </span>
                    )}
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      {sent.length > 0 && (
        <section aria-labelledby={sentHeading} className="sidebar-section">
          <h4 id={sentHeading}>sent requests</h4>
          <ul>
            {sent.map((c) => {
              const name = c.displayName || c.peerId.slice(0, 8);
              return (
                <li key={c.peerId} className="peer-row">
                  <Avatar peerId={c.peerId} size={24} />
                  <span className="peer-name">
                    {name} <span className="muted">request sent</span>
                  </span>
                  <button
                    type="button"
                    className="link-button"
                    aria-label={`Cancel request to ${name}`}
                    onClick={() => features.cancelContactRequest(c.peerId)}
                  >
                    cancel
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      <GroupsSection selectedGroupId={selectedGroupId} onSelectGroup={onSelectGroup} />
      {requests.length === 0 && contacts.length === 0 && !hasGroups && own && (
        <div className="card peer-id-card">
          <p>Your Peer ID:</p>
          <p className="mono">{own.slice(0, 16)}...</p>
          <CopyButton text={own} label="Copy full peer ID" done="Copied!" />
          <p className="muted">Share this with friends to connect</p>
        </div>
      )}
      {adding && <AddContactDialog onClose={() => setAdding(false)} />}
    </div>
  );
}
