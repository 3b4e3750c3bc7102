// Measures what a plain WebRTC data channel between two pages of one Chromium carries on
// loopback, with no app in the way: a reference for the file-transfer figures. Each form moves
// `bytes` bytes from the first page to the second on a fresh ordered, reliable channel, timed
// from the first send to the receiver having counted every byte (both clocks read in the pages).
//
//   const ceiling = await plainChannelCeiling(browser); // [{ form: 'binary-64k', mbps }, ...]
//
// Forms: 64 KiB ArrayBuffers; 256 KiB ArrayBuffers (Chromium's largest message); and 64 KiB
// chunks as Base64 inside a JSON text message, encoded by the sender and decoded by the receiver.
const KiB = 1024;
const MiB = 1024 * KiB;
const WARM_UP_BYTES = 16 * MiB;

// `high`/`low`: the sender stops above `high` bytes queued and resumes at `bufferedamountlow`
// (threshold `low`). Chromium closes a channel whose queue passes 16 MiB.
const FORMS = [
  { form: 'binary-64k', size: 64 * KiB, high: MiB, low: 256 * KiB },
  { form: 'binary-256k', size: 256 * KiB, fallback: 255 * KiB, high: 4 * MiB, low: MiB },
  { form: 'base64-json-64k', size: 64 * KiB, high: MiB, low: 256 * KiB, json: true },
];

// A connection in each page (`window.pc`). The offer and the answer carry every ICE candidate
// (gathered before they are returned) through here: host candidates only, no STUN or TURN.
async function describe(offer) {
  const pc = (window.pc = new RTCPeerConnection());
  if (offer) await pc.setRemoteDescription(offer);
  else pc.createDataChannel('setup', { negotiated: true, id: 0 }); // ids from 1 are the forms'
  await pc.setLocalDescription();
  while (pc.iceGatheringState !== 'complete') {
    await new Promise((resolve) => (pc.onicegatheringstatechange = resolve));
  }
  return pc.localDescription.toJSON();
}

function connected() {
  const pc = window.pc;
  return new Promise((resolve, reject) => {
    const check = () => {
      if (pc.connectionState === 'connected') resolve();
      if (pc.connectionState === 'failed') reject(new Error('peer connection failed'));
    };
    pc.onconnectionstatechange = check;
    check();
  });
}

async function connect(sender, receiver) {
  const offer = await sender.evaluate(describe, null);
  const answer = await receiver.evaluate(describe, offer);
  await sender.evaluate((answer) => window.pc.setRemoteDescription(answer), answer);
  await Promise.all([sender.evaluate(connected), receiver.evaluate(connected)]);
}

// Opens the receiving end of channel `id` and arms `window.done`: it resolves with the page's
// clock once `bytes` bytes arrived (decoded from Base64 for `json`).
function receive({ id, bytes, json }) {
  const ch = window.pc.createDataChannel(`ceiling-${id}`, { negotiated: true, id });
  ch.binaryType = 'arraybuffer';
  window.done = new Promise((resolve, reject) => {
    let got = 0;
    ch.onmessage = ({ data }) => {
      if (json) {
        const text = atob(JSON.parse(data).data);
        const chunk = new Uint8Array(text.length);
        for (let i = 0; i < text.length; i++) chunk[i] = text.charCodeAt(i);
        got += chunk.length;
      } else {
        got += data.byteLength;
      }
      if (got >= bytes) resolve(performance.timeOrigin + performance.now());
    };
    ch.onclose = () => reject(new Error(`channel ${id} closed after ${got} bytes`));
  });
  return new Promise((resolve) => (ch.readyState === 'open' ? resolve() : (ch.onopen = resolve)));
}

// Opens the sending end of channel `id` and sends `bytes` bytes in messages of `size` (or
// `fallback` when Chromium refuses `size`); returns the page's clock at the first send.
async function send({ id, bytes, json, size, fallback, high, low }) {
  const ch = window.pc.createDataChannel(`ceiling-${id}`, { negotiated: true, id });
  await new Promise((resolve) => (ch.readyState === 'open' ? resolve() : (ch.onopen = resolve)));
  ch.bufferedAmountLowThreshold = low;
  const drained = () =>
    new Promise((resolve) => {
      ch.onbufferedamountlow = resolve;
      ch.onclose = resolve; // the next send throws
    });

  const data = new Uint8Array(size);
  for (let i = 0; i < size; i += 64 * 1024) crypto.getRandomValues(data.subarray(i, i + 64 * 1024));
  const fileId = Array.from(crypto.getRandomValues(new Uint32Array(4)), (n) => n.toString(16)).join('-');
  const totalChunks = Math.ceil(bytes / size);
  const toBase64 = (chunk) => {
    let text = '';
    for (let i = 0; i < chunk.length; i += 8192) {
      text += String.fromCharCode.apply(null, chunk.subarray(i, i + 8192));
    }
    return btoa(text);
  };

  const started = performance.timeOrigin + performance.now();
  for (let sent = 0, chunkIndex = 0; sent < bytes;) {
    if (ch.bufferedAmount > high) await drained();
    const chunk = data.subarray(0, Math.min(size, bytes - sent));
    try {
      if (json) {
        const message = { type: 'file-chunk', fileId, chunkIndex, totalChunks, data: toBase64(chunk) };
        ch.send(JSON.stringify(message));
      } else {
        ch.send(chunk);
      }
    } catch (e) {
      if (sent > 0 || !fallback || e.name !== 'TypeError') throw e;
      size = fallback; // too large a message: retry the first one smaller
      continue;
    }
    sent += chunk.length;
    chunkIndex++;
  }
  return started;
}

// Returns [{ form, mbps }] for each form, mbps = bytes / 1e6 / seconds.
export async function plainChannelCeiling(browser, { bytes = 64 * 1024 * 1024 } = {}) {
  const context = await browser.newContext();
  try {
    const sender = await context.newPage();
    const receiver = await context.newPage();
    await connect(sender, receiver);
    const transfer = async (id, bytes, options) => {
      await receiver.evaluate(receive, { id, bytes, json: options.json });
      const started = await sender.evaluate(send, { id, bytes, ...options });
      const ended = await receiver.evaluate(() => window.done);
      return bytes / 1e6 / ((ended - started) / 1000);
    };
    // Unmeasured: the first megabytes on a new connection go at half speed or less, which
    // would count against whichever form came first.
    await transfer(1, Math.min(bytes, WARM_UP_BYTES), FORMS[0]);
    const results = [];
    for (const [i, { form, ...options }] of FORMS.entries()) {
      results.push({ form, mbps: await transfer(i + 2, bytes, options) });
    }
    return results;
  } finally {
    await context.close();
  }
}
