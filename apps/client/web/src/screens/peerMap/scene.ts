// What the peer map puts on the globe, and how its camera moves: plain functions of the network
// map, testable without WebGL. The globe component (PeerGlobe) only draws what these return.

import type { GeoPosition, Topology } from "../../network/signaling/protocol";
import { displayServerUrl } from "../../network/signaling/serverUrls";

export type MarkerKind = "server" | "local-peer";
export type ArcKind = "federation" | "peer-server";

export interface MapMarker {
  kind: MarkerKind;
  /** The server URL or the peer id: stable across rebuilds of the same map. */
  key: string;
  lat: number;
  lng: number;
  label: string;
  onClick: () => void;
}

export interface MapArc {
  kind: ArcKind;
  startLat: number;
  startLng: number;
  endLat: number;
  endLng: number;
}

export interface PeerMapScene {
  markers: MapMarker[];
  arcs: MapArc[];
  /** Where the camera goes first; null when nothing on the map has a position. */
  focus: GeoPosition | null;
}

export interface SceneInputs {
  topology: Topology;
  localPeerId: string;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (serverUrl: string) => void;
}

/** The own marker's offset in degrees: a fixed spot per peer id, at most ¼° from the position. */
export function peerOffset(peerId: string): { lat: number; lng: number } {
  let h = 0;
  for (let i = 0; i < peerId.length; i++) h = (Math.imul(31, h) + peerId.charCodeAt(i)) | 0;
  return {
    lat: ((h & 255) / 255 - 0.5) * 0.5,
    lng: (((h >> 8) & 255) / 255 - 0.5) * 0.5,
  };
}

/**
 * The markers and arcs of one network map: every server with a position, the local user's own
 * entry (other peers are not drawn), arcs between every pair of positioned servers and from the
 * own marker to its server.
 */
export function buildScene({
  topology,
  localPeerId,
  onSelectPeer,
  onSelectNode,
}: SceneInputs): PeerMapScene {
  const markers: MapMarker[] = [];
  const arcs: MapArc[] = [];
  const placed = topology.servers.filter(
    (s): s is typeof s & { geo: GeoPosition } => s.geo !== null,
  );
  for (const server of placed) {
    markers.push({
      kind: "server",
      key: server.url,
      lat: server.geo.lat,
      lng: server.geo.lng,
      label: `${displayServerUrl(server.url)} (${server.peerCount} peers)`,
      onClick: () => onSelectNode(server.url),
    });
  }
  for (let i = 0; i < placed.length; i++) {
    for (let j = i + 1; j < placed.length; j++) {
      const a = placed[i]!.geo;
      const b = placed[j]!.geo;
      arcs.push({
        kind: "federation",
        startLat: a.lat,
        startLng: a.lng,
        endLat: b.lat,
        endLng: b.lng,
      });
    }
  }

  const own = topology.peers.find((p) => p.peerId === localPeerId);
  const ownServer = own ? placed.find((s) => s.url === own.serverUrl) : undefined;
  let focus: GeoPosition | null = ownServer?.geo ?? placed[0]?.geo ?? null;
  if (own?.geo) {
    const offset = peerOffset(own.peerId);
    const spot = { lat: own.geo.lat + offset.lat, lng: own.geo.lng + offset.lng };
    markers.push({
      kind: "local-peer",
      key: own.peerId,
      ...spot,
      label: `${own.displayName} (${own.fingerprint})`,
      onClick: () => onSelectPeer(own.peerId),
    });
    if (ownServer) {
      arcs.push({
        kind: "peer-server",
        startLat: spot.lat,
        startLng: spot.lng,
        endLat: ownServer.geo.lat,
        endLng: ownServer.geo.lng,
      });
    }
    focus = spot;
  }
  return { markers, arcs, focus: focus && { lat: focus.lat, lng: focus.lng } };
}

/** A camera position: latitude and longitude in degrees, altitude in globe radii. */
export interface PointOfView {
  lat: number;
  lng: number;
  altitude: number;
}

export const FLY_DURATION_MS = 1300;
export const FLY_ALTITUDE = 0.8;
/** The altitude a camera without one is taken to be at. */
export const DEFAULT_ALTITUDE = 0.9;

/** 1 − (1 − t)³ for t clamped to [0, 1]. */
export function easeOutCubic(t: number): number {
  const c = Math.min(1, Math.max(0, t));
  return 1 - (1 - c) ** 3;
}

/**
 * The camera path from `from` to the focus point: `at(t)` for t in [0, 1] of the flight's time.
 * Latitude and altitude move linearly under the easing; longitude always turns eastward by the
 * difference modulo 360°, so a target just west of the view goes most of the way round. At t = 1
 * the camera is exactly on the target.
 */
export function flyPath(
  from: Partial<PointOfView>,
  to: GeoPosition,
): { at: (t: number) => PointOfView; end: PointOfView } {
  const start = {
    lat: from.lat ?? 0,
    lng: from.lng ?? 0,
    altitude: from.altitude ?? DEFAULT_ALTITUDE,
  };
  const end = { lat: to.lat, lng: to.lng, altitude: FLY_ALTITUDE };
  const eastward = (((end.lng - start.lng) % 360) + 360) % 360;
  return {
    end,
    at: (t) => {
      if (t >= 1) return { ...end };
      const e = easeOutCubic(t);
      return {
        lat: start.lat + (end.lat - start.lat) * e,
        lng: normalizeLng(start.lng + eastward * e),
        altitude: start.altitude + (end.altitude - start.altitude) * e,
      };
    },
  };
}

/** The same longitude in [−180, 180). */
export function normalizeLng(lng: number): number {
  return ((((lng + 180) % 360) + 360) % 360) - 180;
}
