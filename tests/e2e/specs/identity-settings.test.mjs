// The identity parts of the settings screen (rotation, reset) and the main screen's error
// boundary with its crash report, on one identity set up once.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFile, stat } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  openSession,
  openSettings,
  setUpIdentity,
  settingsSection,
  shownPublicKey,
  waitForMainScreen,
  waitForRoute,
} from '../lib/identity.mjs';

const sha256Hex = (hex) => createHash('sha256').update(Buffer.from(hex, 'hex')).digest('hex');

describe('settings on an unlocked identity', () => {
  let session;
  before(async () => {
    session = await openSession();
    await session.start();
    await setUpIdentity(session.page, { username: 'dave', password: 'First-Password-1' });
  });
  after(async () => {
    await session?.close();
  });

  it('rotation reloads the interface and shows the new key', async () => {
    const { page, dataDir } = session;
    const oldKey = await shownPublicKey(page);
    const rotate = settingsSection(page, 'Rotate Identity');
    await rotate.getByRole('button', { name: 'Rotate keypair' }).click();
    await rotate.getByLabel('Current password', { exact: true }).fill('First-Password-1');
    await rotate.getByLabel('New username', { exact: true }).fill('dave2');
    await rotate.getByLabel('New password (min 8 characters)', { exact: true }).fill('Second-Password-2');
    await rotate.getByLabel('Confirm new password', { exact: true }).fill('Second-Password-2');
    const reloaded = page.waitForEvent('load', { timeout: 20000 });
    await rotate.getByRole('button', { name: 'Confirm rotation' }).click();
    await reloaded;

    // The backend still holds the (new) identity, so the gate opens straight onto the main screen.
    await waitForMainScreen(page);
    const newKey = await shownPublicKey(page);
    assert.notEqual(newKey, oldKey);
    assert.equal(await readFile(path.join(dataDir, 'identity.verifier'), 'utf8'), sha256Hex(newKey));
    assert.equal(await readFile(path.join(dataDir, 'username.txt'), 'utf8'), 'dave2');
    // The display name survives the rotation.
    const sidebar = page.getByRole('complementary', { name: 'Sidebar' });
    assert.match(await sidebar.textContent(), new RegExp(`dave.*${newKey.slice(-6)}`));
  });

  it('a thrown render error shows "Something went wrong" and is kept under "Crash Reporting"', async () => {
    const { page } = session;
    await waitForMainScreen(page);
    await page.evaluate(() =>
      window.dispatchEvent(new CustomEvent('lumafern:simulate-render-error', { detail: 'boom' })),
    );
    const alert = page.getByRole('alert').filter({ hasText: 'Something went wrong' });
    await alert.waitFor();
    assert.match(await alert.textContent(), /boom/);
    assert.equal(await page.getByRole('button', { name: 'Settings', exact: true }).count(), 0);

    // "try again" draws the main screen anew.
    await alert.getByRole('button', { name: 'try again' }).click();
    await waitForMainScreen(page);

    // The report is stored by the backend: it is still listed after a reload.
    await page.reload();
    await waitForMainScreen(page);
    await openSettings(page);
    const crash = settingsSection(page, 'Crash Reporting');
    await crash.getByRole('button', { name: /^View crash reports \([1-9]\d*\)$/ }).click();
    const entry = crash
      .getByRole('list', { name: 'Crash reports' })
      .getByRole('listitem')
      .filter({ hasText: 'view-error-boundary' });
    await entry.first().waitFor();
    assert.equal(await entry.count(), 1);
    assert.match(await entry.textContent(), /boom/);
    assert.match(await entry.textContent(), /v0\.6\.4/);
  });

  it('reset reloads into "/setup" and removes the identity files', async () => {
    const { page, dataDir } = session;
    await openSettings(page);
    const danger = settingsSection(page, 'Danger Zone');
    await danger.getByRole('button', { name: 'Reset identity' }).click();
    const reloaded = page.waitForEvent('load', { timeout: 20000 });
    await danger.getByRole('button', { name: 'Confirm reset' }).click();
    await reloaded;
    await waitForRoute(page, '/setup');
    await page.getByRole('button', { name: 'Enter', exact: true }).waitFor();
    for (const file of ['username.txt', 'identity.verifier', 'display_name.txt']) {
      await assert.rejects(stat(path.join(dataDir, file)), { code: 'ENOENT' }, file);
    }
  });
});
