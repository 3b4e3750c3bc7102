// Installs the network's own peer features into the network service: their ports are backed by
// the service's connection manager, signaling client and known-server list, and the service's
// hooks (start-up, the data channel opening and closing sequences, the inbound path, the dial
// pass) call them. Features of higher layers (chat, groups, files) are added by the app beside
// these, on the same dispatcher and ports.

import { callsModule } from "../calls/callsModule";
import type { CallController } from "../calls/CallController";
import {
  combineHooks,
  type FeatureEnvironment,
  type FeatureModule,
  type PeerFeatureHooks,
} from "../links/hooks";
import { PeerFeatures, type PeerFeaturesOptions } from "./PeerFeatures";
import type { NetworkPorts } from "./ports";

/** The ports of the features over what the network service owns. */
export function networkPorts(env: FeatureEnvironment): NetworkPorts {
  const { connMgr } = env.dispatch;
  return {
    links: {
      sendTo: (peerId, text) => connMgr.sendTo(peerId, text),
      isConnected: (peerId) => connMgr.get(peerId)?.isOpen() ?? false,
      getConnectedPeerIds: () => connMgr.getConnectedPeerIds(),
    },
    signaling: () => env.signaling(),
    knownServers: { add: (urls) => void env.knownServers.add(urls) },
    onCallSignal: (peerId, message) => env.dispatch.onCallSignal(peerId, message),
    isInNetworkMap: (peerId) => env.topology()?.peers.some((p) => p.peerId === peerId) ?? false,
  };
}

/** The network's features as one module, with the parts that features above plug into. */
export interface NetworkFeatureModule extends FeatureModule {
  peerFeatures: PeerFeatures;
  calls: CallController;
  ports: NetworkPorts;
  /** The hooks of the peer features alone, and of calls alone: features of higher layers run
   *  theirs between the two (see `combineHooks`). */
  peerHooks: Partial<PeerFeatureHooks>;
  callHooks: Partial<PeerFeatureHooks>;
}

/**
 * The feature module of the peer features (keys, contacts, presence, typing) and calls. Key
 * exchange results go out through the service's dispatch context, which routes them back into
 * `features.keys` and publishes.
 */
export function networkFeaturesModule(
  env: FeatureEnvironment,
  options: Omit<PeerFeaturesOptions, "ports" | "call" | "keyMap" | "keyEvents"> = {},
): NetworkFeatureModule {
  const ports = networkPorts(env);
  const features = new PeerFeatures({
    ...options,
    call: env.call,
    ports,
    keyMap: env.dispatch.peerX25519Ref.current,
    keyEvents: {
      onKeyVerified: (peerId) => env.dispatch.onKeyVerified(peerId),
      onKeyWarning: (peerId, oldKey, newKey) => env.dispatch.onKeyWarning(peerId, oldKey, newKey),
      onKeyRotated: (oldPeerId, newPeerId) => env.dispatch.onKeyRotated(oldPeerId, newPeerId),
      onPeerVersion: (peerId, version) => env.dispatch.onPeerVersion(peerId, version),
    },
  });
  const calls = callsModule(env, features);
  const peerHooks: Partial<PeerFeatureHooks> = {
    loadContacts: () => features.loadContacts(),
    identityLoaded: (identity, x25519) => features.setIdentity(identity, x25519),
    rememberDisplayName: (peerId, name) => features.names.prime(peerId, name),
    knownKeysLoaded: () => features.keys.knownKeysLoaded(),
    startBackground: () => features.start(),
    stopBackground: () => features.stop(),
    onServerContactRequest: (from, name) => features.onServerContactRequest(from, name),
    sendKeyExchange: (peerId) => features.sendKeyExchange(peerId),
    settleContactRequests: (peerId) => features.settleContactRequests(peerId),
    announcePresence: (peerId) => features.announcePresence(peerId),
    onChannelClose: (peerId) => features.onChannelClose(peerId),
    onPeerMessage: (peerId, data) => features.dispatch(peerId, data),
    connectionsChanged: () => features.connectionsChanged(),
  };
  return {
    peerFeatures: features,
    calls: calls.calls,
    ports,
    contacts: {
      dialTargets: () => features.dialTargets(),
      isAccepted: (peerId) => features.isAcceptedContact(peerId),
    },
    peerHooks,
    callHooks: calls.hooks,
    hooks: combineHooks([peerHooks, calls.hooks]),
  };
}
