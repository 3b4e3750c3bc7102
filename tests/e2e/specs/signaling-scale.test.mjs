// Signaling across instances and relayed connections: two lumafern-signaling instances sharing a
// real redis-server, an app on each (contact request, chat, presence), the second instance
// stopped and its app carried on by the first; and two apps on relay-only ICE through a real
// coturn turnserver with credentials the signaling server made. Every process is stopped by PID.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApps } from '../lib/fixture.mjs';
import { openConversation, shownTexts, typeAndSend } from '../lib/chat.mjs';
import { enter, health, respond, sendRequest, showsOnline } from '../lib/peers.mjs';
import { LOOPBACK_SERVERS, startTwoInstances } from '../lib/cluster.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { startTurn } from '../lib/engines.mjs';
import { printLogs } from '../lib/logs.mjs';

// Test switches the network layer reads (never set by the screens).
const RELAY_ONLY = () => localStorage.setItem('lumafern:test:relay-only', '1');
// Keeps every peer connection the page's code creates, for getStats().
const RECORD_PCS = () => {
  const Native = window.RTCPeerConnection;
  window.__testPcs = [];
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      window.__testPcs.push(this);
    }
  };
};

// The candidate types of the selected pair of every connected peer connection of the page, and
// the transport policy it was configured with.
async function selectedPairs(app) {
  return app.page.evaluate(async () => {
    const out = [];
    for (const pc of window.__testPcs) {
      if (pc.connectionState !== 'connected') continue;
      const stats = await pc.getStats();
      let pair = null;
      stats.forEach((s) => {
        if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
      });
      if (!pair) {
        stats.forEach((s) => {
          if (s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded') pair = s;
        });
      }
      if (!pair) continue;
      out.push({
        policy: pc.getConfiguration().iceTransportPolicy,
        local: stats.get(pair.localCandidateId)?.candidateType,
        remote: stats.get(pair.remoteCandidateId)?.candidateType,
      });
    }
    return out;
  });
}

async function befriend(a, b) {
  await sendRequest(a, b);
  await respond(b, a.name);
  await waitFor(`${a.name} shows ${b.name} online`, showsOnline(a, b), { timeoutMs: 60000 });
  await waitFor(`${b.name} shows ${a.name} online`, showsOnline(b, a), { timeoutMs: 60000 });
}

async function chat(from, to, text) {
  await typeAndSend(from, text);
  await waitFor(`${to.name} shows "${text}"`, async () => (await shownTexts(to)).includes(text), { timeoutMs: 30000 });
}

describe('two signaling instances sharing Redis', { timeout: 300000 }, () => {
  let redis;
  let one;
  let two;
  let env;
  let a;
  let b;

  before(async () => {
    const parts = {};
    try {
      await startTwoInstances(parts);
    } finally {
      ({ redis, one, two, env, a, b } = parts);
    }
  });

  after(async () => {
    printLogs('SCALE_E2E_LOGS', { Alice: a, Bob: b }, null);
    if (process.env.SCALE_E2E_LOGS || !one || !two) {
      console.log(`--- instance one\n${one?.stderr}\n--- instance two\n${two?.stderr}\n--- redis\n${redis?.output}`);
    }
    await env?.stop();
    await one?.stop();
    await two?.stop();
    await redis?.stop();
  });

  test('apps on different instances: contact request, presence and chat', async () => {
    await waitFor('one app on each instance', async () => (await health(one)).peers === 1 && (await health(two)).peers === 1);
    // Each instance lists the other in its map.
    assert.equal((await health(one)).nodes, 2);
    assert.equal((await health(two)).nodes, 2);
    await befriend(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
    await chat(a, b, 'hello from instance one');
    await chat(b, a, 'hello back from instance two');
    assert.match(one.stderr, /"event":"redis-connected"/);
  });

  test('the second instance stops: Bob moves to the first and the chat goes on', async () => {
    // Bob learnt the first instance from the map that the second one sent him.
    await waitFor('Bob knows the first instance', () =>
      b.page.evaluate((url) => (localStorage.getItem('lumafern:known-servers') ?? '').includes(url), one.url),
    );
    const status = await two.stop();
    assert.equal(status.code, 0);
    await waitFor('Bob registered on the first instance', async () => (await health(one)).peers === 2, { timeoutMs: 90000 });
    await waitFor('Alice shows Bob online', showsOnline(a, b), { timeoutMs: 60000 });
    await waitFor('Bob shows Alice online', showsOnline(b, a), { timeoutMs: 60000 });
    await chat(a, b, 'still there, Bob?');
    await chat(b, a, 'yes, through instance one now');
    assert.equal((await health(one)).nodes, 1, 'the stopped instance left the map');
  });
});

describe('relayed connections through TURN', { timeout: 300000 }, () => {
  const secret = 'e2e-turn-secret';
  let turn;
  let signaling;
  let env;
  let a;
  let b;

  before(async () => {
    turn = await startTurn({ secret });
    signaling = await startSignaling({
      args: ['--turn-url', turn.urls.join(','), '--turn-ttl-s', '600'],
      env: { LUMAFERN_SIGNALING_TURN_SECRET: secret },
    });
    env = await startApps(2, { signalingUrl: signaling.url });
    [a, b] = env.apps;
    for (const app of env.apps) {
      await app.context.addInitScript(RELAY_ONLY);
      await app.context.addInitScript(RECORD_PCS);
    }
    await enter(a, { username: 'carol', displayName: 'Carol', setup: true });
    await enter(b, { username: 'dave', displayName: 'Dave', setup: true });
  });

  after(async () => {
    printLogs('SCALE_E2E_LOGS', { Carol: a, Dave: b }, signaling);
    if (process.env.SCALE_E2E_LOGS) console.log(`--- turnserver\n${turn?.output}`);
    await env?.stop();
    await signaling?.stop();
    await turn?.stop();
  });

  test('relay-only peers connect through the TURN server and chat', async () => {
    await waitFor('both registered', async () => (await health(signaling)).peers === 2);
    await befriend(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
    await chat(a, b, 'relayed hello');
    await chat(b, a, 'relayed answer');
    for (const app of [a, b]) {
      const pairs = await waitFor(`${app.name}'s selected candidate pair`, async () => {
        const p = await selectedPairs(app);
        return p.length > 0 ? p : null;
      });
      for (const pair of pairs) {
        assert.equal(pair.policy, 'relay');
        assert.equal(pair.local, 'relay');
        // The far end is the peer's relay (seen first in a check, it shows as peer-reflexive).
        assert.ok(['relay', 'prflx'].includes(pair.remote), JSON.stringify(pair));
      }
    }
    // The TURN server saw logins with the credentials the signaling server handed out; the
    // secret itself went nowhere near the signaling log.
    assert.doesNotMatch(signaling.stderr, new RegExp(secret));
  });
});
