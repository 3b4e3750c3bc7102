// Key exchange with signature verification, trust on first use against the pinned keys,
// key-change warnings and key rotation messages. Holds the peer key map every encryption reads.

import { getLogger } from "../../lib/logger";
import { counters } from "../../lib/metrics";
import { ChangeNotifier } from "../../lib/store";
import { id8, isHexKey, isNonEmptyString, wire, type PeerMessage } from "../dispatch/envelope";
import { rejectMessage } from "../dispatch/MessageDispatcher";
import type { LinkPort } from "../dispatch/ports";
import type { Invoke } from "./ContactBook";
import type { DisplayNames } from "./DisplayNames";

const cryptoLog = getLogger("crypto");
const tofuLog = getLogger("tofu");

/** Saved as the key of a rotated identity whose X25519 key is not known yet. */
export const PENDING_KEY_EXCHANGE = "pending-key-exchange";

export interface KnownKeyRow {
  peerId: string;
  x25519Public: string;
  firstSeen: number;
  lastSeen: number;
  displayName: string;
}

export interface KeyWarning {
  oldKey: string;
  newKey: string;
}

export interface KeyRotation {
  oldPeerId: string;
  newPeerId: string;
  timestamp: number;
}

/**
 * What the key handlers report. The network service routes these through its dispatch context
 * back into the key state below (`keyVerified`, `addKeyWarning`, ...), publishing as it goes.
 */
export interface KeyEvents {
  onKeyVerified(peerId: string): void;
  onKeyWarning(peerId: string, oldKey: string, newKey: string): void;
  onKeyRotated(oldPeerId: string, newPeerId: string): void;
  onPeerVersion(peerId: string, version: string): void;
}

export class PeerKeys extends ChangeNotifier {
  /** `PeerId` → X25519 public key in hex; the local peer maps to the local key. */
  readonly keyMap: Map<string, string>;
  /** Where the handlers report; by default straight into this object's own state. */
  events: KeyEvents = {
    onKeyVerified: (peerId) => this.keyVerified(peerId),
    onKeyWarning: (peerId, oldKey, newKey) => this.addKeyWarning(peerId, oldKey, newKey),
    onKeyRotated: (oldPeerId, newPeerId) => this.addKeyRotation(oldPeerId, newPeerId),
    onPeerVersion: (peerId, version) => this.setPeerVersion(peerId, version),
  };
  private readonly warnings = new Map<string, KeyWarning>();
  private rotations: KeyRotation[] = [];
  private readonly versions = new Map<string, string>();
  private keyVersion = 0;
  private localX25519: string | null = null;
  private localPeerId: string | null = null;

  constructor(
    private readonly call: Invoke,
    private readonly names: DisplayNames,
    private readonly now: () => number = Date.now,
    /** The network service's peer key map, shared so that every reader sees one map. */
    keyMap: Map<string, string> = new Map(),
  ) {
    super();
    this.keyMap = keyMap;
  }

  get peerKeyVersion(): number {
    return this.keyVersion;
  }
  get keyWarnings(): ReadonlyMap<string, KeyWarning> {
    return this.warnings;
  }
  get keyRotations(): readonly KeyRotation[] {
    return this.rotations;
  }
  get peerVersions(): ReadonlyMap<string, string> {
    return this.versions;
  }

  getPeerX25519Key(peerId: string): string | undefined {
    return this.keyMap.get(peerId);
  }

  /** Start-up: the local X25519 key enters the map under the local peer id. */
  setLocalKey(localPeerId: string, x25519: string): void {
    this.localX25519 = x25519;
    this.localPeerId = localPeerId;
    this.keyMap.set(localPeerId, x25519);
    this.changed();
  }

  /** Start-up: every pinned key enters the map (entries already there stay) and names the cache. */
  async loadKnownKeys(): Promise<void> {
    let rows: KnownKeyRow[];
    try {
      rows = await this.call<KnownKeyRow[]>("db_get_all_known_keys");
    } catch (err) {
      cryptoLog.error("failed to load known keys", err);
      return;
    }
    for (const row of rows) {
      if (!this.keyMap.has(row.peerId)) this.keyMap.set(row.peerId, row.x25519Public);
      if (row.displayName) this.names.prime(row.peerId, row.displayName);
    }
    cryptoLog.info(`loaded ${rows.length} known peer keys`);
    this.knownKeysLoaded();
  }

