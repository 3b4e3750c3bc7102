// Contacts and pinned keys shared between the devices of this identity. History moves by sync,
// but a device also needs the contacts to show those conversations and their keys to open
// them: when a link with another own device opens, each side sends its contacts with their
// pinned keys, and the other takes those it lacks. Nothing here overrides what a device holds:
// a contact it has keeps its name, and a key it pinned stays pinned.

import { getLogger } from "../../lib/logger";
import { isDisplayName, isHexKey, isPeerId, wire, type PeerMessage } from "../dispatch/envelope";
import { rejectMessage } from "../dispatch/MessageDispatcher";
import type { LinkPort } from "../dispatch/ports";
import type { ContactBook, ContactDirection, ContactStatus } from "./ContactBook";
import type { PeerKeys } from "./PeerKeys";

const log = getLogger("sync");

/** Most contacts in one `device-contacts` message. */
export const MAX_SHARED_CONTACTS = 1000;

interface SharedContact {
  peerId: string;
  displayName: string;
  status: ContactStatus;
  direction: ContactDirection;
  x25519Public?: string;
}

function isSharedContact(value: unknown): value is SharedContact {
  if (typeof value !== "object" || value === null) return false;
  const c = value as Record<string, unknown>;
  return (
    isPeerId(c.peerId) &&
    (c.displayName === "" || isDisplayName(c.displayName)) &&
    (c.status === "pending" || c.status === "accepted") &&
    (c.direction === "incoming" || c.direction === "outgoing") &&
    (c.x25519Public === undefined || isHexKey(c.x25519Public))
  );
}

export class OwnDeviceContacts {
  constructor(
    private readonly contacts: ContactBook,
    private readonly keys: PeerKeys,
    private readonly localPeerId: () => string | null,
  ) {}

  /** Sends the contacts and their pinned keys to another device of this identity. */
  share(links: LinkPort): void {
    const local = this.localPeerId();
    if (!local) return;
    const contacts: SharedContact[] = this.contacts
      .list()
      .slice(0, MAX_SHARED_CONTACTS)
      .map((c) => {
        const key = this.keys.getPeerX25519Key(c.peerId);
        return {
          peerId: c.peerId,
          displayName: c.displayName,
          status: c.status,
          direction: c.direction,
          ...(key ? { x25519Public: key } : {}),
        };
      });
    links.sendTo(local, wire({ type: "device-contacts", contacts }));
  }

  /** Takes the contacts and keys this device lacks; only another device of this identity sends. */
  async handle(peerId: string, m: PeerMessage): Promise<void> {
    if (peerId !== this.localPeerId()) {
      rejectMessage("rejected device-contacts from", peerId);
      return;
    }
    const list = m.contacts;
    if (!Array.isArray(list) || list.length > MAX_SHARED_CONTACTS) {
      rejectMessage("rejected invalid device-contacts from", peerId);
      return;
    }
    let added = 0;
    for (const c of list) {
      if (!isSharedContact(c) || c.peerId === peerId) continue;
      const held = this.contacts.get(c.peerId);
      if (!held) {
        await this.contacts.add(c.peerId, c.displayName, c.status, c.direction);
        added++;
      } else if (held.status === "pending" && c.status === "accepted") {
        await this.contacts.setStatus(c.peerId, "accepted");
      }
      if (c.x25519Public) await this.keys.adoptFromOwnDevice(c.peerId, c.x25519Public);
    }
    if (added > 0) log.info(`took ${added} contacts from another device of this identity`);
  }
}
