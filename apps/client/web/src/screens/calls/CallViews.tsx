// The call's screens in the conversation with its peer: the header's call buttons, the incoming
// call's prompt, the call panel (videos or the avatar, the status line, the controls) and the
// call error.

import { useEffect, useRef, useState } from "react";
import { readPref } from "../../lib/prefs";
import { useStoreVersion } from "../../lib/store";
import type { ActiveCall, CallController } from "../../network/calls/CallController";
import { Avatar } from "../peers/Avatar";

/** The running calls, re-rendering the caller on every change (none without networking). */
export function useCalls(calls: CallController | null): CallController | null {
  useStoreVersion(calls ?? NO_CALLS);
  return calls;
}

const NO_CALLS = { subscribe: () => () => {}, getVersion: () => 0 } as never;

/** Minutes and two-digit seconds. */
export function elapsedText(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, "0")}`;
}

export function CallButtons({
  calls,
  peerId,
  connected,
}: {
  calls: CallController;
  peerId: string;
  connected: boolean;
}) {
  if (!connected || calls.activeCall) return null;
  return (
    <div className="call-buttons" role="group" aria-label="Call">
      <button type="button" onClick={() => void calls.startCall(peerId, "audio")}>
        Audio call
      </button>
      <button type="button" onClick={() => void calls.startCall(peerId, "video")}>
        Video call
      </button>
    </div>
  );
}

/** The call with this conversation's peer (prompt or panel) and the call error. */
export function CallArea({
  calls,
  peerId,
  name,
}: {
  calls: CallController;
  peerId: string;
  name: string;
}) {
  const call = calls.activeCall?.peerId === peerId ? calls.activeCall : null;
  return (
    <>
      {calls.callError && (
        <div className="call-error" role="alert">
          {calls.callError}
        </div>
      )}
      {call?.state === "ringing" && call.direction === "incoming" ? (
        <div className="call-incoming" role="alertdialog" aria-label="Incoming call">
          <span>{`${name} is calling (${call.mediaType})...`}</span>
          <button type="button" className="primary" onClick={() => void calls.answerCall()}>
            Accept
          </button>
          <button type="button" className="danger" onClick={() => calls.declineCall()}>
            Decline
          </button>
        </div>
      ) : (
        call && <CallPanel calls={calls} call={call} name={name} />
      )}
    </>
  );
}

/**
 * The call when its conversation is not the one shown: a bar that names it and opens its
 * conversation (where the call is answered and held).
 */
export function CallNotice({
  calls,
  shownPeerId,
  nameOf,
  onOpen,
}: {
  calls: CallController;
  shownPeerId: string | null;
  nameOf: (peerId: string) => string;
  onOpen: (peerId: string) => void;
}) {
  const call = calls.activeCall;
  if (!call || call.peerId === shownPeerId) return null;
  const name = nameOf(call.peerId);
  const text =
    call.state === "ringing" && call.direction === "incoming"
      ? `${name} is calling (${call.mediaType})...`
      : `In a call with ${name}`;
  return (
    <div className="call-notice" role="status">
      <span>{text}</span>
      <button type="button" onClick={() => onOpen(call.peerId)}>
        Open conversation
      </button>
    </div>
  );
}

function liveVideo(stream: MediaStream | null): boolean {
  return stream?.getVideoTracks().some((t) => t.enabled && t.readyState !== "ended") ?? false;
}

function CallPanel({
  calls,
  call,
  name,
}: {
  calls: CallController;
  call: ActiveCall;
  name: string;
}) {
  const now = useClock(call.state === "active");
  const showRemoteVideo =
    call.remoteIsScreenSharing || (call.mediaType === "video" && liveVideo(call.remoteStream));
  const showOwnVideo = showRemoteVideo && !call.isVideoOff && liveVideo(call.localStream);
  const status =
    call.state === "ringing" && call.direction === "outgoing"
      ? "Ringing..."
      : call.state === "active" && call.startedAt !== null
        ? elapsedText(now - call.startedAt)
        : "Connecting...";
  return (
    <div className="call-panel" role="region" aria-label="Call">
      {showRemoteVideo ? (
        <div className="call-videos">
          <MediaView
            stream={call.remoteStream}
            className={call.remoteIsScreenSharing ? "remote-video screen" : "remote-video"}
            label="Remote video"
          />
          {call.remoteIsScreenSharing && <span className="screen-label">Screen shared</span>}
          {showOwnVideo && (
            <MediaView stream={call.localStream} className="own-video" label="Own camera" muted />
          )}
        </div>
      ) : (
        <div className="call-peer">
          <Avatar peerId={call.peerId} size={64} />
          <span className="call-name">{name}</span>
          {/* Audio only: the remote voice plays through the chosen speaker. */}
          {call.remoteStream && <RemoteAudio stream={call.remoteStream} />}
        </div>
      )}
      <div className="call-status" aria-live="polite">
        {status}
      </div>
      <div className="call-controls" role="group" aria-label="Call controls">
        <button type="button" onClick={() => calls.toggleMute()}>
          {call.isMuted ? "Unmute" : "Mute"}
        </button>
        {/* An audio call that is under way may turn into a video call. */}
        {(call.mediaType === "video" || call.state === "active") && (
          <button type="button" onClick={() => void calls.toggleVideo()}>
            {call.isVideoOff || call.mediaType !== "video" ? "Turn on camera" : "Turn off camera"}
          </button>
        )}
        {call.state === "active" && (
          <button type="button" onClick={() => void calls.toggleScreenShare()}>
            {call.isScreenSharing ? "Stop screen sharing" : "Share screen"}
          </button>
        )}
        <button type="button" className="danger" onClick={() => calls.endCall()}>
          End call
        </button>
      </div>
    </div>
  );
}

/** The time now, every second while `running`. */
function useClock(running: boolean): number {
  const [now, setNow] = useState(Date.now);
  useEffect(() => {
    if (!running) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  return now;
}

/** The ids of a stream's tracks: a new track makes the element take the stream again. */
function trackKey(stream: MediaStream | null): string {
  return stream
    ? stream
        .getTracks()
        .map((t) => t.id)
        .join(",")
    : "";
}

function useTrackKey(stream: MediaStream | null): string {
  const [key, setKey] = useState(() => trackKey(stream));
  useEffect(() => {
    if (!stream) return;
    const update = () => setKey(trackKey(stream));
    update();
    stream.addEventListener("addtrack", update);
    stream.addEventListener("removetrack", update);
    return () => {
      stream.removeEventListener("addtrack", update);
      stream.removeEventListener("removetrack", update);
    };
  }, [stream]);
  return key;
}

function MediaView({
  stream,
  className,
  label,
  muted = false,
}: {
  stream: MediaStream | null;
  className: string;
  label: string;
  muted?: boolean;
}) {
  const ref = useRef<HTMLVideoElement>(null);
  const key = useTrackKey(stream);
  useEffect(() => {
    const video = ref.current;
    if (!video) return;
    video.srcObject = stream;
    if (stream) video.play?.()?.catch(() => {});
  }, [stream, key]);
  return (
    <video ref={ref} className={className} aria-label={label} autoPlay playsInline muted={muted} />
  );
}

/** Plays an audio-only remote stream on the chosen speaker, where the platform allows it. */
function RemoteAudio({ stream }: { stream: MediaStream }) {
  const ref = useRef<HTMLAudioElement>(null);
  const key = useTrackKey(stream);
  useEffect(() => {
    const audio = ref.current as
      (HTMLAudioElement & { setSinkId?: (id: string) => Promise<void> }) | null;
    if (!audio) return;
    audio.srcObject = stream;
    const speaker = readPref("audioOutputDeviceId");
    if (speaker && typeof audio.setSinkId === "function") {
      audio.setSinkId(speaker).catch(() => {});
    }
    audio.play?.()?.catch(() => {});
  }, [stream, key]);
  return <audio ref={ref} className="remote-audio" autoPlay />;
}
