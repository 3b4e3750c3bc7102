// Checks the client against a running signaling server, through the test environment's own
// WebSocket. Skipped unless LUMAFERN_SIGNALING_URL names one:
//   LUMAFERN_SIGNALING_URL=ws://127.0.0.1:7730 npx vitest run src/network/signaling/SignalingClient.live.test.ts

import { describe, expect, it } from "vitest";
import { SignalingClient, type SignalingHandlers } from "./SignalingClient";
import type { ConnectResult, SignalPayload } from "./protocol";
import { KnownServerList } from "./serverUrls";

const env = (globalThis as { process?: { env: Record<string, string | undefined> } }).process?.env;
const SERVER = env?.LUMAFERN_SIGNALING_URL ?? "";

function hex(bytes: ArrayBuffer): string {
  return Array.from(new Uint8Array(bytes), (b) => b.toString(16).padStart(2, "0")).join("");
}

function unhex(text: string): Uint8Array<ArrayBuffer> {
  return new Uint8Array(text.match(/../g)!.map((h) => parseInt(h, 16)));
}

async function peer(name: string, events: string[], extra: SignalingHandlers = {}) {
  const keys = (await crypto.subtle.generateKey({ name: "Ed25519" }, false, [
    "sign",
    "verify",
  ])) as CryptoKeyPair;
  const peerId = hex(await crypto.subtle.exportKey("raw", keys.publicKey));
  let client: SignalingClient | null = null;
  const connected = new Promise<void>((resolve) => {
    client = new SignalingClient(
      peerId,
      name,
      {
        ...extra,
        onConnected: () => resolve(),
        onChallenge: async (nonce) => {
          events.push(`${name}:challenge`);
          const sig = await crypto.subtle.sign("Ed25519", keys.privateKey, unhex(nonce));
          client!.sendChallengeResponse(hex(sig));
        },
      },
      null,
      { knownServers: new KnownServerList(SERVER), deviceId: () => crypto.randomUUID() },
    );
    client.connect();
  });
  await connected;
  return { peerId, client: client! };
}

const until = async (check: () => boolean, ms = 5000): Promise<void> => {
  const start = Date.now();
  while (!check()) {
    if (Date.now() - start > ms) throw new Error("timed out");
    await new Promise((r) => setTimeout(r, 20));
  }
};

describe.skipIf(!SERVER)("SignalingClient against a running server", () => {
  it("registers two peers, connects them and relays signals and contact requests", async () => {
    const events: string[] = [];
    const results: ConnectResult[] = [];
    const signals: [string, SignalPayload][] = [];
    const requests: [string, string][] = [];
    const a = await peer("Ada", events, { onConnectResult: (r) => results.push(r) });
    const b = await peer("Bo", events, {
      onSignal: (from, payload) => signals.push([from, payload]),
      onContactRequest: (from, name) => requests.push([from, name]),
    });
    await until(() => events.length === 2);
    // Registration completes after the challenge; give the server a moment.
    await new Promise((r) => setTimeout(r, 200));
    a.client.connectToPeer(b.peerId);
    await until(() => results.length === 1);
    expect(results[0]).toMatchObject({ targetPeerId: b.peerId, connected: true });
    a.client.connectToPeer("0".repeat(64));
    await until(() => results.length === 2);
    expect(results[1]!.connected).toBe(false);

    a.client.sendSignal(b.peerId, { type: "offer", sdp: "v=0" });
    a.client.sendContactRequest(b.peerId, "Ada");
    await until(() => signals.length === 1 && requests.length === 1);
    expect(signals[0]).toEqual([a.peerId, { type: "offer", sdp: "v=0" }]);
    expect(requests[0]).toEqual([a.peerId, "Ada"]);
    a.client.disconnect();
    b.client.disconnect();
  });
});
