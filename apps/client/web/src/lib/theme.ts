// The colour theme: "dark" (also for any stored value other than "light") or "light", shown by
// the "dark" class on the document's root element.

import { readPref, writePref } from "./prefs";

export type Theme = "light" | "dark";

export function storedTheme(): Theme {
  return readPref("theme") === "light" ? "light" : "dark";
}

export function applyTheme(theme: Theme, root: HTMLElement = document.documentElement): void {
  root.classList.toggle("dark", theme === "dark");
}

/** Switches to the other theme, stores it and applies it at once; returns the new theme. */
export function toggleTheme(): Theme {
  const next: Theme = storedTheme() === "dark" ? "light" : "dark";
  writePref("theme", next);
  applyTheme(next);
  return next;
}
