// The device id: a random version-4 UUID created on first use and never changed.

import { readPref, writePref } from "../../lib/prefs";

export function getDeviceId(randomUuid: () => string = () => crypto.randomUUID()): string {
  const stored = readPref("deviceId");
  if (stored) return stored;
  const id = randomUuid();
  writePref("deviceId", id);
  return id;
}
