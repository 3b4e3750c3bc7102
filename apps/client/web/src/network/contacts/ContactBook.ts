// The contact list in memory, mirrored to the backend. Every change updates memory first,
// notifies the screens, then calls the store command; a failed command is logged and the
// memory state stands.

import { invoke } from "../../lib/bridge";
import { getLogger } from "../../lib/logger";
import { ChangeNotifier } from "../../lib/store";

export type ContactStatus = "pending" | "accepted";
export type ContactDirection = "incoming" | "outgoing";

export interface Contact {
  peerId: string;
  displayName: string;
  /** Milliseconds; when the record was made in this frontend (or loaded from the store). */
  addedAt: number;
  status: ContactStatus;
  direction: ContactDirection;
}

/** `ContactRow` of the store: `addedAt` in Unix seconds. */
interface ContactRow {
  peerId: string;
  displayName: string;
  addedAt: number;
  status: string;
  direction: string;
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

const log = getLogger("db");

export class ContactBook extends ChangeNotifier {
  private readonly contacts = new Map<string, Contact>();

  constructor(
    private readonly call: Invoke = invoke,
    private readonly now: () => number = Date.now,
  ) {
    super();
  }

  list(): Contact[] {
    return Array.from(this.contacts.values());
  }

  accepted(): Contact[] {
    return this.list().filter((c) => c.status === "accepted");
  }

  pendingIncoming(): Contact[] {
    return this.list().filter((c) => c.status === "pending" && c.direction === "incoming");
  }

  /** Requests this user sent that are not answered yet. */
  pendingOutgoing(): Contact[] {
    return this.list().filter((c) => c.status === "pending" && c.direction === "outgoing");
  }

  get(peerId: string): Contact | undefined {
    return this.contacts.get(peerId);
  }

  has(peerId: string): boolean {
    return this.contacts.has(peerId);
  }

  is(peerId: string, status: ContactStatus, direction?: ContactDirection): boolean {
    const c = this.contacts.get(peerId);
    return !!c && c.status === status && (direction === undefined || c.direction === direction);
  }

  add(
    peerId: string,
    displayName: string,
    status: ContactStatus,
    direction: ContactDirection,
  ): Promise<boolean> {
    this.contacts.set(peerId, { peerId, displayName, addedAt: this.now(), status, direction });
    this.changed();
    return this.persist("failed to persist contact:", "db_add_contact", {
      peerId,
      displayName,
      status,
      direction,
    });
  }

  setStatus(peerId: string, status: ContactStatus): Promise<boolean> {
    const c = this.contacts.get(peerId);
    if (c) {
      this.contacts.set(peerId, { ...c, status });
      this.changed();
    }
    return this.persist("failed to update contact status:", "db_update_contact_status", {
      peerId,
      status,
    });
  }

  setDisplayName(peerId: string, displayName: string): Promise<boolean> {
    const c = this.contacts.get(peerId);
    if (c && displayName !== "") {
      this.contacts.set(peerId, { ...c, displayName });
      this.changed();
    }
    return this.persist(
      "failed to update contact display name:",
      "db_update_contact_display_name",
      {
        peerId,
        displayName,
      },
    );
  }

  remove(peerId: string): Promise<boolean> {
    if (this.contacts.delete(peerId)) this.changed();
    return this.persist("failed to remove contact:", "db_remove_contact", { peerId });
  }

  /** Replaces memory with the stored contacts; a failure leaves memory as it was. */
  async load(): Promise<void> {
    let rows: ContactRow[];
    try {
      rows = await this.call<ContactRow[]>("db_get_contacts");
    } catch (err) {
      log.error("failed to load contacts:", err);
      return;
    }
    this.contacts.clear();
    for (const row of rows) {
      if (row.status !== "pending" && row.status !== "accepted") continue;
      const direction = row.direction === "incoming" ? "incoming" : "outgoing";
      this.contacts.set(row.peerId, {
        peerId: row.peerId,
        displayName: row.displayName,
        addedAt: row.addedAt * 1000,
        status: row.status,
        direction,
      });
    }
    log.info(`loaded ${this.contacts.size} contacts`);
    this.changed();
  }

  /** Runs the store command; false (after logging) when it failed. */
  private async persist(
    failure: string,
    cmd: string,
    args: Record<string, unknown>,
  ): Promise<boolean> {
    try {
      await this.call(cmd, args);
      return true;
    } catch (err) {
      log.error(failure, err);
      return false;
    }
  }
}
