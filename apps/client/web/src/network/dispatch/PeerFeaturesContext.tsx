// Hands the running PeerFeatures to the screens. The network service passes its own instance;
// without one the provider makes a stand-alone instance with no links that loads the contacts
// and pinned keys once the identity is known, so the contact screens work offline too.

import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { useStoreVersion } from "../../lib/store";
import type { IdentityInfo } from "../identity";
import { PeerFeatures } from "./PeerFeatures";

const PeerFeaturesContext = createContext<PeerFeatures | null>(null);

export function PeerFeaturesProvider({
  features,
  identity,
  children,
}: {
  features?: PeerFeatures;
  /** Used only by the stand-alone instance. */
  identity?: IdentityInfo | null;
  children: ReactNode;
}) {
  const [own] = useState(() => features ?? new PeerFeatures());
  const standalone = features === undefined;
  useEffect(() => {
    if (!standalone || !identity || own.identity) return;
    own.setIdentity(identity, null);
    void own.loadContacts().then(() => own.loadKnownKeys());
  }, [standalone, identity, own]);
  return <PeerFeaturesContext.Provider value={own}>{children}</PeerFeaturesContext.Provider>;
}

/** The running features; re-renders the caller when any of their stores changes. */
export function usePeerFeatures(): PeerFeatures {
  const features = useContext(PeerFeaturesContext);
  if (!features) throw new Error("usePeerFeatures outside PeerFeaturesProvider");
  useStoreVersion(features);
  useStoreVersion(features.contacts);
  useStoreVersion(features.names);
  useStoreVersion(features.keys);
  useStoreVersion(features.presence);
  useStoreVersion(features.typing);
  return features;
}
