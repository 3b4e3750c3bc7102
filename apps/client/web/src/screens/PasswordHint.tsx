import { charCount, MIN_PASSWORD_LENGTH, passwordStrength } from "./validation";

const SCORE_COLOURS = ["danger", "warning", "info", "success"] as const;

/** Below 8 characters, how many are missing; from 8 on, the four-segment strength meter. */
export function PasswordHint({ password }: { password: string }) {
  const length = charCount(password);
  if (length === 0) return <p className="hint" aria-live="polite" />;
  if (length < MIN_PASSWORD_LENGTH) {
    return (
      <p className="hint" aria-live="polite">
        Password must be at least 8 characters ({MIN_PASSWORD_LENGTH - length} more needed)
      </p>
    );
  }
  const { score, label } = passwordStrength(password);
  const colour = SCORE_COLOURS[score];
  return (
    <div className="hint strength" aria-live="polite">
      <div
        className="strength-meter"
        role="meter"
        aria-label="Password strength"
        aria-valuemin={0}
        aria-valuemax={3}
        aria-valuenow={score}
        aria-valuetext={label}
      >
        {[0, 1, 2, 3].map((k) => (
          <span key={k} className={k <= score ? `segment filled ${colour}` : "segment"} />
        ))}
      </div>
      <span className={`strength-label ${colour}`}>{label}</span>
    </div>
  );
}
