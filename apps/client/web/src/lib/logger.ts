// One logger per category. Each line starts with the category's printed name in brackets and is
// written when its level is at or above the threshold stored under "lumafern:log-level".

import { readPref } from "./prefs";

export const LOG_LEVELS = ["debug", "info", "warn", "error"] as const;
export type LogLevel = (typeof LOG_LEVELS)[number];

export type LogCategory =
  "crypto" | "webrtc" | "sync" | "tofu" | "db" | "file" | "auth" | "discovery" | "dev" | "app";

const PRINTED_NAMES: Record<LogCategory, string> = {
  crypto: "crypto",
  webrtc: "webrtc",
  sync: "cr-sync",
  tofu: "tofu",
  db: "db",
  file: "file",
  auth: "auth",
  discovery: "discovery",
  dev: "dev",
  app: "app",
};

const CONSOLE_METHODS = ["debug", "log", "warn", "error"] as const;

export interface Logger {
  debug(text: string, ...rest: unknown[]): void;
  info(text: string, ...rest: unknown[]): void;
  warn(text: string, ...rest: unknown[]): void;
  error(text: string, ...rest: unknown[]): void;
}

// Read once, at the first call. Absent or unreadable means "debug"; a stored value that is not a
// level name silences everything (Infinity is above every level).
let threshold: number | undefined;

function currentThreshold(): number {
  if (threshold === undefined) {
    const stored = readPref("logLevel");
    if (stored === null) {
      threshold = 0;
    } else {
      const index = (LOG_LEVELS as readonly string[]).indexOf(stored);
      threshold = index < 0 ? Infinity : index;
    }
  }
  return threshold;
}

/** Forgets the threshold so that the next call reads the stored level again. */
export function reloadLogLevel(): void {
  threshold = undefined;
}

const loggers = new Map<LogCategory, Logger>();

export function getLogger(category: LogCategory): Logger {
  let logger = loggers.get(category);
  if (!logger) {
    const prefix = `[${PRINTED_NAMES[category]}]`;
    const write =
      (level: number) =>
      (text: string, ...rest: unknown[]): void => {
        if (level < currentThreshold()) return;
        console[CONSOLE_METHODS[level]!](`${prefix} ${text}`, ...rest);
      };
    logger = { debug: write(0), info: write(1), warn: write(2), error: write(3) };
    loggers.set(category, logger);
  }
  return logger;
}
