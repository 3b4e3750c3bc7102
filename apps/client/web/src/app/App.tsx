import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { BackendLostNotice } from "./screens/BackendLost";
import { SetupScreen } from "./screens/SetupScreen";
import { StartupGate } from "./screens/StartupGate";
import { UnlockScreen } from "./screens/UnlockScreen";

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/" element={<StartupGate />} />
      <Route path="/setup" element={<SetupScreen />} />
      <Route path="/unlock" element={<UnlockScreen />} />
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}

export function App() {
  return (
    <BrowserRouter>
      <AppRoutes />
      <BackendLostNotice />
    </BrowserRouter>
  );
}
