// In-memory stand-ins for peer feature tests: a backend with the store and key commands, and a
// network of PeerFeatures instances whose data channels and signaling server are queues.

import { PeerFeatures } from "../network/dispatch/PeerFeatures";
import type { LinkPort, SignalingPort } from "../network/dispatch/ports";

export interface FakeContactRow {
  peerId: string;
  displayName: string;
  addedAt: number;
  status: string;
  direction: string;
}

export interface FakeKnownKey {
  peerId: string;
  x25519Public: string;
  firstSeen: number;
  lastSeen: number;
  displayName: string;
}

/** The fake signature `self` makes over `bytesHex`; verification recomputes it. */
export const fakeSignature = (signer: string, bytesHex: string) => `sig:${signer}:${bytesHex}`;

/**
 * Features of the screen tests, signed in as Alice (`self`): links are open to the peers in
 * `connected` (what they send goes nowhere) and the signaling server takes anything.
 */
export function screenFeatures(
  call: FakeBackend["call"],
  self: string,
  connected: ReadonlySet<string>,
): PeerFeatures {
  const features = new PeerFeatures({
    call,
    ports: {
      links: {
        sendTo: (to) => connected.has(to),
        isConnected: (to) => connected.has(to),
        getConnectedPeerIds: () => connected,
      },
      signaling: () => ({ connectToPeer: () => {}, sendContactRequest: () => {} }),
      knownServers: { add: () => {} },
    },
  });
  features.setIdentity(
    { public_key: self, fingerprint: self.slice(-6), display_name: "Alice" },
    null,
  );
  return features;
}

export function fakeBackend(self: string, clock: () => number = () => 1000) {
  const contacts = new Map<string, FakeContactRow>();
  const knownKeys = new Map<string, FakeKnownKey>();
  const settings = new Map<string, string>();
  const state = {
    contacts,
    knownKeys,
    settings,
    peersWithMessages: [] as string[],
    calls: [] as { cmd: string; args: Record<string, unknown> }[],
    failing: new Set<string>(),
  };
  const s = (args: Record<string, unknown>, key: string) => String(args[key]);
  const handlers: Record<string, (args: Record<string, unknown>) => unknown> = {
    db_get_contacts: () => Array.from(contacts.values()),
    db_add_contact: (a) => {
      contacts.set(s(a, "peerId"), {
        peerId: s(a, "peerId"),
        displayName: s(a, "displayName"),
        addedAt: clock(),
        status: s(a, "status"),
        direction: s(a, "direction"),
      });
      return null;
    },
    db_update_contact_status: (a) => {
      const c = contacts.get(s(a, "peerId"));
      if (!c) throw "get contact failed: Query returned no rows";
      c.status = s(a, "status");
      return null;
    },
    db_update_contact_display_name: (a) => {
      const c = contacts.get(s(a, "peerId"));
      if (!c) throw "get contact failed: Query returned no rows";
      c.displayName = s(a, "displayName");
      return null;
    },
    db_remove_contact: (a) => {
      contacts.delete(s(a, "peerId"));
      return null;
    },
    db_get_known_key: (a) => knownKeys.get(s(a, "peerId")) ?? null,
    db_save_known_key: (a) => {
      const peerId = s(a, "peerId");
      const old = knownKeys.get(peerId);
      knownKeys.set(peerId, {
        peerId,
        x25519Public: s(a, "x25519Public"),
        firstSeen: old?.firstSeen ?? clock(),
        lastSeen: clock(),
        displayName: old?.displayName ?? "",
      });
      return null;
    },
    db_get_all_known_keys: () => Array.from(knownKeys.values()),
    db_update_known_key_display_name: (a) => {
      const k = knownKeys.get(s(a, "peerId"));
      if (k) k.displayName = s(a, "displayName");
      return null;
    },
    db_clear_known_keys: () => {
      knownKeys.clear();
      return null;
    },
    db_get_peer_ids_with_messages: () => state.peersWithMessages,
    db_get_app_setting: (a) => settings.get(s(a, "key")) ?? null,
    db_set_app_setting: (a) => {
      settings.set(s(a, "key"), s(a, "value"));
      return null;
    },
    sign_key_exchange: (a) => fakeSignature(self, s(a, "x25519PublicHex")),
    verify_key_exchange: (a) =>
      s(a, "signatureHex") === fakeSignature(s(a, "senderEd25519PubHex"), s(a, "x25519PublicHex")),
    "plugin:notification|is_permission_granted": () => true,
    "plugin:notification|notify": () => null,
  };
  const call = async <T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> => {
    state.calls.push({ cmd, args });
    if (state.failing.has(cmd)) throw `${cmd} failed: disk I/O error`;
    const handler = handlers[cmd];
    if (!handler) throw `unexpected command ${cmd}`;
    return handler(args) as T;
  };
  return Object.assign(state, { call, commands: () => state.calls.map((c) => c.cmd) });
}

