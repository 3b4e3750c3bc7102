// The home view's peer map: shown once the network map and the identity are known. The globe's
// code (three.js and the land shapes) is a chunk of its own, loaded the first time it is shown;
// until then nothing is drawn. A globe that cannot be drawn (no WebGL) leaves the view as it was.

import { Component, lazy, Suspense, type ReactNode } from "react";
import { getLogger } from "../../lib/logger";
import type { Topology } from "../../network/signaling/protocol";

const PeerGlobe = lazy(() => import("./PeerGlobe"));

const log = getLogger("app");

class GlobeBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override componentDidCatch(error: unknown): void {
    log.warn("peer map unavailable:", error instanceof Error ? error.message : String(error));
  }

  override render(): ReactNode {
    return this.state.failed ? null : this.props.children;
  }
}

export interface PeerMapProps {
  topology: Topology | null;
  localPeerId: string | null;
  onSelectPeer: (peerId: string) => void;
  onSelectNode: (serverUrl: string) => void;
}

export function PeerMap({ topology, localPeerId, onSelectPeer, onSelectNode }: PeerMapProps) {
  if (!topology || !localPeerId) return null;
  return (
    <GlobeBoundary>
      <Suspense fallback={null}>
        <PeerGlobe
          topology={topology}
          localPeerId={localPeerId}
          onSelectPeer={onSelectPeer}
          onSelectNode={onSelectNode}
        />
      </Suspense>
    </GlobeBoundary>
  );
}
