// The glyph that marks a group wherever one is listed or shown.

export function GroupIcon({ size = 24 }: { size?: number }) {
  return (
    <span className="group-icon" style={{ width: size, height: size }} aria-hidden="true">
      <svg width={size * 0.7} height={size * 0.7} viewBox="0 0 24 24" fill="currentColor">
        <circle cx="9" cy="8" r="3.5" />
        <path d="M2.5 20c0-3.9 2.9-6.5 6.5-6.5s6.5 2.6 6.5 6.5z" />
        <circle cx="17" cy="9" r="2.8" />
        <path d="M16.4 13.6c3 0 5.1 2.4 5.1 5.6h-4.3c-.2-2.1-1-4-2.4-5.4.5-.1 1-.2 1.6-.2z" />
      </svg>
    </span>
  );
}
