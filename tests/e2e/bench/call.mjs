// Measures how long a video call takes to show the caller's picture: two apps on a real
// signaling server in Chromium with fake camera and microphone, linked on loopback. Alice calls,
// Bob presses "Accept"; printed per run is the time from that press to the first remote video
// frame Bob's page decoded (his page's clock: the button's click, then the first frame the
// remote video element presents). Goal: under 1 s.
//
//   node bench/call.mjs [--runs 5]
//
// Nothing here is a test: it prints figures.
import { parseArgs } from 'node:util';
import { openConversation } from '../lib/chat.mjs';
import { callButton, callStatus, FAKE_MEDIA_ARGS, incomingCall, RECORD_CONNECTIONS } from '../lib/calls.mjs';
import { startApps } from '../lib/fixture.mjs';
import { enter, pairUp, RECORD_CHANNELS } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';

const { values } = parseArgs({ options: { runs: { type: 'string', default: '5' } } });
const RUNS = Number(values.runs);
const GOAL_MS = 1000;

// Init script for Bob's page: the moment "Accept" is clicked, and the first frame presented by
// the remote video element after it.
const WATCH_FIRST_FRAME = () => {
  const bench = (window.__callBench = { accepted: 0, firstFrame: 0 });
  document.addEventListener(
    'click',
    (e) => {
      if (e.target instanceof HTMLButtonElement && e.target.textContent === 'Accept') {
        bench.accepted = performance.now();
        bench.firstFrame = 0;
      }
    },
    true,
  );
  const watched = new WeakSet();
  new MutationObserver(() => {
    const video = document.querySelector('video.remote-video');
    if (!video || watched.has(video)) return;
    watched.add(video);
    video.requestVideoFrameCallback(() => {
      if (bench.accepted && !bench.firstFrame) bench.firstFrame = performance.now();
    });
  }).observe(document, { subtree: true, childList: true });
};

const signaling = await startSignaling();
const env = await startApps(2, { signalingUrl: signaling.url, args: FAKE_MEDIA_ARGS });
try {
  const [a, b] = env.apps;
  for (const app of env.apps) {
    await app.context.addInitScript(RECORD_CHANNELS);
    await app.context.addInitScript(RECORD_CONNECTIONS);
  }
  await b.context.addInitScript(WATCH_FIRST_FRAME);
  await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
  await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
  await pairUp(a, b, signaling);
  await openConversation(a, b);
  await openConversation(b, a);

  const figures = [];
  for (let run = 0; run < RUNS; run++) {
    await callButton(a, 'Video call').click();
    await incomingCall(b).waitFor({ timeout: 15000 });
    await callButton(b, 'Accept').click();
    const ms = await waitFor('the first remote frame', () =>
      b.page.evaluate(() => {
        const { accepted, firstFrame } = window.__callBench;
        return firstFrame ? firstFrame - accepted : 0;
      }),
    );
    figures.push(Math.round(ms));
    await waitFor('Alice shows the call active', async () => /^\d+:\d\d$/.test((await callStatus(a)) ?? ''));
    await callButton(a, 'End call').click();
    await waitFor('Bob has no call', async () => (await callButton(b, 'End call').count()) === 0);
  }
  const sorted = [...figures].sort((x, y) => x - y);
  const median = sorted[Math.floor(sorted.length / 2)];
  console.log(`Accept → first decoded remote video frame (ms): ${figures.join(', ')}`);
  console.log(`median ${median} ms, best ${sorted[0]} ms, worst ${sorted[sorted.length - 1]} ms (goal < ${GOAL_MS} ms)`);
} finally {
  await env.stop();
  await signaling.stop();
}
