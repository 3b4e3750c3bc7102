import { describe, expect, it, vi } from "vitest";
import type { Topology, TopologyPeer } from "../../network/signaling/protocol";
import { buildScene, easeOutCubic, flyPath, peerOffset } from "./scene";

const ME = "ab".repeat(29) + "c0ffee";
const OTHER = "cd".repeat(29) + "beef00";

const BERLIN = { lat: 52.52, lng: 13.4 };
const TOKYO = { lat: 35.68, lng: 139.69 };
const LIMA = { lat: -12.05, lng: -77.04 };

function peer(peerId: string, serverUrl: string, geo: TopologyPeer["geo"]): TopologyPeer {
  return { peerId, displayName: "Alice", fingerprint: peerId.slice(-6), serverUrl, geo };
}

function scene(topology: Topology) {
  const onSelectPeer = vi.fn();
  const onSelectNode = vi.fn();
  return {
    onSelectPeer,
    onSelectNode,
    ...buildScene({ topology, localPeerId: ME, onSelectPeer, onSelectNode }),
  };
}

describe("peer map scene", () => {
  const topology: Topology = {
    servers: [
      { url: "wss://berlin.example:443", peerCount: 3, geo: BERLIN, version: "0.6.4" },
      { url: "ws://10.0.0.7:7730", peerCount: 0, geo: null },
      { url: "ws://tokyo.example", peerCount: 1, geo: TOKYO },
      { url: "wss://lima.example", peerCount: 12, geo: LIMA },
    ],
    peers: [peer(OTHER, "ws://tokyo.example", TOKYO), peer(ME, "wss://berlin.example:443", BERLIN)],
  };

  it("places the positioned servers and the own entry only, with their labels and clicks", () => {
    const s = scene(topology);
    expect(s.markers.map((m) => [m.kind, m.label])).toEqual([
      ["server", "berlin.example:443 (3 peers)"],
      ["server", "tokyo.example (1 peers)"],
      ["server", "lima.example (12 peers)"],
      ["local-peer", "Alice (c0ffee)"],
    ]);
    s.markers[1]!.onClick();
    expect(s.onSelectNode).toHaveBeenCalledWith("ws://tokyo.example");
    s.markers[3]!.onClick();
    expect(s.onSelectPeer).toHaveBeenCalledWith(ME);

    const own = s.markers[3]!;
    const offset = peerOffset(ME);
    expect([own.lat, own.lng]).toEqual([BERLIN.lat + offset.lat, BERLIN.lng + offset.lng]);
    expect(s.focus).toEqual({ lat: own.lat, lng: own.lng });
  });

  it("links every pair of positioned servers, and the own marker to its server", () => {
    const s = scene(topology);
    const own = s.markers[3]!;
    const ends = (kind: string) =>
      s.arcs
        .filter((a) => a.kind === kind)
        .map((a) => [a.startLat, a.startLng, a.endLat, a.endLng]);
    expect(ends("federation")).toEqual([
      [BERLIN.lat, BERLIN.lng, TOKYO.lat, TOKYO.lng],
      [BERLIN.lat, BERLIN.lng, LIMA.lat, LIMA.lng],
      [TOKYO.lat, TOKYO.lng, LIMA.lat, LIMA.lng],
    ]);
    expect(ends("peer-server")).toEqual([[own.lat, own.lng, BERLIN.lat, BERLIN.lng]]);
  });

  it("draws no peer-server arc when the own server has no position", () => {
    const s = scene({
      servers: topology.servers,
      peers: [peer(ME, "ws://10.0.0.7:7730", BERLIN)],
    });
    expect(s.markers.filter((m) => m.kind === "local-peer")).toHaveLength(1);
    expect(s.arcs.filter((a) => a.kind === "peer-server")).toEqual([]);
  });

  // Focus: the own marker; else the own server; else the first positioned server; else none.
  it.each([
    [
      "own entry without a position, its server placed",
      [peer(ME, "ws://tokyo.example", null)],
      TOKYO,
    ],
    ["own entry and its server without a position", [peer(ME, "ws://10.0.0.7:7730", null)], BERLIN],
    ["no own entry", [peer(OTHER, "ws://tokyo.example", TOKYO)], BERLIN],
  ])("focus with %s", (_, peers, focus) => {
    const s = scene({ servers: topology.servers, peers });
    expect(s.focus).toEqual(focus);
    expect(s.markers.map((m) => m.kind)).toEqual(["server", "server", "server"]);
    expect(s.arcs.map((a) => a.kind)).toEqual(["federation", "federation", "federation"]);
  });

  it("has nothing to show and no focus when no server has a position", () => {
    const s = scene({
      servers: [{ url: "ws://10.0.0.7:7730", peerCount: 1, geo: null }],
      peers: [peer(ME, "ws://10.0.0.7:7730", null)],
    });
    expect(s).toMatchObject({ markers: [], arcs: [], focus: null });
  });
});

