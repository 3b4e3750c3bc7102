// Groups between peers: creating one, inviting its members with the group key sealed for each of
// them, removing a member (with a new key for those who stay), adding one (the creator only),
// leaving, and the inbound `group-invite`, `group-member-removed` and `group-leave` with their
// checks. Every member holds its own copy of the group; the copies meet through these messages
// and through the invites re-sent (with the current key) each time two members connect.
//
// Invites from the creator may also add members to a group already held (never remove any):
// that is how an added member becomes known to members that were offline when it was added.

import { getLogger } from "../lib/logger";
import { counters } from "../lib/metrics";
import {
  id8,
  isDisplayName,
  isNonEmptyString,
  isPeerId,
  MAX_GROUP_MEMBERS,
  type PeerMessage,
  wire,
} from "../network/dispatch/envelope";
import { rejectMessage, type MessageDispatcher } from "../network/dispatch/MessageDispatcher";
import type { LinkPort } from "../network/dispatch/ports";
import type { ChatService } from "./ChatService";
import { GroupRegistry, isGroupKey, type Group } from "./GroupRegistry";
import type { Invoke } from "./MessageStore";
import { newUlid } from "./ulid";

const log = getLogger("app");
const cryptoLog = getLogger("crypto");

export interface GroupServiceOptions {
  call: Invoke;
  registry: GroupRegistry;
  chat: ChatService;
  links: LinkPort;
  /** The local peer id, or null before the identity is known. */
  localPeerId: () => string | null;
  /** The X25519 public key of a peer, when known. */
  peerKey: (peerId: string) => string | undefined;
  now?: () => number;
}

/** The group record as it travels inside an invite. */
function wireGroup(group: Group): Record<string, unknown> {
  const record: Record<string, unknown> = {
    id: group.id,
    name: group.name,
    members: group.members,
  };
  if (group.creatorPeerId) record.creatorPeerId = group.creatorPeerId;
  if (group.createdAt !== undefined) record.createdAt = group.createdAt;
  return record;
}

/** The group of a valid invite, or null. */
function invitedGroup(value: unknown): Group | null {
  if (typeof value !== "object" || value === null) return null;
  const g = value as Record<string, unknown>;
  // The name is shown like a display name and bounded the same way; every member is a peer id.
  if (!isNonEmptyString(g.id) || !isDisplayName(g.name)) return null;
  if (!Array.isArray(g.members) || g.members.length > MAX_GROUP_MEMBERS) return null;
  if (!g.members.every(isPeerId)) return null;
  const group: Group = { id: g.id, name: g.name, members: [...new Set(g.members as string[])] };
  if (isNonEmptyString(g.creatorPeerId)) group.creatorPeerId = g.creatorPeerId;
  return group;
}

const gid8 = (groupId: string) => groupId.slice(0, 8);

/** Drops an inbound group message: a warning, and the count of rejected messages. */
function refuse(text: string): void {
  log.warn(text);
  counters.increment("webrtc.rejected");
}

export class GroupService {
  readonly registry: GroupRegistry;

  constructor(private readonly options: GroupServiceOptions) {
    this.registry = options.registry;
  }

  register(dispatcher: MessageDispatcher): void {
    dispatcher.on("group-invite", (peerId, message) => this.handleInvite(peerId, message));
    dispatcher.on("group-member-removed", (peerId, message) =>
      this.handleMemberRemoved(peerId, message),
    );
    dispatcher.on("group-leave", (peerId, message) => this.handleLeave(peerId, message));
  }

  /**
   * Creates a group of the chosen peers and us (the creator, first), with a new key, and invites
   * the members whose channel is open; the others get their invite when they next connect.
   */
  async createGroup(name: string, memberIds: readonly string[]): Promise<Group> {
    const local = this.options.localPeerId();
    if (!local) throw new Error("no identity");
    const now = (this.options.now ?? Date.now)();
    const group: Group = {
      id: newUlid(now),
      name,
      members: [...new Set([local, ...memberIds])],
      creatorPeerId: local,
    };
    this.registry.add(group);
    let key: string | undefined;
    try {
      key = await this.options.call<string>("generate_group_key");
      await this.registry.setKey(group.id, key);
    } catch (err) {
      cryptoLog.error("failed to generate group key:", err);
    }
    for (const member of group.members) {
      if (member !== local) await this.invite(member, group, key);
    }
    return group;
  }

  /** Sends the peers in a group their invites (with the current key) over their open channels. */
  async inviteMembers(groupId: string): Promise<void> {
    const group = this.registry.get(groupId);
    const local = this.options.localPeerId();
    if (!group || !local) return;
    const key = this.registry.key(groupId);
    for (const member of group.members) {
      if (member !== local) await this.invite(member, group, key);
    }
  }

  /**
   * Removes a member: a new key first (without one nothing changes), then the member list, the
   * notice to those who stay, and their invites with the new key. The removed peer is told
   * nothing and gets no key.
   */
  async removeGroupMember(groupId: string, peerId: string): Promise<void> {
    const group = this.registry.get(groupId);
    if (!group) return;
    let key: string;
    try {
      key = await this.options.call<string>("generate_group_key");
    } catch (err) {
      cryptoLog.error("failed to rotate group key, aborting member removal:", err);
      return;
    }
    this.registry.removeMember(groupId, peerId);
    await this.registry.setKey(groupId, key);
    cryptoLog.info(`rotated group key after removing ${id8(peerId)}...`);
    this.options.chat.fanOut(
      groupId,
      wire({ type: "group-member-removed", groupId, removedPeerId: peerId }),
    );
    await this.inviteMembers(groupId);
  }

