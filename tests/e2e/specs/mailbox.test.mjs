// The offline mailbox with real parts: Alice writes to Bob while he is offline and closes her
// app; Bob starts and finds the messages, in order, within seconds of unlocking; Alice starts
// later, with Bob gone again, and sees them delivered (his receipt came through the mailbox
// too). The same with Alice and Bob on two signaling instances sharing a real redis-server. A
// server restart without Redis empties the mailbox: the messages still arrive when both are
// online together. Every process is stopped by PID.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApps } from '../lib/fixture.mjs';
import { RECORD_MARKS, lastMarks, marksOf, messageList, openConversation, shownTexts, storedMessages, typeAndSend } from '../lib/chat.mjs';
import { PASSWORD, call, contactRow, enter, health, leave, pairUp, relaunch, reopen, respond, sendRequest, showsOnline } from '../lib/peers.mjs';
import { LOOPBACK_SERVERS, startTwoInstances } from '../lib/cluster.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

// Test switch the network layer reads: loopback servers may stay in the known list.

// Starts a stopped app again on its data directory, unlocks it, and answers how long after the
// unlock (once the identity is open) its store holds every one of `ids`.
async function reopenUntilStored(env, app, server, ids, initScripts) {
  const back = await relaunch(env, app, server, initScripts);
  // The user unlocks (the key derivation takes its time), and the main screen starts.
  await call(back.page, 'unlock_identity', { password: PASSWORD, username: app.username });
  const unlocked = Date.now();
  await enter(back, { username: app.username, displayName: app.name, setup: false, unlocked: true });
  const shown = Date.now() - unlocked;
  await waitFor(`${app.name} stores the messages`, async () => {
    const stored = (await storedMessages(back)).map((r) => r.id);
    return ids.every((id) => stored.includes(id));
  }, { timeoutMs: 30000, intervalMs: 100 });
  return { app: back, ms: Date.now() - unlocked, shown };
}

// Alice writes to Bob, who is offline: the ids of her messages, in order.
async function sendWhileAway(a, b, texts) {
  await openConversation(a, b);
  for (const text of texts) await typeAndSend(a, text);
  await waitFor('queued marks', async () => (await messageList(a).getByLabel('Queued — peer is offline').count()) === texts.length);
  const rows = await storedMessages(a);
  return rows.filter((r) => r.senderPeerId === a.peerId && r.recipientPeerId === b.peerId).map((r) => r.id).sort().slice(-texts.length);
}

// Alice writes while Bob is away and closes her app; Bob starts and collects; Bob leaves;
// Alice starts and sees them delivered. With Redis the counts of /health are those the
// instance last read, so each is asked of the instance that last used the mailbox.
async function scenario(env, { a, b }, { aServer, bServer, init = [], texts }) {
  const count = async (server) => (await health(server)).mailboxEnvelopes;
  await leave(b);
  await waitFor('Alice shows Bob offline', async () => (await contactRow(a, 'Bob')) === 'Bob (offline)');
  const ids = await sendWhileAway(a, b, texts);
  assert.equal(ids.length, 3);
  // Closing the window deposits at once (the 10 s grace has not run out) what is signed.
  await waitFor('Alice signed the three', async () => ids.every((id) => a.logs.some((l) => l.includes(`${id} for ${b.peerId.slice(0, 8)}... signed for the mailbox`))));
  await a.page.close();
  await leave(a);
  await waitFor('three envelopes in the mailbox', async () => (await count(aServer)) === 3, { timeoutMs: 5000, intervalMs: 100 });

  const got = await reopenUntilStored(env, b, bServer, ids, [...init, RECORD_MARKS]);
  b = got.app;
  assert.ok(got.ms < 5000, `stored ${got.ms} ms after the unlock`);
  await openConversation(b, a);
  await waitFor('Bob shows them in order', async () => {
    const shown = await shownTexts(b);
    const at = texts.map((t) => shown.indexOf(t));
    return at.every((i) => i >= 0) && at[0] < at[1] && at[1] < at[2];
  });

  await leave(b);
  a = await reopen(env, a, aServer, [...init, RECORD_MARKS]);
  await openConversation(a, b);
  await waitFor('Alice shows them delivered', async () => (await marksOf(a, ids)).every((m) => m.at(-1) === 'delivered'), { timeoutMs: 15000 });
  assert.equal(await contactRow(a, 'Bob'), 'Bob (offline)', 'delivered through the mailbox, not a link');
  await waitFor('the mailbox is empty', async () => (await count(aServer)) === 0);
  return { a, b, ms: got.ms, shown: got.shown };
}

