import { afterEach, describe, expect, it, vi } from "vitest";
import { getLogger, reloadLogLevel } from "./logger";

type Level = "debug" | "info" | "warn" | "error";
const LEVELS: Level[] = ["debug", "info", "warn", "error"];

function spyConsole() {
  return {
    debug: vi.spyOn(console, "debug").mockImplementation(() => {}),
    info: vi.spyOn(console, "log").mockImplementation(() => {}),
    warn: vi.spyOn(console, "warn").mockImplementation(() => {}),
    error: vi.spyOn(console, "error").mockImplementation(() => {}),
  };
}

/** Which of the four levels reach the console with the given stored threshold. */
function written(stored: string | null): Level[] {
  if (stored === null) localStorage.removeItem("lumafern:log-level");
  else localStorage.setItem("lumafern:log-level", stored);
  reloadLogLevel();
  const spies = spyConsole();
  const log = getLogger("auth");
  for (const level of LEVELS) log[level]("x");
  const out = LEVELS.filter((level) => spies[level].mock.calls.length > 0);
  vi.restoreAllMocks();
  return out;
}

describe("logger", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    [null, ["debug", "info", "warn", "error"]],
    ["debug", ["debug", "info", "warn", "error"]],
    ["info", ["info", "warn", "error"]],
    ["warn", ["warn", "error"]],
    ["error", ["error"]],
    ["verbose", []], // not a level name: silence
    ["WARN", []], // names are exact
    ["", []],
  ])("threshold %j writes %j", (stored, expected) => {
    expect(written(stored)).toEqual(expected);
  });

  it("prefixes the printed category name and passes extra arguments on", () => {
    localStorage.removeItem("lumafern:log-level");
    reloadLogLevel();
    const spies = spyConsole();
    const err = new Error("boom");
    getLogger("sync").info("sync started with", "abcd1234", 3);
    getLogger("db").error("failed to persist crash report:", err);
    expect(spies.info).toHaveBeenCalledWith("[cr-sync] sync started with", "abcd1234", 3);
    expect(spies.error).toHaveBeenCalledWith("[db] failed to persist crash report:", err);
  });

  it("reads the threshold once, at the first call", () => {
    localStorage.setItem("lumafern:log-level", "error");
    reloadLogLevel();
    const spies = spyConsole();
    const log = getLogger("app");
    log.warn("before");
    localStorage.setItem("lumafern:log-level", "debug");
    log.warn("after");
    expect(spies.warn).not.toHaveBeenCalled();
  });

  it("falls back to debug when storage cannot be read", () => {
    vi.spyOn(Storage.prototype, "getItem").mockImplementation(() => {
      throw new Error("denied");
    });
    reloadLogLevel();
    const debug = vi.spyOn(console, "debug").mockImplementation(() => {});
    getLogger("dev").debug("visible");
    expect(debug).toHaveBeenCalledWith("[dev] visible");
  });
});
