// History sync when a data channel opens, over a real signaling server and real data channels:
// a contact gives back a history that was cleared here, a group member who was away gets what
// was written meanwhile from another member while the author is gone, and two installations of
// one identity keep each other's messages, edits and deletions through the change feed while the
// contact holds a link to only one of them. Every process is stopped by PID; SYNC_E2E_LOGS=1
// prints the apps' consoles and the server log when a suite ends.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  editMessage,
  messageList,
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
import {
  createGroup,
  membersButton,
  openGroup,
  panel,
  sendToGroup,
  shownInGroup,
  threeContacts,
} from '../lib/groups.mjs';
import { openSettings, settingsSection } from '../lib/identity.mjs';
import { enter, inbound, keysPinned, leave, pairUp, RECORD_CHANNELS, reopen, showsOffline, showsOnline } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';
import { twoDevicesAndContact } from '../lib/sync.mjs';

const showsText = (app, text) => async () => (await shownTexts(app)).includes(text);
const lacksText = (app, text) => async () => !(await shownTexts(app)).includes(text);

// Settings, "Clear Messages": deletes the whole history here (and tells nobody).
async function clearHistory(app) {
  const section = settingsSection(app.page, 'Clear Messages');
  await openSettings(app.page);
  await section.getByRole('button', { name: 'Delete all messages' }).click();
  await section.getByRole('button', { name: 'Confirm' }).click();
  await waitFor(`${app.name} stores nothing`, async () => (await storedMessages(app)).length === 0);
  await app.page.getByRole('button', { name: 'Close settings' }).click();
}

