import { describe, expect, it } from "vitest";
import {
  KNOWN_SERVERS_CAP,
  KnownServerList,
  isPrivateServerUrl,
  normalizeServerUrl,
} from "./serverUrls";

const DEFAULT = "wss://seed.example.net";

describe("normalizeServerUrl", () => {
  it.each([
    ["wss://Node.EXAMPLE.org:8443/path?q=1#frag", "wss://node.example.org:8443"],
    ["ws://relay.example.org", "ws://relay.example.org"],
    ["ws://relay.example.org:80/x", "ws://relay.example.org"],
    ["http://relay.example.org", null],
    ["https://relay.example.org", null],
    ["WSS://relay.example.org", null],
    ["wss://", null],
    ["relay.example.org", null],
    [42, null],
    ["wss://" + "a".repeat(250) + ".org", null], // 257 characters
    ["wss://" + "a".repeat(246) + ".org", "wss://" + "a".repeat(246) + ".org"], // 256
  ])("%j -> %j", (input, expected) => {
    expect(normalizeServerUrl(input)).toBe(expected);
  });
});

describe("isPrivateServerUrl", () => {
  it.each([
    ["ws://localhost:7730", true],
    ["ws://127.0.0.1:7730", true],
    ["ws://[::1]:7730", true],
    ["ws://192.168.1.4", true],
    ["ws://10.0.0.1", true],
    ["ws://172.16.0.1", true],
    ["ws://172.31.255.255", true],
    ["ws://172.15.0.1", false],
    ["ws://172.32.0.1", false],
    ["wss://relay.example.org", false],
    ["wss://10.example.org", true], // a host name that begins with "10." counts too
  ])("%s private: %j", (url, expected) => {
    expect(isPrivateServerUrl(url)).toBe(expected);
  });
});

describe("KnownServerList", () => {
  it("keeps the default first, drops private, invalid and duplicate entries on read", () => {
    localStorage.setItem(
      "lumafern:known-servers",
      JSON.stringify([
        "wss://B.example.org/x",
        DEFAULT,
        "ws://192.168.0.2",
        7,
        "ftp://c.example.org",
        "wss://b.example.org",
      ]),
    );
    expect(new KnownServerList(DEFAULT).read()).toEqual([DEFAULT, "wss://b.example.org"]);
  });

  it.each(["not json", '{"a":1}', "null"])("treats stored %j as empty", (stored) => {
    localStorage.setItem("lumafern:known-servers", stored);
    expect(new KnownServerList(DEFAULT).read()).toEqual([DEFAULT]);
  });

  it("keeps a private default server (a local set-up) while never storing private ones", () => {
    const list = new KnownServerList("ws://127.0.0.1:7730");
    expect(list.add(["ws://127.0.0.1:7731", "ws://10.1.1.1", "wss://pub.example.org"])).toBe(1);
    expect(list.read()).toEqual(["ws://127.0.0.1:7730", "wss://pub.example.org"]);
    expect(JSON.parse(localStorage.getItem("lumafern:known-servers")!)).toEqual([
      "wss://pub.example.org",
    ]);
  });

  it("keeps loopback servers only under the loopback test switch", () => {
    localStorage.setItem("lumafern:test:loopback-servers", "1");
    try {
      const list = new KnownServerList("ws://127.0.0.1:7730");
      expect(list.add(["ws://127.0.0.1:7731"])).toBe(1);
      expect(list.read()).toEqual(["ws://127.0.0.1:7730", "ws://127.0.0.1:7731"]);
    } finally {
      localStorage.removeItem("lumafern:test:loopback-servers");
    }
    // Without it the stored loopback entry is dropped on read.
    expect(new KnownServerList("ws://127.0.0.1:7730").read()).toEqual(["ws://127.0.0.1:7730"]);
  });

  it("stops at 50 entries, the default included", () => {
    const list = new KnownServerList(DEFAULT);
    const urls = Array.from({ length: 60 }, (_, i) => `wss://n${i}.example.org`);
    expect(list.add(urls)).toBe(KNOWN_SERVERS_CAP - 1);
    const read = list.read();
    expect(read).toHaveLength(50);
    expect(read[0]).toBe(DEFAULT);
    expect(read.at(-1)).toBe("wss://n48.example.org");
    expect(list.add(["wss://late.example.org"])).toBe(0);
    // The stored list leaves the default out.
    expect(JSON.parse(localStorage.getItem("lumafern:known-servers")!)).toHaveLength(49);
  });

  it("writes nothing when no URL is new, and reset forgets the stored ones", () => {
    const list = new KnownServerList(DEFAULT);
    expect(list.add([DEFAULT, "wss://SEED.example.net/"])).toBe(0);
    expect(localStorage.getItem("lumafern:known-servers")).toBeNull();
    list.add(["wss://b.example.org"]);
    list.reset();
    expect(list.read()).toEqual([DEFAULT]);
  });

  it("stores the preferred server normalised and ignores an invalid one", () => {
    const list = new KnownServerList(DEFAULT);
    list.setPreferred("wss://B.example.org/path");
    expect(list.getPreferred()).toBe("wss://b.example.org");
    list.setPreferred("https://c.example.org");
    expect(list.getPreferred()).toBe("wss://b.example.org");
    list.clearPreferred();
    expect(list.getPreferred()).toBeNull();
  });
});
