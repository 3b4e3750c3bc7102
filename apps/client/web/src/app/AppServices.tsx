// The composition root of the main screen: builds the network service with every feature
// installed (`peerFeaturesModule`) and hands the services to the screens through their
// contexts: the network's own (links, signaling, presence, contacts, calls) through
// `NetworkContext`, and the messaging services through theirs (chat, groups, files). The
// service runs while this is mounted.

import { useState, type ReactNode } from "react";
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

export function AppServicesProvider({ children }: { children: ReactNode }) {
  const [{ network, features }] = useState(createAppServices);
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
