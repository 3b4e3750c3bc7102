// "Peer Info": who a peer is, its presence, public key, pinned-key dates and contact state.

import { useEffect, useId, useState } from "react";
import { invoke } from "../../lib/bridge";
import { getLogger } from "../../lib/logger";
import type { KnownKeyRow } from "../../network/contacts/PeerKeys";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { Avatar } from "./Avatar";
import { CopyButton } from "./CopyButton";
import { SafetyNumberScreen } from "./SafetyNumberScreen";

const log = getLogger("db");

function date(seconds: number): string {
  return new Date(seconds * 1000).toLocaleDateString();
}

export function PeerInfoPanel({ peerId, onClose }: { peerId: string; onClose: () => void }) {
  const features = usePeerFeatures();
  const [pinned, setPinned] = useState<KnownKeyRow | null>(null);
  const [verifying, setVerifying] = useState(false);
  const contactHeading = useId();
  const keyVersion = features.keys.peerKeyVersion;

  useEffect(() => {
    let live = true;
    invoke<KnownKeyRow | null>("db_get_known_key", { peerId })
      .then((row) => live && setPinned(row))
      .catch((err) => log.warn("failed to read pinned key:", err));
    return () => {
      live = false;
    };
  }, [peerId, keyVersion]);

  if (verifying) return <SafetyNumberScreen peerId={peerId} onClose={() => setVerifying(false)} />;

  const presence = features.getPeerPresence(peerId);
  const contact = features.contacts.get(peerId);
  const name = contact?.displayName || features.displayName(peerId);

  let contactPart;
  if (!contact) {
    contactPart = (
      <button type="button" onClick={() => features.sendContactRequest(peerId)}>
        Add contact
      </button>
    );
  } else if (contact.status === "accepted") {
    contactPart = <p>Contact</p>;
  } else if (contact.direction === "outgoing") {
    contactPart = <p>Request sent</p>;
  } else {
    contactPart = (
      <div className="button-row">
        <button type="button" onClick={() => features.respondToContactRequest(peerId, true)}>
          Accept
        </button>
        <button type="button" onClick={() => features.respondToContactRequest(peerId, false)}>
          Decline
        </button>
      </div>
    );
  }

  return (
    <div className="card peer-info" role="region" aria-label="Peer Info">
      <header className="settings-header">
        <h2>Peer Info</h2>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="peer-info-head">
        <Avatar peerId={peerId} size={64} presence={presence} />
        <div>
          <h3>{name}</h3>
          <p className="muted">{presence}</p>
        </div>
      </div>
      <dl className="identity-details">
        <dt>Public Key</dt>
        <dd>
          <code className="public-key">{peerId}</code>
          <CopyButton text={peerId} label="Copy" done="Copied!" />
        </dd>
        {pinned && (
          <>
            <dt>First seen</dt>
            <dd>{date(pinned.firstSeen)}</dd>
            <dt>Last seen</dt>
            <dd>{date(pinned.lastSeen)}</dd>
          </>
        )}
      </dl>
      <section aria-labelledby={contactHeading}>
        <h4 id={contactHeading}>Contact</h4>
        {contactPart}
      </section>
      <button type="button" onClick={() => setVerifying(true)}>
        Verify Safety Number
      </button>
    </div>
  );
}
