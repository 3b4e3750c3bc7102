// Shown over every screen once the backend behind the page has gone: the page can neither store
// nor send anything any more, and only a new start of the app brings it back.

import { useEffect, useId, useState } from "react";
import { isBackendLost, onBackendLost } from "../lib/bridge";

export function BackendLostNotice() {
  const [lost, setLost] = useState(isBackendLost);
  const titleId = useId();
  useEffect(() => onBackendLost(() => setLost(true)), []);
  if (!lost) return null;
  return (
    <div className="dialog-backdrop">
      <div className="dialog card" role="alertdialog" aria-modal="true" aria-labelledby={titleId}>
        <h3 id={titleId}>lumafern has stopped</h3>
        <p>
          The app's background process is no longer running, so nothing is sent, received or saved
          from this window. Close it and start lumafern again.
        </p>
      </div>
    </div>
  );
}
