// A group's member list: every member with its avatar, name, presence and safety number, removal (the creator only, no
// confirmation: the others get a new key at once), adding accepted contacts (the creator only)
// and leaving the group after a yes.

import { useId, useState } from "react";
import { getLogger } from "../../lib/logger";
import { useGroups } from "../../messaging/GroupContext";
import type { Group } from "../../messaging/GroupRegistry";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { Avatar } from "../peers/Avatar";
import { SafetyNumberScreen } from "../peers/SafetyNumberScreen";
import { useMemberName } from "./members";

const log = getLogger("app");

export function GroupMembers({ group, onLeft }: { group: Group; onLeft: () => void }) {
  const groups = useGroups();
  const features = usePeerFeatures();
  const nameOf = useMemberName();
  const [confirmingLeave, setConfirmingLeave] = useState(false);
  const [verifying, setVerifying] = useState<string | null>(null);
  const headingId = useId();
  const addHeadingId = useId();
  const local = features.localPeerId;
  const creator = local !== null && group.creatorPeerId === local;
  const addable = creator
    ? features.contacts
        .accepted()
        .filter((c) => c.peerId !== local && !group.members.includes(c.peerId))
    : [];

  const remove = (peerId: string): void => {
    groups
      .removeGroupMember(group.id, peerId)
      .catch((err: unknown) => log.error("failed to remove group member", err));
  };
  const add = (peerId: string): void => {
    groups
      .addGroupMember(group.id, peerId)
      .catch((err: unknown) => log.error("failed to add group member", err));
  };
  const leave = (): void => {
    setConfirmingLeave(false);
    groups
      .leaveGroup(group.id)
      .then(onLeft, (err: unknown) => log.error("failed to leave group", err));
  };

  if (verifying !== null) {
    return <SafetyNumberScreen peerId={verifying} onClose={() => setVerifying(null)} />;
  }

  return (
    <section className="group-members" aria-labelledby={headingId}>
      <h3 id={headingId}>members</h3>
      <ul>
        {group.members.map((peerId) => {
          const name = nameOf(peerId);
          const self = peerId === local;
          return (
            <li key={peerId} className="peer-row">
              <Avatar
                peerId={peerId}
                size={24}
                presence={self ? undefined : features.getPeerPresence(peerId)}
              />
              <span className="peer-name">{name}</span>
              {peerId === group.creatorPeerId && <span className="bot-mark">creator</span>}
              {!self && (
                <button
                  type="button"
                  className="link-button"
                  aria-label={`Safety number of ${name}`}
                  onClick={() => setVerifying(peerId)}
                >
                  safety number
                </button>
              )}
              {creator && !self && (
                <button
                  type="button"
                  className="link-button member-remove"
                  aria-label={`Remove ${name}`}
                  onClick={() => remove(peerId)}
                >
                  remove
                </button>
              )}
            </li>
          );
        })}
      </ul>
      {addable.length > 0 && (
        <section className="group-add" aria-labelledby={addHeadingId}>
          <h4 id={addHeadingId}>Add member</h4>
          <ul>
            {addable.map((c) => {
              const name = nameOf(c.peerId);
              return (
                <li key={c.peerId} className="peer-row">
                  <Avatar peerId={c.peerId} size={24} />
                  <span className="peer-name">{name}</span>
                  <button
                    type="button"
                    className="link-button"
                    aria-label={`Add ${name}`}
                    onClick={() => add(c.peerId)}
                  >
                    add
                  </button>
                </li>
              );
            })}
          </ul>
        </section>
      )}
      <div className="group-leave">
        {confirmingLeave ? (
          <div className="clear-confirm" role="group" aria-label="Leave this group?">
            <span>Leave this group?</span>
            <button type="button" className="danger" onClick={leave}>
              yes
            </button>
            <button type="button" onClick={() => setConfirmingLeave(false)}>
              no
            </button>
          </div>
        ) : (
          <button type="button" className="danger" onClick={() => setConfirmingLeave(true)}>
            Leave group
          </button>
        )}
      </div>
    </section>
  );
}
