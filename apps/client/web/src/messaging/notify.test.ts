import { afterEach, describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import type { WebNotifications } from "../network/contacts/notices";
import { MessageNotifier, SOUND_NAMES, type Clip } from "./notify";

/** A fake audio element class recording every clip made and letting a test fire its events. */
function fakeAudio() {
  const made: FakeClip[] = [];
  class FakeClip implements Clip {
    volume = 1;
    currentTime = 2.5;
    played = 0;
    refuse = false;
    private readonly listeners = new Map<string, () => void>();
    constructor(readonly src: string) {
      made.push(this);
    }
    addEventListener(type: string, listener: () => void) {
      this.listeners.set(type, listener);
    }
    fire(type: "canplaythrough" | "error") {
      this.listeners.get(type)?.();
    }
    play() {
      this.played++;
      return this.refuse ? Promise.reject(new Error("NotAllowedError")) : Promise.resolve();
    }
  }
  return { FakeClip, made };
}

/** A fake webview Notification class with a settable permission and a scripted answer. */
function fakeNotifications(permission: NotificationPermission, answer: NotificationPermission) {
  const shown: { title: string; body?: string }[] = [];
  const Fake = class {
    static permission = permission;
    static requestPermission = vi.fn(async () => {
      Fake.permission = answer;
      return answer;
    });
    constructor(title: string, options?: NotificationOptions) {
      shown.push({ title, body: options?.body });
    }
  };
  return { Fake: Fake as typeof Fake & WebNotifications, shown };
}

interface Setup {
  focused?: boolean;
  shellGranted?: boolean;
  shellAnswer?: string;
  shellFails?: boolean;
  web?: WebNotifications | null;
}

function setup({
  focused = false,
  shellGranted = false,
  shellAnswer = "granted",
  shellFails = false,
  web = null,
}: Setup = {}) {
  const audio = fakeAudio();
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  const call = vi.fn(async (cmd: string, args?: Record<string, unknown>) => {
    calls.push({ cmd, args });
    if (shellFails) throw new Error("shell unavailable");
    if (cmd === "plugin:notification|is_permission_granted") return shellGranted;
    if (cmd === "plugin:notification|request_permission") return shellAnswer;
    return null;
  }) as unknown as <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;
  const state = { focused };
  const notifier = new MessageNotifier({
    hasFocus: () => state.focused,
    audio: () => audio.FakeClip,
    notifications: () => web,
  });
  const notified = () => calls.filter((c) => c.cmd === "plugin:notification|notify");
  return { notifier, call, calls, notified, audio, state };
}

function logAt(level: string) {
  localStorage.setItem("lumafern:log-level", level);
  reloadLogLevel();
}

afterEach(() => vi.restoreAllMocks());

describe("message notices", () => {
  it("shows a notice through the shell only while the window is in the background", async () => {
    const t = setup({ focused: true, shellGranted: true });
    await t.notifier.showMessageNotice(t.call, "Ana", "hello");
    expect(t.calls).toEqual([]);

    t.state.focused = false;
    await t.notifier.showMessageNotice(t.call, "Ana", "hello");
    expect(t.notified()).toEqual([
      { cmd: "plugin:notification|notify", args: { options: { title: "Ana", body: "hello" } } },
    ]);
  });

  it("shows nothing when notifications are disabled", async () => {
    localStorage.setItem("lumafern:notifications", "false");
    const t = setup({ shellGranted: true });
    await t.notifier.showMessageNotice(t.call, "Ana", "hello");
    expect(t.calls).toEqual([]);
  });

  it.each<[string, NotificationPermission, Partial<Setup>, number]>([
    ["webview granted: shell not asked", "granted", {}, 1],
    ["webview denied: nothing", "denied", {}, 0],
    ["undecided, shell grants on request", "default", { shellAnswer: "granted" }, 1],
    ["undecided, shell refuses on request", "default", { shellAnswer: "denied" }, 0],
  ])("%s", async (_name, permission, options, notices) => {
    const { Fake } = fakeNotifications(permission, "denied");
    const t = setup({ web: Fake, ...options });
    await t.notifier.showMessageNotice(t.call, "Ana", "hello");
    expect(t.notified()).toHaveLength(notices);
    const asked = t.calls.some((c) => c.cmd === "plugin:notification|request_permission");
    expect(asked).toBe(permission === "default");
  });

  it("falls back to the webview: asks while undecided, shows once granted", async () => {
    logAt("error");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { Fake, shown } = fakeNotifications("default", "granted");
    const t = setup({ shellFails: true, web: Fake });

    await t.notifier.showMessageNotice(t.call, "Ana", "first");
    expect(Fake.requestPermission).toHaveBeenCalledTimes(1);
    expect(shown).toEqual([]);
    expect(errors).toHaveBeenCalledWith("[app] failed to send notification", expect.any(Error));

    await t.notifier.showMessageNotice(t.call, "Ana", "second");
    expect(shown).toEqual([{ title: "Ana", body: "second" }]);
    expect(Fake.requestPermission).toHaveBeenCalledTimes(1);
  });

  it("falls back to nothing when the webview has no notifications", async () => {
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    const t = setup({ shellFails: true, web: null });
    await expect(t.notifier.showMessageNotice(t.call, "Ana", "x")).resolves.toBeUndefined();
  });
});

describe("notification permission at start", () => {
  it("asks the shell once without waiting, and preloads the sound", async () => {
    const { Fake } = fakeNotifications("default", "granted");
    const t = setup({ web: Fake });
    t.notifier.prepare(t.call);
    expect(t.audio.made.map((c) => c.src)).toEqual(["/sounds/discord.mp3"]);
    await vi.waitFor(() =>
      expect(t.calls.map((c) => c.cmd)).toEqual([
        "plugin:notification|is_permission_granted",
        "plugin:notification|request_permission",
      ]),
    );
    t.notifier.prepare(t.call);
    await Promise.resolve();
    expect(t.calls).toHaveLength(2);
    expect(Fake.requestPermission).not.toHaveBeenCalled();
  });

  it("asks even while notifications are disabled", async () => {
    localStorage.setItem("lumafern:notifications", "false");
    const t = setup({ web: fakeNotifications("default", "granted").Fake });
    t.notifier.prepare(t.call);
    await vi.waitFor(() => expect(t.calls.length).toBeGreaterThan(0));
  });

  it("asks the webview directly when the shell fails and the webview is undecided", async () => {
    logAt("warn");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const { Fake } = fakeNotifications("default", "granted");
    const t = setup({ shellFails: true, web: Fake });
    t.notifier.prepare(t.call);
    await vi.waitFor(() => expect(Fake.requestPermission).toHaveBeenCalledTimes(1));
    expect(warn).toHaveBeenCalledWith(
      "[app] failed to request notification permission",
      expect.any(Error),
    );
  });
});

describe("message sound", () => {
  it.each<[string, string | null, string]>([
    ["default", null, "/sounds/discord.mp3"],
    ["stored choice", "pager", "/sounds/pager.mp3"],
    ["unknown choice", "../../etc/passwd", "/sounds/discord.mp3"],
  ])("%s: loads and plays the right clip at half volume", (_name, stored, src) => {
    if (stored !== null) localStorage.setItem("lumafern:sound-choice", stored);
    const t = setup();
    t.notifier.preloadSound();
    const clip = t.audio.made[0]!;
    expect(clip.src).toBe(src);
    expect(clip.volume).toBe(0.5);

    t.notifier.playMessageSound();
    expect(clip.played).toBe(0); // not ready yet
    clip.fire("canplaythrough");
    t.notifier.playMessageSound();
    expect(clip.played).toBe(1);
    expect(clip.currentTime).toBe(0);
  });

  it.each<[string, boolean, string | null]>([
    ["window focused", true, null],
    ["sounds disabled", false, "false"],
  ])("is silent with the %s", (_name, focused, sounds) => {
    if (sounds !== null) localStorage.setItem("lumafern:sounds", sounds);
    const t = setup({ focused });
    t.notifier.preloadSound();
    t.audio.made[0]!.fire("canplaythrough");
    t.notifier.playMessageSound();
    expect(t.audio.made[0]!.played).toBe(0);
  });

  it("ignores a refused playback", async () => {
    const t = setup();
    t.notifier.preloadSound();
    const clip = t.audio.made[0]!;
    clip.refuse = true;
    clip.fire("canplaythrough");
    expect(() => t.notifier.playMessageSound()).not.toThrow();
    await Promise.resolve(); // the rejection is handled, not left unhandled
    expect(clip.played).toBe(1);
  });

  it("logs a clip that fails to load and stays silent", () => {
    logAt("info");
    const info = vi.spyOn(console, "log").mockImplementation(() => undefined);
    localStorage.setItem("lumafern:sound-choice", "icq");
    const t = setup();
    t.notifier.preloadSound();
    t.audio.made[0]!.fire("error");
    t.notifier.playMessageSound();
    expect(t.audio.made[0]!.played).toBe(0);
    expect(info).toHaveBeenCalledWith("[dev] notification sound not available: icq");
  });

  it("logs when the platform has no audio", () => {
    logAt("info");
    const info = vi.spyOn(console, "log").mockImplementation(() => undefined);
    const notifier = new MessageNotifier({
      hasFocus: () => false,
      audio: () => null,
      notifications: () => null,
    });
    notifier.preloadSound();
    notifier.playMessageSound();
    notifier.previewSound("aim");
    expect(info).toHaveBeenCalledWith("[dev] audio not supported in this environment");
  });

  it("a new choice is stored and replaces the clip; the old one never becomes ready", () => {
    const t = setup();
    t.notifier.preloadSound();
    const old = t.audio.made[0]!;
    old.fire("canplaythrough");

    t.notifier.setSoundChoice("steam");
    expect(localStorage.getItem("lumafern:sound-choice")).toBe("steam");
    const fresh = t.audio.made[1]!;
    expect(fresh.src).toBe("/sounds/steam.mp3");
    old.fire("canplaythrough"); // a late event of the replaced clip
    t.notifier.playMessageSound();
    expect(old.played + fresh.played).toBe(0);

    fresh.fire("canplaythrough");
    t.notifier.playMessageSound();
    expect([old.played, fresh.played]).toEqual([0, 1]);
  });

  it("previews a clip once at half volume, even with the window focused", () => {
    const t = setup({ focused: true });
    t.notifier.previewSound("msn-messenger");
    expect(t.audio.made.map((c) => [c.src, c.volume, c.played])).toEqual([
      ["/sounds/msn-messenger.mp3", 0.5, 1],
    ]);
  });
});

// The clips as data URLs, read at build time.
const shipped = import.meta.glob<string>("../../public/sounds/*.mp3", {
  query: "?inline",
  import: "default",
  eager: true,
});

describe("shipped sounds", () => {
  it("ship exactly the offered names", () => {
    const files = Object.keys(shipped).map((path) => path.replace(/^.*\/(.*)\.mp3$/, "$1"));
    expect(files.sort()).toEqual([...SOUND_NAMES].sort());
  });

  it.each(Object.entries(shipped))("%s is a small MP3 file", (_path, url) => {
    const bytes = atob(url.slice(url.indexOf(",") + 1));
    expect(bytes.length).toBeLessThanOrEqual(15 * 1024);
    // An MPEG audio frame starts with eleven set sync bits.
    expect(bytes.charCodeAt(0)).toBe(0xff);
    expect(bytes.charCodeAt(1) & 0xe0).toBe(0xe0);
  });
});
