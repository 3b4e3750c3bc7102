// The geographic position reported to the signaling server: a cached value (7 days), then the
// platform's geolocation, then an IP-geolocation web service when one is configured.

import { getLogger } from "../../lib/logger";
import { readPref, writePref } from "../../lib/prefs";
import { isPlausiblePosition, type GeoPosition } from "./protocol";

export const GEO_CACHE_LIFETIME_MS = 7 * 24 * 60 * 60 * 1000;
export const GEO_TIMEOUT_MS = 4000;
export const GEO_MAX_AGE_MS = 60 * 60 * 1000;

/** Build setting; empty (the default) means no IP-geolocation service is asked. */
export const IP_GEOLOCATION_URL: string = import.meta.env.VITE_IP_GEOLOCATION_URL ?? "";

const log = getLogger("discovery");

function isNumber(value: unknown): value is number {
  return typeof value === "number" && Number.isFinite(value);
}

/** The cached position, unless it is older than 7 days or unreadable. */
export function readCachedGeo(now: number = Date.now()): GeoPosition | null {
  const stored = readPref("geo");
  if (stored === null) return null;
  try {
    const parsed = JSON.parse(stored) as { geo?: { lat?: unknown; lng?: unknown }; ts?: unknown };
    const lat = parsed?.geo?.lat;
    const lng = parsed?.geo?.lng;
    if (!isNumber(lat) || !isNumber(lng)) return null;
    if (isNumber(parsed.ts) && now - parsed.ts > GEO_CACHE_LIFETIME_MS) return null;
    return { lat, lng };
  } catch {
    return null;
  }
}

export function cacheGeo(geo: GeoPosition, now: number = Date.now()): void {
  writePref("geo", JSON.stringify({ geo: { lat: geo.lat, lng: geo.lng }, ts: now }));
}

export interface GeoSources {
  geolocation?: Geolocation | null;
  fetch?: typeof fetch;
  ipServiceUrl?: string;
}

function platformPosition(geolocation: Geolocation): Promise<GeoPosition> {
  return new Promise((resolve, reject) => {
    geolocation.getCurrentPosition(
      (pos) => resolve({ lat: pos.coords.latitude, lng: pos.coords.longitude }),
      (err) => reject(err),
      { enableHighAccuracy: false, timeout: GEO_TIMEOUT_MS, maximumAge: GEO_MAX_AGE_MS },
    );
  });
}

async function ipPosition(url: string, fetchFn: typeof fetch): Promise<GeoPosition | null> {
  if (!url) return null;
  try {
    const response = await fetchFn(url, { signal: AbortSignal.timeout(GEO_TIMEOUT_MS) });
    const body = (await response.json()) as { status?: unknown; lat?: unknown; lon?: unknown };
    if (body?.status !== "success" || !isNumber(body.lat) || !isNumber(body.lon)) return null;
    return { lat: body.lat, lng: body.lon };
  } catch {
    return null;
  }
}

/** Looks up the current position; caches and returns it, or null when none is found. */
export async function findPosition(sources: GeoSources = {}): Promise<GeoPosition | null> {
  const geolocation =
    sources.geolocation !== undefined
      ? sources.geolocation
      : (globalThis.navigator?.geolocation ?? null);
  if (!geolocation) return null;
  let found: GeoPosition | null;
  try {
    found = await platformPosition(geolocation);
  } catch (err) {
    log.warn("geolocation unavailable:", (err as { message?: unknown })?.message ?? err);
    found = await ipPosition(
      sources.ipServiceUrl ?? IP_GEOLOCATION_URL,
      sources.fetch ?? globalThis.fetch,
    );
  }
  if (!found || !isPlausiblePosition(found.lat, found.lng)) return null;
  cacheGeo(found);
  return found;
}
