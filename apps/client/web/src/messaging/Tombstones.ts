// The ids of deleted messages (tombstones), oldest first: no path adds such a message again.
// At most 50000 are kept; above that the oldest go first.

import { MAX_DELETED_IDS } from "./types";

export class Tombstones {
  // A Set keeps insertion order: the first entry is the oldest.
  private readonly ids = new Set<string>();

  has(id: string): boolean {
    return this.ids.has(id);
  }

  get size(): number {
    return this.ids.size;
  }

  /** Remembers ids as deleted, dropping the oldest above the bound. */
  add(ids: Iterable<string>): void {
    for (const id of ids) this.ids.add(id);
    if (this.ids.size <= MAX_DELETED_IDS) return;
    for (const id of this.ids) {
      this.ids.delete(id);
      if (this.ids.size <= MAX_DELETED_IDS) break;
    }
  }

  /** Takes the stored ids as they are (the backend keeps them within the bound). */
  load(ids: readonly unknown[]): void {
    for (const id of ids) if (typeof id === "string") this.ids.add(id);
  }

  clear(): void {
    this.ids.clear();
  }
}
