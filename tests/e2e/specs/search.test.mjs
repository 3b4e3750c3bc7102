// Message search in the app: encrypted messages are found without ever having been shown, a
// result opens its conversation with the message outlined, deleted text is not found, and in a
// long conversation a result near its start is scrolled into view; no data file holds the
// words that were found. Right after unlocking, before the older history is in memory, a result
// of that history still opens, takes a reaction, and a group shows its older messages.
import assert from 'node:assert/strict';
import { readdir, readFile, rm, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { editMessage, messageList, messageRow, openConversation, rowAction, storedMessages, typeAndSend } from '../lib/chat.mjs';
import { launchBrowser, startApps, startProcess, tempDataDir } from '../lib/fixture.mjs';
import { call, enter, keysPinned, pairUp, sidebar } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { openGroup, shownInGroup } from '../lib/groups.mjs';
import { DEFAULTS, fillMessages, openBatch, ulid } from '../tools/fill-messages.mjs';

// Opens a fresh search panel (closing an open one) and types the text.
async function search(app, text) {
  const panel = app.page.getByRole('search', { name: 'Message search' });
  if (await panel.isVisible()) await panel.getByRole('button', { name: 'Close search' }).click();
  await app.page.getByRole('button', { name: 'Search messages' }).first().click();
  await panel.getByPlaceholder('Search all messages...').fill(text);
  return panel;
}

// The result rows once the search answered: some rows, or "No results found".
async function results(panel) {
  const rows = panel.getByRole('list', { name: 'Search results' }).getByRole('button');
  await waitFor('the search answers', async () => (await rows.count()) > 0 || (await panel.getByText('No results found').count()) > 0);
  return rows;
}

// Gives a stored message of a filled profile a new sealed body, with words no other message
// uses; answers the message as it was.
async function sealWords(batch, filled, index, words) {
  const rows = await batch.call('db_get_all_messages');
  const message = rows[index];
  const sealed = await batch.call('encrypt_for_peer', {
    remoteX25519PublicHex: filled.x25519B,
    remotePeerId: filled.peerIdB,
    plaintext: words,
  });
  await batch.call('db_edit_message', { id: message.id, newBody: sealed, encrypted: true, editedAt: message.timestamp });
  return message;
}

// Starts the app on a filled data directory, in a browser of its own, at its unlock screen, with
// its console recorded. What started is entered in `opened` as it starts, for the caller to stop.
async function openOnProfile(dataDir, opened) {
  opened.app = startProcess({ dataDir, env: { LUMAFERN_SIGNALING_URL: opened.signalingUrl } });
  await opened.app.ready;
  opened.browser = await launchBrowser();
  const { app } = opened;
  app.context = await opened.browser.newContext();
  app.page = await app.context.newPage();
  app.logs = [];
  app.page.on('console', (m) => app.logs.push(m.text()));
  await app.page.goto(app.url);
  return app;
}

describe('message search', { timeout: 420000 }, () => {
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
    await env?.stop();
    await signaling?.stop();
  });

  test('messages never shown are found by a word, and a result opens them outlined', async () => {
    await openConversation(a, b);
    const texts = ['the ferry leaves at noon', 'bring the blue umbrella', 'lighthouse keeper stories'];
    for (const text of texts) await typeAndSend(a, text);
    await waitFor('Bob stores the three, sealed', async () => {
      const rows = (await storedMessages(b)).filter((m) => m.senderPeerId === a.peerId);
      return rows.length === 3 && rows.every((m) => m.encrypted && /^[0-9a-f]+$/.test(m.body));
    });
    // Bob has not opened the conversation, so nothing was shown: the index has them anyway.
    for (const [word, text] of [
      ['ferry', texts[0]],
      ['umbrel', texts[1]],
      ['LIGHTHOUSE', texts[2]],
    ]) {
      const query = `"${word}"*`;
      await waitFor(`Bob's index finds "${word}"`, async () => {
        const hits = await call(b.page, 'db_search_messages', { query, limit: 20 });
        return hits.length === 1 && hits[0].snippet.replace(/<\/?mark>/g, '') === text;
      });
    }
    assert.equal(await messageList(b).count(), 0, 'the conversation was never opened');
    // Through the panel, from the conversation.
    await openConversation(b, a);
    // Choosing the last result opens Alice's conversation with the message outlined.
    const panel = await search(b, 'lighthouse');
    const found = await results(panel);
    assert.match((await found.first().textContent()) ?? '', /^Alice/);
    await found.first().click();
    const target = messageList(b).locator('.message-row.highlighted', { hasText: texts[2] });
    await target.waitFor({ timeout: 10000 });
    await waitFor('the outline goes', async () => (await target.count()) === 0, { timeoutMs: 10000 });
  });

  test('a message deleted on the receiving side is not found any more', async () => {
    // Alice deletes her message; Bob's copy goes, and with it its index entry.
    await openConversation(a, b);
    const own = messageList(a).locator('.message-row', { hasText: 'bring the blue umbrella' });
    await own.hover();
    await own.getByRole('button', { name: 'Delete message' }).click();
    await waitFor("gone from Bob's store", async () =>
      (await storedMessages(b)).filter((m) => m.senderPeerId === a.peerId).length === 2,
    );
    const panel = await search(b, 'umbrella');
    await panel.getByText('No results found').waitFor({ timeout: 10000 });
    // The other two are still found.
    await search(b, 'ferry');
    await waitFor('Bob still finds "ferry"', async () => (await (await results(panel)).count()) === 1);
  });

  test('after both apps close, no file in their data directories holds a word that was searched', async () => {
    // The index lives encrypted in search.db: found while the apps ran, nowhere on disk after.
    const words = ['ferry', 'umbrella', 'lighthouse', 'harbour', 'cormorant'];
    const finds = (app, word) => async () => (await call(app.page, 'db_search_messages', { query: `"${word}"`, limit: 20 })).length === 1;
    await waitFor('Bob finds "ferry"', finds(b, 'ferry'));
    // The other paths into the index: a message Bob sends (and Alice receives), and an edit of
    // Alice's that Bob is shown.
    await openConversation(b, a);
    await typeAndSend(b, 'see you by the harbour');
    await openConversation(a, b);
    await editMessage(a, 'the ferry leaves at noon', 'the ferry leaves at dusk past the cormorant rock');
    await waitFor('Bob finds his own "harbour"', finds(b, 'harbour'));
    await waitFor('Alice finds the "harbour" she received', finds(a, 'harbour'));
    await waitFor('Bob finds the edited "cormorant"', finds(b, 'cormorant'));
    await env.browser.close();
    for (const app of env.apps) await app.stop();
    const leaks = [];
    for (const app of env.apps) {
      const names = await readdir(app.dataDir, { recursive: true });
      assert.ok(names.includes('search.db'), 'the encrypted index is there');
      for (const name of names) {
        const path = join(app.dataDir, name);
        if (!(await stat(path)).isFile()) continue;
        const bytes = (await readFile(path)).toString('latin1').toLowerCase();
        for (const word of words) if (bytes.includes(word)) leaks.push(`${name}: ${word}`);
      }
    }
    assert.deepEqual(leaks, []);
  });

  test('in a conversation of 2000 messages, a result near the start is scrolled into view', async () => {
    const dataDir = await tempDataDir();
    const filled = await fillMessages({ dataDir, count: 2000 });
    // One early message gets words nobody else uses.
    const batch = openBatch(dataDir);
    const opened = { signalingUrl: signaling.url };
    try {
      await batch.call('unlock_identity', { password: DEFAULTS.password, username: DEFAULTS.username });
      const early = await sealWords(batch, filled, 5, 'zanzibar waterfall at dawn');
      await batch.close();

      const app = await openOnProfile(dataDir, opened);
      await call(app.page, 'unlock_identity', { password: DEFAULTS.password, username: DEFAULTS.username });
      await app.page.goto(`${app.origin}/`);
      await app.page.getByRole('button', { name: 'Add Contact' }).waitFor({ timeout: 30000 });

      // The stored history is indexed in the background; then the early message is found.
      await sidebar(app).locator('button.peer-row', { hasText: DEFAULTS.peerDisplayName }).click();
      let panel;
      await waitFor(
        'the early message is found',
        async () => {
          panel = await search(app, 'zanzibar');
          return (await (await results(panel)).count()) === 1;
        },
        { timeoutMs: 120000, intervalMs: 1000 },
      );
      await (await results(panel)).first().click();
      const target = messageList(app).locator(`.message-row.highlighted[data-message-id="${early.id}"]`);
      await target.waitFor({ timeout: 10000 });
      // It is in view: inside the list's visible box.
      const [list, box] = [await messageList(app).boundingBox(), await target.boundingBox()];
      assert.ok(box.y >= list.y && box.y + box.height <= list.y + list.height, JSON.stringify({ list, box }));
    } finally {
      batch.kill();
      await opened.browser?.close();
      await opened.app?.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  test('right after unlocking, an old message found by search opens and takes a reaction, and a group shows its old messages', async () => {
    // A profile of two months of messages (only the last day's come in the first load; the rest
    // follows after start-up) and a group whose conversation is a week old.
    const DAY = 24 * 60 * 60 * 1000;
    const dataDir = await tempDataDir();
    const filled = await fillMessages({ dataDir, count: 3000 });
    const batch = openBatch(dataDir);
    const opened = { signalingUrl: signaling.url };
    try {
      await batch.call('unlock_identity', { password: DEFAULTS.password, username: DEFAULTS.username });
      const words = 'kilimanjaro sunrise trail';
      const early = await sealWords(batch, filled, 10, words);
      // Indexed as it would be once shown: the index outlives a restart.
      await batch.call('db_index_message', {
        message: { messageId: early.id, plaintextBody: words, senderName: early.senderName ?? '', timestamp: early.timestamp },
      });
      const group = { id: ulid(Date.now() - 9 * DAY), name: 'Old friends', members: [filled.peerIdA, filled.peerIdB], creatorPeerId: filled.peerIdA };
      await batch.call('db_create_group', group);
      const symmetricKey = await batch.call('encrypt_at_rest', { plaintextHex: '7'.repeat(64) });
      await batch.call('db_save_group_key', { groupId: group.id, symmetricKey });
      const weekAgo = Date.now() - 7 * DAY;
      const groupMessages = Array.from({ length: 30 }, (_, i) => ({
        id: ulid(weekAgo + i * 60000),
        senderPeerId: i % 2 === 0 ? filled.peerIdA : filled.peerIdB,
        senderName: i % 2 === 0 ? DEFAULTS.displayName : DEFAULTS.peerDisplayName,
        recipientPeerId: group.id,
        body: `group memory ${i}`,
        timestamp: weekAgo + i * 60000,
        encrypted: false,
        messageType: 'text',
      }));
      await batch.call('db_add_messages', { messages: groupMessages });
      await batch.close();

      const app = await openOnProfile(dataDir, opened);
      await app.page.getByLabel('Password', { exact: true }).fill(DEFAULTS.password);
      await app.page.getByRole('button', { name: 'Unlock' }).click();

      // At once, as a user who knows what they look for: search, open the result, react.
      await sidebar(app).locator('button.peer-row', { hasText: DEFAULTS.peerDisplayName }).click();
      const panel = await search(app, 'kilimanjaro');
      const found = await results(panel);
      assert.equal(await found.count(), 1);
      await found.first().click();
      const target = messageList(app).locator(`.message-row.highlighted[data-message-id="${early.id}"]`);
      await target.waitFor({ timeout: 30000 });
      await rowAction(app, words, 'React to message');
      await messageRow(app, words).getByRole('button', { name: '👍', exact: true }).click();
      await messageRow(app, words).getByRole('button', { name: '👍 1' }).waitFor({ timeout: 10000 });
      await waitFor('the reaction is stored', async () =>
        (await call(app.page, 'db_get_all_reactions')).some((r) => r.messageId === early.id && r.emoji === '👍'),
      );

      await openGroup(app, 'Old friends');
      await waitFor('the group shows its newest old message', async () => (await shownInGroup(app, 'Old friends')).includes('group memory 29'));
    } finally {
      batch.kill();
      await opened.browser?.close();
      await opened.app?.stop();
      await rm(dataDir, { recursive: true, force: true });
    }
  });
});
