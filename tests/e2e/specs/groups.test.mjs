// Groups between three apps over a real signaling server, through the screens: creating one,
// texts from every member reaching the others sealed with the group key, removing a member (the
// others get a new key, the removed one nothing more), leaving, and a member offline at creation
// getting the group and its key when it returns.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { storedMessages } from '../lib/chat.mjs';
import {
  createGroup,
  groupsSection,
  membersButton,
  openGroup,
  panel,
  sendToGroup,
  shownInGroup,
  threeContacts,
} from '../lib/groups.mjs';
import { contactRow, reopen } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

const logged = (app, text) => app.logs.filter((l) => l.includes(text)).length;

describe('groups of three', { timeout: 600000 }, () => {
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
    printLogs('GROUPS_E2E_LOGS', { Alice: a, Bob: b, Carol: c }, signaling);
    await env?.stop();
    await signaling?.stop();
  });

  test('a group made by one member is listed by all three, with its three members', async () => {
    await createGroup(a, 'Trio', [b, c]);
    await membersButton(a, 'Trio', 3).waitFor();
    for (const app of [b, c]) {
      await openGroup(app, 'Trio');
      await membersButton(app, 'Trio', 3).waitFor();
      // The key came with the invite: the group reads as encrypted and can be written to.
      await panel(app, 'Trio').getByText('encrypted', { exact: true }).waitFor({ timeout: 30000 });
    }
  });

  test('texts from each member reach the two others, stored sealed and shown as text', async () => {
    const texts = new Map([
      [a, 'hello from Alice'],
      [b, 'hello from Bob'],
      [c, 'hello from Carol'],
    ]);
    for (const [app, text] of texts) await sendToGroup(app, 'Trio', text);
    for (const app of [a, b, c]) {
      await waitFor(`${app.name} shows all three`, async () => {
        const shown = await shownInGroup(app, 'Trio');
        return [...texts.values()].every((t) => shown.includes(t));
      });
      const rows = (await storedMessages(app)).filter((m) => m.recipientPeerId !== a.peerId && m.recipientPeerId !== b.peerId && m.recipientPeerId !== c.peerId);
      assert.equal(rows.length, 3);
      for (const row of rows) {
        assert.equal(row.encrypted, true);
        assert.match(row.body, /^[0-9a-f]+$/);
      }
    }
  });

  test('a removed member gets neither the notice nor the new key, and no further texts', async () => {
    const bobKeys = logged(b, 'received group key for Trio');
    const carolKeys = logged(c, 'received group key for Trio');
    await membersButton(a, 'Trio', 3).click();
    await panel(a, 'Trio').getByRole('button', { name: 'Remove Carol' }).click();
    await membersButton(a, 'Trio', 2).waitFor();
    await membersButton(b, 'Trio', 2).waitFor({ timeout: 30000 });
    assert.ok(logged(a, `rotated group key after removing ${c.peerId.slice(0, 8)}`) === 1, a.logs.join('\n'));
    await waitFor('Bob receives the new key', async () => logged(b, 'received group key for Trio') > bobKeys);

    await sendToGroup(a, 'Trio', 'only for Bob now');
    await waitFor('Bob shows it', async () => (await shownInGroup(b, 'Trio')).includes('only for Bob now'));
    await sendToGroup(b, 'Trio', 'and Bob answers');
    await waitFor('Alice shows it', async () => (await shownInGroup(a, 'Trio')).includes('and Bob answers'));
    assert.ok(!(await shownInGroup(c, 'Trio')).includes('only for Bob now'));
    assert.ok(!(await shownInGroup(c, 'Trio')).includes('and Bob answers'));
    assert.equal(logged(c, 'member removed from group'), 0);
    assert.equal(logged(c, 'received group key for Trio'), carolKeys);
  });

  test('a member who leaves is gone from the others\' member lists', async () => {
    await createGroup(a, 'Leavers', [b, c]);
    await openGroup(b, 'Leavers');
    await membersButton(b, 'Leavers', 3).click();
    await panel(b, 'Leavers').getByRole('button', { name: 'Leave group' }).click();
    await b.page.getByRole('group', { name: 'Leave this group?' }).getByRole('button', { name: 'yes' }).click();
    await waitFor('Bob no longer lists it', async () => (await groupsSection(b).getByRole('button', { name: /^Leavers\b/ }).count()) === 0);
    // Alice's list holds one other member: Carol.
    await membersButton(a, 'Leavers', 2).waitFor({ timeout: 30000 });
    await membersButton(a, 'Leavers', 2).click();
    // The member list proper (the creator's view also offers contacts to add below it).
    const names = panel(a, 'Leavers').locator('.group-members > ul .peer-name');
    await waitFor('Alice lists Carol beside herself', async () => (await names.allTextContents()).includes('Carol'));
    assert.deepEqual((await names.allTextContents()).sort(), ['Alice', 'Carol']);
  });

  test('a member offline at creation gets the group and its key when it returns', async () => {
    await c.context.close();
    await c.stop();
    await waitFor('Alice shows Carol offline', async () => (await contactRow(a, 'Carol')) === 'Carol (offline)');
    await createGroup(a, 'Later', [b, c]);
    await sendToGroup(a, 'Later', 'before Carol is back');

    c = await reopen(env, c, signaling);
    await openGroup(c, 'Later');
    await waitFor('Carol receives the key', async () => logged(c, 'received group key for Later') > 0);
    await membersButton(c, 'Later', 3).waitFor();
    await panel(c, 'Later').getByText('encrypted', { exact: true }).waitFor();
    // Her text reaches the others.
    await sendToGroup(c, 'Later', 'Carol is back');
    for (const app of [a, b]) {
      if (app === b) await openGroup(b, 'Later');
      await waitFor(`${app.name} shows Carol's text`, async () => (await shownInGroup(app, 'Later')).includes('Carol is back'));
    }
  });
});
