// "Audio Devices": the microphone and the speaker calls use. The device lists are read on
// request: a short microphone capture first, so that the platform tells the devices' names.

import { useId, useState } from "react";
import { readPref, removePref, writePref, type PrefName } from "../../lib/prefs";
import { Section } from "./Section";

export interface AudioDevice {
  deviceId: string;
  label: string;
}

export interface AudioDeviceLists {
  inputs: AudioDevice[];
  outputs: AudioDevice[];
}

/** Opens and closes a microphone capture, then lists the audio devices; empty lists on failure. */
export async function loadAudioDevices(
  media: Pick<MediaDevices, "getUserMedia" | "enumerateDevices"> = navigator.mediaDevices,
): Promise<AudioDeviceLists> {
  try {
    const probe = await media.getUserMedia({ audio: true });
    for (const track of probe.getTracks()) track.stop();
    const devices = await media.enumerateDevices();
    const of = (kind: MediaDeviceKind) =>
      devices.filter((d) => d.kind === kind).map((d) => ({ deviceId: d.deviceId, label: d.label }));
    return { inputs: of("audioinput"), outputs: of("audiooutput") };
  } catch {
    return { inputs: [], outputs: [] };
  }
}

/** A device's name in the lists: its label, else the kind and the first eight id characters. */
export function deviceName(kind: "Microphone" | "Speaker", device: AudioDevice): string {
  return device.label || `${kind} (${device.deviceId.slice(0, 8)})`;
}

function DeviceChoice({
  kind,
  pref,
  devices,
}: {
  kind: "Microphone" | "Speaker";
  pref: PrefName;
  devices: AudioDevice[];
}) {
  const id = useId();
  const [chosen, setChosen] = useState(() => readPref(pref) ?? "");
  const choose = (deviceId: string) => {
    if (deviceId === "") removePref(pref);
    else writePref(pref, deviceId);
    setChosen(deviceId);
  };
  return (
    <div className="field-row">
      <label htmlFor={id}>{kind}</label>
      <select id={id} value={chosen} onChange={(e) => choose(e.target.value)}>
        <option value="">System default</option>
        {devices.map((d) => (
          <option key={d.deviceId} value={d.deviceId}>
            {deviceName(kind, d)}
          </option>
        ))}
      </select>
    </div>
  );
}

export function AudioDevicesSection({
  load = () => loadAudioDevices(),
}: {
  load?: () => Promise<AudioDeviceLists>;
}) {
  const [lists, setLists] = useState<AudioDeviceLists>({ inputs: [], outputs: [] });
  return (
    <Section title="Audio Devices">
      <button type="button" onClick={() => void load().then(setLists)}>
        Load audio devices
      </button>
      <DeviceChoice kind="Microphone" pref="audioInputDeviceId" devices={lists.inputs} />
      <DeviceChoice kind="Speaker" pref="audioOutputDeviceId" devices={lists.outputs} />
    </Section>
  );
}
