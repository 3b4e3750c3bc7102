import { createRoot } from "react-dom/client";
import { App } from "./app/App";
import { counters } from "./lib/metrics";
import { applyTheme, storedTheme } from "./lib/theme";
import { crashReports } from "./messaging/crashReports";
import { prepareDateFormats } from "./screens/chat/dateLabels";
import "./styles.css";

// Order matters: the theme and the crash capture are in place before anything is drawn.
applyTheme(storedTheme());
crashReports.install(window);
counters.start(window);

createRoot(document.getElementById("root")!).render(<App />);
// While the user unlocks, or right after the first screen is drawn.
requestIdleCallback(prepareDateFormats, { timeout: 2000 });
