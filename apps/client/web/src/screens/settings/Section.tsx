import { useId, type ReactNode } from "react";

/** One titled block of the settings screen, exposed as a region named by its heading. */
export function Section({
  title,
  danger = false,
  children,
}: {
  title: string;
  danger?: boolean;
  children: ReactNode;
}) {
  const id = useId();
  return (
    <section
      className={danger ? "settings-section danger" : "settings-section"}
      aria-labelledby={id}
    >
      <h3 id={id}>{title}</h3>
      {children}
    </section>
  );
}
