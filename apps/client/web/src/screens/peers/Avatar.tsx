// The identicon avatar drawn wherever a peer is shown, with an optional presence dot.

import { AVATAR_BACKGROUND, identicon } from "../../network/contacts/identicon";
import type { PeerPresence } from "../../network/presence/PresenceTracker";

export function Avatar({
  peerId,
  size = 32,
  presence,
}: {
  peerId: string;
  size?: number;
  presence?: PeerPresence;
}) {
  const { color, cells } = identicon(peerId);
  const cell = size / 5;
  return (
    <span className="peer-avatar" style={{ width: size, height: size }}>
      <svg
        width={size}
        height={size}
        viewBox={`0 0 ${size} ${size}`}
        role="img"
        aria-label={`Avatar for ${peerId.slice(-6)}`}
      >
        <rect width={size} height={size} rx={size / 5} fill={AVATAR_BACKGROUND} />
        {cells.flatMap((row, r) =>
          row.map((on, c) =>
            on ? (
              <rect
                key={`${r}-${c}`}
                x={c * cell}
                y={r * cell}
                width={cell}
                height={cell}
                fill={color}
              />
            ) : null,
          ),
        )}
      </svg>
      {presence && (
        <span className={`presence-dot ${presence}`} role="status" aria-label={presence} />
      )}
    </span>
  );
}
