// Updates: the periodic check while the main screen is shown, the banner's state and its two
// actions, and the steps the settings section uses. Finding, downloading, verifying and
// installing a release is the backend's updater; restarting is its process plugin.

import { invoke, openChannel, type Channel, type CommandArgs } from "../lib/bridge";
import { getLogger } from "../lib/logger";
import { ChangeNotifier } from "../lib/store";

const log = getLogger("app");

export const UPDATE_CHECK_INTERVAL_MS = 300000;

/** What "plugin:updater|check" returns for a newer release. */
export interface UpdateHandle {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
  rawJson: unknown;
}

/** The backend calls the updater needs; tests give their own. */
export interface UpdaterPort {
  invoke: <T = unknown>(cmd: string, args?: CommandArgs) => Promise<T>;
  openChannel: (onMessage: (message: unknown) => void) => Channel;
}

export const pageUpdater: UpdaterPort = {
  invoke: (cmd, args) => invoke(cmd, args),
  openChannel: (onMessage) => openChannel(onMessage),
};

function asHandle(value: unknown): UpdateHandle {
  const h = value as Partial<UpdateHandle> | null;
  if (
    typeof h !== "object" ||
    h === null ||
    typeof h.rid !== "number" ||
    typeof h.version !== "string"
  )
    throw "invalid answer from the updater";
  return {
    rid: h.rid,
    currentVersion: typeof h.currentVersion === "string" ? h.currentVersion : "",
    version: h.version,
    date: typeof h.date === "string" ? h.date : null,
    body: typeof h.body === "string" ? h.body : null,
    rawJson: h.rawJson ?? null,
  };
}

/** A newer release, or null when this is the latest. Rejects with the updater's error text. */
export async function checkForUpdate(port: UpdaterPort): Promise<UpdateHandle | null> {
  const value = await port.invoke<unknown>("plugin:updater|check");
  return value === null || value === undefined ? null : asHandle(value);
}

/** Downloads, verifies and installs the release of `handle`, then restarts the app. */
export async function installUpdate(port: UpdaterPort, handle: UpdateHandle): Promise<void> {
  const progress = port.openChannel((message) => log.debug("update download:", message));
  try {
    await port.invoke("plugin:updater|download_and_install", {
      rid: handle.rid,
      onEvent: progress.id,
    });
  } finally {
    progress.close();
  }
  await port.invoke("plugin:process|restart");
}

/** What the banner shows. */
export interface UpdateFields {
  /** The newest release found. */
  version: string | null;
  /** The user closed the banner for that version. */
  dismissed: boolean;
  /** An installation started from the banner is running. */
  installing: boolean;
}

/** The banner's state and the periodic check that feeds it. */
export class UpdateState extends ChangeNotifier {
  readonly state: UpdateFields = { version: null, dismissed: false, installing: false };
  private handle: UpdateHandle | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly port: UpdaterPort = pageUpdater) {
    super();
  }

  /** Checks at once, then every five minutes, until `stop`. */
  start(): void {
    if (this.timer !== null) return;
    this.timer = setInterval(() => void this.check(), UPDATE_CHECK_INTERVAL_MS);
    void this.check();
  }

  stop(): void {
    if (this.timer === null) return;
    clearInterval(this.timer);
    this.timer = null;
  }

  async check(): Promise<void> {
    let handle: UpdateHandle | null;
    try {
      handle = await checkForUpdate(this.port);
    } catch (err) {
      log.warn("update check failed", err);
      return;
    }
    if (handle === null) return;
    this.handle = handle;
    if (handle.version !== this.state.version) this.state.dismissed = false;
    this.state.version = handle.version;
    log.info(`update available: ${handle.version}`);
    this.changed();
  }

  dismiss(): void {
    this.state.dismissed = true;
    this.changed();
  }

  async install(): Promise<void> {
    const handle = this.handle;
    if (handle === null || this.state.installing) return;
    this.state.installing = true;
    this.changed();
    try {
      await installUpdate(this.port, handle);
    } catch (err) {
      log.error("update install failed:", err);
      this.state.installing = false;
      this.changed();
    }
  }
}

export const updateState = new UpdateState();
