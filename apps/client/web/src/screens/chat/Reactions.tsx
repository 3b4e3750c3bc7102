// The reactions under a message: one chip per emoji with the number of peers that chose it, and
// the quick picker the row's "React" action opens. Both toggle the own reaction.

import { useEffect, useRef, type KeyboardEvent } from "react";
import { QUICK_REACTIONS, type MessageReactions } from "../../messaging/reactions";

export function ReactionChips({
  reactions,
  localPeerId,
  onToggle,
}: {
  reactions: MessageReactions;
  localPeerId: string;
  onToggle: (emoji: string) => void;
}) {
  const chips = [];
  for (const [emoji, peers] of reactions) {
    const mine = peers.includes(localPeerId);
    chips.push(
      <button
        key={emoji}
        type="button"
        className={mine ? "reaction-chip own" : "reaction-chip"}
        aria-pressed={mine}
        aria-label={`${emoji} ${peers.length}`}
        onClick={() => onToggle(emoji)}
      >
        <span aria-hidden="true">{emoji}</span>
        <span className="reaction-count" aria-hidden="true">
          {peers.length}
        </span>
      </button>,
    );
  }
  return (
    <div className="reaction-chips" role="group" aria-label="Reactions">
      {chips}
    </div>
  );
}

export function ReactionPicker({
  reactions,
  localPeerId,
  onPick,
  onClose,
}: {
  reactions: MessageReactions | undefined;
  localPeerId: string;
  onPick: (emoji: string) => void;
  onClose: () => void;
}) {
  const first = useRef<HTMLButtonElement>(null);
  useEffect(() => first.current?.focus({ preventScroll: true }), []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>): void => {
    if (event.key !== "Escape") return;
    event.preventDefault();
    onClose();
  };

  return (
    <div
      className="reaction-picker"
      role="group"
      aria-label="Quick reactions"
      onKeyDown={onKeyDown}
    >
      {QUICK_REACTIONS.map((emoji, i) => {
        const mine = reactions?.get(emoji)?.includes(localPeerId) ?? false;
        return (
          <button
            key={emoji}
            ref={i === 0 ? first : undefined}
            type="button"
            className={mine ? "reaction-option own" : "reaction-option"}
            aria-pressed={mine}
            title={mine ? `Remove ${emoji}` : `React with ${emoji}`}
            onClick={() => onPick(emoji)}
          >
            {emoji}
          </button>
        );
      })}
    </div>
  );
}
