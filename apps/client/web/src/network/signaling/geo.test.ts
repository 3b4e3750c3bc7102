import { describe, expect, it, vi } from "vitest";
import { GEO_CACHE_LIFETIME_MS, findPosition, readCachedGeo } from "./geo";

const NOW = 1_700_000_000_000;

function failingGeolocation(): Geolocation {
  return {
    getCurrentPosition: (_ok: PositionCallback, fail?: PositionErrorCallback | null) =>
      fail?.({ code: 1, message: "denied" } as GeolocationPositionError),
  } as Geolocation;
}

describe("cached position", () => {
  it.each([
    [
      { geo: { lat: 1, lng: 2 }, ts: NOW - 1000 },
      { lat: 1, lng: 2 },
    ],
    [{ geo: { lat: 1, lng: 2 } }, { lat: 1, lng: 2 }], // no time stamp: still used
    [{ geo: { lat: 1, lng: 2 }, ts: NOW - GEO_CACHE_LIFETIME_MS - 1 }, null],
    [{ geo: { lat: "1", lng: 2 }, ts: NOW }, null],
    [null, null],
  ])("%j reads as %j", (stored, expected) => {
    localStorage.setItem("lumafern:geo", JSON.stringify(stored));
    expect(readCachedGeo(NOW)).toEqual(expected);
  });
});

describe("findPosition", () => {
  it("caches a platform position that lies in range", async () => {
    const geolocation = {
      getCurrentPosition: (ok: PositionCallback) =>
        ok({ coords: { latitude: 48.1, longitude: 11.5 } } as GeolocationPosition),
    } as Geolocation;
    await expect(findPosition({ geolocation })).resolves.toEqual({ lat: 48.1, lng: 11.5 });
    expect(JSON.parse(localStorage.getItem("lumafern:geo")!).geo).toEqual({ lat: 48.1, lng: 11.5 });
  });

  it("without a configured IP service a refused platform lookup yields none", async () => {
    const fetchFn = vi.fn();
    const result = await findPosition({
      geolocation: failingGeolocation(),
      fetch: fetchFn as unknown as typeof fetch,
      ipServiceUrl: "",
    });
    expect(result).toBeNull();
    expect(fetchFn).not.toHaveBeenCalled();
  });

  it.each([
    [
      { status: "success", lat: 10, lon: 20 },
      { lat: 10, lng: 20 },
    ],
    [{ status: "fail", lat: 10, lon: 20 }, null],
    [{ status: "success", lat: 91, lon: 20 }, null],
    [{ status: "success", lat: "10", lon: 20 }, null],
  ])("IP service reply %j gives %j", async (reply, expected) => {
    const fetchFn = vi.fn(async () => new Response(JSON.stringify(reply)));
    const result = await findPosition({
      geolocation: failingGeolocation(),
      fetch: fetchFn as unknown as typeof fetch,
      ipServiceUrl: "http://127.0.0.1:9/json",
    });
    expect(result).toEqual(expected);
    expect(fetchFn).toHaveBeenCalledTimes(1);
  });
});
