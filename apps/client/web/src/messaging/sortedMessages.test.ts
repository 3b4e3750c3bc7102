import { describe, expect, it } from "vitest";
import { mergeInto, mergeSorted } from "./sortedMessages";
import type { ChatMessage } from "./types";

const msg = (id: string, from = "a"): ChatMessage =>
  ({ id, senderPeerId: from }) as unknown as ChatMessage;
const list = (ids: string, from: string) => [...ids].map((id) => msg(id, from));

describe("mergeSorted", () => {
  it.each([
    ["", "", ""],
    ["bdf", "", "bdf"],
    ["", "ace", "ace"],
    ["def", "abc", "abcdef"],
    ["abc", "def", "abcdef"],
    ["abgh", "cdef", "abcdefgh"],
    ["acegi", "bdf", "abcdefgi"],
    ["aceg", "bcd", "abccdeg"],
  ])("merges %j and %j into %j, the second list's first on equal ids", (a, b, merged) => {
    const left = list(a, "a");
    const right = list(b, "b");
    const out = mergeSorted(left, right);
    expect(left.map((m) => m.id).join("")).toBe(a);
    const inPlace = list(a, "a");
    mergeInto(inPlace, right);
    for (const result of [out, inPlace]) {
      expect(result.map((m) => m.id).join("")).toBe(merged);
      // On equal ids the message of the second list comes first.
      const ties = result.filter((m, i) => result[i + 1]?.id === m.id);
      for (const first of ties) expect(first.senderPeerId).toBe("b");
    }
  });

  it("inserts a run longer than one splice takes between two messages", () => {
    const ids = (from: number, count: number) =>
      Array.from({ length: count }, (_, i) => msg(String(from + i).padStart(6, "0")));
    const a = [...ids(0, 2), ...ids(50000, 3)];
    mergeInto(a, ids(100, 20000));
    expect(a).toHaveLength(20005);
    expect(a.every((m, i) => i === 0 || a[i - 1]!.id < m.id)).toBe(true);
    expect(a.at(-1)!.id).toBe("050002");
  });
});
