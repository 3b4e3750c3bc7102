// Installs calls beside the peer features: the call controller, its handlers on the features'
// dispatcher (the four control types; the voice connection's two reach it through the network
// service) and the link hooks it needs (remote tracks, a closing channel, teardown).

import type { PeerFeatures } from "../dispatch/PeerFeatures";
import type { FeatureEnvironment, PeerFeatureHooks } from "../links/hooks";
import { CallController } from "./CallController";

export interface CallsModule {
  calls: CallController;
  hooks: Partial<PeerFeatureHooks>;
}

export function callsModule(env: FeatureEnvironment, features: PeerFeatures): CallsModule {
  const calls = new CallController({
    getConnection: (peerId) => env.dispatch.connMgr.get(peerId),
    localPeerId: () => features.localPeerId,
    isBot: (peerId) => features.presence.isBot(peerId),
    iceServers: () => env.iceServers(),
  });
  for (const type of ["call-offer", "call-answer", "call-end", "screen-share"] as const) {
    features.dispatcher.on(type, (peerId, message) => calls.handleCallSignal(peerId, message));
  }
  return {
    calls,
    hooks: {
      onTrack: (peerId, event) => calls.handleTrack(peerId, event),
      endCall: (peerId) => calls.cleanupForPeer(peerId),
      stopBackground: () => calls.stop(),
    },
  };
}
