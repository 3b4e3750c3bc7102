// Duplicate suppression for reactions, edits and deletions: a key seen within the last five
// minutes is a repeat.

export const REPLAY_WINDOW_MS = 300_000;
export const MAX_REPLAY_KEYS = 10_000;

export class ReplayGuard {
  // Insertion order is the order in which keys were first added.
  private readonly seen = new Map<string, number>();

  constructor(private readonly now: () => number = Date.now) {}

  /** True when the key was seen within the window; otherwise records it and returns false. */
  isReplay(key: string): boolean {
    const now = this.now();
    const at = this.seen.get(key);
    if (at !== undefined && now - at < REPLAY_WINDOW_MS) return true;
    // A key seen long ago is stored again as if new, so it moves to the end of the order.
    this.seen.delete(key);
    this.seen.set(key, now);
    this.prune(now);
    return false;
  }

  /** Forgets a key: the next time it is seen it is new again. */
  forget(key: string): void {
    this.seen.delete(key);
  }

  get size(): number {
    return this.seen.size;
  }

  private prune(now: number): void {
    if (this.seen.size <= MAX_REPLAY_KEYS) return;
    for (const [key, at] of this.seen) {
      if (now - at >= REPLAY_WINDOW_MS) this.seen.delete(key);
    }
    for (const key of this.seen.keys()) {
      if (this.seen.size <= MAX_REPLAY_KEYS) break;
      this.seen.delete(key);
    }
  }
}

export const replayKeys = {
  reaction: (op: "add" | "remove", peerId: string, messageId: string, emoji: string) =>
    `reaction:${op}:${peerId}:${messageId}:${emoji}`,
  edit: (peerId: string, messageId: string, newBody: string) =>
    `edit:${peerId}:${messageId}:${newBody}`,
  delete: (peerId: string, messageId: string) => `delete:${peerId}:${messageId}`,
};
