import { useState } from "react";
import { storedTheme, toggleTheme } from "../../lib/theme";
import { Section } from "./Section";

export function ThemeSection() {
  const [theme, setTheme] = useState(storedTheme);
  return (
    <Section title="Theme">
      <button type="button" onClick={() => setTheme(toggleTheme())}>
        {theme === "dark" ? "Switch to light" : "Switch to dark"}
      </button>
    </Section>
  );
}
