import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CallController, type CallLink } from "../../network/calls/CallController";
import { click, getByRole, queryAllByRole, render, settle } from "../../test/render";
import { AudioDevicesSection, deviceName, loadAudioDevices } from "../settings/AudioDevicesSection";
import { CallArea, CallButtons, CallNotice, elapsedText, useCalls } from "./CallViews";

const PEER = "7".repeat(64);

function fakeTrack(kind: string) {
  return { kind, enabled: true, readyState: "live", id: `${kind}-1`, stop() {} };
}

function fakeStream(tracks: ReturnType<typeof fakeTrack>[]) {
  return {
    getTracks: () => tracks,
    getAudioTracks: () => tracks.filter((t) => t.kind === "audio"),
    getVideoTracks: () => tracks.filter((t) => t.kind === "video"),
    addEventListener() {},
    removeEventListener() {},
  } as unknown as MediaStream;
}

function controller(open = true) {
  const link: CallLink = {
    isOpen: () => open,
    send: () => true,
    addTrack: (track) => ({ track }) as RTCRtpSender,
    removeTrack: () => {},
    renegotiate: async () => {},
  };
  return new CallController({
    getConnection: () => link,
    localPeerId: () => "1".repeat(64),
    isBot: () => false,
    iceServers: () => [],
    media: {
      getUserMedia: async (c) =>
        fakeStream([fakeTrack("audio"), ...(c.video ? [fakeTrack("video")] : [])]),
      getDisplayMedia: async () => fakeStream([fakeTrack("video")]),
    },
    newStream: (tracks) => fakeStream(tracks as never),
  });
}

function Screen({ calls, connected = true }: { calls: CallController; connected?: boolean }) {
  useCalls(calls);
  return (
    <div>
      <CallButtons calls={calls} peerId={PEER} connected={connected} />
      <CallArea calls={calls} peerId={PEER} name="Bo" />
    </div>
  );
}

const buttons = (el: HTMLElement) => queryAllByRole(el, "button").map((b) => b.textContent);

describe("call screens", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval"] }));
  afterEach(() => vi.useRealTimers());

  it("offers calls only while the link is open and no call exists", async () => {
    const calls = controller();
    expect(buttons(await render(<Screen calls={calls} connected={false} />))).toEqual([]);
    const el = await render(<Screen calls={calls} />);
    expect(buttons(el)).toEqual(["Audio call", "Video call"]);
    await click(getByRole(el, "button", "Audio call"));
    await settle();
    expect(el.textContent).toContain("Ringing...");
    expect(buttons(el)).toEqual(["Mute", "End call"]);
  });

  it("rings with Accept and Decline, then shows the panel with the elapsed time", async () => {
    const calls = controller();
    const el = await render(<Screen calls={calls} />);
    act(() => calls.handleCallSignal(PEER, { type: "call-offer", mediaType: "video" }));
    expect(getByRole(el, "alertdialog", "Incoming call").textContent).toContain(
      "Bo is calling (video)...",
    );
    expect(buttons(el)).toEqual(["Accept", "Decline"]);
    await click(getByRole(el, "button", "Accept"));
    await settle();
    expect(el.querySelector(".call-status")?.textContent).toBe("0:00");
    expect(buttons(el)).toEqual(["Mute", "Turn off camera", "Share screen", "End call"]);
    act(() => void vi.advanceTimersByTime(61_000));
    expect(el.querySelector(".call-status")?.textContent).toBe("1:01");

    await click(getByRole(el, "button", "Mute"));
    await click(getByRole(el, "button", "Turn off camera"));
    expect(buttons(el)).toEqual(["Unmute", "Turn on camera", "Share screen", "End call"]);
    await click(getByRole(el, "button", "End call"));
    expect(buttons(el)).toEqual(["Audio call", "Video call"]);
  });

  it("shows the remote screen fitted whole with its label, and the call error", async () => {
    const calls = controller();
    const el = await render(<Screen calls={calls} />);
    act(() => calls.handleCallSignal(PEER, { type: "call-offer", mediaType: "audio" }));
    await click(getByRole(el, "button", "Accept"));
    await settle();
    expect(el.querySelector("video")).toBeNull();
    // An audio call under way offers the camera.
    expect(buttons(el)).toEqual(["Mute", "Turn on camera", "Share screen", "End call"]);
    act(() => {
      calls.handleTrack(PEER, { track: fakeTrack("video") as never, streams: [] });
      calls.handleCallSignal(PEER, { type: "screen-share", sharing: true });
    });
    expect(el.querySelector("video.remote-video.screen")).not.toBeNull();
    expect(el.textContent).toContain("Screen shared");

    await click(getByRole(el, "button", "End call"));
    const denied = new CallController({
      getConnection: () => ({ isOpen: () => true }) as CallLink,
      localPeerId: () => null,
      isBot: () => false,
      iceServers: () => [],
      media: {
        getUserMedia: () =>
          Promise.reject(Object.assign(new Error("no"), { name: "NotAllowedError" })),
        getDisplayMedia: () => Promise.reject(new Error("no")),
      },
    });
    vi.spyOn(console, "error").mockImplementation(() => {});
    const el2 = await render(<Screen calls={denied} />);
    await click(getByRole(el2, "button", "Video call"));
    await settle();
    expect(getByRole(el2, "alert").textContent).toBe("Microphone/camera permission denied");
  });

  it("names a call whose conversation is not shown and opens it", async () => {
    const calls = controller();
    const open = vi.fn();
    function Notice({ shown }: { shown: string | null }) {
      useCalls(calls);
      return <CallNotice calls={calls} shownPeerId={shown} nameOf={() => "Bo"} onOpen={open} />;
    }
    const elsewhere = await render(<Notice shown={null} />);
    const here = await render(<Notice shown={PEER} />);
    expect(elsewhere.textContent).toBe("");
    act(() => calls.handleCallSignal(PEER, { type: "call-offer", mediaType: "audio" }));
    expect(getByRole(elsewhere, "status").textContent).toContain("Bo is calling (audio)...");
    expect(here.textContent).toBe("");
    await click(getByRole(elsewhere, "button", "Open conversation"));
    expect(open).toHaveBeenCalledWith(PEER);
  });

  it("writes elapsed time as minutes and two-digit seconds", () => {
    expect([0, 9_999, 60_000, 3_725_000].map(elapsedText)).toEqual([
      "0:00",
      "0:09",
      "1:00",
      "62:05",
    ]);
  });
});

