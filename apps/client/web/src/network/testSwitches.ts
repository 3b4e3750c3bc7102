// Switches for the end-to-end tests, set in localStorage before the page loads. Nothing in the
// screens reads or sets them.
//   "lumafern:test:relay-only" = "1": peer connections use TURN relays only (iceTransportPolicy
//     "relay"), so a test can prove the relay path.
//   "lumafern:test:loopback-servers" = "1": the known-server list keeps loopback and private
//     servers from the network map, so a test can fail over between servers on 127.0.0.1.
//   "lumafern:test:base64-files" = "1": file transfer knows only the Base64 chunk form, as a
//     build before the binary form did, so a test can prove that both still work together.

export type TestSwitch = "relay-only" | "loopback-servers" | "base64-files";

export function testSwitch(name: TestSwitch): boolean {
  try {
    return globalThis.localStorage?.getItem(`lumafern:test:${name}`) === "1";
  } catch {
    return false;
  }
}