  /** The pinned keys are in the map (loaded here or by the network service's start-up). */
  knownKeysLoaded(): void {
    this.keyVersion += 1;
    this.changed();
  }

  // The key state the handlers' events land in.

  keyVerified(_peerId: string): void {
    this.keyVersion += 1;
    this.changed();
  }

  addKeyWarning(peerId: string, oldKey: string, newKey: string): void {
    this.warnings.set(peerId, { oldKey, newKey });
    this.changed();
  }

  addKeyRotation(oldPeerId: string, newPeerId: string): void {
    this.rotations = [...this.rotations, { oldPeerId, newPeerId, timestamp: this.now() }];
    this.changed();
  }

  setPeerVersion(peerId: string, version: string): void {
    if (this.versions.get(peerId) === version) return;
    this.versions.set(peerId, version);
    this.changed();
  }

  /**
   * Opening sequence: sign the local X25519 key and send it with our version and display name
   * (the name is what a group co-member that is no contact shows for us).
   */
  async sendKeyExchange(
    peerId: string,
    links: LinkPort,
    appVersion: string,
    displayName = "",
  ): Promise<void> {
    const key = this.localX25519;
    if (!key) return;
    let signature: string;
    try {
      signature = await this.call<string>("sign_key_exchange", { x25519PublicHex: key });
    } catch (err) {
      cryptoLog.error(
        "failed to sign key exchange — skipping (unsigned keys are a MITM risk):",
        err,
      );
      return;
    }
    links.sendTo(
      peerId,
      wire({
        type: "key-exchange",
        x25519PublicKey: key,
        signature,
        appVersion,
        ...(displayName ? { displayName } : {}),
      }),
    );
  }

  async handleKeyExchange(peerId: string, message: PeerMessage): Promise<void> {
    const { x25519PublicKey: key, signature, appVersion } = message;
    if (!isHexKey(key) || !isNonEmptyString(signature)) {
      rejectMessage("rejected invalid key-exchange from", peerId);
      return;
    }
    const valid = await this.call<boolean>("verify_key_exchange", {
      senderEd25519PubHex: peerId,
      x25519PublicHex: key,
      signatureHex: signature,
    });
    if (valid !== true) {
      cryptoLog.warn(`REJECTED X25519 key from ${id8(peerId)}... — invalid signature`);
      counters.increment("crypto.key_exchange_rejected");
      return;
    }
    counters.increment("crypto.key_exchanges");
    cryptoLog.info(`verified X25519 key from ${id8(peerId)}...`);
    if (peerId === this.localPeerId) {
      // Another device of this identity: it holds the same keys, and nothing is pinned.
      if (key.toLowerCase() !== this.localX25519?.toLowerCase()) {
        cryptoLog.warn("another device of this identity sent a different X25519 key — ignored");
      }
      if (typeof appVersion === "string") this.events.onPeerVersion(peerId, appVersion);
      return;
    }
    await this.trustOnFirstUse(peerId, key);
    this.keyMap.set(peerId, key);
    this.events.onKeyVerified(peerId);
    if (typeof appVersion === "string") this.events.onPeerVersion(peerId, appVersion);
  }

  /**
   * A key another device of this identity pinned for a peer: pinned here too when this device
   * has none for it (a key pinned here is kept).
   */
  async adoptFromOwnDevice(peerId: string, key: string): Promise<void> {
    if (peerId === this.localPeerId || this.keyMap.has(peerId)) return;
    try {
      const pinned = await this.call<KnownKeyRow | null>("db_get_known_key", { peerId });
      if (pinned && pinned.x25519Public !== PENDING_KEY_EXCHANGE) return;
      await this.call("db_save_known_key", { peerId, x25519Public: key });
      this.keyMap.set(peerId, key);
      this.knownKeysLoaded();
      tofuLog.info(`pinned key for ${id8(peerId)}... from another device of this identity`);
    } catch (err) {
      tofuLog.warn("failed to take a key from another device:", err);
    }
  }

