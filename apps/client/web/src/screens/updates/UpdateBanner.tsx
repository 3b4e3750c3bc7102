// The update banner of the main screen: the newest release found, with "Update" and a close
// button, or "Installing..." while the installation it started runs.

import { useStoreVersion } from "../../lib/store";
import { updateState as pageUpdateState, type UpdateState } from "../../messaging/updates";

export function UpdateBanner({ state = pageUpdateState }: { state?: UpdateState }) {
  useStoreVersion(state);
  const { version, dismissed, installing } = state.state;
  if (version === null || dismissed) return null;
  return (
    <div className="update-banner" role="status" aria-label="Update">
      {installing ? (
        <span>Installing...</span>
      ) : (
        <>
          <span>v{version} available</span>
          <button type="button" onClick={() => void state.install()}>
            Update
          </button>
          <button
            type="button"
            className="icon-button"
            aria-label="Dismiss update notification"
            onClick={() => state.dismiss()}
          >
            ×
          </button>
        </>
      )}
    </div>
  );
}
