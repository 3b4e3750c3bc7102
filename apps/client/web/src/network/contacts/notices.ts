// Desktop notices of the contact flows: through the shell's notification plugin, falling back
// to the webview's own notifications when the permission is already granted.

import { getLogger } from "../../lib/logger";
import { readBool } from "../../lib/prefs";
import { id8 } from "../dispatch/envelope";
import type { Invoke } from "./ContactBook";

const log = getLogger("app");

/** The parts of the webview's notification facility used here (the `Notification` class). */
export interface WebNotifications {
  readonly permission: NotificationPermission;
  requestPermission(): Promise<NotificationPermission>;
  new (title: string, options?: NotificationOptions): unknown;
}

/** The webview's notification facility, or null when it offers none. */
export function webNotifications(): WebNotifications | null {
  return typeof Notification === "undefined" ? null : Notification;
}

/**
 * Whether notifications may be shown. The webview's "granted" or "denied" stands; while it is
 * undecided (or absent) the shell is asked, and asked to request the permission when it has
 * none. Rejects when the shell cannot be asked.
 */
export async function allowed(
  call: Invoke,
  web: WebNotifications | null = webNotifications(),
): Promise<boolean> {
  const permission = web?.permission ?? null;
  if (permission === "granted") return true;
  if (permission === "denied") return false;
  if (await call<boolean>("plugin:notification|is_permission_granted")) return true;
  return (await call<string>("plugin:notification|request_permission")) === "granted";
}

export class ContactNotices {
  constructor(private readonly call: Invoke) {}

  contactRequest(peerId: string, name: string): Promise<void> {
    return this.show(
      peerId,
      "Contact Request",
      `${name || id8(peerId)} wants to add you as a contact`,
      "contact request",
    );
  }

  contactAccepted(peerId: string, name: string): Promise<void> {
    return this.show(
      peerId,
      "Contact Request Accepted",
      `${name || id8(peerId)} accepted your contact request`,
      "contact accepted",
    );
  }

  private async show(peerId: string, title: string, body: string, what: string): Promise<void> {
    if (!readBool("notifications", true)) return;
    try {
      if (!(await allowed(this.call))) return;
      await this.call("plugin:notification|notify", { options: { title, body } });
      log.info(`sent ${what} notification for ${id8(peerId)}`);
    } catch (err) {
      log.error(`failed to send ${what} notification`, err);
      const web = webNotifications();
      if (web?.permission === "granted") {
        try {
          new web(title, { body });
        } catch {
          // The webview refused as well; nothing more to try.
        }
      }
    }
  }
}
