// "Notifications": desktop notices and message sounds on or off, and the choice of sound.

import { useId, useState } from "react";
import {
  notificationsEnabled,
  pageNotifier,
  setNotificationsEnabled,
  setSoundsEnabled,
  soundChoice,
  soundsEnabled,
  SOUND_NAMES,
  type MessageNotifier,
  type SoundName,
} from "../../messaging/notify";
import { Section } from "./Section";

/** iPhone, iPad or iPod, including an iPad that presents itself as a Mac with a touch screen. */
export function isAppleTouchDevice(
  nav: Pick<Navigator, "userAgent" | "platform" | "maxTouchPoints"> = navigator,
): boolean {
  if (/iPhone|iPad|iPod/.test(nav.userAgent)) return true;
  return nav.platform.startsWith("Mac") && nav.maxTouchPoints > 0;
}

export function CheckBox({
  label,
  checked,
  onChange,
}: {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  const id = useId();
  return (
    <div className="checkbox-row">
      <input
        id={id}
        type="checkbox"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <label htmlFor={id}>{label}</label>
    </div>
  );
}

export function NotificationsSection({
  notifier = pageNotifier,
  appleTouch = isAppleTouchDevice(),
}: {
  notifier?: Pick<MessageNotifier, "setSoundChoice" | "previewSound">;
  appleTouch?: boolean;
}) {
  const [notices, setNotices] = useState(notificationsEnabled);
  const [sounds, setSounds] = useState(soundsEnabled);
  const [chosen, setChosen] = useState(soundChoice);

  const choose = (name: SoundName) => {
    notifier.setSoundChoice(name);
    notifier.previewSound(name);
    setChosen(name);
  };

  return (
    <Section title="Notifications">
      <CheckBox
        label={appleTouch ? "Notifications" : "Desktop notifications"}
        checked={notices}
        onChange={(on) => {
          setNotificationsEnabled(on);
          setNotices(on);
        }}
      />
      <CheckBox
        label="Notification sounds"
        checked={sounds}
        onChange={(on) => {
          setSoundsEnabled(on);
          setSounds(on);
        }}
      />
      {sounds && (
        <div className="button-row" role="group" aria-label="Notification sound">
          {SOUND_NAMES.map((name) => (
            <button
              key={name}
              type="button"
              className={name === chosen ? "primary" : undefined}
              aria-pressed={name === chosen}
              onClick={() => choose(name)}
            >
              {name}
            </button>
          ))}
        </div>
      )}
    </Section>
  );
}
