import { describe, expect, it, vi } from "vitest";
import { newUlid, ulidTime } from "./ulid";

const CROCKFORD = /^[0-9A-HJKMNP-TV-Z]{26}$/;

describe("newUlid", () => {
  it("encodes the time in the first 10 characters and sorts by it", () => {
    const times = [0, 1, 31, 32, 1_700_000_000_000, 2 ** 48 - 1];
    const made = times.map((t) => newUlid(t));
    for (const [i, id] of made.entries()) {
      expect(id).toMatch(CROCKFORD);
      expect(ulidTime(id)).toBe(times[i]);
    }
    expect(made[0]!.slice(0, 10)).toBe("0000000000");
    expect(made[2]!.slice(0, 10)).toBe("000000000Z");
    expect(made[5]!.slice(0, 10)).toBe("7ZZZZZZZZZ");
    expect([...made].sort()).toEqual(made);
  });

  it("takes the 16 random characters from the secure random source for each new millisecond", () => {
    const spy = vi.spyOn(crypto, "getRandomValues");
    const ids = new Set(Array.from({ length: 200 }, (_, i) => newUlid(1000 + i)));
    expect(ids.size).toBe(200);
    expect(spy).toHaveBeenCalledTimes(200);
    spy.mockImplementationOnce((array) => {
      (array as Uint8Array).fill(255);
      return array;
    });
    expect(newUlid(5).slice(10)).toBe("Z".repeat(16));
    // The random part cannot grow past its end: the next id of that millisecond is random again.
    expect(newUlid(5).slice(10)).not.toBe("0".repeat(16));
  });

  it.each([-1, 2 ** 48, NaN, Infinity])("refuses the time %s", (t) => {
    expect(() => newUlid(t)).toThrow(RangeError);
  });

  it("sorts ids of one millisecond in the order they were made", () => {
    const ids = Array.from({ length: 200 }, () => newUlid(1_700_000_000_000));
    expect([...ids].sort()).toEqual(ids);
    expect(new Set(ids).size).toBe(200);
    expect(ids[1]!.slice(10)).not.toBe(ids[0]!.slice(10));
  });

  it("uses the current time by default", () => {
    const before = Date.now();
    const t = ulidTime(newUlid());
    expect(t).toBeGreaterThanOrEqual(before);
    expect(t).toBeLessThanOrEqual(Date.now());
  });

  it("reads no time from text in another format", () => {
    expect(ulidTime("short")).toBeNaN();
    expect(ulidTime("U".repeat(26))).toBeNaN();
  });
});
