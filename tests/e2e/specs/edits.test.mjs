// Edits, deletions and reactions between two apps over a real signaling server and a real data
// channel, through the conversation screen's own buttons: what one side changes shows on the
// other, a deletion survives a restart, a forged edit is refused, clearing a conversation stays
// local, and what was changed while the peer was away reaches it when it returns.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { messageList, openConversation, shownTexts, storedMessages, typeAndSend } from '../lib/chat.mjs';
import { startApps } from '../lib/fixture.mjs';
import { contactRow, enter, inbound, keysPinned, pairUp, RECORD_CHANNELS, reopen, sendRaw } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

function row(app, text) {
  return messageList(app).locator('.message-row', { hasText: text });
}

// Clicks one of a message row's actions (shown on hover).
async function rowAction(app, text, action) {
  const target = row(app, text);
  await target.hover();
  await target.getByRole('button', { name: action }).click();
}

const showsText = (app, text) => async () => (await shownTexts(app)).includes(text);
const lacksText = (app, text) => async () => !(await shownTexts(app)).includes(text);

describe('edits, deletions and reactions', { timeout: 420000 }, () => {
  let signaling;
  let env;
  let a;
  let b;

  async function restartB() {
    await b.context.close();
    await b.stop();
    await waitFor(`${a.name} shows ${b.name} offline`, async () => (await contactRow(a, b.name)) === `${b.name} (offline)`);
    return async () => {
      b = await reopen(env, b, signaling, [RECORD_CHANNELS]);
      await waitFor(`${b.name} shows ${a.name} online`, async () => (await contactRow(b, a.name)) === a.name);
      await openConversation(b, a);
    };
  }

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
    for (const app of env.apps) await app.context.addInitScript(RECORD_CHANNELS);
    [a, b] = env.apps;
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await pairUp(a, b, signaling);
    await keysPinned(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
  });

  after(async () => {
    printLogs('EDITS_E2E_LOGS', { Alice: a, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('an edit shows on the other side with its mark', async () => {
    await typeAndSend(a, 'helo world');
    await waitFor('Bob shows the message', showsText(b, 'helo world'));
    await rowAction(a, 'helo world', 'Edit message');
    const field = row(a, 'helo world').getByRole('textbox');
    assert.equal(await field.inputValue(), 'helo world');
    await field.fill('  hello world ');
    await row(a, 'helo world').getByRole('button', { name: 'save' }).click();
    for (const app of [a, b]) {
      await waitFor(`${app.name} shows the new text`, showsText(app, 'hello world'));
      await row(app, 'hello world').getByText('(edited)').waitFor();
    }
    assert.ok(!(await shownTexts(b)).includes('helo world'));
  });

  test('a deletion removes the message on both sides, and it stays gone after a restart', async () => {
    await typeAndSend(a, 'to be deleted');
    await waitFor('Bob shows the message', showsText(b, 'to be deleted'));
    const [deleted] = (await storedMessages(a)).slice(-1);
    await rowAction(a, 'to be deleted', 'Delete message');
    await waitFor('gone for Alice', lacksText(a, 'to be deleted'));
    await waitFor('gone for Bob', lacksText(b, 'to be deleted'));
    await (await restartB())();
    await waitFor('Bob shows the conversation', showsText(b, 'hello world'));
    assert.ok(!(await shownTexts(b)).includes('to be deleted'));
    assert.ok(!(await storedMessages(b)).some((m) => m.id === deleted.id));
  });

  test('a reaction shows as a chip on both sides and is taken back with a click', async () => {
    await rowAction(b, 'hello world', 'React to message');
    await row(b, 'hello world').getByRole('button', { name: '👍', exact: true }).click();
    for (const app of [a, b]) await row(app, 'hello world').getByRole('button', { name: '👍 1' }).waitFor();
    await row(b, 'hello world').getByRole('button', { name: '👍 1' }).click();
    for (const app of [a, b]) {
      await waitFor(`${app.name} shows no chip`, async () => (await row(app, 'hello world').getByRole('button', { name: '👍 1' }).count()) === 0);
    }
  });

  test("an edit of someone else's message is refused", async () => {
    await typeAndSend(b, "Bob's own words");
    await waitFor('Alice shows it', showsText(a, "Bob's own words"));
    const [bobs] = (await storedMessages(b)).filter((m) => m.senderPeerId === b.peerId).slice(-1);
    await sendRaw(a, [JSON.stringify({ type: 'message-edit', v: 1, messageId: bobs.id, newBody: 'words put in his mouth' })]);
    await waitFor('Bob logs the refusal', async () =>
      b.logs.some((l) => l.includes(`rejected message-edit from ${a.peerId.slice(0, 8)}... — not the original sender`)),
    );
    assert.ok((await shownTexts(b)).includes("Bob's own words"));
    assert.ok(!(await shownTexts(b)).includes('words put in his mouth'));
  });

  test('clearing a conversation deletes it here only', async () => {
    const before = (await inbound(b)).length;
    await a.page.getByRole('button', { name: 'Clear chat' }).click();
    await a.page.getByRole('button', { name: 'yes', exact: true }).click();
    await messageList(a).getByText('No messages yet. Say something.').waitFor();
    assert.deepEqual(await storedMessages(a), []);
    // Bob keeps his copy, and nothing about the clearing reached him.
    assert.ok((await shownTexts(b)).includes('hello world'));
    const since = (await inbound(b)).slice(before).filter((m) => m && m.type !== 'keepalive');
    assert.deepEqual(since, []);
  });

  test('what was edited and deleted while the peer was away reaches it when it returns', async () => {
    await typeAndSend(a, 'to fix later');
    await typeAndSend(a, 'to take back later');
    await waitFor('Bob shows both', async () => (await showsText(b, 'to fix later')()) && (await showsText(b, 'to take back later')()));
    const start = await restartB();
    await rowAction(a, 'to fix later', 'Edit message');
    await row(a, 'to fix later').getByRole('textbox').fill('fixed while Bob was away');
    await row(a, 'to fix later').getByRole('button', { name: 'save' }).click();
    await rowAction(a, 'to take back later', 'Delete message');
    await waitFor('Alice shows the change', async () => (await showsText(a, 'fixed while Bob was away')()) && (await lacksText(a, 'to take back later')()));

    await start();
    await waitFor('Bob shows the edit', showsText(b, 'fixed while Bob was away'));
    await row(b, 'fixed while Bob was away').getByText('(edited)').waitFor();
    await waitFor('Bob no longer shows the deleted one', lacksText(b, 'to take back later'));
  });
});