describe('a contact gives back a cleared history', { timeout: 300000 }, () => {
  const chatted = ['one from Alice', 'two from Bob', 'three from Alice', 'four from Alice', 'five from Bob'];
  const bobs = chatted.filter((t) => t.endsWith('Bob'));
  let signaling;
  let env;
  let a;
  let b;

  // Bob clears his history, closes the app and starts it again; resolves once he shows the
  // whole conversation and his own messages delivered.
  async function clearAndRestartBob() {
    await clearHistory(b);
    await openConversation(b, a);
    await messageList(b).getByText('No messages yet. Say something.').waitFor();
    await leave(b);
    await waitFor('Alice shows Bob offline', showsOffline(a, b));
    b = await reopen(env, b, signaling);
    await openConversation(b, a);
    await waitFor('Bob shows the whole conversation in order', showsExactly(b, chatted), { timeoutMs: 45000 });
    for (const text of bobs) await waitFor(`Bob shows "${text}" delivered`, () => shownDelivered(b, text));
  }

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
    [a, b] = env.apps;
    await a.context.addInitScript(RECORD_CHANNELS);
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await pairUp(a, b, signaling);
    await keysPinned(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
    for (const text of chatted) {
      const [from, to] = text.endsWith('Alice') ? [a, b] : [b, a];
      await typeAndSend(from, text);
      await waitFor(`${to.name} shows "${text}"`, showsText(to, text));
    }
  });

  after(async () => {
    printLogs('SYNC_E2E_LOGS', { Alice: a, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('after "Clear Messages" and a restart, the whole conversation comes back in order', async () => {
    const held = (await storedMessages(a)).map(messageRecord);
    assert.equal(held.length, chatted.length);
    await clearAndRestartBob();
    // His own messages too; each stored as it was sent.
    await waitFor('Bob stores the conversation', async () => (await storedMessages(b)).length === chatted.length);
    assert.deepEqual((await storedMessages(b)).map(messageRecord), held);
    // Alice shows and holds each message once.
    assert.deepEqual(await shownTexts(a), chatted);
    assert.equal((await storedMessages(a)).length, chatted.length);
  });

  test('what a contact gave back is not sent back to it', async () => {
    const ids = (await storedMessages(a)).map((m) => m.id);
    const before = (await inbound(a)).length;
    await clearAndRestartBob();
    const echoed = (await inbound(a))
      .slice(before)
      .filter((m) => m?.type === 'chat' && ids.includes(m.message?.id))
      .map((m) => m.message.id);
    assert.deepEqual(echoed, [], 'Bob sent Alice back what she had just given him');
  });
});

describe('a group member who was away', { timeout: 300000 }, () => {
  let signaling;
  let env;
  let a;
  let b;
  let c;

  before(async () => {
    signaling = await startSignaling();
    ({ env, a, b, c } = await threeContacts(signaling));
  });

  after(async () => {
    printLogs('SYNC_E2E_LOGS', { Alice: a, Bob: b, Carol: c }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('gets what the author wrote meanwhile from another member, with the author gone', async () => {
    await createGroup(a, 'Trio', [b, c]);
    for (const app of [b, c]) {
      await openGroup(app, 'Trio');
      await membersButton(app, 'Trio', 3).waitFor({ timeout: 30000 });
      await panel(app, 'Trio').getByText('encrypted', { exact: true }).waitFor({ timeout: 30000 });
    }
    await sendToGroup(a, 'Trio', 'all three here');
    for (const app of [b, c]) {
      await waitFor(`${app.name} shows it`, async () => (await shownInGroup(app, 'Trio')).includes('all three here'));
    }

    await leave(c);
    for (const app of [a, b]) await waitFor(`${app.name} shows Carol offline`, showsOffline(app, c));
    const meanwhile = ['while Carol was away', 'and a second one'];
    for (const text of meanwhile) await sendToGroup(a, 'Trio', text);
    await waitFor('Bob shows both', async () => {
      const shown = await shownInGroup(b, 'Trio');
      return meanwhile.every((t) => shown.includes(t));
    });
    // Alice's copies: the group's newest messages.
    const peers = [a, b, c].map((app) => app.peerId);
    const sent = (await storedMessages(a))
      .filter((m) => !peers.includes(m.recipientPeerId))
      .slice(-meanwhile.length)
      .map(messageRecord);
    // With Alice gone, only Bob can give them to Carol.
    await leave(a);
    await waitFor('Bob shows Alice offline', showsOffline(b, a));

    c = await reopen(env, c, signaling);
    await waitFor('Carol shows Bob online', showsOnline(c, b));
    await openGroup(c, 'Trio');
    await waitFor('Carol shows what was written while she was away, in order', async () => {
      const shown = await shownInGroup(c, 'Trio');
      const expected = ['all three here', ...meanwhile];
      return shown.length === expected.length && shown.every((t, i) => t === expected[i]);
    }, { timeoutMs: 45000 });
    // Stored as Alice sealed them.
    const stored = (await storedMessages(c)).map(messageRecord);
    for (const message of sent) assert.deepEqual(stored.find((m) => m.id === message.id), message);
  });
});

describe('two installations of one identity and a contact', { timeout: 300000 }, () => {
  let signaling;
  let env;
  let d1;
  let d2;
  let b;

  before(async () => {
    signaling = await startSignaling();
    ({ env, d1, d2, b } = await twoDevicesAndContact(signaling));
  });

  after(async () => {
    printLogs('SYNC_E2E_LOGS', { 'Alice, first installation': d1, 'Alice, second installation': d2, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('a message that reached one device shows on the other once it starts', async () => {
    await openConversation(b, d1);
    await openConversation(d1, b);
    await typeAndSend(b, 'for Alice on any device');
    await waitFor('the first device shows it', showsText(d1, 'for Alice on any device'));

    d2 = await reopen(env, d2, signaling);
    await openConversation(d2, b);
    await waitFor('the second device shows it', showsText(d2, 'for Alice on any device'), { timeoutMs: 45000 });
    // Bob holds his link to the first device: the change feed brought it.
    assert.ok(d2.logs.some((l) => /\[cr-sync\] incrementally loaded \d+ new messages/.test(l)), d2.logs.join('\n'));
    assert.deepEqual((await storedMessages(d2)).map(messageRecord), (await storedMessages(d1)).map(messageRecord));
  });

  test('what each device sends shows on the other, and reaches the contact', async () => {
    await typeAndSend(d2, 'typed on the second device');
    await waitFor('the first device shows it', showsText(d1, 'typed on the second device'));
    await waitFor('Bob shows it', showsText(b, 'typed on the second device'), { timeoutMs: 45000 });
    // Bob's receipt reaches the device he is linked to, and from there the other one.
    await waitFor('the second device shows it delivered', () => shownDelivered(d2, 'typed on the second device'));

    await typeAndSend(d1, 'typed on the first device');
    await waitFor('Bob shows it', showsText(b, 'typed on the first device'));
    await waitFor('the second device shows it', showsText(d2, 'typed on the first device'));

    const order = ['for Alice on any device', 'typed on the second device', 'typed on the first device'];
    for (const app of [d1, d2, b]) await waitFor(`${app.name} shows the three in order, once each`, showsExactly(app, order));
  });

  test('an edit on one device and a deletion on the other show on both', async () => {
    // The conversation's second message: the one the second device sent.
    const [, deleted] = await storedMessages(d1);
    await editMessage(d2, 'typed on the first device', 'edited on the second device');
    await rowAction(d1, 'typed on the second device', 'Delete message');

    await waitFor('the first device shows the edit', showsText(d1, 'edited on the second device'));
    await messageRow(d1, 'edited on the second device').getByText('(edited)').waitFor();
    await waitFor('the second device no longer shows the deleted one', lacksText(d2, 'typed on the second device'));
    const now = ['for Alice on any device', 'edited on the second device'];
    for (const app of [d1, d2]) await waitFor(`${app.name} shows both changes`, showsExactly(app, now));
    assert.ok(!(await storedMessages(d2)).some((m) => m.id === deleted.id));
  });
});
