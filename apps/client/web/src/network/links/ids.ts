/** The first eight characters of a peer id, as log lines name a peer. */
export function id8(peerId: string): string {
  return peerId.slice(0, 8);
}