  private async trustOnFirstUse(peerId: string, key: string): Promise<void> {
    try {
      const pinned = await this.call<KnownKeyRow | null>("db_get_known_key", { peerId });
      // A rotated identity announced before its first key exchange carries the placeholder.
      if (!pinned || pinned.x25519Public === PENDING_KEY_EXCHANGE) {
        await this.call("db_save_known_key", { peerId, x25519Public: key });
        tofuLog.info(`pinned key for ${id8(peerId)}...`);
      } else if (pinned.x25519Public.toLowerCase() === key.toLowerCase()) {
        await this.call("db_save_known_key", { peerId, x25519Public: key });
      } else {
        counters.increment("crypto.key_warnings");
        tofuLog.warn(`KEY CHANGED for ${id8(peerId)}...`);
        this.events.onKeyWarning(peerId, pinned.x25519Public, key);
      }
    } catch (err) {
      tofuLog.error("TOFU check failed — accepting key without verification:", err);
    }
  }

  /** The user acknowledged a changed key: pin the new one and drop the warning. */
  async dismissKeyWarning(peerId: string): Promise<void> {
    const warning = this.warnings.get(peerId);
    if (!warning) return;
    this.warnings.delete(peerId);
    this.changed();
    try {
      await this.call("db_save_known_key", { peerId, x25519Public: warning.newKey });
    } catch (err) {
      tofuLog.error("failed to pin acknowledged key:", err);
    }
  }

  dismissKeyRotation(oldPeerId: string): void {
    const before = this.rotations.length;
    this.rotations = this.rotations.filter((r) => r.oldPeerId !== oldPeerId);
    if (this.rotations.length !== before) this.changed();
  }

  /** Tells every peer with an open link that our identity moved to a new key. */
  broadcastKeyRotation(
    links: LinkPort,
    oldPublicKey: string,
    newPublicKey: string,
    signature: string,
  ): void {
    const text = wire({ type: "key-rotated", oldPublicKey, newPublicKey, signature });
    for (const peerId of links.getConnectedPeerIds()) links.sendTo(peerId, text);
  }

  async handleKeyRotated(peerId: string, message: PeerMessage): Promise<void> {
    const { oldPublicKey, newPublicKey, signature } = message;
    if (!isHexKey(oldPublicKey) || !isHexKey(newPublicKey) || !isNonEmptyString(signature)) {
      rejectMessage("rejected invalid key-rotated from", peerId);
      return;
    }
    if (peerId !== oldPublicKey) {
      cryptoLog.warn(
        `rejected key-rotated: sender ${id8(peerId)} does not match oldPublicKey ${id8(oldPublicKey)}`,
      );
      counters.increment("webrtc.rejected");
      return;
    }
    const valid = await this.call<boolean>("verify_key_exchange", {
      senderEd25519PubHex: oldPublicKey,
      x25519PublicHex: newPublicKey,
      signatureHex: signature,
    });
    if (valid !== true) {
      cryptoLog.warn(`REJECTED key-rotated from ${id8(peerId)}... — invalid signature`);
      counters.increment("crypto.key_exchange_rejected");
      return;
    }
    try {
      await this.call("db_save_known_key", {
        peerId: newPublicKey,
        x25519Public: this.keyMap.get(peerId) ?? PENDING_KEY_EXCHANGE,
      });
      tofuLog.info(`key rotation: ${id8(peerId)}... → ${id8(newPublicKey)}...`);
    } catch (err) {
      tofuLog.error("failed to save rotated key:", err);
    }
    counters.increment("crypto.key_rotations");
    tofuLog.info(`peer ${id8(peerId)}... rotated keys → ${id8(newPublicKey)}...`);
    this.events.onKeyRotated(peerId, newPublicKey);
  }

  /** Closing sequence: the version a peer announced is forgotten. */
  forgetPeerVersion(peerId: string): void {
    if (this.versions.delete(peerId)) this.changed();
  }
}
