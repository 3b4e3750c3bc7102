import { describe, expect, it, vi } from "vitest";
import {
  CrashReportStore,
  cutCrashText,
  newCrashReportId,
  scrubCrashText,
  osFromUserAgent,
  type CrashReport,
  type Invoke,
} from "./crashReports";

function backend(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const call = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    const answer = answers[cmd];
    return answer ? answer(args) : null;
  }) as unknown as Invoke;
  return { call, calls };
}

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36";

/** A window stand-in that the store can attach its listeners to. */
function fakeWindow(): Window {
  return new EventTarget() as unknown as Window;
}

function rejection(reason: unknown): Event {
  const event = new Event("unhandledrejection");
  Object.assign(event, { reason });
  return event;
}

describe("crash report helpers", () => {
  it.each([
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)", "macos"],
    [LINUX_UA, "linux"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "macos"], // "Mac" is tested first
    ["Mozilla/5.0 (Linux; Android 14)", "linux"], // "Linux" before "Android"
    ["Dalvik/2.1.0 (Android 14)", "android"],
    ["curl/8.0", "unknown"],
  ])("%s → %s", (ua, os) => {
    expect(osFromUserAgent(ua)).toBe(os);
  });

  it("builds ids from the time in hex and six base-36 characters", () => {
    expect(newCrashReportId(0x18f3a2b4c5d)).toMatch(/^crash-18f3a2b4c5d-[0-9a-z]{6}$/);
    expect(newCrashReportId(1)).not.toBe(newCrashReportId(1));
  });

  it("cuts to 4096 characters without splitting a surrogate pair", () => {
    expect(cutCrashText("x".repeat(5000))).toHaveLength(4096);
    const emoji = "😀".repeat(5000);
    const cut = cutCrashText(emoji);
    expect(Array.from(cut)).toHaveLength(4096);
    expect(cut.isWellFormed()).toBe(true);
    expect(cutCrashText("a\ud800b")).toBe("a\ufffdb");
  });

  it("keeps no quoted input: what the user wrote never reaches a stored report", () => {
    let parseError = "";
    try {
      JSON.parse('{"body": "meet me at the lighthouse"');
    } catch (err) {
      parseError = (err as Error).message;
    }
    expect(scrubCrashText(parseError)).not.toContain("lighthouse");
    expect(scrubCrashText(`Unexpected token 'm', "meet me \\"there\\"" is not valid JSON`)).toBe(
      `Unexpected token 'm', "…" is not valid JSON`,
    );
    const stack =
      "TypeError: Cannot read properties of undefined (reading 'id')\n    at f (x.js:1:2)";
    expect(scrubCrashText(stack)).toBe(stack);
  });
});

describe("CrashReportStore", () => {
  it("records uncaught errors, with fallbacks for missing error objects", async () => {
    const { call, calls } = backend();
    const store = new CrashReportStore(call, () => LINUX_UA);
    const win = fakeWindow();
    store.install(win);
    store.install(win); // a second installation adds no second listener
    expect(store.installed).toBe(true);

    const err = new Error("kaboom");
    win.dispatchEvent(new ErrorEvent("error", { error: err, message: "Uncaught Error: kaboom" }));
    win.dispatchEvent(
      new ErrorEvent("error", {
        message: "Script error.",
        filename: "app.js",
        lineno: 3,
        colno: 9,
      }),
    );
    win.dispatchEvent(new ErrorEvent("error", {}));
    win.dispatchEvent(new Event("error")); // a resource load failure, not a script error
    await Promise.resolve();

    const stored = calls.map((c) => c.args.report as CrashReport);
    expect(calls.every((c) => c.cmd === "db_add_crash_report")).toBe(true);
    expect(stored.map((r) => [r.error, r.stack, r.source])).toEqual([
      ["kaboom", err.stack, "window-error"],
      ["Script error.", "app.js:3:9", "window-error"],
      ["unknown error", ":0:0", "window-error"],
    ]);
    // Newest first in memory, every field filled in.
    expect(store.reports.map((r) => r.error)).toEqual(["unknown error", "Script error.", "kaboom"]);
    expect(Object.keys(stored[0]!)).toEqual([
      "id",
      "timestamp",
      "error",
      "stack",
      "appVersion",
      "os",
      "source",
    ]);
    expect(stored[0]).toMatchObject({ appVersion: "0.6.4", os: "linux" });
    expect(Number.isInteger(stored[0]!.timestamp)).toBe(true);
  });

  it.each([
    ["a plain text reason", "offline", "offline", ""],
    ["no reason", undefined, "unknown rejection", ""],
    ["a null reason", null, "unknown rejection", ""],
    ["a number", 42, "42", ""],
  ])("records a rejection with %s", async (_what, reason, error, stack) => {
    const { call, calls } = backend();
    const store = new CrashReportStore(call, () => LINUX_UA);
    const win = fakeWindow();
    store.install(win);
    win.dispatchEvent(rejection(reason));
    await Promise.resolve();
    expect(calls[0]!.args.report).toMatchObject({ error, stack, source: "unhandled-rejection" });
  });

  it("records an error rejection with its stack and cuts long texts", async () => {
    const { call, calls } = backend();
    const store = new CrashReportStore(call, () => LINUX_UA);
    const win = fakeWindow();
    store.install(win);
    const err = new Error("m".repeat(5000));
    win.dispatchEvent(rejection(err));
    await Promise.resolve();
    const report = calls[0]!.args.report as CrashReport;
    expect(report.error).toBe("m".repeat(4096));
    expect(report.stack).toBe(err.stack!.slice(0, 4096));
  });

  it("keeps a report it failed to store, also across a reload of the list", async () => {
    const errorLog = vi.spyOn(console, "error").mockImplementation(() => {});
    const older: CrashReport = {
      id: "crash-1",
      timestamp: 1,
      error: "native",
      stack: "a.cpp:1:1",
      appVersion: "0.6.4",
      os: "linux",
      source: "native-panic",
    };
    const { call } = backend({
      db_add_crash_report: () => {
        throw "insert crash report failed: disk I/O error";
      },
      db_get_crash_reports: () => [older],
    });
    const store = new CrashReportStore(call, () => LINUX_UA);
    await store.record("lost", "", "view-error-boundary");
    expect(errorLog).toHaveBeenCalledWith(
      "[db] failed to persist crash report:",
      "insert crash report failed: disk I/O error",
    );
    await store.loadReports();
    expect(store.reports.map((r) => r.error)).toEqual(["lost", "native"]);
  });

  it("notifies subscribers and clears before the backend answers", async () => {
    let finishClear: () => void = () => {};
    const { call, calls } = backend({
      db_clear_crash_reports: () => new Promise<void>((resolve) => (finishClear = resolve)),
      db_get_crash_reporting_enabled: () => true,
    });
    const store = new CrashReportStore(call, () => LINUX_UA);
    const seen: number[] = [];
    store.subscribe(() => seen.push(store.version));

    await store.record("one", "", "window-error");
    await store.loadEnabled();
    expect(store.enabled).toBe(true);
    const clearing = store.clear();
    expect(store.reports).toEqual([]);
    finishClear();
    await clearing;
    await store.setEnabled(false);
    expect(store.enabled).toBe(false);
    expect(calls.at(-1)).toEqual({
      cmd: "db_set_crash_reporting_enabled",
      args: { enabled: false },
    });
    expect(seen).toEqual([1, 2, 3, 4]);
  });
});
