// Installs the peer features into the network service: their ports are backed by the service's
// connection manager, signaling client and known-server list, and the service's hooks (start-up,
// the data channel opening and closing sequences, the inbound path, the dial pass) call them.

import { chatModule } from "../../messaging/chatModule";
import { fileModule } from "../../messaging/files/fileModule";
import { callsModule } from "../calls/callsModule";
import { combineHooks, type FeatureEnvironment, type FeatureModule } from "../links/hooks";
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

/**
 * The feature module of the peer features. Key exchange results go out through the service's
 * dispatch context, which routes them back into `features.keys` and publishes.
 */
export function peerFeaturesModule(
  env: FeatureEnvironment,
  options: Omit<PeerFeaturesOptions, "ports" | "call" | "keyMap" | "keyEvents"> = {},
): FeatureModule {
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
  const chat = chatModule(env, features, ports.links);
  const files = fileModule(env, features.dispatcher, ports.links, env.dispatch.connMgr, {
    store: chat.chat.store,
    localPeerId: () => features.localPeerId,
    localName: () => features.identity?.display_name ?? "",
  });
  const calls = callsModule(env, features);
  return {
    peerFeatures: features,
    chat: chat.chat,
    groups: chat.groups,
    files: files.files,
    calls: calls.calls,
    contacts: {
      dialTargets: () => features.dialTargets(),
      isAccepted: (peerId) => features.isAcceptedContact(peerId),
    },
    // Several parts may own the same hook: each runs, in this order (a spread would keep only
    // the last one's).
    hooks: combineHooks([
      {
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
        onChannelClose: (peerId) => {
          features.onChannelClose(peerId);
          chat.chat.linkClosed(peerId);
        },
        onPeerMessage: (peerId, data) => features.dispatch(peerId, data),
        connectionsChanged: () => features.connectionsChanged(),
      },
      chat.hooks,
      files.hooks,
      calls.hooks,
    ]),
  };
}