describe("Audio Devices", () => {
  const devices = [
    { kind: "audioinput", deviceId: "default", label: "Built-in microphone" },
    { kind: "audioinput", deviceId: "abcdef0123456789", label: "" },
    { kind: "videoinput", deviceId: "cam", label: "Camera" },
    { kind: "audiooutput", deviceId: "9876543210fedcba", label: "" },
  ] as MediaDeviceInfo[];

  it("lists the devices after a short capture, and nothing when the capture fails", async () => {
    const stop = vi.fn();
    const media = {
      getUserMedia: vi.fn(async () => ({ getTracks: () => [{ stop }] }) as unknown as MediaStream),
      enumerateDevices: vi.fn(async () => devices),
    };
    const lists = await loadAudioDevices(media);
    expect(stop).toHaveBeenCalledOnce();
    expect(lists.inputs.map((d) => deviceName("Microphone", d))).toEqual([
      "Built-in microphone",
      "Microphone (abcdef01)",
    ]);
    expect(lists.outputs.map((d) => deviceName("Speaker", d))).toEqual(["Speaker (98765432)"]);
    media.getUserMedia.mockRejectedValueOnce(new Error("denied"));
    expect(await loadAudioDevices(media)).toEqual({ inputs: [], outputs: [] });
  });

  it("stores the chosen device and forgets it for the system default", async () => {
    localStorage.setItem("lumafern:audioOutputDeviceId", "9876543210fedcba");
    const el = await render(
      <AudioDevicesSection
        load={async () => ({
          inputs: [{ deviceId: "abcdef0123456789", label: "" }],
          outputs: [{ deviceId: "9876543210fedcba", label: "" }],
        })}
      />,
    );
    await click(getByRole(el, "button", "Load audio devices"));
    const mic = getByRole<HTMLSelectElement>(el, "combobox", "Microphone");
    const speaker = getByRole<HTMLSelectElement>(el, "combobox", "Speaker");
    expect(Array.from(mic.options, (o) => o.textContent)).toEqual([
      "System default",
      "Microphone (abcdef01)",
    ]);
    expect(speaker.value).toBe("9876543210fedcba");
    await act(async () => {
      mic.value = "abcdef0123456789";
      mic.dispatchEvent(new Event("change", { bubbles: true }));
      speaker.value = "";
      speaker.dispatchEvent(new Event("change", { bubbles: true }));
    });
    expect(localStorage.getItem("lumafern:audioInputDeviceId")).toBe("abcdef0123456789");
    expect(localStorage.getItem("lumafern:audioOutputDeviceId")).toBeNull();
  });
});
