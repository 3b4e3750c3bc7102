// One-time migration at start-up: pinned peers with message history become accepted contacts.

import { getLogger } from "../../lib/logger";
import type { ContactBook, Invoke } from "./ContactBook";
import type { KnownKeyRow } from "./PeerKeys";

export const MIGRATION_SETTING = "contacts_migration_v1_completed";

const log = getLogger("db");

export async function migrateKnownPeersToContacts(call: Invoke, book: ContactBook): Promise<void> {
  let done: string | null = null;
  try {
    done = await call<string | null>("db_get_app_setting", { key: MIGRATION_SETTING });
  } catch {
    // A failed read counts as not set.
  }
  if (done === "true") {
    log.debug("contact migration already completed, skipping");
    return;
  }
  try {
    const keys = await call<KnownKeyRow[]>("db_get_all_known_keys");
    const withMessages = new Set(await call<string[]>("db_get_peer_ids_with_messages"));
    let migrated = 0;
    for (const key of keys) {
      if (book.has(key.peerId) || !withMessages.has(key.peerId)) continue;
      const name = key.displayName || key.peerId.slice(0, 8);
      if (!(await book.add(key.peerId, name, "accepted", "outgoing"))) {
        throw new Error(`could not store contact ${key.peerId.slice(0, 8)}`);
      }
      migrated += 1;
    }
    await call("db_set_app_setting", { key: MIGRATION_SETTING, value: "true" });
    if (migrated > 0) log.info(`migrated ${migrated} known peers with message history to contacts`);
    else log.debug("no known peers with message history to migrate");
  } catch (err) {
    log.error("failed to migrate known peers to contacts:", err);
  }
}
