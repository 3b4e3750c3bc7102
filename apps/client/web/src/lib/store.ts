// The change notifier every frontend store uses: a version number raised on each change and a
// list of subscribers. Views subscribe with useStoreVersion and re-read the store when the
// version moves.

import { useSyncExternalStore } from "react";

export class ChangeNotifier {
  private versionValue = 0;
  private readonly listeners = new Set<() => void>();

  get version(): number {
    return this.versionValue;
  }

  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly getVersion = (): number => this.versionValue;

  /** Raises the version and tells every subscriber. */
  protected changed(): void {
    this.versionValue += 1;
    for (const listener of Array.from(this.listeners)) listener();
  }
}

/** Re-renders the calling component whenever the store changes; returns the store's version. */
export function useStoreVersion(store: ChangeNotifier): number {
  return useSyncExternalStore(store.subscribe, store.getVersion, store.getVersion);
}
