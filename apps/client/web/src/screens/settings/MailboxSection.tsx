// "Offline delivery": whether messages for contacts who are offline are left, sealed, in the
// signaling server's mailbox for them to collect.

import { useState } from "react";
import { mailboxEnabled, setMailboxEnabled } from "../../messaging/mailbox/mailboxModule";
import { CheckBox } from "./NotificationsSection";
import { Section } from "./Section";

export function MailboxSection() {
  const [on, setOn] = useState(mailboxEnabled);
  return (
    <Section title="Offline delivery">
      <CheckBox
        label="Leave messages for offline contacts on the server (sealed; only they can read them)"
        checked={on}
        onChange={(value) => {
          setMailboxEnabled(value);
          setOn(value);
        }}
      />
    </Section>
  );
}
