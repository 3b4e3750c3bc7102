import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Group, Object3D, type Scene } from "three";
import { COAST_MS, FramePacer, REST_FPS, type PacedGlobe } from "./pacing";

type Listener = () => void;

/** A globe whose loop is a flag, with one dashed arc (as the component builds them). */
function fakeGlobe() {
  const listeners = new Map<string, Set<Listener>>();
  const arc = Object.assign(new Object3D(), {
    __dashAnimateStep: 1000 / 2000,
    material: { uniforms: { dashTranslate: { value: 0 } } },
  });
  const scene = new Group();
  scene.add(new Group().add(arc));
  const globe = {
    running: true,
    draws: 0,
    dash: () => arc.material.uniforms.dashTranslate.value,
    emit: (type: string) => listeners.get(type)?.forEach((l) => l()),
    listenerCount: () => [...listeners.values()].reduce((n, s) => n + s.size, 0),
    pauseAnimation: () => (globe.running = false),
    resumeAnimation: () => (globe.running = true),
    scene: () => scene as unknown as Scene,
    draw: () => void globe.draws++,
    controls: () => ({
      addEventListener: (type: string, l: Listener) => {
        if (!listeners.has(type)) listeners.set(type, new Set());
        listeners.get(type)!.add(l);
      },
      removeEventListener: (type: string, l: Listener) => listeners.get(type)?.delete(l),
    }),
  };
  return globe satisfies PacedGlobe;
}

describe("frame pacing", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("pauses the loop at rest and draws a few frames a second that keep the dashes' speed", () => {
    const globe = fakeGlobe();
    const pacer = new FramePacer(globe, REST_FPS, () => Date.now());
    vi.advanceTimersByTime(20);
    expect(globe.running).toBe(false);
    vi.advanceTimersByTime(2000);
    expect(globe.draws).toBeGreaterThanOrEqual(2 * REST_FPS - 1);
    expect(globe.draws).toBeLessThanOrEqual(2 * REST_FPS);
    // 2000 ms per dash cycle: one cycle in two seconds, however few frames drew it.
    expect(globe.dash()).toBeCloseTo(1, 1);
    pacer.dispose();
  });

  it("runs the loop while the user holds the camera and for a while after it stops moving", () => {
    const globe = fakeGlobe();
    const pacer = new FramePacer(globe, REST_FPS, () => Date.now());
    vi.advanceTimersByTime(20);
    globe.emit("start");
    expect(globe.running).toBe(true);
    vi.advanceTimersByTime(5 * COAST_MS);
    expect(globe.running).toBe(true);
    globe.emit("end");
    vi.advanceTimersByTime(COAST_MS - 50);
    expect(globe.running).toBe(true);
    // Damping coasts: every change extends the full rate.
    globe.emit("change");
    vi.advanceTimersByTime(COAST_MS - 50);
    expect(globe.running).toBe(true);
    vi.advanceTimersByTime(100);
    expect(globe.running).toBe(false);

    const draws = globe.draws;
    pacer.busy(1300);
    vi.advanceTimersByTime(1250);
    expect([globe.running, globe.draws]).toEqual([true, draws]);
    vi.advanceTimersByTime(100);
    expect(globe.running).toBe(false);
    pacer.dispose();
  });

  it("draws nothing at rest without frames to spare, and lets go of everything when disposed", () => {
    const globe = fakeGlobe();
    const pacer = new FramePacer(globe, 0, () => Date.now());
    vi.advanceTimersByTime(5000);
    expect([globe.running, globe.draws, globe.dash()]).toEqual([false, 0, 0]);
    pacer.busy(100);
    expect(globe.running).toBe(true);
    pacer.dispose();
    expect(globe.running).toBe(false);
    expect(globe.listenerCount()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
