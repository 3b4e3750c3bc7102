// The settings screen: a header with a close button, then the sections from top to bottom.

import { AudioDevicesSection } from "./AudioDevicesSection";
import { ClearKnownKeys } from "./ClearKnownKeys";
import { ClearMessagesSection } from "./ClearMessagesSection";
import { CrashReportingSection } from "./CrashReportingSection";
import { DiscoveryNodesSection } from "./DiscoveryNodesSection";
import { DisplayNameSection, IdentitySection } from "./IdentitySections";
import { MailboxSection } from "./MailboxSection";
import { isAppleTouchDevice, NotificationsSection } from "./NotificationsSection";
import { ResetIdentity } from "./ResetIdentity";
import { RotateIdentitySection } from "./RotateIdentitySection";
import { Section } from "./Section";
import { ThemeSection } from "./ThemeSection";
import { UpdatesSection } from "./UpdatesSection";

export function SettingsScreen({ onClose }: { onClose: () => void }) {
  return (
    <div className="settings" role="region" aria-label="Settings">
      <header className="settings-header">
        <h2>settings</h2>
        <button type="button" className="icon-button" aria-label="Close settings" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="settings-body">
        <DisplayNameSection />
        <IdentitySection />
        <RotateIdentitySection />
        <DiscoveryNodesSection />
        <NotificationsSection />
        <MailboxSection />
        <ThemeSection />
        <AudioDevicesSection />
        <CrashReportingSection />
        {!isAppleTouchDevice() && <UpdatesSection />}
        <ClearMessagesSection />
        <Section title="Danger Zone" danger>
          <ClearKnownKeys />
          <ResetIdentity />
        </Section>
      </div>
    </div>
  );
}
