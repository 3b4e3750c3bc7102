// Crash capture and the in-memory list of crash reports shown under "Crash Reporting".
// Uncaught errors, unhandled rejections and rendering failures are recorded here and stored by
// the backend; reports never leave the device.

import { invoke } from "../lib/bridge";
import { APP_VERSION } from "../lib/config";
import { getLogger } from "../lib/logger";
import { ChangeNotifier } from "../lib/store";

export type CrashSource =
  "native-panic" | "window-error" | "unhandled-rejection" | "view-error-boundary";

export interface CrashReport {
  id: string;
  timestamp: number;
  error: string;
  stack: string;
  appVersion: string;
  os: string;
  source: string;
}

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export const MAX_CRASH_TEXT = 4096;

const log = getLogger("db");

export function osFromUserAgent(userAgent: string): string {
  if (userAgent.includes("Win")) return "windows";
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Linux")) return "linux";
  if (userAgent.includes("iPhone") || userAgent.includes("iPad")) return "ios";
  if (userAgent.includes("Android")) return "android";
  return "unknown";
}

const BASE36 = "0123456789abcdefghijklmnopqrstuvwxyz";

function randomBase36(length: number): string {
  let out = "";
  while (out.length < length) {
    // 252 is the largest multiple of 36 below 256: skipping bytes above it keeps digits uniform.
    for (const byte of crypto.getRandomValues(new Uint8Array(length))) {
      if (byte < 252 && out.length < length) out += BASE36[byte % 36];
    }
  }
  return out;
}

/** "crash-<ms in hex>-<6 base-36 characters>". */
export function newCrashReportId(nowMs: number = Date.now()): string {
  return `crash-${nowMs.toString(16)}-${randomBase36(6)}`;
}

/**
 * Crash reports are stored in the clear, so they must not carry what the user wrote. Error
 * texts quote the input they choke on (JSON.parse: `"hello there" is not valid JSON`), and a
 * quoted span may be a message's text: every double-quoted span is replaced by `"…"`. Names of
 * properties and functions (single quotes, no quotes) stay, so a report still says where.
 */
export function scrubCrashText(text: string): string {
  return text.replace(/"(?:[^"\\\n]|\\.)*"/g, '"…"');
}

/**
 * The first 4096 characters, counted by code point so that a surrogate pair is never split
 * (a lone surrogate would make the backend refuse the whole report as invalid JSON text).
 */
export function cutCrashText(text: string): string {
  let out = "";
  let count = 0;
  for (const ch of text) {
    if (count === MAX_CRASH_TEXT) break;
    out += ch;
    count++;
  }
  return out.toWellFormed();
}

function errorMessage(value: unknown): string | null {
  if (value instanceof Error) return value.message;
  return null;
}

function errorStack(value: unknown): string | null {
  if (value instanceof Error && typeof value.stack === "string" && value.stack !== "") {
    return value.stack;
  }
  return null;
}

export class CrashReportStore extends ChangeNotifier {
  private list: CrashReport[] = [];
  // Reports captured since this page loaded; kept so that a reload of the list does not hide one
  // whose storage failed or is still in flight.
  private captured = new Map<string, CrashReport>();
  private enabledValue = false;
  private installedValue = false;

  constructor(
    private readonly call: Invoke = invoke,
    private readonly userAgent: () => string = () => globalThis.navigator?.userAgent ?? "",
  ) {
    super();
  }

  /** Newest first. */
  get reports(): readonly CrashReport[] {
    return this.list;
  }

  get enabled(): boolean {
    return this.enabledValue;
  }

  get installed(): boolean {
    return this.installedValue;
  }

  /** Records one report: shown at once, then stored by the backend. Never rejects. */
  record(message: string, stack: string, source: CrashSource): Promise<void> {
    const report: CrashReport = {
      id: newCrashReportId(),
      timestamp: Math.floor(Date.now() / 1000),
      error: cutCrashText(scrubCrashText(message)),
      stack: cutCrashText(scrubCrashText(stack)),
      appVersion: APP_VERSION,
      os: osFromUserAgent(this.userAgent()),
      source,
    };
    this.captured.set(report.id, report);
    this.list = [report, ...this.list];
    this.changed();
    return this.call("db_add_crash_report", { report }).then(
      () => undefined,
      (err: unknown) => log.error("failed to persist crash report:", err),
    );
  }

  async loadReports(): Promise<void> {
    try {
      const rows = await this.call<CrashReport[]>("db_get_crash_reports");
      const stored = new Set(rows.map((r) => r.id));
      const merged = [
        ...rows,
        ...Array.from(this.captured.values()).filter((r) => !stored.has(r.id)),
      ];
      // Stable sort: rows keep the backend's order within one second.
      merged.sort((a, b) => b.timestamp - a.timestamp);
      this.list = merged;
      this.changed();
    } catch (err) {
      log.error("failed to load crash reports:", err);
    }
  }

  async clear(): Promise<void> {
    this.list = [];
    this.captured.clear();
    this.changed();
    try {
      await this.call("db_clear_crash_reports");
    } catch (err) {
      log.error("failed to clear crash reports:", err);
    }
  }

  async loadEnabled(): Promise<void> {
    try {
      this.enabledValue = (await this.call<boolean>("db_get_crash_reporting_enabled")) === true;
      this.changed();
    } catch (err) {
      log.error("failed to load crash reporting enabled:", err);
    }
  }

  async setEnabled(enabled: boolean): Promise<void> {
    this.enabledValue = enabled;
    this.changed();
    try {
      await this.call("db_set_crash_reporting_enabled", { enabled });
    } catch (err) {
      log.error("failed to set crash reporting enabled:", err);
    }
  }

  /** Listens for uncaught errors and unhandled rejections; a second call does nothing. */
  install(target: Window = window): void {
    if (this.installedValue) return;
    this.installedValue = true;
    target.addEventListener("error", (event: Event) => {
      if (!("message" in event)) return; // a resource failing to load, not a script error
      const e = event as ErrorEvent;
      const message = errorMessage(e.error) || e.message || "unknown error";
      const stack = errorStack(e.error) ?? `${e.filename}:${e.lineno}:${e.colno}`;
      void this.record(message, stack, "window-error");
    });
    target.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
      const reason: unknown = event.reason;
      let message: string;
      if (reason instanceof Error) message = reason.message;
      else if (reason === undefined || reason === null) message = "unknown rejection";
      else message = String(reason);
      void this.record(message, errorStack(reason) ?? "", "unhandled-rejection");
    });
    this.changed();
  }
}

export const crashReports = new CrashReportStore();
