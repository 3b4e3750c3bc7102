// The default signaling server's health endpoint, asked once by the set-up screen.

import { getLogger } from "../lib/logger";

const log = getLogger("discovery");

/** "ws://host:port" → "http://host:port/health" ("wss" → "https"); null for other schemes. */
export function healthUrl(serverUrl: string): string | null {
  const match = /^(wss?):\/\/(.+)$/i.exec(serverUrl);
  if (!match) return null;
  const scheme = match[1]!.toLowerCase() === "wss" ? "https" : "http";
  return `${scheme}://${match[2]!.replace(/\/+$/, "")}/health`;
}

/** "1 node, 0 peers online", "3 nodes, 1 peer online". */
export function onlineText(nodes: number, peers: number): string {
  return `${nodes} ${nodes === 1 ? "node" : "nodes"}, ${peers} ${peers === 1 ? "peer" : "peers"} online`;
}

/** The online text, or null (after logging "Health check failed") on any failure. */
export async function checkHealth(serverUrl: string, signal?: AbortSignal): Promise<string | null> {
  try {
    const url = healthUrl(serverUrl);
    if (!url) throw new Error(`not a signaling server address: ${serverUrl}`);
    const response = await fetch(url, { signal, cache: "no-store" });
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const body = (await response.json()) as { nodes?: unknown; peers?: unknown } | null;
    const nodes = typeof body?.nodes === "number" ? body.nodes : 1;
    const peers = typeof body?.peers === "number" ? body.peers : 0;
    return onlineText(nodes, peers);
  } catch (err) {
    if (signal?.aborted) return null;
    log.warn("Health check failed", err);
    return null;
  }
}
