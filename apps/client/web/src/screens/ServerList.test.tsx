import { describe, expect, it, vi } from "vitest";
import { NetworkContext, NetworkService } from "../network/NetworkService";
import { click, getByRole, queryAllByRole, render } from "../test/render";
import { DiscoveryNodesSection } from "./settings/DiscoveryNodesSection";
import { NodeInfo, ServerList, listedServers } from "./ServerList";

const A = "wss://a.example.org";
const B = "wss://b.example.org:8443";

function service(): NetworkService {
  const svc = new NetworkService({ call: async <T,>() => null as T, features: [] });
  svc.knownServers.setDefaultServer(A);
  return svc;
}

function withService(svc: NetworkService, node: React.ReactNode) {
  return render(<NetworkContext.Provider value={svc}>{node}</NetworkContext.Provider>);
}

describe("server list", () => {
  it("merges the map with the known servers, sorted by URL", () => {
    const rows = listedServers(
      [{ url: B, peerCount: 4, geo: { lat: 1, lng: 2 }, version: "2.0" }],
      [A, B, "wss://c.example.org"],
    );
    expect(rows.map((r) => [r.url, r.peerCount])).toEqual([
      [A, 0],
      [B, 4],
      ["wss://c.example.org", 0],
    ]);
  });

  it("marks the connected server and opens a row", async () => {
    const svc = service();
    svc.topology = { servers: [{ url: B, peerCount: 4, geo: null }], peers: [] };
    svc.connected = true;
    svc.connectedServerUrl = A;
    const onSelect = vi.fn();
    const container = await withService(svc, <ServerList onSelect={onSelect} />);
    const rows = Array.from(container.querySelectorAll(".server-row"));
    expect(rows.map((r) => r.textContent)).toEqual(["a.example.org0", "b.example.org:84434"]);
    expect(rows[0]!.querySelector(".dot")!.className).toBe("dot online");
    expect(rows[1]!.querySelector(".dot")!.className).toBe("dot ");
    await click(rows[1]!);
    expect(onSelect).toHaveBeenCalledWith(B);
  });

  it("Node Info shows version, peers and position, and Connect switches node", async () => {
    const svc = service();
    svc.topology = {
      servers: [{ url: B, peerCount: 4, geo: { lat: 48.137, lng: 11.576 }, version: "2.0" }],
      peers: [],
    };
    svc.connected = true;
    svc.connectedServerUrl = A;
    const switchNode = vi.spyOn(svc, "switchNode").mockImplementation(() => {});
    const container = await withService(svc, <NodeInfo url={B} />);
    const panel = getByRole(container, "region", "Node Info");
    expect(panel.textContent).toContain("v2.0");
    expect(panel.textContent).toContain("4 peers");
    expect(panel.textContent).toContain("48.14, 11.58");
    await click(getByRole(panel, "button", "Connect"));
    expect(switchNode).toHaveBeenCalledWith(B);

    const current = await withService(svc, <NodeInfo url={A} />);
    const own = queryAllByRole(current, "region", "Node Info")[0]!;
    expect(own.textContent).toContain("Location unknown");
    expect(own.textContent).toContain("Connected");
    expect(queryAllByRole(own, "button", "Connect")).toHaveLength(0);
  });
});

describe("Discovery Nodes", () => {
  it("marks the preferred server; reset and clear act and then hide", async () => {
    const svc = service();
    svc.knownServers.add([B]);
    svc.knownServers.setPreferred(B);
    const container = await withService(svc, <DiscoveryNodesSection />);
    const section = getByRole(container, "region", "Discovery Nodes");
    expect(Array.from(section.querySelectorAll("li")).map((li) => li.textContent)).toEqual([
      A,
      `${B} (preferred)`,
    ]);
    await click(getByRole(section, "button", "Reset to primary"));
    expect(Array.from(section.querySelectorAll("li")).map((li) => li.textContent)).toEqual([A]);
    expect(queryAllByRole(section, "button", "Reset to primary")).toHaveLength(0);
    await click(getByRole(section, "button", "Clear preference"));
    expect(localStorage.getItem("lumafern:preferred-server")).toBeNull();
    expect(queryAllByRole(section, "button", "Clear preference")).toHaveLength(0);
  });
});
