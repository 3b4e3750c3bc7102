import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { UPDATE_CHECK_INTERVAL_MS, UpdateState, type UpdaterPort } from "../../messaging/updates";
import { click, getByRole, queryAllByRole, render, settle } from "../../test/render";
import { UpdatesSection } from "../settings/UpdatesSection";
import { UpdateBanner } from "./UpdateBanner";

const handle = (version: string, rid = 1) => ({
  rid,
  currentVersion: "0.6.4",
  version,
  date: null,
  body: null,
  rawJson: {},
});

// A backend whose answers the test scripts: `check` answers in turn (a value, or an Error to
// reject with its message), install and restart resolve unless told otherwise.
function fakePort(checks: unknown[], { install }: { install?: string } = {}) {
  const calls: [string, unknown][] = [];
  const answers = [...checks];
  const port: UpdaterPort = {
    invoke: (async (cmd: string, args?: unknown) => {
      calls.push([cmd, args]);
      if (cmd === "plugin:updater|check") {
        const next = answers.length > 1 ? answers.shift() : answers[0];
        if (next instanceof Error) throw next.message;
        return next;
      }
      if (cmd === "plugin:updater|download_and_install" && install) throw install;
      return null;
    }) as UpdaterPort["invoke"],
    openChannel: () => ({ id: 7, close: () => {} }),
  };
  return { port, calls, commands: () => calls.map(([c]) => c) };
}

// One check, with React committing what it changed.
const checkNow = (state: UpdateState) =>
  act(async () => {
    await state.check();
  });

const bannerText = (el: HTMLElement) => el.querySelector(".update-banner")?.textContent ?? null;

afterEach(() => vi.useRealTimers());

describe("update banner", () => {
  it("checks at once and every five minutes while started; stopping ends the checks", async () => {
    vi.useFakeTimers();
    const { port, commands } = fakePort([null]);
    const state = new UpdateState(port);
    state.start();
    state.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(commands()).toEqual(["plugin:updater|check"]);
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_INTERVAL_MS);
    expect(commands()).toHaveLength(2);
    state.stop();
    await vi.advanceTimersByTimeAsync(3 * UPDATE_CHECK_INTERVAL_MS);
    expect(commands()).toHaveLength(2);
    expect(state.state.version).toBeNull();
  });

  it("stays dismissed for the same version and comes back for another; a failed check changes nothing", async () => {
    const { port } = fakePort([
      handle("0.6.5"),
      handle("0.6.5"),
      new Error("offline"),
      handle("0.6.6"),
    ]);
    const state = new UpdateState(port);
    const el = await render(<UpdateBanner state={state} />);
    expect(bannerText(el)).toBeNull();

    await checkNow(state);
    expect(bannerText(el)).toBe("v0.6.5 availableUpdate×");
    await click(getByRole(el, "button", "Dismiss update notification"));
    expect(bannerText(el)).toBeNull();

    await checkNow(state); // the same version
    expect(bannerText(el)).toBeNull();
    await checkNow(state); // fails
    expect([state.state.version, state.state.dismissed]).toEqual(["0.6.5", true]);
    await checkNow(state); // another version
    expect(bannerText(el)).toBe("v0.6.6 availableUpdate×");
  });

  it("installs the handle's release and restarts; a failed install offers Update again", async () => {
    const ok = fakePort([handle("0.6.5", 4)]);
    const state = new UpdateState(ok.port);
    const el = await render(<UpdateBanner state={state} />);
    await checkNow(state);
    await click(getByRole(el, "button", "Update"));
    expect(ok.calls.slice(1)).toEqual([
      ["plugin:updater|download_and_install", { rid: 4, onEvent: 7 }],
      ["plugin:process|restart", undefined],
    ]);
    expect(bannerText(el)).toBe("Installing...");

    const bad = fakePort([handle("0.6.5")], { install: "signature verification failed: x" });
    const failing = new UpdateState(bad.port);
    const el2 = await render(<UpdateBanner state={failing} />);
    await checkNow(failing);
    await click(getByRole(el2, "button", "Update"));
    expect(bad.commands()).not.toContain("plugin:process|restart");
    expect(bannerText(el2)).toBe("v0.6.5 availableUpdate×");
  });
});

describe("Updates section", () => {
  const texts = (el: HTMLElement) => ({
    shown: el.querySelector("section p")?.textContent ?? "",
    buttons: queryAllByRole(el, "button").map((b) => b.textContent),
  });

  it("walks idle, checking, up-to-date and available, and installs after a second check", async () => {
    let answer: (value: unknown) => void = () => {};
    const { port, commands } = fakePort([]);
    const base = port.invoke;
    port.invoke = ((cmd: string, args?: Record<string, unknown>) =>
      cmd === "plugin:updater|check"
        ? new Promise<unknown>((resolve) => (answer = resolve))
        : base(cmd, args)) as UpdaterPort["invoke"];
    const el = await render(<UpdatesSection port={port} />);
    expect(texts(el)).toEqual({ shown: "", buttons: ["Check for updates"] });

    await click(getByRole(el, "button", "Check for updates"));
    expect(texts(el)).toEqual({ shown: "Checking...", buttons: [] });
    answer(null);
    await settle();
    expect(texts(el)).toEqual({ shown: "You're on the latest version", buttons: ["Check again"] });

    await click(getByRole(el, "button", "Check again"));
    answer(handle("0.7.0"));
    await settle();
    expect(texts(el)).toEqual({
      shown: "Update available: 0.7.0",
      buttons: ["Download and install"],
    });
    expect(el.querySelector("section strong")?.textContent).toBe("0.7.0");

    await click(getByRole(el, "button", "Download and install"));
    expect(texts(el)).toEqual({ shown: "Downloading update...", buttons: [] });
    answer(handle("0.7.0", 9));
    await settle();
    expect(commands()).toEqual(["plugin:updater|download_and_install", "plugin:process|restart"]);
  });

  it("shows a failure's text with Retry, and a second check that finds nothing as up to date", async () => {
    const failing = fakePort([new Error("failed to fetch the release manifest: refused")]);
    const el = await render(<UpdatesSection port={failing.port} />);
    await click(getByRole(el, "button", "Check for updates"));
    expect(texts(el)).toEqual({
      shown: "failed to fetch the release manifest: refused",
      buttons: ["Retry"],
    });

    const bad = fakePort([handle("0.7.0")], { install: "signature verification failed: bad" });
    const el2 = await render(<UpdatesSection port={bad.port} />);
    await click(getByRole(el2, "button", "Check for updates"));
    await click(getByRole(el2, "button", "Download and install"));
    expect(texts(el2)).toEqual({ shown: "signature verification failed: bad", buttons: ["Retry"] });
    expect(bad.commands()).not.toContain("plugin:process|restart");

    const gone = fakePort([handle("0.7.0"), null]);
    const el3 = await render(<UpdatesSection port={gone.port} />);
    await click(getByRole(el3, "button", "Check for updates"));
    await click(getByRole(el3, "button", "Download and install"));
    expect(texts(el3)).toEqual({ shown: "You're on the latest version", buttons: ["Check again"] });
    expect(gone.commands()).not.toContain("plugin:updater|download_and_install");
  });
});