export type FakeBackend = ReturnType<typeof fakeBackend>;

interface Node {
  features: PeerFeatures;
  backend: FakeBackend;
  sent: { to: string; message: Record<string, unknown> }[];
  server: { connectToPeer: string[]; contactRequests: string[] };
}

/** Several peers whose channels deliver through a queue drained by `flush`. */
export class FakeNetwork {
  readonly nodes = new Map<string, Node>();
  private readonly open = new Set<string>();
  private readonly queue: (() => Promise<void>)[] = [];
  serverUp = true;

  private static pair(a: string, b: string): string {
    return a < b ? `${a}|${b}` : `${b}|${a}`;
  }

  add(peerId: string, displayName: string | null = peerId.slice(0, 4)): Node {
    const backend = fakeBackend(peerId);
    const server = { connectToPeer: [] as string[], contactRequests: [] as string[] };
    const sent: Node["sent"] = [];
    const links: LinkPort = {
      sendTo: (to, text) => {
        if (!this.isOpen(peerId, to)) return false;
        sent.push({ to, message: JSON.parse(text) as Record<string, unknown> });
        this.queue.push(() => this.nodes.get(to)!.features.dispatch(peerId, text));
        return true;
      },
      isConnected: (to) => this.isOpen(peerId, to),
      getConnectedPeerIds: () =>
        new Set(Array.from(this.nodes.keys()).filter((to) => this.isOpen(peerId, to))),
    };
    const signaling: SignalingPort = {
      connectToPeer: (to) => void server.connectToPeer.push(to),
      sendContactRequest: (to, name) => {
        server.contactRequests.push(to);
        const target = this.nodes.get(to);
        if (target)
          this.queue.push(async () => target.features.onServerContactRequest(peerId, name));
      },
    };
    const features = new PeerFeatures({
      call: backend.call,
      ports: {
        links,
        signaling: () => (this.serverUp ? signaling : null),
        knownServers: { add: () => {} },
      },
    });
    features.setIdentity(
      { public_key: peerId, fingerprint: peerId.slice(-6), display_name: displayName },
      xKeyOf(peerId),
    );
    const node = { features, backend, sent, server };
    this.nodes.set(peerId, node);
    return node;
  }

  isOpen(a: string, b: string): boolean {
    return this.open.has(FakeNetwork.pair(a, b));
  }

  /** Opens the channel and runs both sides' opening steps, then delivers everything. */
  async connect(a: string, b: string): Promise<void> {
    this.open.add(FakeNetwork.pair(a, b));
    await this.nodes.get(a)!.features.onChannelOpen(b);
    await this.nodes.get(b)!.features.onChannelOpen(a);
    await this.flush();
  }

  disconnect(a: string, b: string): void {
    this.open.delete(FakeNetwork.pair(a, b));
    this.nodes.get(a)!.features.onChannelClose(b);
    this.nodes.get(b)!.features.onChannelClose(a);
  }

  async flush(): Promise<void> {
    while (this.queue.length > 0) await this.queue.shift()!();
    // Let the backend mirrors that were not awaited settle.
    for (let i = 0; i < 5; i++) await Promise.resolve();
  }
}

/** The X25519 key the fake network gives a peer: its id reversed (still 64 hex digits). */
export function xKeyOf(peerId: string): string {
  return peerId.split("").reverse().join("");
}
