// Measures history sync between two apps of different identities on a real signaling server:
// Alice holds a long conversation with Bob that Bob lacks (encrypted bodies, her own messages
// marked read); Bob starts with Alice as a contact and an empty history, and the conversation
// comes to him when their data channel opens. Prints, per run, the time from Bob's channel
// opening to every message being in his store and to the newest being shown in his open
// conversation, and the long tasks of his page meanwhile. Goal: under 5 s, no task over 200 ms.
//
//   node bench/sync.mjs [--messages 10000] [--bob-share 0.5] [--runs 3] [--verbose]
//
// --bob-share: the part of the messages written by Bob (given back to him as his own). Every
// run starts Bob on a fresh data directory with the same credentials. Nothing here is a test:
// it prints figures. --verbose adds Bob's timeline: his console, his store writes and his long
// tasks, in ms from the channel opening.
//
// Playwright sets Alice up and then lets go of the browser; Bob's runs are driven over DevTools
// alone. While Playwright is connected, DevTools reports every bridge frame of its pages to it
// (each store write of a thousand messages, each answer Alice reads), which no user pays for.
import { parseArgs } from 'node:util';
import { rm } from 'node:fs/promises';
import { addStoredMessages } from '../lib/chat.mjs';
import { launchDevtoolsBrowser, openPage } from '../lib/devtools.mjs';
import { chromium } from 'playwright-core';
import { bridgeCallInPage, startProcess, tempDataDir } from '../lib/fixture.mjs';
import { call, enter, keysPinned, pairUp, PASSWORD } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { messageText, ulid } from '../tools/fill-messages.mjs';

const { values } = parseArgs({
  options: {
    messages: { type: 'string', default: '10000' },
    'bob-share': { type: 'string', default: '0.5' },
    runs: { type: 'string', default: '3' },
    verbose: { type: 'boolean', default: false },
    profile: { type: 'boolean', default: false },
  },
});
const COUNT = Number(values.messages);
const BOB_SHARE = Number(values['bob-share']);
const NEWEST = 'the newest message of the history';
const GOAL_MS = 5000;
const GOAL_TASK_MS = 200;

