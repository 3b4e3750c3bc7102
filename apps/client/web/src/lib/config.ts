// Product constants and the run-time configuration served by the backend.

import { getLogger } from "./logger";

export const APP_NAME = "lumafern";
export const APP_VERSION = "0.6.4";

/** Build setting; the backend may name another server in /app-config.json. */
export const BUILD_DEFAULT_SIGNALING_URL: string =
  import.meta.env.VITE_DEFAULT_SIGNALING_URL || "ws://127.0.0.1:7730";

export interface AppConfig {
  signalingUrl: string;
}

const log = getLogger("discovery");

let configPromise: Promise<AppConfig> | null = null;

function isSignalingUrl(value: unknown): value is string {
  return typeof value === "string" && /^wss?:\/\/[^/]/i.test(value);
}

async function fetchAppConfig(): Promise<AppConfig> {
  try {
    const response = await fetch("/app-config.json", { cache: "no-store" });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const body: unknown = await response.json();
    const url = (body as { signalingUrl?: unknown } | null)?.signalingUrl;
    if (isSignalingUrl(url)) return { signalingUrl: url };
    log.info("app-config.json names no signaling server; using the built-in default");
  } catch (err) {
    log.info("app-config.json unavailable; using the built-in default", err);
  }
  return { signalingUrl: BUILD_DEFAULT_SIGNALING_URL };
}

/** The configuration, fetched once per page load; never rejects. */
export function loadAppConfig(): Promise<AppConfig> {
  configPromise ??= fetchAppConfig();
  return configPromise;
}

/** Makes the next loadAppConfig fetch again. */
export function forgetAppConfig(): void {
  configPromise = null;
}
