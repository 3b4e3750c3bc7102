// Helpers for group scenarios, through the screens: the sidebar's groups section, the group
// panel, creating a group and writing to it.
import { startApps } from './fixture.mjs';
import { enter, keysPinned, pairUp, sidebar } from './peers.mjs';

// Alice, Bob and Carol, each a contact of the other two with the keys pinned:
//   const { env, a, b, c } = await threeContacts(signaling);
export async function threeContacts(signaling) {
  const env = await startApps(3, { signalingUrl: signaling.url });
  try {
    const [a, b, c] = env.apps;
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await enter(c, { username: 'carol', displayName: 'Carol', setup: true });
    await pairUp(a, b, signaling);
    await pairUp(a, c, signaling);
    await pairUp(b, c, signaling);
    await keysPinned(a, b, c);
    return { env, a, b, c };
  } catch (e) {
    await env.stop();
    throw e;
  }
}

export function panel(app, group) {
  return app.page.getByRole('region', { name: `Group ${group}` });
}

export function groupsSection(app) {
  return sidebar(app).getByRole('region', { name: 'groups' });
}

// Opens a group from the sidebar, once it is listed there.
export async function openGroup(app, group) {
  const button = groupsSection(app).getByRole('button', { name: new RegExp(`^${group}\\b`) });
  await button.waitFor({ timeout: 60000 });
  await button.click();
  await panel(app, group).waitFor({ timeout: 10000 });
}

export async function createGroup(app, group, members) {
  await sidebar(app).getByRole('button', { name: '+ new group' }).click();
  const form = app.page.getByRole('form', { name: 'New group' });
  await form.getByLabel('Group name').fill(group);
  for (const member of members) await form.getByLabel(member.name, { exact: true }).check();
  await form.getByRole('button', { name: 'create' }).click();
  await panel(app, group).waitFor({ timeout: 10000 });
}

export async function sendToGroup(app, group, text) {
  const box = panel(app, group).getByLabel('Message', { exact: true });
  await box.fill(text);
  await box.press('Enter');
}

// The texts the group panel shows, in order.
export async function shownInGroup(app, group) {
  return panel(app, group).locator('.message-row .message-text').allTextContents();
}

export const membersButton = (app, group, count) => panel(app, group).getByRole('button', { name: `${count} members` });
