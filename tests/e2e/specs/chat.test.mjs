// One-to-one chat between two apps over a real signaling server and a real data channel:
// encrypted messages both ways, the composer's limit, duplicate and forged `chat` messages, and
// the offline queue with its status marks. Every process is stopped by PID.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startApps } from '../lib/fixture.mjs';
import { marksOf, messageList, openConversation, RECORD_MARKS, shownTexts, storedMessages, typeAndSend } from '../lib/chat.mjs';
import { contactRow, enter, inbound, keysPinned, pairUp, RECORD_CHANNELS, reopen, sendRaw } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

describe('one-to-one chat', { timeout: 420000 }, () => {
  let signaling;
  let env;
  let a;
  let b;

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
    for (const app of env.apps) {
      await app.context.addInitScript(RECORD_CHANNELS);
      await app.context.addInitScript(RECORD_MARKS);
    }
    [a, b] = env.apps;
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await pairUp(a, b, signaling);
  });

  after(async () => {
    printLogs('CHAT_E2E_LOGS', { Alice: a, Bob: b }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('messages travel encrypted both ways and show as text', async () => {
    // Wait for the key exchange, so that the first message is already sealed.
    await keysPinned(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
    await typeAndSend(a, 'hello **Bob**');
    await waitFor('Bob shows the text', async () => (await shownTexts(b)).includes('hello Bob'));
    await typeAndSend(b, 'hi Alice');
    await waitFor('Alice shows the answer', async () => (await shownTexts(a)).includes('hi Alice'));
    assert.equal(await messageList(b).locator('strong', { hasText: 'Bob' }).count(), 1);

    for (const app of [a, b]) {
      const rows = await storedMessages(app);
      assert.equal(rows.length, 2);
      for (const row of rows) {
        assert.equal(row.encrypted, true);
        assert.match(row.body, /^[0-9a-f]+$/);
      }
    }
    // The whole history was loaded (off the page's main thread, without falling back).
    for (const app of [a, b]) {
      assert.ok(app.logs.some((l) => /\[db\] loaded \d+ messages from SQLite/.test(l)), app.logs.join('\n'));
      assert.ok(!app.logs.some((l) => l.includes('failed to start; running it on the page')), app.logs.join('\n'));
    }
    // Alice's message was read with Bob's conversation open at its end.
    const [first] = await storedMessages(a);
    await waitFor('Alice sees her message read', async () => {
      const marks = await a.page.evaluate((id) => window.__marks[id] ?? [], first.id);
      return marks[marks.length - 1] === 'read';
    });
  });

  test('a text of 5000 characters is sent and one of 5001 is refused', async () => {
    const before = (await storedMessages(a)).length;
    const box = a.page.getByLabel('Message', { exact: true });
    // The field takes no 5001st character; the counter shows the limit reached.
    await box.fill('z'.repeat(5001));
    assert.equal((await box.inputValue()).length, 5000);
    await a.page.getByText('5000/5000').waitFor({ timeout: 5000 });
    await box.press('Enter');
    const long = 'z'.repeat(5000);
    await waitFor('Bob stores the long message', async () => (await storedMessages(b)).length === before + 1);
    await waitFor('Bob shows the long message', async () => (await shownTexts(b)).includes(long));
    assert.equal((await storedMessages(a)).length, before + 1);
  });

  test('a chat sent again is stored and shown once and acknowledged each time; a forged sender is rejected', async () => {
    const id = '01JZZZZZZZZZZZZZZZZZZZZZZZ';
    const chat = JSON.stringify({
      type: 'chat',
      v: 1,
      message: {
        id,
        senderPeerId: a.peerId,
        senderName: 'Alice',
        recipientPeerId: b.peerId,
        body: 'said twice',
        timestamp: Date.now(),
        encrypted: false,
        messageType: 'text',
      },
    });
    const forgedId = '01JYYYYYYYYYYYYYYYYYYYYYYY';
    const forged = JSON.stringify({
      type: 'chat',
      v: 1,
      message: {
        id: forgedId,
        senderPeerId: 'c'.repeat(64),
        senderName: 'Mallory',
        recipientPeerId: b.peerId,
        body: 'not from the link',
        timestamp: Date.now(),
        encrypted: false,
        messageType: 'text',
      },
    });
    const receipts = async () =>
      (await inbound(a)).filter((m) => m?.type === 'message-delivered' && m.messageIds.includes(id)).length;
    await sendRaw(a, [chat, forged]);
    await waitFor('Bob logs the forged sender', async () =>
      b.logs.some((l) => l.includes(`rejected invalid chat message from ${a.peerId.slice(0, 8)}`)),
    );
    await waitFor('Alice gets the receipt', async () => (await receipts()) === 1);
    // The sender did not see the receipt and sends the message again: it is acknowledged again.
    await sendRaw(a, [chat]);
    await waitFor('Alice gets a second receipt', async () => (await receipts()) === 2);
    const rows = await storedMessages(b);
    assert.equal(rows.filter((r) => r.id === id).length, 1);
    assert.equal(rows.filter((r) => r.id === forgedId).length, 0);
    assert.equal((await shownTexts(b)).filter((t) => t === 'said twice').length, 1);
  });

  test('messages to an offline peer wait queued, then arrive in order and are delivered and read', async () => {
    // Over the links alone: Alice leaves nothing in the server's mailbox (specs/mailbox.test.mjs).
    await a.page.evaluate(() => localStorage.setItem('lumafern:mailbox', 'false'));
    await b.context.close();
    await b.stop();
    await waitFor(`${a.name} shows ${b.name} offline`, async () => (await contactRow(a, b.name)) === `${b.name} (offline)`);

    const texts = ['first while away', 'second while away', 'third while away'];
    for (const text of texts) await typeAndSend(a, text);
    const queued = messageList(a).getByLabel('Queued — peer is offline');
    await waitFor('three queued marks', async () => (await queued.count()) === 3);
    const ids = (await storedMessages(a)).slice(-3).map((r) => r.id);

    b = await reopen(env, b, signaling, [RECORD_CHANNELS, RECORD_MARKS]);

    await waitFor('Bob stores the three messages', async () => {
      const stored = (await storedMessages(b)).map((r) => r.id);
      return ids.every((id) => stored.includes(id));
    }, { timeoutMs: 90000 });
    await waitFor('Alice logs the flush', async () => a.logs.some((l) => l.includes(`flushed 3 queued messages to ${b.peerId.slice(0, 8)}`)));
    await waitFor('delivered marks', async () => (await messageList(a).getByLabel('Delivered to peer').count()) >= 3);

    await openConversation(b, a);
    await waitFor('Bob shows them in order', async () => {
      const shown = await shownTexts(b);
      const at = texts.map((t) => shown.indexOf(t));
      return at.every((i) => i >= 0) && at[0] < at[1] && at[1] < at[2];
    });
    await waitFor('read marks', async () => (await marksOf(a, ids)).every((m) => m[m.length - 1] === 'read'));
    const marks = await marksOf(a, ids);
    for (const seen of marks) {
      assert.deepEqual(seen, ['queued', 'sent', 'delivered', 'read'], JSON.stringify(marks));
    }
  });
});
