// History sync at its edges, over a real signaling server and real data channels: a history too
// long for one request and one channel message, and two installations of one identity coming
// and going while their contact holds a link to only one of them. Every process is stopped by
// PID; SYNC_E2E_LOGS=1 prints the apps' consoles and the server log when a suite ends.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  addStoredMessages,
  editMessage,
  messageRecord,
  messageRow,
  openConversation,
  rowAction,
  shownDelivered,
  shownTexts,
  showsExactly,
  storedMessages,
  typeAndSend,
} from '../lib/chat.mjs';
import { startApps } from '../lib/fixture.mjs';
import { call, enter, keysPinned, leave, pairUp, reopen, showsOffline, showsOnline } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';
import { twoDevicesAndContact } from '../lib/sync.mjs';
import { ulid } from '../tools/fill-messages.mjs';

const showsText = (app, text) => async () => (await shownTexts(app)).includes(text);

describe('a long history', { timeout: 300000 }, () => {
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
    await keysPinned(a, b);
  });

  after(async () => {
    printLogs('SYNC_E2E_LOGS', { Alice: a, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('longer than one request and one channel message comes back whole', async () => {
    // Bob names every id he holds of the conversation and of the groups he shares with Alice:
    // 5200 of an old group of the two, so his ids go in two requests. Alice also holds messages
    // of the conversation that Bob lacks: one older than all, one between the two requests'
    // ranges, 60 long ones (together more than one channel message) and one newer than all.
    const group = { id: ulid(Date.now() - 3 * 24 * 60 * 60 * 1000), name: 'Old times', members: [a.peerId, b.peerId], creatorPeerId: a.peerId };
    for (const app of [a, b]) await call(app.page, 'db_create_group', group);
    await openConversation(a, b);
    await openConversation(b, a);
    await typeAndSend(a, 'held by both');
    await waitFor('Bob shows it', showsText(b, 'held by both'));

    const start = Date.now() - 2 * 24 * 60 * 60 * 1000;
    const message = (timestamp, body, fromAlice, to = fromAlice ? b.peerId : a.peerId) => ({
      id: ulid(timestamp),
      senderPeerId: fromAlice ? a.peerId : b.peerId,
      senderName: fromAlice ? 'Alice' : 'Bob',
      recipientPeerId: to,
      body,
      timestamp,
      encrypted: false,
      messageType: 'text',
    });
    const common = Array.from({ length: 5200 }, (_, i) => message(start + i * 1000, `in the group ${i}`, i % 2 === 0, group.id));
    const missing = [
      message(start - 1000, 'older than all', true),
      message(start + 4999 * 1000 + 500, 'between the two requests', false),
      ...Array.from({ length: 60 }, (_, k) => message(start + (2000 + k) * 1000 + 500, `long ${k} `.padEnd(5000, '~'), k % 2 === 0)),
      message(Date.now(), 'newer than all', true),
    ];
    // Alice's own ones were delivered long ago (else she would send them herself when Bob links).
    const alices = missing.filter((m) => m.senderPeerId === a.peerId).map((m) => m.id);
    await addStoredMessages(a, [...common, ...missing], { delivered: alices });
    await addStoredMessages(b, common);

    await leave(b);
    await waitFor('Alice shows Bob offline', showsOffline(a, b));
    // Alice's page loads its history anew.
    await a.page.reload();
    await a.page.getByRole('button', { name: 'Add Contact' }).waitFor({ timeout: 30000 });
    b = await reopen(env, b, signaling);
    await openConversation(b, a);

    const ids = (app) => call(app.page, 'db_get_message_ids', { peerId1: a.peerId, peerId2: b.peerId });
    const expected = await ids(a);
    assert.equal(expected.length, missing.length + 1);
    await waitFor('Bob stores the whole conversation', async () => (await ids(b)).length === expected.length, { timeoutMs: 60000 });
    const conversation = (rows) => rows.filter((m) => m.recipientPeerId !== group.id).map(messageRecord);
    assert.deepEqual(conversation(await storedMessages(b)), conversation(await storedMessages(a)));
    await waitFor('Bob shows the newest at the end', async () => {
      const shown = await shownTexts(b);
      return shown.slice(-2).join('|') === 'held by both|newer than all';
    });
  });
});

// A contact relinking with one of two devices: an attempt that fails (on a loaded machine, say)
// costs the ICE timeout (30 s) before the next one starts.
const RELINK_MS = 75000;

describe('two installations of one identity coming and going', { timeout: 300000 }, () => {
  let signaling;
  let env;
  let d1;
  let d2;
  let b;

  before(async () => {
    signaling = await startSignaling();
    ({ env, d1, d2, b } = await twoDevicesAndContact(signaling));
    d2 = await reopen(env, d2, signaling);
    for (const [app, peer] of [
      [b, d1],
      [d1, b],
      [d2, b],
    ]) {
      await openConversation(app, peer);
    }
    await typeAndSend(b, 'from Bob');
    await typeAndSend(d1, 'to be edited');
    await typeAndSend(d1, 'to be taken back');
    for (const app of [d1, d2]) {
      await waitFor(`${app.name} shows the three`, showsExactly(app, ['from Bob', 'to be edited', 'to be taken back']));
    }
  });

  after(async () => {
    printLogs('SYNC_E2E_LOGS', { 'Alice, first installation': d1, 'Alice, second installation': d2, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('what changed on one device while the other was off shows once it is back', async () => {
    await leave(d2);
    await typeAndSend(b, 'while the second device was off');
    await waitFor('the first device shows it', showsText(d1, 'while the second device was off'));
    await editMessage(d1, 'to be edited', 'edited on the first device');
    await rowAction(d1, 'to be taken back', 'Delete message');
    const now = ['from Bob', 'edited on the first device', 'while the second device was off'];
    await waitFor('the first device shows the changes', showsExactly(d1, now));

    d2 = await reopen(env, d2, signaling);
    await openConversation(d2, b);
    await waitFor('the second device shows the changes', showsExactly(d2, now), { timeoutMs: 45000 });
    await messageRow(d2, 'edited on the first device').getByText('(edited)').waitFor();
  });

  test('a contact that restarts links to one of the devices, and both still reach it', async () => {
    await leave(b);
    for (const device of [d1, d2]) await waitFor('the device shows Bob offline', showsOffline(device, b));
    b = await reopen(env, b, signaling);
    await waitFor('Bob shows Alice online', showsOnline(b, d1), { timeoutMs: RELINK_MS });
    await openConversation(b, d1);

    await typeAndSend(b, 'Bob is back');
    for (const device of [d1, d2]) {
      await waitFor('the device shows it', showsText(device, 'Bob is back'), { timeoutMs: 45000 });
    }
    const answers = new Map([
      [d1, 'the first device answers'],
      [d2, 'the second device answers'],
    ]);
    for (const [device, text] of answers) await typeAndSend(device, text);
    for (const [device, text] of answers) {
      await waitFor(`Bob shows "${text}"`, showsText(b, text), { timeoutMs: 45000 });
      await waitFor(`"${text}" shows delivered where it was typed`, () => shownDelivered(device, text));
    }
    // Bob holds one link for the identity: one device shows him online, the other does not.
    const online = [];
    for (const device of [d1, d2]) if (await showsOnline(device, b)()) online.push(device);
    assert.equal(online.length, 1);
  });

  test('when the device the contact is linked to goes, the contact links to the other', async () => {
    const firstLinked = await showsOnline(d1, b)();
    const [linked, other] = firstLinked ? [d1, d2] : [d2, d1];
    await leave(linked);
    await waitFor('Bob links to the remaining device', showsOnline(other, b), { timeoutMs: RELINK_MS });
    await typeAndSend(b, 'after the switch');
    await waitFor('the remaining device shows it', showsText(other, 'after the switch'));

    const back = await reopen(env, linked, signaling);
    if (firstLinked) d1 = back;
    else d2 = back;
    await openConversation(back, b);
    await waitFor('the returning device shows it', showsText(back, 'after the switch'), { timeoutMs: 45000 });
    assert.deepEqual((await storedMessages(back)).map(messageRecord), (await storedMessages(other)).map(messageRecord));
  });
});
