// "Discovery Nodes": the known signaling servers, the preferred one marked.

import { useNetwork } from "../../network/NetworkService";
import { useStoreVersion } from "../../lib/store";
import { Section } from "./Section";

export function DiscoveryNodesSection() {
  const { knownServers } = useNetwork();
  useStoreVersion(knownServers);
  const servers = knownServers.read();
  const preferred = knownServers.getPreferred();
  return (
    <Section title="Discovery Nodes">
      <ul className="known-servers">
        {servers.map((url) => (
          <li key={url} className="mono">
            {url}
            {url === preferred && <span className="muted"> (preferred)</span>}
          </li>
        ))}
      </ul>
      <div className="button-row">
        {servers.length > 1 && (
          <button type="button" onClick={() => knownServers.reset()}>
            Reset to primary
          </button>
        )}
        {preferred !== null && (
          <button type="button" onClick={() => knownServers.clearPreferred()}>
            Clear preference
          </button>
        )}
      </div>
    </Section>
  );
}
