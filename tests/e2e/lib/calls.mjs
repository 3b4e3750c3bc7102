// Helpers for call scenarios: Chromium with fake capture devices, the call screens as the user
// sees them, the media statistics of every connection a page made, and a scripted bot peer.

// Fake camera, microphone and screen, granted without a prompt.
export const FAKE_MEDIA_ARGS = [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  '--auto-select-desktop-capture-source=Entire screen',
  '--autoplay-policy=no-user-gesture-required',
];

// Init script: records every RTCPeerConnection the page's code makes (links and voice
// connections), so that a test can read their statistics.
export const RECORD_CONNECTIONS = () => {
  const Native = window.RTCPeerConnection;
  window.__testConnections = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__testConnections.push(this);
    }
  };
};

// Totals of the inbound RTP streams of one kind over every live connection of the page:
// { bytes, frames, width } (frames decoded and the widest frame, for video).
export async function inboundMedia(app, kind) {
  return app.page.evaluate(async (kind) => {
    const total = { bytes: 0, frames: 0, width: 0 };
    for (const pc of window.__testConnections) {
      if (pc.connectionState === 'closed') continue;
      const stats = await pc.getStats();
      stats.forEach((s) => {
        if (s.type !== 'inbound-rtp' || s.kind !== kind) return;
        total.bytes += s.bytesReceived ?? 0;
        total.frames += s.framesDecoded ?? 0;
        total.width = Math.max(total.width, s.frameWidth ?? 0);
      });
    }
    return total;
  }, kind);
}

export function callPanel(app) {
  return app.page.getByRole('region', { name: 'Call', exact: true });
}

export function incomingCall(app) {
  return app.page.getByRole('alertdialog', { name: 'Incoming call' });
}

export function callButton(app, name) {
  return app.page.getByRole('button', { name, exact: true });
}

export async function callStatus(app) {
  return callPanel(app).locator('.call-status').textContent({ timeout: 2000 }).catch(() => null);
}

// The remote video element's picture size, or null when none is shown.
export async function remoteVideoSize(app) {
  return app.page.evaluate(() => {
    const video = document.querySelector('video.remote-video');
    return video ? { width: video.videoWidth, height: video.videoHeight } : null;
  });
}

// Installed in a page whose data channel to the caller is open: from then on that page speaks as
// a bot would. It announces itself as a bot, accepts every call at once and answers the voice
// connection's offer (with its own fake microphone) and candidates. window.__bot keeps its
// connection and what it saw.
export async function becomeBot(app) {
  await app.page.evaluate(() => {
    const channel = window.__testChannels.filter((c) => c.readyState === 'open').pop();
    const send = (m) => channel.send(JSON.stringify({ ...m, v: 1 }));
    const bot = (window.__bot = { pc: null, offers: 0, candidates: 0, pending: [] });
    send({ type: 'presence', status: 'online', isBot: true });
    const addCandidate = (m) => bot.pc.addIceCandidate({ candidate: m.candidate, sdpMid: m.mid }).catch(() => {});
    channel.addEventListener('message', async (e) => {
      let m;
      try {
        m = JSON.parse(e.data);
      } catch {
        return;
      }
      if (m.type === 'call-offer') send({ type: 'call-answer', accepted: true });
      if (m.type === 'voice-ice') {
        bot.candidates += 1;
        if (bot.pc?.remoteDescription) addCandidate(m);
        else bot.pending.push(m);
      }
      if (m.type === 'voice-sdp' && m.sdpType === 'offer') {
        bot.offers += 1;
        const pc = new RTCPeerConnection();
        bot.pc = pc;
        pc.onicecandidate = (ev) => {
          if (ev.candidate) send({ type: 'voice-ice', candidate: ev.candidate.candidate, mid: ev.candidate.sdpMid });
        };
        const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
        for (const track of mic.getTracks()) pc.addTrack(track, mic);
        await pc.setRemoteDescription({ type: 'offer', sdp: m.sdp });
        await pc.setLocalDescription(await pc.createAnswer());
        send({ type: 'voice-sdp', sdpType: 'answer', sdp: pc.localDescription.sdp });
        for (const c of bot.pending.splice(0)) addCandidate(c);
      }
    });
  });
}

// The bytes of audio the bot received on its voice connection.
export async function botInboundAudio(app) {
  return app.page.evaluate(async () => {
    let bytes = 0;
    const pc = window.__bot?.pc;
    if (!pc) return 0;
    (await pc.getStats()).forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') bytes += s.bytesReceived ?? 0;
    });
    return bytes;
  });
}
