// The composition root of the main screen: builds the network service with every feature
// installed (`peerFeaturesModule`) and hands the services to the screens through their
// contexts: the network's own (links, signaling, presence, contacts, calls) through
// `NetworkContext`, and the messaging services through theirs (chat, groups, files). The
// service runs while this is mounted; a screen that has just unlocked the identity starts it a
// moment earlier (`startAppServices`), so that the start-up loads run while the main screen is
// first drawn.

import { useEffect, useState, type ReactNode } from "react";
import { ChatProvider } from "../messaging/ChatContext";
import { FilesProvider } from "../messaging/files/FilesContext";
import { GroupProvider } from "../messaging/GroupContext";
import { NetworkService, NetworkServiceProvider } from "../network/NetworkService";
import { peerFeaturesModule, type AppFeatureModule } from "./features";

interface AppServices {
  network: NetworkService;
  features: AppFeatureModule;
}

/** A network service with every feature installed, and those features. */
export function createAppServices(): AppServices {
  let features: AppFeatureModule | null = null;
  const network = new NetworkService({
    features: [(env) => (features = peerFeaturesModule(env))],
  });
  return { network, features: features! };
}

/** The services started by `startAppServices`, until the provider takes them. */
let started: AppServices | null = null;

/**
 * Builds the services and starts the network service at once: called the moment the identity
 * is unlocked, before the main screen is drawn. The provider mounted next takes them over.
 */
export function startAppServices(): void {
  if (started) return;
  started = createAppServices();
  // A failure of the start-up reaches the crash capture, as it does from the provider.
  void started.network.start();
}

export function AppServicesProvider({ children }: { children: ReactNode }) {
  // Read, not taken, while rendering (a render may be repeated); taken once mounted.
  const [services] = useState(() => started ?? createAppServices());
  useEffect(() => {
    if (started === services) started = null;
  }, [services]);
  const { network, features } = services;
  return (
    <NetworkServiceProvider service={network}>
      <ChatProvider chat={features.chat}>
        <GroupProvider groups={features.groups}>
          <FilesProvider files={features.transfers}>{children}</FilesProvider>
        </GroupProvider>
      </ChatProvider>
    </NetworkServiceProvider>
  );
}
