// The app's routes. The main screen runs inside the services of `AppServicesProvider`, which are
// built once it is shown and stop when it goes.

import { BrowserRouter, Navigate, Route, Routes } from "react-router";
import { BackendLostNotice } from "../screens/BackendLost";
import { MainErrorBoundary } from "../screens/ErrorBoundary";
import { MainScreen } from "../screens/MainScreen";
import { SetupScreen } from "../screens/SetupScreen";
import { StartupGate } from "../screens/StartupGate";
import { UnlockScreen } from "../screens/UnlockScreen";
import { AppServicesProvider, startAppServices } from "./AppServices";

export function AppRoutes() {
  return (
    <Routes>
      <Route
        path="/"
        element={
          <StartupGate>
            <AppServicesProvider>
              <MainErrorBoundary>
                <MainScreen />
              </MainErrorBoundary>
            </AppServicesProvider>
          </StartupGate>
        }
      />
      <Route path="/setup" element={<SetupScreen onUnlocked={startAppServices} />} />
      <Route path="/unlock" element={<UnlockScreen onUnlocked={startAppServices} />} />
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
