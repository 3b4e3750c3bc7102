// Drawing attention to a new message while the window is in the background: a desktop notice
// through the shell (falling back to the webview's own notifications) and a short sound. The
// chosen sound is loaded ahead of time so that it plays at once when a message arrives.

import { getLogger } from "../lib/logger";
import { readBool, readPref, writeBool, writePref } from "../lib/prefs";
import type { Invoke } from "../network/contacts/ContactBook";
import { allowed, webNotifications, type WebNotifications } from "../network/contacts/notices";

const log = getLogger("app");
const devLog = getLogger("dev");

/** The sound names in the order the settings screen offers them. */
export const SOUND_NAMES = [
  "discord",
  "aim",
  "aol-mail",
  "icq",
  "msn-messenger",
  "pager",
  "steam",
] as const;
export type SoundName = (typeof SOUND_NAMES)[number];
export const DEFAULT_SOUND: SoundName = "discord";
export const SOUND_VOLUME = 0.5;

export function isSoundName(value: unknown): value is SoundName {
  return (SOUND_NAMES as readonly unknown[]).includes(value);
}

export function soundPath(name: SoundName): string {
  return `/sounds/${name}.mp3`;
}

/** The stored sound choice; the default for an absent, unreadable or unknown value. */
export function soundChoice(): SoundName {
  const stored = readPref("soundChoice");
  return isSoundName(stored) ? stored : DEFAULT_SOUND;
}

export const notificationsEnabled = (): boolean => readBool("notifications", true);
export const setNotificationsEnabled = (on: boolean): boolean => writeBool("notifications", on);
export const soundsEnabled = (): boolean => readBool("sounds", true);
export const setSoundsEnabled = (on: boolean): boolean => writeBool("sounds", on);

/** The parts of an audio element used here. */
export interface Clip {
  volume: number;
  currentTime: number;
  play(): Promise<void> | void;
  addEventListener(type: "canplaythrough" | "error", listener: () => void): void;
}

export type ClipFactory = new (src: string) => Clip;

/** What the notifier needs from the page; each is looked up when used. */
export interface NotifyEnvironment {
  hasFocus(): boolean;
  /** The audio element class, or null when the platform cannot play audio. */
  audio(): ClipFactory | null;
  notifications(): WebNotifications | null;
}

const pageEnvironment: NotifyEnvironment = {
  hasFocus: () => typeof document !== "undefined" && document.hasFocus(),
  audio: () => (typeof Audio === "undefined" ? null : Audio),
  notifications: webNotifications,
};

/** Plays without letting a refused playback (autoplay policy, missing file) escape. */
function playQuietly(clip: Clip): void {
  try {
    const playing = clip.play();
    if (playing) playing.catch(() => undefined);
  } catch {
    // Refused synchronously; a notification sound is not worth an error.
  }
}

export class MessageNotifier {
  /** The loaded clip of the chosen sound, or null while none is ready. */
  private ready: Clip | null = null;
  /** Raised by every preload, so that a slow clip of an earlier choice never becomes ready. */
  private generation = 0;
  private permissionAsked = false;

  constructor(private readonly env: NotifyEnvironment = pageEnvironment) {}

  /** Start-up: ask for the notification permission (not awaited), then preload the sound. */
  prepare(call: Invoke): void {
    if (!this.permissionAsked) {
      this.permissionAsked = true;
      void this.requestPermission(call);
    }
    this.preloadSound();
  }

  private async requestPermission(call: Invoke): Promise<void> {
    try {
      await allowed(call, this.env.notifications());
    } catch (err) {
      log.warn("failed to request notification permission", err);
      const web = this.env.notifications();
      if (web?.permission === "default") await web.requestPermission().catch(() => undefined);
    }
  }

  /** Forgets the ready clip and loads the chosen one; it becomes ready once it can play through. */
  preloadSound(): void {
    this.ready = null;
    const generation = ++this.generation;
    const name = soundChoice();
    const AudioClip = this.env.audio();
    if (!AudioClip) {
      devLog.info("audio not supported in this environment");
      return;
    }
    let clip: Clip;
    try {
      clip = new AudioClip(soundPath(name));
      clip.volume = SOUND_VOLUME;
    } catch {
      devLog.info("audio not supported in this environment");
      return;
    }
    clip.addEventListener("canplaythrough", () => {
      if (generation === this.generation) this.ready = clip;
    });
    clip.addEventListener("error", () => {
      if (generation !== this.generation) return;
      this.ready = null;
      devLog.info(`notification sound not available: ${name}`);
    });
  }

  /** After a newly stored chat message: plays the ready clip from its start when allowed. */
  playMessageSound(): void {
    if (!soundsEnabled() || this.env.hasFocus()) return;
    const clip = this.ready;
    if (!clip) return;
    try {
      clip.currentTime = 0;
    } catch {
      // Not seekable yet; play from wherever it is.
    }
    playQuietly(clip);
  }

  /** Plays a sound once, as the settings screen does when one is picked. */
  previewSound(name: SoundName): void {
    const AudioClip = this.env.audio();
    if (!AudioClip) return;
    try {
      const clip = new AudioClip(soundPath(isSoundName(name) ? name : DEFAULT_SOUND));
      clip.volume = SOUND_VOLUME;
      playQuietly(clip);
    } catch {
      // A preview that cannot play is simply not heard.
    }
  }

  /** Stores the sound choice and loads its clip. */
  setSoundChoice(name: SoundName): void {
    writePref("soundChoice", name);
    this.preloadSound();
  }

  /** Whether a new message's notice would be shown now: enabled, window in the background. */
  wantsMessageNotice(): boolean {
    return notificationsEnabled() && !this.env.hasFocus();
  }

  /** A notice for a new message: only when enabled and the window is in the background. */
  async showMessageNotice(call: Invoke, title: string, body: string): Promise<void> {
    if (!this.wantsMessageNotice()) return;
    try {
      if (!(await allowed(call, this.env.notifications()))) return;
      await call("plugin:notification|notify", { options: { title, body } });
    } catch (err) {
      log.error("failed to send notification", err);
      const web = this.env.notifications();
      if (!web) return;
      try {
        if (web.permission === "default") {
          // Ask now; this notice is not shown, the next one will be if the answer is yes.
          await web.requestPermission();
        } else if (web.permission === "granted") {
          new web(title, { body });
        }
      } catch {
        // The webview refused as well; nothing more to try.
      }
    }
  }
}

/** The notifier of this page, shared by the message path and the settings screen. */
export const pageNotifier = new MessageNotifier();

/** Start-up: ask for the notification permission without waiting and preload the sound. */
export function prepareNotifications(call: Invoke): void {
  pageNotifier.prepare(call);
}
