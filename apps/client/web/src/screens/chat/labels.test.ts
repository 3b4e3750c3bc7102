import { describe, expect, it } from "vitest";
import { replyBannerText } from "./Composer";
import { dateLabel, sameDay, timeLabel } from "./dateLabels";
import { quoteText } from "./MessageRow";
import { computeWindow, estimateRowHeight, isNearEnd } from "./windowing";

describe("date labels", () => {
  // Saturday 15 June 2024, 10:30 local time.
  const now = new Date(2024, 5, 15, 10, 30).getTime();
  const at = (y: number, m: number, d: number, h = 12, min = 0) =>
    new Date(y, m, d, h, min).getTime();
  const weekday = (ms: number) => new Date(ms).toLocaleDateString(undefined, { weekday: "long" });
  const monthDay = (ms: number) =>
    new Date(ms).toLocaleDateString(undefined, { month: "long", day: "numeric" });
  const full = (ms: number) =>
    new Date(ms).toLocaleDateString(undefined, { year: "numeric", month: "long", day: "numeric" });

  it.each([
    ["earlier today", at(2024, 5, 15, 0, 1), () => "Today"],
    ["just before midnight yesterday", at(2024, 5, 14, 23, 59), () => "Yesterday"],
    ["two days ago", at(2024, 5, 13), weekday],
    ["six days ago", at(2024, 5, 9), weekday],
    ["seven days ago", at(2024, 5, 8), monthDay],
    ["earlier this year", at(2024, 0, 2), monthDay],
    ["last year", at(2023, 11, 31), full],
    ["tomorrow (sender clock ahead)", at(2024, 5, 16), monthDay],
  ])("%s", (_, ms, expected) => {
    expect(dateLabel(ms, now)).toBe(expected(ms));
  });

  it("the weekday and date forms differ from the relative ones", () => {
    expect(dateLabel(at(2024, 5, 13), now)).not.toMatch(/Today|Yesterday/);
    expect(dateLabel(at(2023, 11, 31), now)).toContain("2023");
    expect(dateLabel(at(2024, 0, 2), now)).not.toContain("2024");
  });

  it("compares calendar days, not 24-hour spans", () => {
    expect(sameDay(at(2024, 5, 14, 23, 59), at(2024, 5, 15, 0, 1))).toBe(false);
    expect(sameDay(at(2024, 5, 15, 0, 1), at(2024, 5, 15, 23, 59))).toBe(true);
  });

  it("shows the time as two-digit hour and minute", () => {
    expect(timeLabel(at(2024, 5, 15, 9, 5))).toMatch(/09.05/);
  });
});

describe("windowing", () => {
  it.each([
    [1000, 100, 24],
    [10_000, 100, 80],
    [5000, 100, 50],
    [0, 0, 24],
  ])("row height %i px / %i rows is %i px", (total, count, expected) => {
    expect(estimateRowHeight(total, count)).toBe(expected);
  });

  it.each([
    // count, scrollTop, viewport, row height, at end → first, last, top spacer, bottom spacer
    ["200 rows are all drawn", 200, 3000, 500, 50, false, 0, 200, 0, 0],
    ["201 rows at the top", 201, 0, 500, 50, false, 0, 30, 0, 171 * 50],
    ["in the middle, 20 beyond each side", 1000, 10_000, 500, 50, false, 180, 230, 9000, 770 * 50],
    ["at the end whatever scrollTop says", 1000, 0, 500, 50, true, 970, 1000, 970 * 50, 0],
    ["scrolled past the end", 1000, 99_999, 500, 50, false, 979, 1000, 979 * 50, 0],
  ])("%s", (_, count, scrollTop, viewport, h, atEnd, first, last, topPx, bottomPx) => {
    const w = computeWindow(count, scrollTop, viewport, h, atEnd);
    expect([w.first, w.last, w.topPx, w.bottomPx]).toEqual([first, last, topPx, bottomPx]);
  });

  it("marks the rows in view inside the drawn ones", () => {
    const w = computeWindow(1000, 10_000, 500, 50);
    expect([w.firstVisible, w.lastVisible]).toEqual([200, 210]);
  });

  it.each([
    [1000, 500, 1580, true],
    [1000, 500, 1581, false],
  ])("scrollTop %i in %i px of %i px is near the end: %s", (top, view, height, near) => {
    expect(isNearEnd(top, view, height)).toBe(near);
  });
});

describe("quote and reply texts", () => {
  it.each([
    ["short", "x".repeat(80), `Bob: ${"x".repeat(80)}`],
    ["long", "y".repeat(81), `Bob: ${"y".repeat(80)}...`],
  ])("quote of a %s message", (_, text, expected) => {
    expect(quoteText("Bob", text)).toBe(expected);
  });

  it.each([
    ["yourself", "z".repeat(60), `Replying to yourself: ${"z".repeat(60)}`],
    ["Bob", "w".repeat(61), `Replying to Bob: ${"w".repeat(60)}...`],
  ])("reply banner for %s", (name, text, expected) => {
    expect(replyBannerText(name, text)).toBe(expected);
  });
});
