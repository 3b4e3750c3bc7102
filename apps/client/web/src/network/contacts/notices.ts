// Desktop notices of the contact flows: through the shell's notification plugin, falling back
// to the webview's own notifications when the permission is already granted.

import { getLogger } from "../../lib/logger";
import { readBool } from "../../lib/prefs";
import { id8 } from "../dispatch/envelope";
import type { Invoke } from "./ContactBook";

const log = getLogger("app");

function webPermission(): NotificationPermission | null {
  return typeof Notification === "undefined" ? null : Notification.permission;
}

/** Whether notifications may be shown; asks the shell when the webview has not decided. */
async function allowed(call: Invoke): Promise<boolean> {
  const web = webPermission();
  if (web === "granted") return true;
  if (web === "denied") return false;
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
      if (webPermission() === "granted") {
        try {
          new Notification(title, { body });
        } catch {
          // The webview refused as well; nothing more to try.
        }
      }
    }
  }
}
