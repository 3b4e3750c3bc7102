// Typed access to this device's settings in the webview's persistent key-value storage.
// Every key starts with "lumafern:"; a key that is not stored, or storage that cannot be read,
// counts as absent, and a failing write is reported to the caller instead of thrown.

export const PREF_KEYS = {
  theme: "lumafern:theme",
  notifications: "lumafern:notifications",
  sounds: "lumafern:sounds",
  soundChoice: "lumafern:sound-choice",
  sidebar: "lumafern:sidebar",
  logLevel: "lumafern:log-level",
  metrics: "lumafern:metrics",
  knownServers: "lumafern:known-servers",
  preferredServer: "lumafern:preferred-server",
  deviceId: "lumafern:device-id",
  geo: "lumafern:geo",
  botAutoApprove: "lumafern:bot-auto-approve",
  mailbox: "lumafern:mailbox",
  audioInputDeviceId: "lumafern:audioInputDeviceId",
  audioOutputDeviceId: "lumafern:audioOutputDeviceId",
} as const;

export type PrefName = keyof typeof PREF_KEYS;

function storage(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** The stored string, or null when absent or unreadable. */
export function readPref(name: PrefName): string | null {
  try {
    return storage()?.getItem(PREF_KEYS[name]) ?? null;
  } catch {
    return null;
  }
}

/** Stores the value; false when the storage refused it. */
export function writePref(name: PrefName, value: string): boolean {
  try {
    const s = storage();
    if (!s) return false;
    s.setItem(PREF_KEYS[name], value);
    return true;
  } catch {
    return false;
  }
}

export function removePref(name: PrefName): void {
  try {
    storage()?.removeItem(PREF_KEYS[name]);
  } catch {
    // Nothing to do: an unreadable key already counts as absent.
  }
}

/**
 * A "true"/"false" setting. Only the opposite word of the default changes the answer:
 * `readBool("sidebar", true)` is false only for "false"; `readBool("botAutoApprove", false)`
 * is true only for "true".
 */
export function readBool(name: PrefName, fallback: boolean): boolean {
  const value = readPref(name);
  return fallback ? value !== "false" : value === "true";
}

export function writeBool(name: PrefName, value: boolean): boolean {
  return writePref(name, value ? "true" : "false");
}