describe("own marker offset", () => {
  it("is the same for the same id and stays within a quarter degree", () => {
    const ids = [ME, OTHER, "", "a", "0".repeat(64), "f".repeat(64), "\u{1F600}"];
    for (const id of ids) {
      const o = peerOffset(id);
      expect(peerOffset(id)).toEqual(o);
      expect(Math.abs(o.lat)).toBeLessThanOrEqual(0.25);
      expect(Math.abs(o.lng)).toBeLessThanOrEqual(0.25);
    }
    // Different ids land on different spots.
    expect(new Set(ids.map((id) => JSON.stringify(peerOffset(id)))).size).toBe(ids.length);
  });

  it("follows the 32-bit string hash", () => {
    // "a": h = 97 → lat byte 97, lng byte 0. "ab": h = 97·31 + 98 = 3105 = 0x0c21.
    expect(peerOffset("a")).toEqual({ lat: (97 / 255 - 0.5) * 0.5, lng: -0.25 });
    expect(peerOffset("ab")).toEqual({
      lat: (0x21 / 255 - 0.5) * 0.5,
      lng: (12 / 255 - 0.5) * 0.5,
    });
    // A long id overflows: h wraps as a signed 32-bit integer (negative here: h >> 8 keeps the sign).
    let h = 0;
    for (const c of ME) h = (h * 31 + c.charCodeAt(0)) % 2 ** 32;
    const signed = h >= 2 ** 31 ? h - 2 ** 32 : h;
    expect(peerOffset(ME)).toEqual({
      lat: ((signed & 255) / 255 - 0.5) * 0.5,
      lng: (((signed >> 8) & 255) / 255 - 0.5) * 0.5,
    });
  });
});

describe("fly-to", () => {
  it("eases with 1 − (1 − t)³", () => {
    expect([0, 0.5, 1].map(easeOutCubic)).toEqual([0, 0.875, 1]);
    expect(easeOutCubic(-1)).toBe(0);
    expect(easeOutCubic(2)).toBe(1);
  });

  it.each([
    // from lng, to lng, the eastward turn in degrees
    [0, 90, 90],
    [10, 5, 355], // just west: most of the way round
    [170, -170, 20], // across the date line
    [-170, 170, 340],
    [30, 30, 0],
  ])("turns eastward from %d to %d by %d degrees", (fromLng, toLng, turn) => {
    const path = flyPath({ lat: 0, lng: fromLng, altitude: 2 }, { lat: 10, lng: toLng });
    const half = path.at(0.5);
    const east = (((half.lng - fromLng) % 360) + 360) % 360;
    expect(east).toBeCloseTo(turn * 0.875, 9);
    // Monotonic eastward along the way.
    let prev = 0;
    for (let t = 0; t <= 1; t += 0.05) {
      const d = (((path.at(t).lng - fromLng) % 360) + 360) % 360;
      expect(d + 1e-9).toBeGreaterThanOrEqual(prev);
      prev = d;
    }
  });

  it("moves latitude and altitude under the easing and lands exactly on the target", () => {
    const path = flyPath({ lat: -20, lng: 0, altitude: 2 }, { lat: 40, lng: 100.123456 });
    expect(path.at(0)).toEqual({ lat: -20, lng: 0, altitude: 2 });
    const mid = path.at(0.5);
    expect(mid.lat).toBeCloseTo(-20 + 60 * 0.875, 12);
    expect(mid.altitude).toBeCloseTo(2 - 1.2 * 0.875, 12);
    expect(path.at(1)).toEqual({ lat: 40, lng: 100.123456, altitude: 0.8 });
    expect(path.end).toEqual({ lat: 40, lng: 100.123456, altitude: 0.8 });
  });

  it("starts from altitude 0.9 when the view has none", () => {
    const path = flyPath({ lat: 0, lng: 0 }, { lat: 0, lng: 0 });
    expect(path.at(0).altitude).toBe(0.9);
    expect(path.at(0.5).altitude).toBeCloseTo(0.9 - 0.1 * 0.875, 12);
  });
});
