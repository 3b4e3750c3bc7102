import { act } from "react";
import { MemoryRouter, useLocation, useNavigationType } from "react-router";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { AppRoutes } from "./App";
import { forgetAppConfig } from "../lib/config";
import { crashReports } from "../messaging/crashReports";
import {
  click,
  getByRole,
  queryAllByRole,
  render,
  settle,
  submit,
  type,
  waitUntil,
} from "../test/render";
import { SIMULATE_RENDER_ERROR_EVENT } from "../screens/MainScreen";

type Handler = (args: Record<string, unknown>) => unknown;

// The backend as the screens see it: a table of command handlers and a log of calls.
const backend = vi.hoisted(() => ({
  handlers: {} as Record<string, (args: Record<string, unknown>) => unknown>,
  calls: [] as { cmd: string; args: Record<string, unknown> }[],
}));

vi.mock("../lib/bridge", () => {
  const invoke = async (cmd: string, args: Record<string, unknown> = {}) => {
    backend.calls.push({ cmd, args });
    const handler = backend.handlers[cmd];
    if (!handler) throw `unexpected command ${cmd}`;
    return handler(args);
  };
  const invokeRows = async (
    cmd: string,
    args: Record<string, unknown>,
    onRows: (rows: unknown[]) => void,
  ) => onRows((await invoke(cmd, args)) as unknown[]);
  return {
    invoke,
    invokeRows,
    rowsOver: () => invokeRows,
    isBackendLost: () => false,
    onBackendLost: () => () => {},
  };
});

const page = vi.hoisted(() => ({ reloadPage: vi.fn(), showAlert: vi.fn() }));

/** The main screen's signaling client gets a socket that never connects: no real network. */
class InertSocket {
  static instances: InertSocket[] = [];
  readyState = 0;
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onerror: (() => void) | null = null;
  onmessage: ((ev: { data: string }) => void) | null = null;
  constructor(readonly url: string) {
    InertSocket.instances.push(this);
  }
  send(): void {}
  close(): void {
    this.readyState = 3;
  }
}
vi.mock("../lib/page", () => page);

const IDENTITY = {
  public_key: "ab".repeat(31) + "c0ffee",
  fingerprint: "c0ffee",
  display_name: "Alice",
};

/** A backend whose identity state the commands change, like the real one. */
function identityBackend(initial: {
  identity: boolean;
  migrate?: boolean;
  unlocked?: boolean;
  username?: boolean;
}) {
  const s = { migrate: false, unlocked: false, username: true, ...initial };
  const ok =
    (v: unknown): Handler =>
    () =>
      v;
  Object.assign(backend.handlers, {
    has_identity: () => s.identity,
    needs_migration: () => s.migrate,
    is_unlocked: () => s.unlocked,
    has_stored_username: () => s.username,
    get_identity_info: () => (s.unlocked ? IDENTITY : null),
    setup_identity: () => Object.assign(s, { identity: true, unlocked: true, username: true }),
    migrate_identity: () => Object.assign(s, { migrate: false, unlocked: true }),
    db_get_crash_reports: ok([]),
    db_get_crash_reporting_enabled: ok(false),
    db_add_crash_report: ok(null),
    // The contact list and pinned keys the main screen loads; the migration already ran.
    db_get_contacts: ok([]),
    db_get_app_setting: ok("true"),
    db_get_all_known_keys: ok([]),
  } satisfies Record<string, Handler>);
  return s;
}

function Probe() {
  const location = useLocation();
  const navigationType = useNavigationType();
  return (
    <output data-testid="probe">
      {JSON.stringify({ path: location.pathname, state: location.state, navigationType })}
    </output>
  );
}

function probe(container: HTMLElement): { path: string; state: unknown; navigationType: string } {
  return JSON.parse(container.querySelector('[data-testid="probe"]')!.textContent!);
}

function renderAt(path: string, state?: unknown) {
  return render(
    <MemoryRouter initialEntries={[{ pathname: path, state }]}>
      <AppRoutes />
      <Probe />
    </MemoryRouter>,
  );
}

