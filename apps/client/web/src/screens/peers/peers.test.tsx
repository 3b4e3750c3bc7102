import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import type { PeerFeatures } from "../../network/dispatch/PeerFeatures";
import { PeerFeaturesProvider } from "../../network/dispatch/PeerFeaturesContext";
import {
  click,
  getByRole,
  queryAllByRole,
  render,
  settle,
  type,
  waitUntil,
} from "../../test/render";
import { fakeBackend, screenFeatures, type FakeBackend } from "../../test/peerFakes";
import { ClearKnownKeys } from "../settings/ClearKnownKeys";
import { ContactSidebar } from "./ContactSidebar";
import { PeerInfoPanel } from "./PeerInfoPanel";

const A = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";
const B = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const C = "c".repeat(64);

const bridge = vi.hoisted(() => ({ backend: null as unknown as FakeBackend }));
vi.mock("../../lib/bridge", () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.backend.call(cmd, args),
}));

let connected: Set<string>;
let features: PeerFeatures;
let writeText: ReturnType<typeof vi.fn>;

beforeEach(() => {
  bridge.backend = fakeBackend(A);
  connected = new Set();
  features = screenFeatures(bridge.backend.call, A, connected);
  writeText = vi.fn().mockResolvedValue(undefined);
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
});

function withFeatures(node: React.ReactNode) {
  return render(<PeerFeaturesProvider features={features}>{node}</PeerFeaturesProvider>);
}

const text = (el: Element) => el.textContent ?? "";

describe("ContactSidebar", () => {
  it("shows the own peer id card with copy while there is nobody", async () => {
    const container = await withFeatures(<ContactSidebar onSelectPeer={() => {}} />);
    expect(text(container)).toContain("Your Peer ID:");
    expect(text(container)).toContain(`${A.slice(0, 16)}...`);
    expect(text(container)).toContain("Share this with friends to connect");
    await click(getByRole(container, "button", "Copy full peer ID"));
    expect(writeText).toHaveBeenCalledWith(A);
    expect(queryAllByRole(container, "button", "Copied!")).toHaveLength(1);
  });

  it("moves an accepted request into contacts and shows presence after the name", async () => {
    const onSelect = vi.fn();
    const container = await withFeatures(<ContactSidebar onSelectPeer={onSelect} />);
    await act(async () => features.onServerContactRequest(B, "Bob"));
    const requests = getByRole(container, "region", "contact requests");
    expect(text(requests)).toContain("Bob");
    expect(getByRole(requests, "img", "Avatar for 07511a")).toBeTruthy();

    await click(getByRole(container, "button", "accept Bob"));
    expect(queryAllByRole(container, "region", "contact requests")).toHaveLength(0);
    const contacts = getByRole(container, "region", "contacts");
    expect(text(contacts)).toContain("Bob (offline)");
    expect(bridge.backend.contacts.get(B)?.status).toBe("accepted");

    connected.add(B);
    await act(async () => {
      await features.dispatch(B, JSON.stringify({ type: "presence", status: "away" }));
    });
    expect(text(contacts)).toContain("Bob (away)");
    expect(getByRole(contacts, "status", "away")).toBeTruthy();
    await act(async () => {
      await features.dispatch(B, JSON.stringify({ type: "presence", status: "online" }));
    });
    expect(text(contacts)).not.toContain("(");
    await click(getByRole(contacts, "button", /Bob/));
    expect(onSelect).toHaveBeenCalledWith(B);
  });

  it("declining a request removes it", async () => {
    const container = await withFeatures(<ContactSidebar onSelectPeer={() => {}} />);
    await act(async () => features.onServerContactRequest(B, "Bob"));
    await click(getByRole(container, "button", "decline Bob"));
    expect(features.contacts.has(B)).toBe(false);
    expect(bridge.backend.contacts.has(B)).toBe(false);
    expect(text(container)).toContain("Your Peer ID:");
  });

  it("lists sent requests by name, else the id's first 8 characters, and cancels them", async () => {
    await features.contacts.add(B, "Bob", "pending", "outgoing");
    await features.contacts.add(C, "", "pending", "outgoing");
    await features.contacts.add("e".repeat(64), "Eve", "pending", "incoming");
    const cancel = vi.spyOn(features, "cancelContactRequest");
    const container = await withFeatures(<ContactSidebar onSelectPeer={() => {}} />);
    const sent = getByRole(container, "region", "sent requests");
    expect(Array.from(sent.querySelectorAll("li")).map(text)).toEqual([
      "Bob request sentcancel",
      "cccccccc request sentcancel",
    ]);

    await click(getByRole(sent, "button", "Cancel request to Bob"));
    expect(cancel).toHaveBeenCalledExactlyOnceWith(B);
    expect(features.contacts.has(B)).toBe(false);
    await click(getByRole(sent, "button", "Cancel request to cccccccc"));
    expect(queryAllByRole(container, "region", "sent requests")).toHaveLength(0);
  });

  it("Add Contact validates the id and sends a request", async () => {
    const container = await withFeatures(<ContactSidebar onSelectPeer={() => {}} />);
    await click(getByRole(container, "button", "Add Contact"));
    const dialog = getByRole(container, "dialog");
    expect(text(dialog)).toContain("Enter the peer ID to send a contact request");
    expect(text(dialog)).toContain("The hexadecimal peer ID (public key)");
    const input = getByRole<HTMLInputElement>(dialog, "textbox", "Peer ID");
    expect(input.placeholder).toBe("e.g., a1b2c3d4e5f6...");
    const send = getByRole<HTMLButtonElement>(dialog, "button", "Send Request");

    await type(input, "abc123");
    expect(text(dialog)).toContain("Invalid peer ID format (must be 64 hex characters)");
    expect(send.disabled).toBe(true);

    await type(input, `  ${C.toUpperCase()} `);
    expect(text(dialog)).toContain("The hexadecimal peer ID (public key)");
    expect(send.disabled).toBe(false);
    await click(send);
    expect(queryAllByRole(container, "dialog")).toHaveLength(0);
    expect(features.contacts.get(C)).toMatchObject({ status: "pending", direction: "outgoing" });
    expect(bridge.backend.contacts.get(C)?.status).toBe("pending");
  });

  it("Escape closes the Add Contact dialog", async () => {
    const container = await withFeatures(<ContactSidebar onSelectPeer={() => {}} />);
    await click(getByRole(container, "button", "Add Contact"));
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    });
    expect(queryAllByRole(container, "dialog")).toHaveLength(0);
  });
});

