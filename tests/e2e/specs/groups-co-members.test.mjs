// A group whose members are not all each other's contacts: Dora has Ernie and Fred as contacts,
// Ernie and Fred do not know each other. The members link directly because they share the
// group: every member's text reaches the two others, a member who was away gets what he missed,
// a removed member loses his link to the others, and a stranger who learnt the group's id cannot
// write into it. The time from sending to display on a member who is no contact of the sender is
// measured (median of 5) and printed.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { storedMessages } from '../lib/chat.mjs';
import { startApps } from '../lib/fixture.mjs';
import { createGroup, membersButton, openGroup, panel, sendToGroup, shownInGroup } from '../lib/groups.mjs';
import { call, contactRow, enter, install, keysPinned, leave, pairUp, reopen } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

const logged = (app, text) => app.logs.filter((l) => l.includes(text)).length;
const id8 = (app) => app.peerId.slice(0, 8);

// Sends a text and answers how long (ms) until the receiver's group panel shows it.
async function timedDelivery(from, to, group, text) {
  const shown = panel(to, group).locator('.message-row .message-text', { hasText: text });
  const start = Date.now();
  await sendToGroup(from, group, text);
  await shown.waitFor({ timeout: 30000 });
  return Date.now() - start;
}

describe('groups whose members are not each other\'s contacts', { timeout: 600000 }, () => {
  let signaling;
  let env;
  let dora;
  let ernie;
  let fred;
  let stan;

  before(async () => {
    signaling = await startSignaling();
    env = await startApps(3, { signalingUrl: signaling.url });
    [dora, ernie, fred] = env.apps;
    await enter(dora, { username: 'dora', displayName: 'Dora', setup: true });
    await enter(ernie, { username: 'ernie', displayName: 'Ernie', setup: true });
    await enter(fred, { username: 'fred', displayName: 'Fred', setup: true });
    await pairUp(dora, ernie, signaling);
    await pairUp(dora, fred, signaling);
    await keysPinned(dora, ernie);
    await keysPinned(dora, fred);
  });

  after(async () => {
    printLogs('GROUPS_CO_MEMBERS_E2E_LOGS', { Dora: dora, Ernie: ernie, Fred: fred, Stan: stan }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('co-members link, pin each other\'s keys and see each other\'s names, without becoming contacts', async () => {
    await createGroup(dora, 'Friends', [ernie, fred]);
    for (const app of [ernie, fred]) {
      await openGroup(app, 'Friends');
      await panel(app, 'Friends').getByText('encrypted', { exact: true }).waitFor({ timeout: 30000 });
    }
    await keysPinned(ernie, fred);
    assert.equal(await contactRow(ernie, 'Fred'), null);
    assert.equal(await contactRow(fred, 'Ernie'), null);
    await membersButton(ernie, 'Friends', 3).click();
    const names = panel(ernie, 'Friends').locator('.group-members > ul .peer-name');
    await waitFor('Ernie lists Fred by name', async () => (await names.allTextContents()).includes('Fred'));
    // The safety number of the co-member is one click away.
    await panel(ernie, 'Friends').getByRole('button', { name: 'Safety number of Fred' }).click();
    await ernie.page.getByRole('region', { name: 'Safety Number' }).getByRole('button', { name: 'Close' }).click();
  });

  test('each member\'s text reaches the two others within 10 s of sending', async () => {
    for (const from of [dora, ernie, fred]) {
      const text = `hello from ${from.name}`;
      const shown = [dora, ernie, fred].filter((a) => a !== from).map((to) =>
        panel(to, 'Friends').locator('.message-row .message-text', { hasText: text }).waitFor({ timeout: 10000 }),
      );
      await sendToGroup(from, 'Friends', text);
      await Promise.all(shown);
    }
    // Ernie's text reached both (both have the group open, so both read it): its mark says so.
    const mark = panel(ernie, 'Friends').locator('.message-row', { hasText: 'hello from Ernie' }).locator('.status-mark');
    await waitFor('Ernie\'s mark shows both members', async () => /^(delivered to|read by) every member$/.test(await mark.getAttribute('title')));
    assert.equal(await mark.textContent(), '✓✓');
  });

  test('time from sending to display on a member who is no contact of the sender (median of 5)', async () => {
    const times = [];
    for (let i = 1; i <= 5; i++) times.push(await timedDelivery(ernie, fred, 'Friends', `timed ${i}`));
    const sorted = [...times].sort((x, y) => x - y);
    console.log(`co-member delivery times (ms): ${times.join(', ')}; median ${sorted[2]} ms`);
    assert.ok(sorted[2] < 10000);
  });

  test('a member who was away gets the texts sent meanwhile, in order and once', async () => {
    await leave(fred);
    await waitFor('Ernie sees Fred go', async () => logged(ernie, `data channel closed with ${id8(fred)}`) > 0);
    await sendToGroup(ernie, 'Friends', 'while Fred is away 1');
    await sendToGroup(ernie, 'Friends', 'while Fred is away 2');
    fred = await reopen(env, fred, signaling);
    await openGroup(fred, 'Friends');
    const away = async () => (await shownInGroup(fred, 'Friends')).filter((t) => t.startsWith('while Fred is away'));
    await waitFor('Fred shows both', async () => (await away()).length >= 2, { timeoutMs: 60000 });
    assert.deepEqual(await away(), ['while Fred is away 1', 'while Fred is away 2']);
    const stored = (await storedMessages(fred)).filter((m) => m.senderPeerId === ernie.peerId);
    assert.equal(new Set(stored.map((m) => m.id)).size, stored.length);
  });

  test('a removed member loses his link to the others and receives nothing sent afterwards', async () => {
    await membersButton(dora, 'Friends', 3).click();
    await panel(dora, 'Friends').getByRole('button', { name: 'Remove Fred' }).click();
    await membersButton(dora, 'Friends', 2).waitFor();
    await waitFor('Ernie closes his link to Fred', async () => logged(ernie, `${id8(fred)}... shares no group and is no contact — link closed`) > 0);
    await waitFor('Fred sees the link go', async () => logged(fred, `data channel closed with ${id8(ernie)}`) > 0);
    await sendToGroup(ernie, 'Friends', 'after Fred left');
    await sendToGroup(dora, 'Friends', 'Dora after Fred left');
    await waitFor('Dora shows Ernie\'s text', async () => (await shownInGroup(dora, 'Friends')).includes('after Fred left'));
    await waitFor('Ernie shows Dora\'s text', async () => (await shownInGroup(ernie, 'Friends')).includes('Dora after Fred left'));
    // Fred keeps dialling Ernie (he was not told), and Ernie does not answer.
    await waitFor('Ernie refuses Fred', async () => logged(ernie, `from ${id8(fred)}... — no longer linked with`) > 0, { timeoutMs: 45000 });
    const fredHas = (await storedMessages(fred)).map((m) => m.senderPeerId + m.timestamp);
    const texts = await shownInGroup(fred, 'Friends');
    assert.ok(!texts.includes('after Fred left') && !texts.includes('Dora after Fred left'), texts.join('|'));
    assert.ok(fredHas.length > 0);
  });

  test('a stranger who learnt the group id cannot post into it', async () => {
    stan = await install(env, signaling);
    await enter(stan, { username: 'stan', displayName: 'Stan', setup: true });
    const [group] = (await call(dora.page, 'db_get_groups')).filter((g) => g.name === 'Friends');
    // Stan makes himself a copy of the group naming himself a member, and shows it.
    await call(stan.page, 'db_create_group', {
      id: group.id,
      name: 'Friends',
      members: [stan.peerId, dora.peerId, ernie.peerId],
      creatorPeerId: stan.peerId,
    });
    await call(stan.page, 'db_save_group_key', { groupId: group.id, symmetricKey: await call(stan.page, 'encrypt_at_rest', { plaintextHex: '7'.repeat(64) }) });
    await stan.page.reload();
    await stan.page.getByRole('button', { name: 'Add Contact' }).waitFor({ timeout: 30000 });
    await openGroup(stan, 'Friends');
    await sendToGroup(stan, 'Friends', 'Stan was here');
    // Stan dials the members he believes in. Towards a member whose id is greater he can only
    // ask for an offer, which is refused; a member whose id is lower answers his offer as any
    // peer's, and then refuses his text.
    const [high] = [dora, ernie].filter((m) => stan.peerId > m.peerId);
    if (high) {
      await waitFor(`${high.name} refuses Stan's text`, async () => logged(high, `rejected invalid chat message from ${id8(stan)}`) > 0, { timeoutMs: 60000 });
    } else {
      await waitFor('Stan waits for an offer that does not come', async () => logged(stan, 'online, waiting for them to initiate') > 0, { timeoutMs: 45000 });
    }
    await sendToGroup(ernie, 'Friends', 'after the stranger');
    await waitFor('Dora shows Ernie\'s later text', async () => (await shownInGroup(dora, 'Friends')).includes('after the stranger'));
    for (const app of [dora, ernie]) {
      assert.ok(!(await shownInGroup(app, 'Friends')).includes('Stan was here'));
      assert.ok(!(await storedMessages(app)).some((m) => m.senderPeerId === stan.peerId));
    }
  });
});
