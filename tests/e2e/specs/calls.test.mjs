// Calls between apps in Chromium with fake camera, microphone and screen: audio and video calls
// with media flowing both ways, camera and screen sharing switched during a call (both cameras
// turned on at once, so that both renegotiate the link together), hanging up
// from either side and while it still rings, a busy callee, a link that drops mid-call, and a
// call to a scripted bot on a voice connection of its own. Alice and Bob hold most calls; Carol
// calls Bob while he is busy and then leaves in the middle of a call. The window's own page may
// use the microphone and camera without a prompt. Every process is stopped by PID.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openConversation } from '../lib/chat.mjs';
import { startApps, startWindowedApp } from '../lib/fixture.mjs';
import {
  becomeBot,
  botInboundAudio,
  callButton,
  callPanel,
  callStatus,
  FAKE_MEDIA_ARGS,
  inboundMedia,
  incomingCall,
  RECORD_CONNECTIONS,
  remoteVideoSize,
} from '../lib/calls.mjs';
import { enter, pairUp, RECORD_CHANNELS, showsOffline } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

// The call's elapsed time ("m:ss") shows: the call is active on that side.
const showsActive = (app) => async () => /^\d+:\d\d$/.test((await callStatus(app)) ?? '');
const noCall = (app) => async () => (await callPanel(app).count()) === 0 && (await incomingCall(app).count()) === 0;

// Waits until the page's inbound media of `kind` grew past what it was now (by `field`).
async function keepsReceiving(app, kind, field, what) {
  const start = (await inboundMedia(app, kind))[field];
  await waitFor(`${app.name} ${what}`, async () => (await inboundMedia(app, kind))[field] > start + (field === 'frames' ? 5 : 2000), {
    timeoutMs: 20000,
  });
}

// `caller` calls `callee` (whose conversation with the caller is open) and `callee` accepts.
async function callAndAnswer(caller, callee, media) {
  await callButton(caller, media === 'video' ? 'Video call' : 'Audio call').click();
  await waitFor(`${caller.name} rings`, async () => (await callStatus(caller)) === 'Ringing...');
  await incomingCall(callee).getByText(`${caller.name} is calling (${media})...`).waitFor({ timeout: 15000 });
  await callButton(callee, 'Accept').click();
  await waitFor('both show the call active', async () => (await showsActive(caller)()) && (await showsActive(callee)()));
}