describe('offline mailbox on one server', { timeout: 400000 }, () => {
  let signaling;
  let env;
  let a;
  let b;

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
    [a, b] = env.apps;
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await pairUp(a, b, signaling);
  });

  after(async () => {
    printLogs('MAILBOX_E2E_LOGS', { Alice: a, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('messages reach Bob while Alice is gone, and Alice learns they were delivered', async (t) => {
    let ms, shown;
    ({ a, b, ms, shown } = await scenario(env, { a, b }, {
      aServer: signaling,
      bServer: signaling,
      texts: ['left for you 1', 'left for you 2', 'left for you 3'],
    }));
    t.diagnostic(`Bob stored the three ${ms} ms after his unlock (main screen after ${shown} ms)`);
  });

  test('a restart without Redis empties the mailbox; the messages arrive when both are online', async () => {
    // Bob is away; Alice (online) deposits after the grace.
    const texts = ['before the restart 1', 'before the restart 2', 'before the restart 3'];
    const ids = await sendWhileAway(a, b, texts);
    await waitFor('deposited after the grace', async () => (await health(signaling)).mailboxEnvelopes === 3, { timeoutMs: 30000 });
    await waitFor('Alice shows them stored for delivery', async () => (await lastMarks(a, ids)).every((m) => m === 'stored'));
    const port = signaling.port;
    await signaling.stop();
    signaling = await startSignaling({ port });
    assert.equal((await health(signaling)).mailboxEnvelopes, 0);
    b = await reopen(env, b, signaling, [RECORD_MARKS]);
    await waitFor('Bob stores the messages', async () => {
      const stored = (await storedMessages(b)).map((r) => r.id);
      return ids.every((id) => stored.includes(id));
    }, { timeoutMs: 90000 });
    await waitFor('Alice shows them delivered', async () => (await lastMarks(a, ids)).every((m) => m === 'delivered' || m === 'read'), { timeoutMs: 30000 });
    const marks = await marksOf(a, ids);
    for (const seen of marks) assert.deepEqual(seen.slice(0, 2), ['queued', 'stored'], JSON.stringify(marks));
  });
});

describe('offline mailbox across two instances sharing Redis', { timeout: 400000 }, () => {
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
    await waitFor('one app on each instance', async () => (await health(one)).peers === 1 && (await health(two)).peers === 1);
    await sendRequest(a, b);
    await respond(b, a.name);
    await waitFor('Alice shows Bob online', showsOnline(a, b), { timeoutMs: 60000 });
    await waitFor('Bob shows Alice online', showsOnline(b, a), { timeoutMs: 60000 });
  });

  after(async () => {
    printLogs('MAILBOX_E2E_LOGS', { Alice: a, Bob: b }, null);
    if (process.env.MAILBOX_E2E_LOGS) console.log(`--- instance one\n${one?.stderr}\n--- instance two\n${two?.stderr}`);
    await env?.stop();
    await one?.stop();
    await two?.stop();
    await redis?.stop();
  });

  test('Alice deposits on one instance, Bob collects on the other', async (t) => {
    let ms, shown;
    ({ a, b, ms, shown } = await scenario(env, { a, b }, {
      aServer: one,
      bServer: two,
      init: [LOOPBACK_SERVERS],
      texts: ['across instances 1', 'across instances 2', 'across instances 3'],
    }));
    t.diagnostic(`Bob stored the three ${ms} ms after his unlock (main screen after ${shown} ms)`);
  });
});
