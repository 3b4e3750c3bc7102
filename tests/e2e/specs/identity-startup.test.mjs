// Start-up flow: first run into set-up, a later start into unlock, an old unprotected key file
// into migration. Each flow keeps its data directory and browser context across backend processes.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  ed25519PublicKeyHex,
  openSession,
  routeOf,
  setUpIdentity,
  shownPublicKey,
  submitUnlock,
  waitForMainScreen,
  waitForRoute,
} from '../lib/identity.mjs';

const USERNAME = 'alice';
const PASSWORD = 'Correct-Horse-42';

async function exists(file) {
  return stat(file).then(
    () => true,
    () => false,
  );
}

describe('first run, then a later start', () => {
  let session;
  let publicKey;
  before(async () => {
    session = await openSession();
    // Every history entry the page pushes (the start-up gate must only ever replace).
    await session.context.addInitScript(() => {
      const pushed = JSON.parse(sessionStorage.getItem('e2e:pushed') || '[]');
      const push = history.pushState.bind(history);
      history.pushState = (state, title, url) => {
        pushed.push(String(url));
        sessionStorage.setItem('e2e:pushed', JSON.stringify(pushed));
        return push(state, title, url);
      };
      window.__initialHistoryLength = history.length;
    });
  });
  after(async () => {
    await session?.close();
  });

  it('a fresh start replaces "/" with "/setup" and keeps no unlock page in the history', async () => {
    const { page } = session;
    await session.start();
    await waitForRoute(page, '/setup');
    await page.getByRole('button', { name: 'Enter', exact: true }).waitFor();
    assert.deepEqual(
      await page.evaluate(() => ({
        pushed: JSON.parse(sessionStorage.getItem('e2e:pushed') || '[]'),
        grew: history.length - window.__initialHistoryLength,
      })),
      { pushed: [], grew: 0 },
    );
    // Going back leaves the app (to the blank page the context started on), never to "/unlock".
    await page.goBack();
    assert.notEqual(await page.evaluate(() => location.pathname), '/unlock');
    await page.goForward();
    await waitForRoute(page, '/setup');
  });

  it('set-up reaches the main screen with the derived identity', async () => {
    const { page } = session;
    await setUpIdentity(page, { username: USERNAME, password: PASSWORD });
    await page.getByRole('complementary', { name: 'Sidebar' }).waitFor();
    publicKey = await shownPublicKey(page);
    // The key on screen is the one the backend stored the verifier of.
    const verifier = await readFile(path.join(session.dataDir, 'identity.verifier'), 'utf8');
    assert.equal(verifier, createHash('sha256').update(Buffer.from(publicKey, 'hex')).digest('hex'));
    assert.equal(await readFile(path.join(session.dataDir, 'username.txt'), 'utf8'), USERNAME);
    const identity = page.getByRole('region', { name: 'Identity', exact: true });
    assert.equal((await identity.getByLabel('Fingerprint').textContent()).trim(), publicKey.slice(-6));
    assert.match(
      await page.getByRole('complementary', { name: 'Sidebar' }).textContent(),
      new RegExp(`${USERNAME}.*${publicKey.slice(-6)}`),
    );
  });

  it('a new backend process asks only for the password and says "Wrong password" on a wrong one', async () => {
    const { page } = session;
    await session.restart();
    await waitForRoute(page, '/unlock');
    await page.getByText('Enter your password to unlock your identity.').waitFor();
    assert.equal(await page.getByLabel('Username', { exact: true }).count(), 0);

    await submitUnlock(page, { password: 'not-the-password' });
    await page.getByRole('alert').filter({ hasText: 'Wrong password' }).waitFor();
    assert.equal((await page.getByRole('alert').textContent()).trim(), 'Wrong password');
    assert.equal(await routeOf(page), '/unlock');

    // The form stays usable: the right password opens the same identity.
    await submitUnlock(page, { password: PASSWORD });
    await waitForMainScreen(page);
    assert.equal(await shownPublicKey(page), publicKey);
  });
});

describe('an old unprotected "identity.key"', () => {
  let session;
  before(async () => {
    session = await openSession();
  });
  after(async () => {
    await session?.close();
  });

  it('lands in migration mode and reaches the main screen without a second unlock', async () => {
    const { page, dataDir } = session;
    const seed = randomBytes(32);
    await writeFile(path.join(dataDir, 'identity.key'), seed);
    await session.start();

    await waitForRoute(page, '/unlock');
    assert.deepEqual(await page.evaluate(() => history.state?.usr), { migrate: true });
    await page
      .getByText("Set a password to encrypt your identity key. You'll need this password each time you launch.")
      .waitFor();
    // No username is stored in this form, so the screen asks for one.
    await submitUnlock(page, {
      username: 'carol',
      password: 'Migrated-Pass-7',
      buttonName: 'Encrypt & Unlock',
    });
    await waitForMainScreen(page);

    // The migrated identity is the one in the old file, now sealed under the password.
    assert.equal(await shownPublicKey(page), ed25519PublicKeyHex(seed));
    assert.equal(await exists(path.join(dataDir, 'identity.key')), false);
    assert.equal((await readFile(path.join(dataDir, 'identity.key.enc'))).length, 76);

    // A later start needs the password, not another migration.
    await session.restart();
    await waitForRoute(page, '/unlock');
    assert.notDeepEqual(await page.evaluate(() => history.state?.usr), { migrate: true });
    await page.getByRole('button', { name: 'Unlock', exact: true }).waitFor();
  });
});
