import { describe, expect, it } from "vitest";
import { ContactBook, type Invoke } from "./ContactBook";
import { DisplayNames } from "./DisplayNames";
import { OwnDeviceContacts } from "./ownDevices";
import { PeerKeys } from "./PeerKeys";

const ME = "a".repeat(64);
const BO = "b".repeat(64);
const CY = "c".repeat(64);
const DI = "d".repeat(64);

function device(pinned: Record<string, string> = {}) {
  const saved: Record<string, unknown>[] = [];
  const call = (async (cmd: string, args: Record<string, unknown> = {}) => {
    if (cmd === "db_get_known_key") {
      const key = pinned[String(args.peerId)];
      return key ? { peerId: args.peerId, x25519Public: key } : null;
    }
    if (cmd === "db_save_known_key") saved.push(args);
    return null;
  }) as Invoke;
  const contacts = new ContactBook(call);
  const keys = new PeerKeys(call, new DisplayNames(call));
  keys.setLocalKey(ME, "99".repeat(32));
  const sent: { to: string; text: string }[] = [];
  const links = {
    sendTo: (to: string, text: string) => void sent.push({ to, text }) === undefined,
    isConnected: () => true,
    getConnectedPeerIds: () => new Set([ME]),
  };
  const own = new OwnDeviceContacts(contacts, keys, () => ME);
  return { contacts, keys, own, sent, saved, links };
}

describe("contacts shared between devices of one identity", () => {
  it("takes the contacts and keys a device lacks and keeps what it holds", async () => {
    const one = device();
    await one.contacts.add(BO, "Bo", "accepted", "outgoing");
    await one.contacts.add(CY, "Cy", "accepted", "incoming");
    await one.contacts.add(DI, "Di", "pending", "outgoing");
    await one.keys.adoptFromOwnDevice(BO, "11".repeat(32)); // pinned on this device
    one.own.share(one.links);
    const message = JSON.parse(one.sent[0]!.text) as Record<string, unknown>;
    expect(one.sent[0]!.to).toBe(ME);
    expect(message.type).toBe("device-contacts");

    // The other device knows Cy under another name with another pinned key, and nothing of Bo.
    const two = device({ [CY]: "22".repeat(32) });
    await two.contacts.add(CY, "Cyril", "pending", "incoming");
    await two.own.handle(ME, { ...message, type: "device-contacts" });
    expect(two.contacts.get(BO)).toMatchObject({ displayName: "Bo", status: "accepted" });
    expect(two.contacts.get(CY)).toMatchObject({ displayName: "Cyril", status: "accepted" });
    expect(two.contacts.get(DI)).toMatchObject({ status: "pending", direction: "outgoing" });
    expect(two.keys.getPeerX25519Key(BO)).toBe("11".repeat(32));
    expect(two.saved).toEqual([{ peerId: BO, x25519Public: "11".repeat(32) }]);

    // Only another device of this identity is listened to.
    const three = device();
    await three.own.handle(BO, { ...message, type: "device-contacts" });
    await three.own.handle(ME, { type: "device-contacts", contacts: "all" });
    expect(three.contacts.list()).toEqual([]);
  });
});