// Init script for Bob's page. Records (in ms of the page's clock): the first data channel
// opening; every long task; the answers of the backend's `db_add_messages` (how many rows each
// stored, counted from the answer's id list without parsing it); the moment the conversation
// shows the newest message; the console lines; the most message rows added to the page in one
// task. It opens the first contact's conversation as soon as it is listed.
const INSTRUMENT = (newest) => {
  const bench = (window.__bench = { channelOpen: 0, tasks: [], stored: 0, storedLog: [], newestShown: 0, console: [], rowsAtOnce: 0 });
  for (const level of ['debug', 'log', 'info', 'warn', 'error']) {
    const native = console[level].bind(console);
    console[level] = (...args) => {
      bench.console.push([performance.now(), args.map(String).join(' ').slice(0, 3000)]);
      native(...args);
    };
  }
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.tasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });

  const NativePC = window.RTCPeerConnection;
  const watch = (channel) =>
    channel.addEventListener('open', () => {
      bench.channelOpen ||= performance.now();
    });
  window.RTCPeerConnection = class extends NativePC {
    constructor(...args) {
      super(...args);
      this.addEventListener('datachannel', (e) => watch(e.channel));
    }
    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      watch(channel);
      return channel;
    }
  };

  const NativeWS = window.WebSocket;
  window.WebSocket = class extends NativeWS {
    constructor(url, protocols) {
      super(url, protocols);
      if (!String(url).includes('/bridge')) return;
      const waiting = new Set();
      this.send = (data) => {
        if (typeof data === 'string') {
          const m = /^\{"id":(\d+),"cmd":"db_add_messages"/.exec(data.slice(0, 60));
          if (m) waiting.add(Number(m[1]));
        }
        return NativeWS.prototype.send.call(this, data);
      };
      this.addEventListener('message', (e) => {
        if (waiting.size === 0 || typeof e.data !== 'string') return;
        const m = /^\{"id":(\d+)/.exec(e.data.slice(0, 30));
        if (!m || !waiting.delete(Number(m[1]))) return;
        let count = 0;
        if (e.data.includes('"value":["')) {
          count = 1;
          for (let at = e.data.indexOf('","'); at >= 0; at = e.data.indexOf('","', at + 3)) count++;
        }
        bench.stored += count;
        bench.storedLog.push([performance.now(), count]);
      });
    }
  };

  let clicked = false;
  const check = (records) => {
    let added = 0;
    for (const record of records) {
      for (const node of record.addedNodes) if (node.classList?.contains('message-row')) added++;
    }
    if (added > bench.rowsAtOnce) bench.rowsAtOnce = added;
    if (!clicked) {
      const contact = document.querySelector('nav[aria-label="Conversations"] button.peer-row');
      if (contact) {
        clicked = true;
        contact.click();
      }
    }
    if (!bench.newestShown) {
      for (const el of document.querySelectorAll('[role="log"] .message-row .message-text')) {
        if (el.textContent === newest) bench.newestShown = performance.now();
      }
    }
  };
  new MutationObserver(check).observe(document, { subtree: true, childList: true, characterData: true });
};

// A bridge command from Bob's page (driven over DevTools alone); resolves to its value.
async function bobCall(page, cmd, args = {}) {
  const answer = await page.run(bridgeCallInPage, [cmd, args]);
  if (!answer.ok) throw new Error(`${cmd}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// Seals the texts for the pair (Alice, Bob) through Alice's bridge, pipelined on one socket.
async function sealAll(page, texts, peer) {
  return page.evaluate(
    async ([texts, peer]) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('bridge refused'));
      });
      const out = new Array(texts.length);
      let left = texts.length;
      const done = new Promise((resolve, reject) => {
        ws.onmessage = (e) => {
          const answer = JSON.parse(e.data);
          if (!answer.ok) reject(new Error(answer.error));
          out[answer.id] = answer.value;
          if (--left === 0) resolve();
        };
      });
      texts.forEach((plaintext, id) =>
        ws.send(JSON.stringify({ id, cmd: 'encrypt_for_peer', args: { remoteX25519PublicHex: peer.x25519, remotePeerId: peer.peerId, plaintext } })),
      );
      await done;
      ws.close();
      return out;
    },
    [texts, peer],
  );
}

async function prepareHistory(alice, bob) {
  const started = performance.now();
  const x25519 = await call(bob.page, 'get_x25519_public_key');
  const texts = Array.from({ length: COUNT }, (_, i) => (i === COUNT - 1 ? NEWEST : messageText(i)));
  const bodies = await sealAll(alice.page, texts, { peerId: bob.peerId, x25519 });
  // Over the last 30 days, in time order; every 1/BOB_SHARE-th written by Bob.
  const now = Date.now();
  const step = Math.floor((30 * 24 * 60 * 60 * 1000) / COUNT);
  const byBob = (i) => BOB_SHARE > 0 && i !== COUNT - 1 && Math.floor((i + 1) * BOB_SHARE) !== Math.floor(i * BOB_SHARE);
  const messages = bodies.map((body, i) => {
    const timestamp = now - (COUNT - i) * step;
    const fromBob = byBob(i);
    return {
      id: ulid(timestamp),
      senderPeerId: fromBob ? bob.peerId : alice.peerId,
      senderName: fromBob ? 'Bob' : 'Alice',
      recipientPeerId: fromBob ? alice.peerId : bob.peerId,
      body,
      timestamp,
      encrypted: true,
      messageType: 'text',
    };
  });
  const own = messages.filter((m) => m.senderPeerId === alice.peerId).map((m) => m.id);
  await addStoredMessages(alice, messages, { delivered: own });
  const fromBob = messages.length - own.length;
  console.log(`Alice holds ${COUNT} messages (${fromBob} by Bob), prepared in ${((performance.now() - started) / 1000).toFixed(1)} s`);
}

// --profile: the functions where Bob's page spent the most time (self time, from a sampling
// profile taken from page start until everything was shown).
function printProfile(profile) {
  const self = new Map();
  const byId = new Map(profile.nodes.map((n) => [n.id, n]));
  const deltas = profile.timeDeltas;
  for (let i = 0; i < profile.samples.length; i++) {
    const node = byId.get(profile.samples[i]);
    const f = node.callFrame;
    const key = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(key, (self.get(key) ?? 0) + (deltas[i] ?? 0) / 1000);
  }
  const top = [...self].sort((a, b) => b[1] - a[1]).slice(0, 25);
  for (const [key, ms] of top) console.log(`${ms.toFixed(0).padStart(7)} ms  ${key}`);
}

const summary = (values) => {
  if (values.length === 0) return 'none';
  const sorted = [...values].sort((a, b) => a - b);
  return `${sorted.length}, longest ${sorted[sorted.length - 1].toFixed(0)} ms`;
};

const signaling = await startSignaling();
const chromiumProcess = await launchDevtoolsBrowser();
const apps = [];
let browser = null;
try {
  // Alice and the first Bob, each in a browser context of its own made over DevTools, so that
  // Alice's page outlives Playwright's connection.
  const pages = [];
  for (let i = 0; i < 2; i++) {
    const app = startProcess({ dataDir: await tempDataDir(), env: { LUMAFERN_SIGNALING_URL: signaling.url } });
    apps.push(app);
    await app.ready;
    pages.push(await openPage(chromiumProcess.port, app.url));
  }
  browser = await chromium.connectOverCDP(`http://127.0.0.1:${chromiumProcess.port}`);
  for (const app of apps) {
    const page = () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(app.origin));
    await waitFor('the app is open', () => page() !== undefined);
    app.page = page();
  }
  const [alice, firstBob] = apps;
  await enter(alice, { username: 'alice', displayName: 'Alice', setup: true });
  await enter(firstBob, { username: 'bob', displayName: 'Bob', setup: true });
  await pairUp(alice, firstBob, signaling);
  await keysPinned(alice, firstBob);
  await prepareHistory(alice, firstBob);
  await pages[1].close();
  await firstBob.stop();
  const alicePage = pages[0];
  // Alice shows Bob offline (her sidebar's row for him says so).
  const aliceShowsBobOffline = () =>
    alicePage.run(() => [...document.querySelectorAll('.sidebar-section li button.peer-row .peer-name')].some((e) => e.textContent === 'Bob (offline)'));
  await waitFor('Alice shows Bob offline', aliceShowsBobOffline);
  // Alice's page loads the whole history anew.
  alice.logs.length = 0;
  await alice.page.reload();
  await waitFor(
    'Alice has loaded the history',
    () => alice.logs.some((l) => Number(/\[db\] loaded (\d+) messages from SQLite/.exec(l)?.[1]) >= COUNT),
    { timeoutMs: 120000 },
  );
  // Playwright lets go: nothing reports the pages' frames any more.
  await browser.close();
  browser = null;

  const results = [];
  for (let run = 0; run < Number(values.runs); run++) {
    // Bob on a fresh installation: Alice as a contact, no history.
    const bobApp = startProcess({ dataDir: await tempDataDir(), env: { LUMAFERN_SIGNALING_URL: signaling.url } });
    apps.push(bobApp);
    await bobApp.ready;
    const page = await openPage(chromiumProcess.port, bobApp.url, { script: `() => (${INSTRUMENT})(${JSON.stringify(NEWEST)})` });
    await waitFor('Bob\'s page is up', () => page.run(() => document.readyState === 'complete').catch(() => false), { intervalMs: 50 });
    await bobCall(page, 'setup_identity', { username: 'bob', password: PASSWORD, displayName: 'Bob' });
    await bobCall(page, 'db_add_contact', { peerId: alice.peerId, displayName: 'Alice', status: 'accepted', direction: 'outgoing' });
    if (values.profile) {
      await page.send('Profiler.enable');
      await page.send('Profiler.setSamplingInterval', { interval: 500 });
      await page.send('Profiler.start');
    }
    await page.send('Page.navigate', { url: `${bobApp.origin}/` });
    let lastSeen = null;
    const figures = await waitFor(
      `Bob stores ${COUNT} messages and shows the newest`,
      async () => {
        const b = await page.run(() => window.__bench ?? null).catch(() => null);
        if (b) lastSeen = { stored: b.stored, channelOpen: b.channelOpen, newestShown: b.newestShown, console: b.console.slice(-8) };
        return b && b.stored >= COUNT && b.newestShown ? b : null;
      },
      { timeoutMs: 180000, intervalMs: 200 },
    ).catch((err) => {
      console.log(`Bob's page at the end: ${JSON.stringify(lastSeen)}`);
      throw err;
    });
    // Whatever long tasks the last pieces caused.
    await new Promise((resolve) => setTimeout(resolve, 1000));
    const { tasks, console: lines } = await page.run(() => window.__bench);
    if (values.profile) printProfile((await page.send('Profiler.stop')).profile);
    if (values.verbose) {
      const at = (t) => `${(t - figures.channelOpen).toFixed(0).padStart(7)} ms`;
      const timeline = [
        ...lines.map(([t, text]) => [t, text]),
        ...figures.storedLog.map(([t, count]) => [t, `stored ${count}`]),
        ...tasks.map(([t, d]) => [t, `long task ${d.toFixed(0)} ms (ends at ${at(t + d).trim()})`]),
      ].sort((x, y) => x[0] - y[0]);
      for (const [t, text] of timeline) console.log(`  ${at(t)}  ${text}`);
    }
    const storedAt = figures.storedLog[figures.storedLog.length - 1][0];
    const during = tasks.filter(([start, duration]) => start + duration >= figures.channelOpen && start <= storedAt).map(([, d]) => d);
    const flushed = lines.map(([, l]) => Number(/flushed (\d+) queued messages/.exec(l)?.[1] ?? 0)).reduce((a, b) => a + b, 0);
    const result = {
      channelOpen: figures.channelOpen,
      stored: storedAt - figures.channelOpen,
      shown: figures.newestShown - figures.channelOpen,
      writes: figures.storedLog.length,
      during,
      all: tasks.map(([, d]) => d),
      flushed,
      rowsAtOnce: figures.rowsAtOnce,
    };
    results.push(result);
    console.log(
      `run ${run + 1}: page start → channel open ${result.channelOpen.toFixed(0)} ms; channel open → ` +
        `${COUNT} stored ${result.stored.toFixed(0)} ms (${result.writes} store writes), → newest shown ` +
        `${result.shown.toFixed(0)} ms; long tasks meanwhile: ${summary(during)}; since page start: ` +
        `${summary(result.all)}; at most ${result.rowsAtOnce} message rows added in one task; Bob sent back ` +
        `${flushed} of his own messages`,
    );
    await page.close();
    await bobApp.stop();
    await rm(bobApp.dataDir, { recursive: true, force: true });
    await waitFor('Alice shows Bob offline', aliceShowsBobOffline);
  }
  const worst = Math.max(...results.map((r) => r.stored));
  const longest = Math.max(0, ...results.flatMap((r) => r.during));
  console.log(
    `goal: ${COUNT} messages within ${GOAL_MS} ms of the channel opening (worst ${worst.toFixed(0)} ms: ` +
      `${worst < GOAL_MS ? 'met' : 'NOT met'}), no task over ${GOAL_TASK_MS} ms (longest ${longest.toFixed(0)} ms: ` +
      `${longest <= GOAL_TASK_MS ? 'met' : 'NOT met'})`,
  );
} finally {
  if (browser) await browser.close().catch(() => {});
  await chromiumProcess.stop();
  for (const app of apps) {
    await app.stop().catch(() => {});
    await rm(app.dataDir, { recursive: true, force: true });
  }
  await signaling.stop();
}
