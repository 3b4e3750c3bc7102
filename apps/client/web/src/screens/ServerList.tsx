// The sidebar's server list and the "Node Info" panel of one server.

import { useNetwork } from "../network/NetworkService";
import type { TopologyServer } from "../network/signaling/protocol";
import { displayServerUrl } from "../network/signaling/serverUrls";
import { useStoreVersion } from "../lib/store";

/** The servers of the network map plus every known server not in it, sorted by URL. */
export function listedServers(
  mapServers: readonly TopologyServer[],
  known: readonly string[],
): TopologyServer[] {
  const rows = [...mapServers];
  for (const url of known) {
    if (!rows.some((s) => s.url === url)) rows.push({ url, peerCount: 0, geo: null });
  }
  return rows.sort((a, b) => (a.url < b.url ? -1 : a.url > b.url ? 1 : 0));
}

export function ServerList({ onSelect }: { onSelect: (url: string) => void }) {
  const network = useNetwork();
  useStoreVersion(network.knownServers);
  const rows = listedServers(network.topology?.servers ?? [], network.knownServers.read());
  return (
    <section className="server-list" aria-label="Servers">
      <h4 className="sidebar-heading">servers</h4>
      <ul>
        {rows.map((server) => {
          const current = network.connected && server.url === network.connectedServerUrl;
          const state = current ? "online" : network.hopping ? "hopping" : "";
          return (
            <li key={server.url}>
              <button type="button" className="server-row" onClick={() => onSelect(server.url)}>
                <span className={`dot ${state}`} aria-hidden="true" />
                <span className="server-url">{displayServerUrl(server.url)}</span>
                <span className="server-peers muted">{server.peerCount}</span>
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

export function NodeInfo({ url }: { url: string }) {
  const network = useNetwork();
  const server = network.topology?.servers.find((s) => s.url === url) ?? {
    url,
    peerCount: 0,
    geo: null,
  };
  const current = network.connected && url === network.connectedServerUrl;
  return (
    <div className="node-info card" role="region" aria-label="Node Info">
      <h2>Node Info</h2>
      <p className="mono">{server.url}</p>
      {server.version !== undefined && <p>v{server.version}</p>}
      <p>{server.peerCount} peers</p>
      <p>
        {server.geo
          ? `${server.geo.lat.toFixed(2)}, ${server.geo.lng.toFixed(2)}`
          : "Location unknown"}
      </p>
      {current ? (
        <p className="success">Connected</p>
      ) : (
        <button type="button" onClick={() => network.switchNode(url)}>
          Connect
        </button>
      )}
    </div>
  );
}
