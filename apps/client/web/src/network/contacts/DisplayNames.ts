// The cache of peer display names: filled from the pinned keys at start-up and updated from
// contact and chat messages; each update is also written to the pinned key row.

import { getLogger } from "../../lib/logger";
import { ChangeNotifier } from "../../lib/store";
import type { Invoke } from "./ContactBook";

const log = getLogger("db");

export class DisplayNames extends ChangeNotifier {
  private readonly names = new Map<string, string>();
  /** The `senderName` of the newest message in memory from a peer (set by the message store). */
  latestSenderName: (peerId: string) => string | undefined = () => undefined;

  constructor(private readonly call: Invoke) {
    super();
  }

  /** Fills the cache without writing back (names read from the store). */
  prime(peerId: string, name: string): void {
    if (name === "" || this.names.get(peerId) === name) return;
    this.names.set(peerId, name);
    this.changed();
  }

  /** Records a name a peer announced and writes it to its pinned key row. */
  record(peerId: string, name: string): void {
    if (this.names.get(peerId) !== name) {
      this.names.set(peerId, name);
      this.changed();
    }
    this.call("db_update_known_key_display_name", { peerId, displayName: name }).catch((err) =>
      log.error("failed to update known key display name:", err),
    );
  }

  /** The cached name, else the newest message's sender name, else none. */
  get(peerId: string): string | undefined {
    return this.names.get(peerId) || this.latestSenderName(peerId) || undefined;
  }

  /** The name to show: the known name or "Unknown (<last six of the peer id>)". */
  label(peerId: string): string {
    return this.get(peerId) ?? `Unknown (${peerId.slice(-6)})`;
  }
}
