// "Safety Number": the number both users compare out of band, as four rows of three groups.

import { useEffect, useState } from "react";
import { safetyNumber } from "../../network/contacts/safetyNumber";
import { usePeerFeatures } from "../../network/dispatch/PeerFeaturesContext";
import { Avatar } from "./Avatar";

export function SafetyNumberScreen({ peerId, onClose }: { peerId: string; onClose: () => void }) {
  const features = usePeerFeatures();
  const own = features.localPeerId;
  const name = features.displayName(peerId);
  const [number, setNumber] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    if (own) void safetyNumber(own, peerId).then((n) => live && setNumber(n));
    return () => {
      live = false;
    };
  }, [own, peerId]);

  const groups = number?.split(" ") ?? [];
  const rows = [0, 1, 2, 3].map((r) => groups.slice(r * 3, r * 3 + 3).join(" "));

  return (
    <div className="card safety-number" role="region" aria-label="Safety Number">
      <header className="settings-header">
        <h2>Safety Number</h2>
        <button type="button" className="icon-button" aria-label="Close" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="safety-avatars">
        {own && (
          <figure>
            <Avatar peerId={own} size={48} />
            <figcaption>you</figcaption>
          </figure>
        )}
        <figure>
          <Avatar peerId={peerId} size={48} />
          <figcaption>{name}</figcaption>
        </figure>
      </div>
      <p>
        Compare this number with {name} using a separate channel (in person, phone, etc). If the
        numbers match, the connection is secure.
      </p>
      <div className="mono safety-digits" aria-label="safety number">
        {number && rows.map((row) => <div key={row}>{row}</div>)}
      </div>
      <p className="muted">Both peers see the same number for the same conversation.</p>
    </div>
  );
}
