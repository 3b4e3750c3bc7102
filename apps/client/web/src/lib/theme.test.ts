import { describe, expect, it } from "vitest";
import { readBool } from "./prefs";
import { applyTheme, storedTheme, toggleTheme } from "./theme";

describe("theme", () => {
  it.each([
    [null, "dark"],
    ["dark", "dark"],
    ["light", "light"],
    ["sepia", "dark"],
  ])("stored %j applies %s", (stored, expected) => {
    if (stored !== null) localStorage.setItem("lumafern:theme", stored);
    document.documentElement.classList.add("dark");
    applyTheme(storedTheme());
    expect(document.documentElement.classList.contains("dark")).toBe(expected === "dark");
  });

  it("toggles from an unknown value to light, then back to dark", () => {
    localStorage.setItem("lumafern:theme", "sepia");
    expect(toggleTheme()).toBe("light");
    expect(localStorage.getItem("lumafern:theme")).toBe("light");
    expect(document.documentElement.classList.contains("dark")).toBe(false);
    expect(toggleTheme()).toBe("dark");
    expect(document.documentElement.classList.contains("dark")).toBe(true);
  });
});

describe("readBool", () => {
  it.each([
    [null, true, true],
    ["false", true, false],
    ["no", true, true], // only "false" turns a default-on setting off
    [null, false, false],
    ["yes", false, false], // only "true" turns a default-off setting on
    ["true", false, true],
  ])("stored %j with default %j reads %j", (stored, fallback, expected) => {
    if (stored !== null) localStorage.setItem("lumafern:sidebar", stored);
    expect(readBool("sidebar", fallback)).toBe(expected);
  });
});