function commandsCalled(): string[] {
  return backend.calls.map((c) => c.cmd);
}

function text(container: HTMLElement): string {
  return container.textContent ?? "";
}

function input(container: HTMLElement, name: string): HTMLInputElement {
  return getByRole<HTMLInputElement>(container, "textbox", name);
}

beforeEach(() => {
  backend.handlers = {};
  backend.calls = [];
  page.reloadPage.mockReset();
  page.showAlert.mockReset();
  // No real network in tests: the app config and the health check fail unless a test answers.
  forgetAppConfig();
  vi.spyOn(globalThis, "fetch").mockRejectedValue(new TypeError("Failed to fetch"));
  vi.spyOn(console, "warn").mockImplementation(() => {});
  InertSocket.instances = [];
  vi.stubGlobal("WebSocket", InertSocket);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe("StartupGate", () => {
  it.each([
    [{ identity: false }, "/setup", null],
    [{ identity: true, migrate: true }, "/unlock", { migrate: true }],
    [{ identity: true }, "/unlock", null],
  ])("with %j replaces the route with %s", async (state, path, navState) => {
    identityBackend(state);
    const container = await renderAt("/");
    expect(probe(container)).toEqual({ path, state: navState, navigationType: "REPLACE" });
  });

  it("shows the main screen with the identity once unlocked", async () => {
    identityBackend({ identity: true, unlocked: true });
    const container = await renderAt("/");
    const called = commandsCalled();
    expect(called.slice(0, 4)).toEqual([
      "has_identity",
      "needs_migration",
      "is_unlocked",
      // The main screen looks for a newer release at once.
      "plugin:updater|check",
    ]);
    // The network service's loads run side by side; only the messages wait for the groups.
    expect(called.indexOf("db_get_messages_since")).toBeGreaterThan(
      called.indexOf("db_get_groups"),
    );
    expect([...called.slice(4)].sort()).toEqual(
      [
        // It asks for the notification permission, loads the groups (this stand-in backend
        // refuses them and their keys), the last day's messages (it refuses the deleted ids and
        // their prune too), the reactions, the queued edits, deletions and reactions and the unfinished
        // file transfers (and drops partial files none of them names), what went to the mailbox
        // and came from it, the contacts and their migration, the sync positions, the identity,
        // keys, site id and device id (the whole message history follows a little later).
        "plugin:notification|is_permission_granted",
        "db_get_groups",
        "db_get_all_group_keys",
        "db_get_deleted_message_ids",
        "db_prune_deleted_ids",
        "db_get_messages_since",
        "db_get_all_reactions",
        "db_get_app_setting",
        "db_get_app_setting",
        "prune_transfers",
        "db_get_app_setting",
        "db_get_app_setting",
        "db_get_contacts",
        "db_get_app_setting",
        "db_get_cr_sync_states",
        "get_identity_info",
        "get_x25519_public_key",
        "db_get_all_known_keys",
        "db_get_site_id",
        "db_get_app_setting",
        "db_set_app_setting",
      ].sort(),
    );
    // The signaling client went to the default server, through the stand-in socket.
    expect(InertSocket.instances.map((s) => s.url)).toEqual(["ws://127.0.0.1:7730"]);
    const sidebar = getByRole(container, "complementary", "Sidebar");
    expect(text(sidebar)).toContain("lumafernv0.6.4");
    expect(text(sidebar)).toContain("Alice");
    expect(text(sidebar)).toContain("c0ffee");
    expect(text(container)).toContain("Select a peer or group to start chatting.");
  });

  it("takes an old unprotected identity through migration to the main screen", async () => {
    identityBackend({ identity: true, migrate: true, username: false });
    const container = await renderAt("/");
    expect(text(container)).toContain(
      "Set a password to encrypt your identity key. You'll need this password each time you launch.",
    );
    await type(input(container, "Username"), " carol ");
    await type(input(container, "Password"), "x");
    await submit(container.querySelector("form")!);
    expect(backend.calls.find((c) => c.cmd === "migrate_identity")!.args).toEqual({
      password: "x",
      username: "carol",
    });
    expect(probe(container).path).toBe("/");
    expect(getByRole(container, "button", "Settings")).toBeTruthy();
    expect(commandsCalled().filter((c) => c === "unlock_identity")).toEqual([]);
    // Just unlocked: the main screen starts loading without waiting for the gate's questions.
    const after = commandsCalled().slice(commandsCalled().indexOf("migrate_identity"));
    expect(after.indexOf("db_get_groups")).toBeGreaterThan(0);
    expect(after.indexOf("db_get_groups")).toBeLessThan(after.indexOf("has_identity"));
  });
});

describe("SetupScreen", () => {
  async function openForm() {
    identityBackend({ identity: false });
    const container = await renderAt("/setup");
    expect(text(container)).toContain("Peer to peer comms system");
    expect(text(container)).toContain("Direct peer-to-peer — no servers store your data");
    await click(getByRole(container, "button", "Enter"));
    return container;
  }

  it("hints at missing characters and keeps the button disabled below 8", async () => {
    const container = await openForm();
    const button = getByRole<HTMLButtonElement>(container, "button", "Create Identity");
    await type(input(container, "Username"), "alice");
    await type(input(container, "Password (min 8 characters)"), "Abcdef1");
    await type(input(container, "Confirm password"), "Abcdef1");
    expect(text(container)).toContain("Password must be at least 8 characters (1 more needed)");
    expect(button.disabled).toBe(true);

    await type(input(container, "Password (min 8 characters)"), "Abcdef12");
    await type(input(container, "Confirm password"), "Abcdef12");
    expect(button.disabled).toBe(false);
    const meter = getByRole(container, "meter", "Password strength");
    expect(meter.getAttribute("aria-valuenow")).toBe("2");
    expect(meter.querySelectorAll(".segment.filled.info")).toHaveLength(3);
    expect(text(container)).toContain("Fair");
  });

  it("refuses a common password, then creates the identity and goes to /", async () => {
    const container = await openForm();
    // The health check failed (fetch rejects): offline, and set-up still works.
    expect(getByRole(container, "status", "Server status").textContent).toBe("offline");
    await type(input(container, "Username"), "  alice  ");
    await type(input(container, "Password (min 8 characters)"), "Password1");
    await type(input(container, "Confirm password"), "Password1");
    await submit(container.querySelector("form")!);
    expect(getByRole(container, "alert").textContent).toBe(
      "Password is too common. Choose a stronger password.",
    );
    expect(commandsCalled()).not.toContain("setup_identity");

    await type(input(container, "Password (min 8 characters)"), " Tr0ub4dor&3 ");
    await type(input(container, "Confirm password"), " Tr0ub4dor&3 ");
    await submit(container.querySelector("form")!);
    expect(backend.calls.find((c) => c.cmd === "setup_identity")!.args).toEqual({
      username: "alice",
      password: " Tr0ub4dor&3 ",
      displayName: "alice",
    });
    expect(probe(container)).toMatchObject({ path: "/", navigationType: "PUSH" });
  });

  it("shows the backend's error and keeps the form filled", async () => {
    const container = await openForm();
    backend.handlers.setup_identity = () => {
      throw "argon2 derive failed: memory allocation error";
    };
    await type(input(container, "Username"), "alice");
    await type(input(container, "Password (min 8 characters)"), "Tr0ub4dor&3");
    await type(input(container, "Confirm password"), "Tr0ub4dor&3");
    await submit(container.querySelector("form")!);
    expect(getByRole(container, "alert").textContent).toBe(
      "argon2 derive failed: memory allocation error",
    );
    expect(input(container, "Username").value).toBe("alice");
    expect(getByRole<HTMLButtonElement>(container, "button", "Create Identity").disabled).toBe(
      false,
    );
  });

  it("shows the default server's node and peer count", async () => {
    vi.mocked(fetch).mockImplementation(async (url) =>
      String(url) === "/app-config.json"
        ? new Response(JSON.stringify({ signalingUrl: "ws://127.0.0.1:45678", version: "0.6.4" }))
        : new Response(JSON.stringify({ nodes: 2, peers: 1 })),
    );
    const container = await openForm();
    await settle();
    expect(getByRole(container, "status", "Server status").textContent).toBe(
      "2 nodes, 1 peer online",
    );
    expect(vi.mocked(fetch).mock.calls.map((c) => String(c[0]))).toContain(
      "http://127.0.0.1:45678/health",
    );
  });
});

describe("UnlockScreen", () => {
  it.each([
    [true, "Enter your password to unlock your identity.", "Wrong password", null],
    [
      false,
      "Enter your username and password. Same credentials on any device = same identity.",
      "Wrong username or password",
      "bob",
    ],
  ])(
    "with stored username %j asks accordingly and hides the backend's error",
    async (stored, description, shown, sentUsername) => {
      identityBackend({ identity: true, username: stored });
      backend.handlers.unlock_identity = () => {
        throw "Wrong username";
      };
      const container = await renderAt("/unlock");
      expect(text(container)).toContain(description);
      expect(queryAllByRole(container, "textbox", "Username")).toHaveLength(stored ? 0 : 1);
      if (!stored) await type(input(container, "Username"), " bob ");
      await submit(container.querySelector("form")!);
      expect(getByRole(container, "alert").textContent).toBe("Password cannot be empty");

      await type(input(container, "Password"), "hunter2");
      await submit(container.querySelector("form")!);
      expect(getByRole(container, "alert").textContent).toBe(shown);
      expect(backend.calls.find((c) => c.cmd === "unlock_identity")!.args).toEqual({
        password: "hunter2",
        username: sentUsername,
      });
      expect(getByRole<HTMLButtonElement>(container, "button", "Unlock").disabled).toBe(false);
    },
  );
});

describe("MainScreen and settings", () => {
  async function openSettings() {
    identityBackend({ identity: true, unlocked: true });
    const container = await renderAt("/");
    await click(getByRole(container, "button", "Settings"));
    return container;
  }

  function section(container: HTMLElement, name: string): HTMLElement {
    return getByRole(container, "region", name);
  }

  it("lays the sections out in order and closes with ×", async () => {
    const container = await openSettings();
    const headings = Array.from(
      container.querySelectorAll(".settings h2, .settings h3, .settings h4"),
    );
    expect(headings.map((h) => h.textContent)).toEqual([
      "settings",
      "Display Name",
      "Identity",
      "Rotate Identity",
      "Discovery Nodes",
      "Notifications",
      "Offline delivery",
      "Theme",
      "Audio Devices",
      "Crash Reporting",
      "Updates",
      "Clear Messages",
      "Danger Zone",
      "Clear Known Keys",
      "Reset Identity",
    ]);
    expect(text(section(container, "Identity"))).toContain(IDENTITY.public_key);
    await click(getByRole(container, "button", "Close settings"));
    expect(queryAllByRole(container, "region", "Settings")).toHaveLength(0);
  });

  it("stores the sidebar state and restores it", async () => {
    identityBackend({ identity: true, unlocked: true });
    let container = await renderAt("/");
    await click(getByRole(container, "button", "Collapse sidebar"));
    expect(localStorage.getItem("lumafern:sidebar")).toBe("false");
    expect(text(container)).toContain("Open the sidebar to select a peer or group.");
    container.remove();

    container = await renderAt("/");
    expect(getByRole(container, "complementary", "Sidebar").hidden).toBe(true);
    await click(getByRole(container, "button", "Open sidebar"));
    expect(localStorage.getItem("lumafern:sidebar")).toBe("true");
  });

  it("saves the display name, refusing an empty one", async () => {
    const container = await openSettings();
    backend.handlers.update_display_name = () => null;
    const field = input(section(container, "Display Name"), "Display name");
    expect(field.value).toBe("Alice");
    await type(field, "   ");
    await click(getByRole(section(container, "Display Name"), "button", "Save"));
    expect(text(section(container, "Display Name"))).toContain("Name cannot be empty");
    await type(field, "  Alice Liddell ");
    await click(getByRole(section(container, "Display Name"), "button", "Save"));
    expect(backend.calls.at(-1)).toEqual({
      cmd: "update_display_name",
      args: { displayName: "Alice Liddell" },
    });
    expect(text(section(container, "Display Name"))).toContain("Saved");
  });

  it("rotates with a password only the set-up list refuses, then reloads after 200 ms", async () => {
    const container = await openSettings();
    const rotate = section(container, "Rotate Identity");
    backend.handlers.rotate_identity = () => {
      throw "Wrong password";
    };
    await click(getByRole(rotate, "button", "Rotate keypair"));
    await type(input(rotate, "Current password"), "old-secret");
    await type(input(rotate, "New username"), " alice2 ");
    await type(input(rotate, "New password (min 8 characters)"), "iloveyou");
    await type(input(rotate, "Confirm new password"), "iloveyou");
    await submit(rotate.querySelector("form")!);
    expect(getByRole(rotate, "alert").textContent).toBe("Wrong password");

    const record = {
      old_public_key: "a".repeat(64),
      new_public_key: "b".repeat(64),
      signature: "c".repeat(128),
    };
    backend.handlers.rotate_identity = () => record;
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await submit(rotate.querySelector("form")!);
    expect(backend.calls.at(-1)).toEqual({
      cmd: "rotate_identity",
      args: { currentPassword: "old-secret", newUsername: "alice2", newPassword: "iloveyou" },
    });
    expect(getByRole(rotate, "button", "Rotating...")).toBeTruthy();
    act(() => vi.advanceTimersByTime(199));
    expect(page.reloadPage).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(page.reloadPage).toHaveBeenCalledOnce();
  });

  it("resets after confirmation, or shows the failure in an alert", async () => {
    const container = await openSettings();
    const danger = section(container, "Danger Zone");
    backend.handlers.reset_identity = () => {
      throw "poisoned lock: another task failed inside";
    };
    await click(getByRole(danger, "button", "Reset identity"));
    expect(text(danger)).toContain("Delete your identity and return to setup.");
    await click(getByRole(danger, "button", "Confirm reset"));
    expect(page.showAlert).toHaveBeenCalledWith("poisoned lock: another task failed inside");
    expect(page.reloadPage).not.toHaveBeenCalled();

    backend.handlers.reset_identity = () => null;
    await click(getByRole(danger, "button", "Confirm reset"));
    expect(page.reloadPage).toHaveBeenCalledOnce();
  });

  it("opens a group from the sidebar and goes home after leaving it", async () => {
    identityBackend({ identity: true, unlocked: true });
    const group = {
      id: "01JGROUP0000000000000000G1",
      name: "Friends",
      members: [IDENTITY.public_key, "b".repeat(64)],
      creatorPeerId: IDENTITY.public_key,
    };
    Object.assign(backend.handlers, {
      db_get_groups: () => [group],
      db_get_all_group_keys: () => [],
      db_delete_group: () => null,
    } satisfies Record<string, Handler>);
    const container = await renderAt("/");
    const groups = section(container, "groups");
    await click(getByRole(groups, "button", /^Friends/));
    const screen = section(container, "Group Friends");
    expect(text(screen)).toContain("No messages yet. Say something to the group.");
    expect(getByRole(groups, "button", /^Friends/).className).toContain("selected");

    await click(getByRole(screen, "button", "2 members"));
    await click(getByRole(screen, "button", "Leave group"));
    await click(getByRole(screen, "button", "yes"));
    expect(backend.calls.find((c) => c.cmd === "db_delete_group")?.args).toEqual({ id: group.id });
    expect(queryAllByRole(container, "region", "Group Friends")).toHaveLength(0);
    expect(queryAllByRole(container, "region", "groups")).toHaveLength(0);
    expect(text(container)).toContain("Select a peer or group to start chatting.");
  });

  it("opens the conversation of a search result chosen in another one, at that message", async () => {
    identityBackend({ identity: true, unlocked: true });
    const group = (id: string, name: string) => ({
      id,
      name,
      members: [IDENTITY.public_key, "b".repeat(64)],
      creatorPeerId: IDENTITY.public_key,
    });
    const stored = {
      id: "01JSEARCH000000000000000M1",
      senderPeerId: "b".repeat(64),
      senderName: "Bob",
      recipientPeerId: "01JGROUP0000000000000000G2",
      body: "see you at dinner",
      timestamp: Date.now(),
      encrypted: false,
      messageType: "text",
    };
    Object.assign(backend.handlers, {
      db_get_groups: () => [
        group("01JGROUP0000000000000000G1", "Friends"),
        group(stored.recipientPeerId, "Family"),
      ],
      db_get_all_group_keys: () => [],
      db_get_messages_since: () => [stored],
      db_get_all_messages: () => [stored],
      db_search_messages: () => [
        {
          messageId: stored.id,
          snippet: "see you at <mark>dinner</mark>",
          senderName: "Bob",
          timestamp: stored.timestamp,
        },
      ],
    } satisfies Record<string, Handler>);
    const container = await renderAt("/");
    await click(getByRole(section(container, "groups"), "button", /^Friends/));
    const friends = section(container, "Group Friends");
    await click(getByRole(friends, "button", "Search messages"));
    await type(friends.querySelector('input[placeholder="Search all messages..."]')!, "dinner");
    await waitUntil(() => container.querySelector(".search-result") !== null);
    expect(backend.calls.find((c) => c.cmd === "db_search_messages")?.args).toEqual({
      query: '"dinner"*',
      limit: 20,
    });

    await click(container.querySelector(".search-result")!);
    const family = section(container, "Group Family");
    const found = family.querySelector(`.message-row[data-message-id="${stored.id}"]`)!;
    expect(found.classList.contains("highlighted")).toBe(true);
    expect(getByRole(section(container, "groups"), "button", /^Family/).className).toContain(
      "selected",
    );
  });

  it("switches the theme", async () => {
    const container = await openSettings();
    document.documentElement.classList.add("dark");
    await click(getByRole(section(container, "Theme"), "button", "Switch to light"));
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(localStorage.getItem("lumafern:theme")).toBe("light");
    expect(getByRole(section(container, "Theme"), "button", "Switch to dark")).toBeTruthy();
  });

  it("catches a render error, records it, lists it under Crash Reporting and recovers", async () => {
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => {});
    identityBackend({ identity: true, unlocked: true });
    const container = await renderAt("/");
    await act(async () => {
      window.dispatchEvent(new CustomEvent(SIMULATE_RENDER_ERROR_EVENT, { detail: "kaboom" }));
    });
    await settle();
    const panel = getByRole(container, "alert");
    expect(text(panel)).toContain("Something went wrong");
    expect(text(panel)).toContain("kaboom");
    expect(consoleError).toHaveBeenCalledWith("[app] uncaught error:", "kaboom");
    const stored = backend.calls.find((c) => c.cmd === "db_add_crash_report")!.args.report;
    expect(stored).toMatchObject({ error: "kaboom", source: "view-error-boundary" });

    await click(getByRole(container, "button", "try again"));
    backend.handlers.db_get_crash_reports = () => [stored];
    await click(getByRole(container, "button", "Settings"));
    const crash = section(container, "Crash Reporting");
    await click(getByRole(crash, "button", "View crash reports (1)"));
    expect(text(crash)).toContain("view-error-boundary");
    expect(crash.querySelector("strong")!.textContent).toBe("kaboom");

    backend.handlers.db_clear_crash_reports = () => null;
    await click(getByRole(crash, "button", "Clear reports"));
    await click(getByRole(crash, "button", "Confirm"));
    expect(commandsCalled()).toContain("db_clear_crash_reports");
    expect(text(crash)).toContain("No crash reports recorded.");
    expect(crashReports.reports).toEqual([]);
  });
});
