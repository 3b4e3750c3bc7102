// The groups this user belongs to and their keys. Every change is made in memory first (the
// views redraw) and then written to the store; a failed write is logged and the change stays.
// Keys are stored only sealed at rest; a key an older version stored in the clear is sealed
// again when it is loaded.

import { getLogger } from "../lib/logger";
import { ChangeNotifier } from "../lib/store";
import type { Invoke } from "./MessageStore";

export interface Group {
  /** A ULID. */
  id: string;
  name: string;
  /** Every member, the creator included. */
  members: string[];
  /** Who created the group: the only one who may remove (or add) members. */
  creatorPeerId?: string;
  /** Unix seconds, on records loaded from the store. */
  createdAt?: number;
}

const log = getLogger("app");

const HEX_KEY = /^[0-9a-fA-F]{64}$/;

export function isGroupKey(value: unknown): value is string {
  return typeof value === "string" && HEX_KEY.test(value);
}

function isStoredGroup(value: unknown): value is Group {
  const g = value as Partial<Group> | null;
  return (
    typeof g?.id === "string" &&
    typeof g.name === "string" &&
    Array.isArray(g.members) &&
    g.members.every((m) => typeof m === "string")
  );
}

export class GroupRegistry extends ChangeNotifier {
  private readonly groups = new Map<string, Group>();
  private readonly keys = new Map<string, string>();
  /** Raised whenever a key is set or dropped: views that decrypt try again. */
  keyVersion = 0;

  constructor(private readonly call: Invoke) {
    super();
  }

  list(): Group[] {
    return [...this.groups.values()];
  }

  get(id: string): Group | undefined {
    return this.groups.get(id);
  }

  has(id: string): boolean {
    return this.groups.has(id);
  }

  key(id: string): string | undefined {
    return this.keys.get(id);
  }

  /** Puts the key in use at once, then stores it sealed at rest. */
  async setKey(groupId: string, key: string): Promise<void> {
    this.keys.set(groupId, key);
    this.keyVersion += 1;
    this.changed();
    try {
      const sealed = await this.call<string>("encrypt_at_rest", { plaintextHex: key });
      await this.call("db_save_group_key", { groupId, symmetricKey: sealed });
    } catch (err) {
      log.warn("failed to persist group key:", err);
    }
  }

  /** Adds a group not held yet and stores it; false (nothing changed) when it is held. */
  add(group: Group, failure = "failed to persist group:"): boolean {
    if (this.groups.has(group.id)) return false;
    this.groups.set(group.id, { ...group, members: [...group.members] });
    this.changed();
    this.writeGroup(group, failure);
    return true;
  }

  /** Adds members to a held group (the store adds the new ones); false when none was new. */
  addMembers(groupId: string, peerIds: readonly string[]): boolean {
    const group = this.groups.get(groupId);
    if (!group) return false;
    const added = peerIds.filter((p) => !group.members.includes(p));
    if (added.length === 0) return false;
    const updated = { ...group, members: [...group.members, ...added] };
    this.groups.set(groupId, updated);
    this.changed();
    this.writeGroup(updated, "failed to add group member:");
    return true;
  }

  removeMember(groupId: string, peerId: string): boolean {
    const group = this.groups.get(groupId);
    if (!group || !group.members.includes(peerId)) return false;
    this.groups.set(groupId, { ...group, members: group.members.filter((m) => m !== peerId) });
    this.changed();
    this.call("db_remove_group_member", { groupId, peerId }).catch((err: unknown) =>
      log.warn("failed to remove group member:", err),
    );
    return true;
  }

  /** Forgets a group and its key, here and in the store. */
  delete(groupId: string): void {
    if (!this.groups.delete(groupId)) return;
    if (this.keys.delete(groupId)) this.keyVersion += 1;
    this.changed();
    this.call("db_delete_group", { id: groupId }).catch((err: unknown) =>
      log.warn("failed to delete group:", err),
    );
  }

  /** Start-up: the groups, and beside them their keys (opened from their sealed form). */
  async load(): Promise<void> {
    const keyRows = this.call<{ groupId: string; symmetricKey: string }[]>("db_get_all_group_keys");
    keyRows.catch(() => {}); // Its failure is taken below, once the groups are in.
    try {
      const rows = await this.call<unknown[]>("db_get_groups");
      let count = 0;
      for (const row of Array.isArray(rows) ? rows : []) {
        if (!isStoredGroup(row)) continue;
        const group: Group = { id: row.id, name: row.name, members: [...row.members] };
        if (row.creatorPeerId) group.creatorPeerId = row.creatorPeerId;
        if (typeof row.createdAt === "number") group.createdAt = row.createdAt;
        this.groups.set(group.id, group);
        count++;
      }
      if (count > 0) this.changed();
      log.info(`loaded ${count} groups`);
    } catch (err) {
      log.warn("failed to load groups:", err);
    }
    let loaded = 0;
    try {
      const rows = await keyRows;
      // Opened side by side, each entered as it opens.
      await Promise.all(
        (Array.isArray(rows) ? rows : []).map(async (row) => {
          const key = await this.call<string>("decrypt_at_rest", {
            ciphertextHex: row.symmetricKey,
          });
          this.keys.set(row.groupId, key);
          loaded++;
          if (key === row.symmetricKey && key.length === 64) {
            // Stored in the clear by an older version: sealed now.
            const sealed = await this.call<string>("encrypt_at_rest", { plaintextHex: key });
            await this.call("db_save_group_key", { groupId: row.groupId, symmetricKey: sealed });
          }
        }),
      );
      log.info(`loaded ${loaded} group keys`);
    } catch (err) {
      log.warn("failed to load group keys:", err);
    }
    if (loaded > 0) {
      this.keyVersion += 1;
      this.changed();
    }
  }

  private writeGroup(group: Group, failure: string): void {
    this.call("db_create_group", {
      id: group.id,
      name: group.name,
      members: group.members,
      creatorPeerId: group.creatorPeerId ?? "",
    }).catch((err: unknown) => log.warn(failure, err));
  }
}
