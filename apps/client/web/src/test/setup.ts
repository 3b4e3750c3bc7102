import { afterEach, beforeEach } from "vitest";
import { reloadLogLevel } from "../lib/logger";

// Tells React that updates in tests are wrapped in act().
(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

beforeEach(() => {
  localStorage.clear();
  // Keep test output readable: only errors unless a test stores another level.
  localStorage.setItem("lumafern:log-level", "error");
  reloadLogLevel();
});

afterEach(() => {
  localStorage.clear();
  reloadLogLevel();
});
