// Signaling server addresses: validation, the normalised form, the private-address filter and the
// KnownServerList (the default server followed by the servers learnt from the network), together
// with the preferred server the user picked.

import { getLogger } from "../../lib/logger";
import { readPref, removePref, writePref } from "../../lib/prefs";
import { ChangeNotifier } from "../../lib/store";
import { testSwitch } from "../testSwitches";

export const MAX_SERVER_URL_LENGTH = 256;
export const KNOWN_SERVERS_CAP = 50;

const log = getLogger("discovery");

/** True for a string of at most 256 characters naming a ws:// or wss:// URL with a host. */
export function isValidServerUrl(url: unknown): url is string {
  if (typeof url !== "string" || url.length > MAX_SERVER_URL_LENGTH) return false;
  if (!url.startsWith("ws://") && !url.startsWith("wss://")) return false;
  try {
    return new URL(url).hostname !== "";
  } catch {
    return false;
  }
}

/** Scheme, "://" and the lower-case host with its port; null for an invalid URL. */
export function normalizeServerUrl(url: unknown): string | null {
  if (!isValidServerUrl(url)) return null;
  const scheme = url.startsWith("wss://") ? "wss" : "ws";
  return `${scheme}://${new URL(url).host.toLowerCase()}`;
}

/** True when the URL's host is a loopback or private-network address. */
export function isPrivateServerUrl(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  if (host.startsWith("[") && host.endsWith("]")) host = host.slice(1, -1);
  if (host === "localhost" || host === "127.0.0.1" || host === "::1") return true;
  if (host.startsWith("192.168.") || host.startsWith("10.")) return true;
  const labels = host.split(".");
  if (labels[0] === "172" && labels[1] !== undefined && /^\d+$/.test(labels[1])) {
    const second = Number(labels[1]);
    return second >= 16 && second <= 31;
  }
  return false;
}

/** The URL without its "ws://" or "wss://" prefix, as the server list shows it. */
export function displayServerUrl(url: string): string {
  return url.replace(/^wss?:\/\//, "");
}

/** Public servers only, unless a test runs every server on loopback. */
function storable(url: string): boolean {
  return !isPrivateServerUrl(url) || testSwitch("loopback-servers");
}

/**
 * The servers this client knows: the default server first, then the stored public servers.
 * Stored under "lumafern:known-servers" without the default; private addresses are never stored
 * and are dropped whenever the list is read.
 */
export class KnownServerList extends ChangeNotifier {
  constructor(private defaultUrl: string) {
    super();
  }

  /** The configured default server (the app config may name it after construction). */
  setDefaultServer(url: string): void {
    if (url === this.defaultUrl) return;
    this.defaultUrl = url;
    this.changed();
  }

  get defaultServer(): string {
    return normalizeServerUrl(this.defaultUrl) ?? this.defaultUrl;
  }

  read(): string[] {
    const first = this.defaultServer;
    const result = [first];
    for (const url of this.readStored()) {
      if (url !== first && !result.includes(url)) result.push(url);
    }
    return result;
  }

  /** Appends the new valid public URLs, up to 50 entries in all; returns how many were added. */
  add(urls: readonly unknown[]): number {
    const list = this.read();
    let added = 0;
    for (const url of urls) {
      if (list.length >= KNOWN_SERVERS_CAP) break;
      const normalized = normalizeServerUrl(url);
      if (!normalized || !storable(normalized) || list.includes(normalized)) continue;
      list.push(normalized);
      added++;
    }
    if (added > 0) {
      const first = this.defaultServer;
      writePref("knownServers", JSON.stringify(list.filter((u) => u !== first)));
      log.info(`known servers: ${list.length} total`);
      this.changed();
    }
    return added;
  }

  /** Forgets every stored server; the list is then the default server alone. */
  reset(): void {
    removePref("knownServers");
    this.changed();
  }

  getPreferred(): string | null {
    return readPref("preferredServer");
  }

  setPreferred(url: string): void {
    const normalized = normalizeServerUrl(url);
    if (!normalized) {
      log.warn("invalid preferred server url");
      return;
    }
    writePref("preferredServer", normalized);
    this.changed();
  }

  clearPreferred(): void {
    removePref("preferredServer");
    this.changed();
  }

  private readStored(): string[] {
    const stored = readPref("knownServers");
    if (stored === null) return [];
    let parsed: unknown;
    try {
      parsed = JSON.parse(stored);
    } catch {
      return [];
    }
    if (!Array.isArray(parsed)) return [];
    const urls: string[] = [];
    for (const entry of parsed) {
      const normalized = normalizeServerUrl(entry);
      if (normalized && storable(normalized)) urls.push(normalized);
    }
    return urls;
  }
}
