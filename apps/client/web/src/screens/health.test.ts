import { afterEach, describe, expect, it, vi } from "vitest";
import { reloadLogLevel } from "../lib/logger";
import { checkHealth, healthUrl } from "./health";

function answer(body: unknown, status = 200) {
  return vi
    .spyOn(globalThis, "fetch")
    .mockResolvedValue(new Response(JSON.stringify(body), { status }));
}

describe("health check", () => {
  afterEach(() => vi.restoreAllMocks());

  it.each([
    ["ws://127.0.0.1:7730", "http://127.0.0.1:7730/health"],
    ["wss://signal.example:443/", "https://signal.example:443/health"],
    ["WS://127.0.0.1:5000", "http://127.0.0.1:5000/health"],
    ["http://127.0.0.1:7730", null],
  ])("%s → %s", (server, url) => {
    expect(healthUrl(server)).toBe(url);
  });

  it.each([
    [{}, "1 node, 0 peers online"],
    [{ nodes: 3, peers: 1 }, "3 nodes, 1 peer online"],
    [{ nodes: 1, peers: 2 }, "1 node, 2 peers online"],
    [{ nodes: "3", peers: null }, "1 node, 0 peers online"],
  ])("answer %j reads %j", async (body, text) => {
    const fetchSpy = answer(body);
    await expect(checkHealth("ws://127.0.0.1:7730")).resolves.toBe(text);
    expect(fetchSpy.mock.calls[0]![0]).toBe("http://127.0.0.1:7730/health");
  });

  it("logs and reports offline on a failing request or a bad answer", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    localStorage.setItem("lumafern:log-level", "warn");
    reloadLogLevel();
    vi.spyOn(globalThis, "fetch").mockRejectedValueOnce(new TypeError("Failed to fetch"));
    await expect(checkHealth("ws://127.0.0.1:1")).resolves.toBeNull();
    answer({}, 503);
    await expect(checkHealth("ws://127.0.0.1:1")).resolves.toBeNull();
    expect(warn).toHaveBeenCalledTimes(2);
    expect(warn.mock.calls[0]![0]).toBe("[discovery] Health check failed");
  });
});