describe('calls', { timeout: 600000 }, () => {
  let signaling;
  let env;
  let a;
  let b;
  let c;

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(3, { signalingUrl: signaling.url, args: FAKE_MEDIA_ARGS });
    for (const app of env.apps) {
      await app.context.addInitScript(RECORD_CHANNELS);
      await app.context.addInitScript(RECORD_CONNECTIONS);
      // The init scripts apply from the next load on (enter loads the main screen).
    }
    [a, b, c] = env.apps;
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await enter(c, { username: 'carol', displayName: 'Carol', setup: true });
    await pairUp(a, b, signaling);
    await pairUp(c, b, signaling);
    await openConversation(a, b);
    await openConversation(b, a);
  });

  after(async () => {
    printLogs('CALLS_E2E_LOGS', { Alice: a, Bob: b, Carol: c }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('an audio call is answered, both sides hear the other, and "End call" ends it on both', async () => {
    await callAndAnswer(a, b, 'audio');
    // No call buttons while a call exists.
    assert.equal(await callButton(a, 'Audio call').count(), 0);
    await keepsReceiving(a, 'audio', 'bytes', 'receives audio');
    await keepsReceiving(b, 'audio', 'bytes', 'receives audio');
    await callButton(a, 'Mute').click();
    await callButton(a, 'Unmute').waitFor({ timeout: 5000 });
    await callButton(b, 'End call').click();
    await waitFor('the call is gone on both sides', async () => (await noCall(a)()) && (await noCall(b)()));
    await callButton(a, 'Audio call').waitFor({ timeout: 5000 });
  });

  test('both turn their camera on in the same second during an audio call, and each sees the other', async () => {
    await callAndAnswer(a, b, 'audio');
    // Both renegotiate the one link at once: their offers cross.
    const clicked = Date.now();
    await Promise.all([callButton(a, 'Turn on camera').click(), callButton(b, 'Turn on camera').click()]);
    const showsVideo = async (app) => (await remoteVideoSize(app))?.width > 0;
    await waitFor('both show the other on video', async () => (await showsVideo(a)) && (await showsVideo(b)), { timeoutMs: 20000 });
    console.log(`both pictures shown ${((Date.now() - clicked) / 1000).toFixed(2)} s after the clicks`);
    await keepsReceiving(a, 'video', 'frames', 'decodes video');
    await keepsReceiving(b, 'video', 'frames', 'decodes video');
    assert.ok(!a.logs.concat(b.logs).some((l) => l.includes('failed to re-enable video')));
    await callButton(a, 'Turn off camera').waitFor({ timeout: 5000 });
    await callButton(b, 'End call').click();
    await waitFor('the call is gone on both sides', async () => (await noCall(a)()) && (await noCall(b)()));
  });

  test('a call the caller gives up while it rings stops ringing; a declined call ends for the caller', async () => {
    await callButton(a, 'Audio call').click();
    await incomingCall(b).waitFor({ timeout: 15000 });
    await callButton(a, 'End call').click();
    await waitFor('Bob stops ringing', noCall(b));

    await callButton(b, 'Video call').click();
    await incomingCall(a).getByText('Bob is calling (video)...').waitFor({ timeout: 15000 });
    await callButton(a, 'Decline').click();
    await waitFor('the call is gone on both sides', async () => (await noCall(a)()) && (await noCall(b)()));
  });

  test('a video call shows the other camera; camera off and on, screen sharing on and off keep the picture coming', async () => {
    await callAndAnswer(a, b, 'video');
    await keepsReceiving(a, 'video', 'frames', 'decodes video');
    await keepsReceiving(b, 'video', 'frames', 'decodes video');
    await waitFor('Bob shows Alice on video', async () => (await remoteVideoSize(b))?.width > 0);
    assert.ok((await inboundMedia(b, 'video')).width > 0);

    await callButton(a, 'Turn off camera').click();
    await callButton(a, 'Turn on camera').click();
    await callButton(a, 'Turn off camera').waitFor({ timeout: 5000 });
    await keepsReceiving(b, 'video', 'frames', 'decodes video after the camera came back');

    // The fake camera's picture is 4:3, the fake screen's 16:9: Bob's picture switches to the
    // screen (whatever size the encoder picks) and back.
    const shape = async () => {
      const size = await remoteVideoSize(b);
      return size?.height > 0 ? size.width / size.height : 0;
    };
    await waitFor("Bob shows Alice's camera", async () => Math.abs((await shape()) - 4 / 3) < 0.05);
    await callButton(a, 'Share screen').click();
    await callPanel(b).getByText('Screen shared').waitFor({ timeout: 10000 });
    await waitFor("Bob shows Alice's screen", async () => Math.abs((await shape()) - 16 / 9) < 0.05, { timeoutMs: 20000 });
    await keepsReceiving(b, 'video', 'frames', 'decodes the shared screen');
    await callButton(a, 'Stop screen sharing').click();
    await waitFor('the label goes', async () => (await callPanel(b).getByText('Screen shared').count()) === 0);
    await waitFor("Bob shows Alice's camera again", async () => Math.abs((await shape()) - 4 / 3) < 0.05, { timeoutMs: 20000 });
    await keepsReceiving(b, 'video', 'frames', 'decodes the camera again');
  });

  test('a second caller hears busy while the call goes on', async () => {
    await openConversation(c, b);
    await callButton(c, 'Audio call').click();
    await waitFor('Carol calls', async () => c.logs.some((l) => l.includes(`started audio call with ${b.peerId.slice(0, 8)}`)));
    await waitFor('Carol is turned away', noCall(c), { timeoutMs: 15000 });
    assert.equal(await incomingCall(b).count(), 0);
    assert.ok(await showsActive(a)());
    assert.ok(await showsActive(b)());
    await keepsReceiving(b, 'video', 'frames', 'still decodes video');
    await callButton(a, 'End call').click();
    await waitFor('the call is gone on both sides', async () => (await noCall(a)()) && (await noCall(b)()));
  });

  test('a link that drops in the middle of a call ends it', async () => {
    await openConversation(b, c);
    await callAndAnswer(c, b, 'video');
    await keepsReceiving(b, 'video', 'frames', 'decodes video');
    // Carol closes her window.
    await c.context.close();
    await waitFor('Bob shows Carol offline', showsOffline(b, c));
    await waitFor("Bob's call ends", noCall(b));
  });

  test('a call to a bot negotiates a voice connection of its own', async () => {
    await openConversation(b, a);
    await becomeBot(b);
    await a.page.locator('.conversation-header .bot-mark').waitFor({ timeout: 10000 });
    await callButton(a, 'Audio call').click();
    await waitFor('Alice shows the call active', showsActive(a));
    await waitFor('Alice logs the voice connection', async () => a.logs.some((l) => l.includes('bot voice PC created for')));
    await waitFor('the bot got the offer and candidates', async () =>
      b.page.evaluate(() => window.__bot.offers === 1 && window.__bot.candidates > 0),
    );
    await waitFor('the bot hears Alice', async () => (await botInboundAudio(b)) > 2000, { timeoutMs: 20000 });
    await keepsReceiving(a, 'audio', 'bytes', "hears the bot's voice");
    await callButton(a, 'End call').click();
    await waitFor('Alice has no call', noCall(a));
    await waitFor("Bob's page stops ringing", noCall(b));
  });

  test("the window's page may use the microphone and the camera without asking", async () => {
    const windowed = await startWindowedApp({ env: { LUMAFERN_SIGNALING_URL: signaling.url } });
    try {
      const { page } = await windowed.connect();
      const states = await page.evaluate(async () =>
        Promise.all(['microphone', 'camera'].map(async (name) => (await navigator.permissions.query({ name })).state)),
      );
      assert.deepEqual(states, ['granted', 'granted']);
    } finally {
      await windowed.stop();
    }
  });
});