describe("PeerInfoPanel", () => {
  it("shows the pinned dates, the contact state and the safety number", async () => {
    bridge.backend.knownKeys.set(B, {
      peerId: B,
      x25519Public: "1".repeat(64),
      firstSeen: 1_700_000_000,
      lastSeen: 1_700_100_000,
      displayName: "Bob",
    });
    await features.contacts.add(B, "Bob", "pending", "outgoing");
    const container = await withFeatures(<PeerInfoPanel peerId={B} onClose={() => {}} />);
    const panel = getByRole(container, "region", "Peer Info");
    expect(text(panel)).toContain("Bob");
    expect(text(panel)).toContain("offline");
    expect(text(panel)).toContain(B);
    expect(text(panel)).toContain("First seen");
    expect(text(getByRole(panel, "region", "Contact"))).toContain("Request sent");

    await click(getByRole(panel, "button", "Verify Safety Number"));
    const screen = getByRole(container, "region", "Safety Number");
    const digits = () => screen.querySelector(".safety-digits")?.children.length ?? 0;
    await waitUntil(() => digits() > 0);
    const rows = Array.from(screen.querySelector(".safety-digits")!.children).map(text);
    expect(rows).toEqual([
      "91562 71568 56024",
      "88294 34662 01480",
      "76796 16472 86902",
      "57109 54320 39732",
    ]);
    expect(text(screen)).toContain("Compare this number with Bob using a separate channel");
    expect(getByRole(screen, "img", `Avatar for ${A.slice(-6)}`)).toBeTruthy();
  });

  it("offers Add contact without a record and Accept/Decline for a pending request", async () => {
    const container = await withFeatures(<PeerInfoPanel peerId={B} onClose={() => {}} />);
    await click(getByRole(container, "button", "Add contact"));
    expect(features.contacts.get(B)?.direction).toBe("outgoing");
    expect(text(container)).toContain("Unknown (07511a)");

    await features.contacts.remove(B);
    await features.contacts.add(B, "Bob", "pending", "incoming");
    await settle();
    await click(getByRole(container, "button", "Accept"));
    expect(text(getByRole(container, "region", "Contact"))).toContain("Contact");
    expect(features.contacts.get(B)?.status).toBe("accepted");
  });
});

describe("ClearKnownKeys", () => {
  it("asks for confirmation, then clears the pinned keys", async () => {
    bridge.backend.knownKeys.set(B, {
      peerId: B,
      x25519Public: "1".repeat(64),
      firstSeen: 1,
      lastSeen: 1,
      displayName: "",
    });
    const container = await render(<ClearKnownKeys />);
    expect(text(container)).toContain(
      "Remove all TOFU-pinned peer keys. Keys will be re-pinned on next connection.",
    );
    await click(getByRole(container, "button", "Delete all known keys"));
    await click(getByRole(container, "button", "Cancel"));
    expect(bridge.backend.knownKeys.size).toBe(1);
    await click(getByRole(container, "button", "Delete all known keys"));
    await click(getByRole(container, "button", "Confirm"));
    expect(bridge.backend.knownKeys.size).toBe(0);
    expect(queryAllByRole(container, "button", "Delete all known keys")).toHaveLength(1);
  });
});
