// Helpers for scenarios with several apps on one signaling server: entering an identity through
// the bridge, contact requests through the screens, the sidebar's contact rows, and raw access
// to the data channels the page's code opens.
import assert from 'node:assert/strict';
import { bridgeCall, startProcess, tempDataDir } from './fixture.mjs';
import { waitFor } from './signaling.mjs';

export const PASSWORD = 'correct horse battery staple';

// Init script: records every data channel the page's code creates or receives (so that a test
// can write raw text on it as the remote peer would see it) and every text that arrives on them.
export const RECORD_CHANNELS = () => {
  const Native = window.RTCPeerConnection;
  window.__testChannels = [];
  window.__testInbound = [];
  const record = (channel) => {
    window.__testChannels.push(channel);
    channel.addEventListener('message', (e) => {
      if (typeof e.data === 'string') window.__testInbound.push(e.data);
    });
  };
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => record(e.channel));
    }
    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      record(channel);
      return channel;
    }
  };
};

export async function call(page, cmd, args = {}) {
  const answer = await bridgeCall(page, cmd, args);
  assert.equal(answer.ok, true, `${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// Sets up (or unlocks, unless `unlocked` says that was done) the identity through the bridge and
// opens the main screen.
export async function enter(app, { username, displayName, setup, unlocked = false }) {
  app.logs = [];
  app.page.on('console', (m) => app.logs.push(m.text()));
  if (setup) await call(app.page, 'setup_identity', { username, password: PASSWORD, displayName });
  else if (!unlocked) await call(app.page, 'unlock_identity', { password: PASSWORD, username });
  // The gate at the launch address now finds an unlocked identity and shows the main screen.
  await app.page.goto(`${app.origin}/`);
  await app.page.getByRole('button', { name: 'Add Contact' }).waitFor({ timeout: 30000 });
  const info = await call(app.page, 'get_identity_info');
  app.peerId = info.public_key;
  app.name = displayName;
  app.username = username;
}

export function sidebar(app) {
  return app.page.getByRole('complementary', { name: 'Sidebar' });
}

// The contacts section's row text of a peer ("Bob", "Bob (offline)", ...), or null.
export async function contactRow(app, name) {
  const rows = sidebar(app).locator('.sidebar-section li button.peer-row .peer-name');
  for (const text of await rows.allTextContents()) {
    if (text === name || text.startsWith(`${name} (`)) return text;
  }
  return null;
}

export async function sendRequest(from, to) {
  await from.page.getByRole('button', { name: 'Add Contact' }).click();
  await from.page.getByLabel('Peer ID', { exact: true }).fill(to.peerId);
  await from.page.getByRole('button', { name: 'Send Request' }).click();
}

export async function respond(app, name, accept = true, timeoutMs = 30000) {
  const button = sidebar(app).getByRole('button', { name: `${accept ? 'accept' : 'decline'} ${name}` });
  await button.waitFor({ timeout: timeoutMs });
  await button.click();
}

export async function health(server) {
  const res = await fetch(`http://127.0.0.1:${server.port}/health`);
  return res.json();
}

// Makes `a` and `b` contacts (a asks, b accepts) and waits until each shows the other online.
export async function pairUp(a, b, signaling) {
  await waitFor('both registered', async () => (await health(signaling)).peers >= 2);
  await sendRequest(a, b);
  await respond(b, a.name);
  for (const [app, peer] of [
    [a, b],
    [b, a],
  ]) {
    await waitFor(`${app.name} shows ${peer.name} online`, async () => (await contactRow(app, peer.name)) === peer.name, {
      timeoutMs: 45000,
    });
  }
}

// Sends raw texts on the page's open data channel (as its peer receives them).
export async function sendRaw(app, texts) {
  await app.page.evaluate((texts) => {
    const ch = window.__testChannels.find((c) => c.readyState === 'open');
    for (const text of texts) ch.send(text);
  }, texts);
}

// The texts that arrived on the page's data channels, parsed.
export async function inbound(app) {
  const texts = await app.page.evaluate(() => window.__testInbound);
  return texts.map((t) => {
    try {
      return JSON.parse(t);
    } catch {
      return null;
    }
  });
}

// Waits until each app pinned the key of every other one (the key exchange ran both ways).
export async function keysPinned(...apps) {
  for (const app of apps) {
    for (const peer of apps) {
      if (peer === app) continue;
      await waitFor(`${app.name} pins ${peer.name}'s key`, () => call(app.page, 'db_get_known_key', { peerId: peer.peerId }));
    }
  }
}

// Starts a stopped app again on its data directory, in a new context of `env.browser` (with the
// given init scripts), with its page open on the unlock screen, and puts it in the stopped one's
// place in `env.apps`.
export async function relaunch(env, app, signaling, initScripts = []) {
  const back = startProcess({ dataDir: app.dataDir, env: { LUMAFERN_SIGNALING_URL: signaling.url } });
  env.apps[env.apps.indexOf(app)] = back;
  await back.ready;
  back.context = await env.browser.newContext();
  for (const script of initScripts) await back.context.addInitScript(script);
  back.page = await back.context.newPage();
  await back.page.goto(back.url);
  return back;
}

// `relaunch`, then the user unlocks.
export async function reopen(env, app, signaling, initScripts = []) {
  const back = await relaunch(env, app, signaling, initScripts);
  // The stored display name is offered with the identity; the unlock keeps it.
  await enter(back, { username: app.username, displayName: app.name, setup: false });
  return back;
}

// Probes for waitFor: the sidebar shows the peer online (linked), or offline.
export const showsOnline = (app, peer) => async () => (await contactRow(app, peer.name)) === peer.name;
export const showsOffline = (app, peer) => async () => (await contactRow(app, peer.name)) === `${peer.name} (offline)`;

// The user closes the window and the app goes with it (it stays in `env.apps`; `reopen` starts
// it again).
export async function leave(app) {
  await app.context.close();
  await app.stop();
}

// A new installation: lumafern on a fresh data directory, opened in a new context of
// `env.browser` (with the given init scripts); `env.stop` stops it and removes its directory.
export async function install(env, signaling, initScripts = []) {
  const app = startProcess({ dataDir: await tempDataDir(), env: { LUMAFERN_SIGNALING_URL: signaling.url } });
  env.apps.push(app);
  await app.ready;
  app.context = await env.browser.newContext();
  for (const script of initScripts) await app.context.addInitScript(script);
  app.page = await app.context.newPage();
  await app.page.goto(app.url);
  return app;
}
