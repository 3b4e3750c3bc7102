// The peer map's globe: the signaling servers that report a position, arcs between them and the
// local user's own marker linked to its server. Loaded on demand (its own chunk, with three.js);
// `PeerMap` decides when it is shown.

import { memo, useCallback, useEffect, useMemo, useRef, useState } from "react";
import Globe, { type GlobeMethods } from "react-globe.gl";
import { OutputPass } from "three/examples/jsm/postprocessing/OutputPass.js";
import { ShaderPass } from "three/examples/jsm/postprocessing/ShaderPass.js";
import { LuminosityShader } from "three/examples/jsm/shaders/LuminosityShader.js";
import type { Topology } from "../../network/signaling/protocol";
import { storedTheme } from "../../lib/theme";
import { DARK_EARTH, LIGHT_EARTH, earthMaterial } from "./earth";
import { FramePacer, isSoftwareRenderer, REST_FPS } from "./pacing";
import { buildScene, FLY_DURATION_MS, flyPath, type MapArc, type MapMarker } from "./scene";
import "./peerMap.css";

export const GLOBE_LABEL = "Network topology globe showing connected nodes and peers";
export const MIN_HEIGHT = 400;
const MARKER_ALTITUDE = 0.01;
const DASH_ANIMATE_MS = 2000;
/** Markers and arcs ease to a new scene over 1000 ms: full frame rate a little longer. */
const SCENE_SETTLE_MS = 1200;

const ARC_STYLE = {
  federation: { color: "rgba(245, 158, 11, 0.5)", dash: 0.4, gap: 0.2, stroke: 0.5 },
  "peer-server": { color: "rgba(59, 130, 246, 0.25)", dash: 0.6, gap: 0.3, stroke: 0.3 },
} as const;

const arcStyle = (d: object) => ARC_STYLE[(d as MapArc).kind];
const arcColor = (d: object) => arcStyle(d).color;
const arcDashLength = (d: object) => arcStyle(d).dash;
const arcDashGap = (d: object) => arcStyle(d).gap;
const arcStroke = (d: object) => arcStyle(d).stroke;

/** A marker's element: its shape, and its label shown while the pointer is over it. */
function markerElement(d: object): HTMLElement {
  const marker = d as MapMarker;
  const element = document.createElement("div");
  element.className = `globe-marker ${marker.kind}`;
  element.dataset.kind = marker.kind;
  const shape = document.createElement("span");
  shape.className = "globe-marker-shape";
  const label = document.createElement("span");
  label.className = "globe-marker-label";
  label.textContent = marker.label;
  element.append(shape, label);
  element.addEventListener("click", (event) => {
    event.stopPropagation();
    marker.onClick();
  });
  return element;
}

export interface PeerGlobeProps {
  topology: Topology;
  localPeerId: string;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (serverUrl: string) => void;
}

function PeerGlobe({ topology, localPeerId, onSelectPeer, onSelectNode }: PeerGlobeProps) {
  const boxRef = useRef<HTMLDivElement>(null);
  const globeRef = useRef<GlobeMethods | undefined>(undefined);
  const pacerRef = useRef<FramePacer | null>(null);
  const flownRef = useRef(false);
  const flightRef = useRef<number | null>(null);
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  const [ready, setReady] = useState(false);
  const material = useMemo(
    () => earthMaterial(storedTheme() === "dark" ? DARK_EARTH : LIGHT_EARTH),
    [],
  );
  const scene = useMemo(
    () => buildScene({ topology, localPeerId, onSelectPeer, onSelectNode }),
    [topology, localPeerId, onSelectPeer, onSelectNode],
  );

  // The globe follows the size of its box.
  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const observer = new ResizeObserver(() => {
      const width = Math.round(box.clientWidth);
      const height = Math.round(Math.max(MIN_HEIGHT, box.clientHeight));
      setSize((old) => (old?.width === width && old.height === height ? old : { width, height }));
    });
    observer.observe(box);
    return () => observer.disconnect();
  }, []);

  // Frame pacing from the moment the globe is ready until it is released.
  useEffect(() => {
    const globe = globeRef.current;
    if (!ready || !globe) return;
    const controls = globe.controls();
    controls.autoRotate = false;
    controls.enableDamping = true;
    // Grey scale in the drawing itself: a CSS filter over a WebGL canvas makes the compositor
    // filter the whole canvas again on every frame of any animation above it.
    const composer = globe.postProcessingComposer();
    const grey = new ShaderPass(LuminosityShader);
    const output = new OutputPass();
    composer.addPass(grey);
    composer.addPass(output);
    const renderer = globe.renderer();
    const pacer = new FramePacer(
      {
        pauseAnimation: () => globe.pauseAnimation(),
        resumeAnimation: () => globe.resumeAnimation(),
        scene: () => globe.scene(),
        draw: () => composer.render(),
        controls: () => controls,
      },
      isSoftwareRenderer(renderer) ? 0 : REST_FPS,
    );
    pacerRef.current = pacer;
    // Leaving the home view: the flight and the frames stop and the drawing context is released
    // once the component has disposed its scene, renderer and controls (in the same commit).
    return () => {
      if (flightRef.current !== null) cancelAnimationFrame(flightRef.current);
      flightRef.current = null;
      pacer.dispose();
      pacerRef.current = null;
      grey.dispose();
      output.dispose();
      const scene = globe.scene();
      queueMicrotask(() => {
        renderer.forceContextLoss();
        const global = window as { scene?: unknown };
        if (global.scene === scene) delete global.scene;
      });
    };
  }, [ready]);

  // A new scene or size eases in at the full frame rate.
  useEffect(() => pacerRef.current?.busy(SCENE_SETTLE_MS), [scene]);
  useEffect(() => pacerRef.current?.busy(SCENE_SETTLE_MS), [size]);

  // Once per globe: the first time a focus point is known, fly there.
  useEffect(() => {
    const globe = globeRef.current;
    const focus = scene.focus;
    if (!ready || !globe || !focus || flownRef.current) return;
    flownRef.current = true;
    const path = flyPath(globe.pointOfView(), focus);
    const started = performance.now();
    pacerRef.current?.busy(FLY_DURATION_MS + SCENE_SETTLE_MS);
    const step = (): void => {
      const t = (performance.now() - started) / FLY_DURATION_MS;
      globe.pointOfView(t >= 1 ? path.end : path.at(t), 0);
      flightRef.current = t >= 1 ? null : requestAnimationFrame(step);
    };
    step();
  }, [ready, scene.focus]);

  // The drawn surface goes with the globe.
  useEffect(
    () => () => {
      material.map?.dispose();
      material.dispose();
    },
    [material],
  );

  const onGlobeReady = useCallback(() => setReady(true), []);

  return (
    <div ref={boxRef} className="peer-globe" role="img" aria-label={GLOBE_LABEL}>
      {size && (
        <Globe
          ref={globeRef}
          width={size.width}
          height={size.height}
          animateIn={false}
          backgroundColor="rgba(0,0,0,0)"
          globeMaterial={material}
          showAtmosphere
          atmosphereColor="#334155"
          atmosphereAltitude={0.15}
          enablePointerInteraction={false}
          onGlobeReady={onGlobeReady}
          htmlElementsData={scene.markers}
          htmlElement={markerElement}
          htmlAltitude={MARKER_ALTITUDE}
          arcsData={scene.arcs}
          arcColor={arcColor}
          arcDashLength={arcDashLength}
          arcDashGap={arcDashGap}
          arcStroke={arcStroke}
          arcDashAnimateTime={DASH_ANIMATE_MS}
        />
      )}
    </div>
  );
}

export default memo(PeerGlobe);
