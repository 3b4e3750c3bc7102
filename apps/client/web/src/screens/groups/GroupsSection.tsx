// The sidebar's "groups": every group held, with its unread count (else its member count), and
// "+ new group" once there are at least two contacts to invite.

import { useId, useState } from "react";
import { useOptionalChat } from "../../messaging/ChatContext";
import { useOptionalGroups } from "../../messaging/GroupContext";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { GroupIcon } from "./GroupIcon";
import { memberCountText } from "./members";
import { NewGroupForm } from "./NewGroupForm";

export function GroupsSection({
  selectedGroupId,
  onSelectGroup,
}: {
  selectedGroupId?: string | null;
  onSelectGroup: (groupId: string) => void;
}) {
  const groups = useOptionalGroups();
  const chat = useOptionalChat();
  const features = usePeerFeatures();
  const [creating, setCreating] = useState(false);
  const headingId = useId();
  if (!groups) return null;

  const list = groups.registry.list();
  const local = features.localPeerId;
  const invitable = features.contacts.accepted().filter((c) => c.peerId !== local);
  const canCreate = invitable.length > 1;
  if (list.length === 0 && !canCreate) return null;

  return (
    <section aria-labelledby={headingId} className="sidebar-section">
      <h4 id={headingId}>groups</h4>
      <ul>
        {list.map((g) => {
          const unread = chat?.store.unreadCount(g.id) ?? 0;
          return (
            <li key={g.id}>
              <button
                type="button"
                className={g.id === selectedGroupId ? "peer-row selected" : "peer-row"}
                onClick={() => onSelectGroup(g.id)}
              >
                <GroupIcon size={24} />
                <span className="peer-name">{g.name}</span>
                {unread > 0 ? (
                  <span className="unread-badge" aria-label={`${unread} unread`}>
                    {unread}
                  </span>
                ) : (
                  <span
                    className="member-count"
                    aria-label={memberCountText(g.members.length)}
                    title={memberCountText(g.members.length)}
                  >
                    {g.members.length}
                  </span>
                )}
              </button>
            </li>
          );
        })}
      </ul>
      {canCreate &&
        (creating ? (
          <NewGroupForm
            contacts={invitable}
            onCancel={() => setCreating(false)}
            onCreated={(group) => {
              setCreating(false);
              onSelectGroup(group.id);
            }}
          />
        ) : (
          <button type="button" className="link-button" onClick={() => setCreating(true)}>
            + new group
          </button>
        ))}
    </section>
  );
}
