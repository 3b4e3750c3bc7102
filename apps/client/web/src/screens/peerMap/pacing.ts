// Frame pacing of the globe. The globe component draws every animation frame on its own; at rest
// that would keep a core busy for the sake of the arcs' moving dashes. So the component's loop
// runs only while something moves (the user turning or zooming, the fly-to, a new scene easing
// in, a resize); at rest it is paused and a timer draws a few frames a second, moving the dashes
// by the time that passed, so they keep their speed. Where WebGL is drawn in software a single
// frame costs a large part of a core, so there the dashes stand still at rest.

import type { Object3D, Scene, WebGLRenderer } from "three";

/** Frames per second at rest with a GPU: the dashes move 1/24 of their cycle per frame. */
export const REST_FPS = 12;
/** How long the full frame rate lasts after the last camera change (damping coasts that long). */
export const COAST_MS = 500;

/** True when the context is drawn by a software rasteriser rather than a GPU. */
export function isSoftwareRenderer(renderer: WebGLRenderer): boolean {
  const gl = renderer.getContext();
  const info = gl.getExtension("WEBGL_debug_renderer_info");
  const name: unknown = gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER);
  return /swiftshader|llvmpipe|softpipe|software/i.test(String(name ?? ""));
}

/** The parts of the globe component the pacer drives. */
export interface PacedGlobe {
  pauseAnimation(): unknown;
  resumeAnimation(): unknown;
  scene(): Scene;
  /** Draws one frame of the scene as it is. */
  draw(): void;
  controls(): ControlsEvents;
}

/** The camera controls' events (three's EventDispatcher). */
export interface ControlsEvents {
  addEventListener(type: "start" | "end" | "change", listener: () => void): void;
  removeEventListener(type: "start" | "end" | "change", listener: () => void): void;
}

/**
 * An arc's dashed line: the component moves `dashTranslate` by `__dashAnimateStep` (cycles per
 * second, from the dash animation time) on each of its frames.
 */
interface DashedLine extends Object3D {
  __dashAnimateStep?: number;
  material?: { uniforms?: { dashTranslate?: { value: number } } };
}

export class FramePacer {
  private live = true;
  private engaged = false;
  private busyUntil = 0;
  private checkTimer: ReturnType<typeof setTimeout> | null = null;
  private restTimer: ReturnType<typeof setInterval> | null = null;
  private lastRestFrame = 0;
  private readonly onStart = (): void => {
    this.engaged = true;
    this.busy(COAST_MS);
  };
  private readonly onEnd = (): void => {
    this.engaged = false;
    this.busy(COAST_MS);
  };
  private readonly onChange = (): void => this.busy(COAST_MS);

  /** Takes over a globe whose loop runs; `restFps` 0 draws nothing at rest. */
  constructor(
    private readonly globe: PacedGlobe,
    private readonly restFps: number = REST_FPS,
    private readonly now: () => number = () => performance.now(),
  ) {
    const controls = globe.controls();
    controls.addEventListener("start", this.onStart);
    controls.addEventListener("end", this.onEnd);
    controls.addEventListener("change", this.onChange);
    this.scheduleCheck(0);
  }

  /** Runs at the full frame rate for at least `ms` from now. */
  busy(ms: number): void {
    this.busyUntil = Math.max(this.busyUntil, this.now() + ms);
    if (this.live) return;
    this.stopRest();
    this.live = true;
    this.globe.resumeAnimation();
    this.scheduleCheck(ms);
  }

  dispose(): void {
    const controls = this.globe.controls();
    controls.removeEventListener("start", this.onStart);
    controls.removeEventListener("end", this.onEnd);
    controls.removeEventListener("change", this.onChange);
    if (this.checkTimer !== null) clearTimeout(this.checkTimer);
    this.checkTimer = null;
    this.stopRest();
    this.globe.pauseAnimation();
  }

  private scheduleCheck(ms: number): void {
    if (this.checkTimer !== null) clearTimeout(this.checkTimer);
    this.checkTimer = setTimeout(() => this.check(), Math.max(16, ms));
  }

  private check(): void {
    this.checkTimer = null;
    const left = this.busyUntil - this.now();
    if (this.engaged || left > 0) {
      this.scheduleCheck(this.engaged ? COAST_MS : left);
      return;
    }
    this.live = false;
    this.globe.pauseAnimation();
    this.lastRestFrame = this.now();
    if (this.restFps > 0) {
      this.restTimer = setInterval(() => this.restFrame(), 1000 / this.restFps);
    }
  }

  private stopRest(): void {
    if (this.restTimer !== null) clearInterval(this.restTimer);
    this.restTimer = null;
  }

  private restFrame(): void {
    const now = this.now();
    const seconds = Math.min(1, (now - this.lastRestFrame) / 1000);
    this.lastRestFrame = now;
    if (typeof document !== "undefined" && document.hidden) return;
    this.globe.scene().traverse((object) => {
      const line = object as DashedLine;
      const dash = line.material?.uniforms?.dashTranslate;
      if (dash && line.__dashAnimateStep) {
        dash.value = (dash.value % 1e9) + line.__dashAnimateStep * seconds;
      }
    });
    this.globe.draw();
  }
}
