// "+ new group": a name and the accepted contacts to invite; "create" needs a name and at least
// one of them.

import { useId, useState } from "react";
import { getLogger } from "../../lib/logger";
import { useGroups } from "../../messaging/GroupContext";
import type { Group } from "../../messaging/GroupRegistry";
import type { Contact } from "../../network/contacts/ContactBook";
import { MAX_DISPLAY_NAME } from "../../network/dispatch/envelope";
import { useMemberName } from "./members";

const log = getLogger("app");

export function NewGroupForm({
  contacts,
  onCreated,
  onCancel,
}: {
  /** The contacts that may be invited, in the order they are offered. */
  contacts: readonly Contact[];
  onCreated: (group: Group) => void;
  onCancel: () => void;
}) {
  const groups = useGroups();
  const nameOf = useMemberName();
  const [name, setName] = useState("");
  const [chosen, setChosen] = useState<ReadonlySet<string>>(new Set());
  const [creating, setCreating] = useState(false);
  const formId = useId();
  const members = contacts.map((c) => c.peerId).filter((peerId) => chosen.has(peerId));
  const trimmed = name.trim();
  const valid = trimmed !== "" && members.length > 0 && !creating;

  const toggle = (peerId: string): void =>
    setChosen((old) => {
      const next = new Set(old);
      if (!next.delete(peerId)) next.add(peerId);
      return next;
    });

  const create = (): void => {
    if (!valid) return;
    setCreating(true);
    groups.createGroup(trimmed, members).then(onCreated, (err: unknown) => {
      log.error("failed to create group", err);
      setCreating(false);
    });
  };

  return (
    <form
      className="new-group-form"
      aria-label="New group"
      onSubmit={(event) => {
        event.preventDefault();
        create();
      }}
    >
      <input
        type="text"
        aria-label="Group name"
        placeholder="Group name..."
        maxLength={MAX_DISPLAY_NAME}
        value={name}
        autoFocus
        onChange={(event) => setName(event.target.value)}
      />
      <fieldset>
        <legend>members</legend>
        {contacts.map((c) => {
          const id = `${formId}-${c.peerId}`;
          return (
            <div key={c.peerId} className="checkbox-row">
              <input
                id={id}
                type="checkbox"
                checked={chosen.has(c.peerId)}
                onChange={() => toggle(c.peerId)}
              />
              <label htmlFor={id}>{nameOf(c.peerId)}</label>
            </div>
          );
        })}
      </fieldset>
      <div className="button-row">
        <button type="submit" className="primary" disabled={!valid}>
          create
        </button>
        <button type="button" onClick={onCancel}>
          cancel
        </button>
      </div>
    </form>
  );
}