  /**
   * Adds a peer to a group this user created: the new member gets an invite with the current
   * key, and the others an invite listing it (the creator's invites add members).
   */
  async addGroupMember(groupId: string, peerId: string): Promise<void> {
    const group = this.registry.get(groupId);
    const local = this.options.localPeerId();
    if (!group || !local || group.creatorPeerId !== local) return;
    if (!this.registry.addMembers(groupId, [peerId])) return;
    log.info(`added ${id8(peerId)}... to group ${gid8(groupId)}...`);
    await this.inviteMembers(groupId);
  }

  /** Tells the others, then forgets the group and its key here. */
  leaveGroup(groupId: string): Promise<void> {
    if (!this.registry.has(groupId)) return Promise.resolve();
    this.options.chat.fanOut(groupId, wire({ type: "group-leave", groupId }));
    this.registry.delete(groupId);
    log.info(`left group ${gid8(groupId)}...`);
    return Promise.resolve();
  }

  /** Opening sequence: the peer gets an invite with the current key of every group we share. */
  async resendGroupKeys(peerId: string): Promise<void> {
    const local = this.options.localPeerId();
    if (!local) return;
    for (const group of this.registry.list()) {
      if (!group.members.includes(local) || !group.members.includes(peerId)) continue;
      if (await this.invite(peerId, group, this.registry.key(group.id))) {
        log.info(`re-sent group key for ${gid8(group.id)}... to ${id8(peerId)}...`);
      } else {
        log.warn(`failed to re-send group key for ${gid8(group.id)}... to ${id8(peerId)}...`);
      }
    }
  }

  /** Sends one member its invite, the key sealed for it when its agreement key is known. */
  private async invite(memberId: string, group: Group, key: string | undefined): Promise<boolean> {
    if (!this.options.links.isConnected(memberId)) return false;
    const message: PeerMessage = { type: "group-invite", group: wireGroup(group) };
    const agreementKey = this.options.peerKey(memberId);
    if (key && agreementKey) {
      try {
        message.encryptedGroupKey = await this.options.call<string>("encrypt_for_peer", {
          remoteX25519PublicHex: agreementKey,
          remotePeerId: memberId,
          plaintext: key,
        });
      } catch (err) {
        cryptoLog.warn("failed to encrypt group key", err);
      }
    }
    if (key && message.encryptedGroupKey === undefined) {
      cryptoLog.warn(`group key for ${gid8(group.id)}... not sent to ${id8(memberId)}... yet`);
    }
    return this.options.links.sendTo(memberId, wire(message));
  }

  // Incoming.

  private async handleInvite(peerId: string, m: PeerMessage): Promise<void> {
    const invited = invitedGroup(m.group);
    if (!invited) {
      rejectMessage("rejected invalid group invite from", peerId);
      return;
    }
    const local = this.options.localPeerId();
    const held = this.registry.get(invited.id);
    if (!held) {
      // A new group: only from one of its members, and only one we are in.
      if (!invited.members.includes(peerId) || !local || !invited.members.includes(local)) {
        refuse(`rejected group invite from ${id8(peerId)}... — not a member of ${invited.name}`);
        return;
      }
      this.registry.add(invited, "failed to persist group invite:");
      log.info(`received group invite: ${invited.name} from ${id8(peerId)}...`);
    } else if (held.creatorPeerId === peerId) {
      // The creator's invite may list members added since; it removes none.
      const added = invited.members.filter((p) => !held.members.includes(p));
      if (added.length > 0 && this.registry.addMembers(held.id, added)) {
        log.info(`${added.length} members added to group ${gid8(held.id)}...`);
      }
    }

    if (typeof m.encryptedGroupKey !== "string") return;
    const agreementKey = this.options.peerKey(peerId);
    if (!agreementKey) return;
    let key: string;
    try {
      key = await this.options.call<string>("decrypt_from_peer", {
        remoteX25519PublicHex: agreementKey,
        remotePeerId: peerId,
        ciphertextHex: m.encryptedGroupKey,
      });
    } catch (err) {
      cryptoLog.warn("failed to decrypt group key", err);
      return;
    }
    if (!isGroupKey(key)) {
      refuse(`rejected invalid group key format from ${id8(peerId)}...`);
      return;
    }
    const group = this.registry.get(invited.id) ?? invited;
    if (!group.members.includes(peerId)) {
      refuse(`rejected group key from ${id8(peerId)}... — not a member of ${group.name}`);
      return;
    }
    if (this.registry.key(group.id) === key) return;
    await this.registry.setKey(group.id, key);
    cryptoLog.info(`received group key for ${group.name}`);
  }

  private handleMemberRemoved(peerId: string, m: PeerMessage): void {
    if (!isNonEmptyString(m.groupId) || !isNonEmptyString(m.removedPeerId)) {
      rejectMessage("rejected invalid group-member-removed from", peerId);
      return;
    }
    const group = this.registry.get(m.groupId);
    if (!group) {
      refuse(`rejected group-member-removed for unknown group ${gid8(m.groupId)}...`);
      return;
    }
    if (group.creatorPeerId !== peerId) {
      refuse(`rejected group-member-removed from ${id8(peerId)}... — not the group creator`);
      return;
    }
    this.registry.removeMember(m.groupId, m.removedPeerId);
    log.info(`member removed from group ${gid8(m.groupId)}...`);
  }

  private handleLeave(peerId: string, m: PeerMessage): void {
    if (!isNonEmptyString(m.groupId)) {
      rejectMessage("rejected invalid group-leave from", peerId);
      return;
    }
    if (this.registry.removeMember(m.groupId, peerId)) {
      log.info(`${id8(peerId)}... left group ${gid8(m.groupId)}...`);
    }
  }
}
