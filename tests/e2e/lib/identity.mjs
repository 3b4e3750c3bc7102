// Helpers for the identity screens: one backend process at a time on a data directory that
// outlives it, opened in a browser context that outlives the process too, plus the screen steps
// (set-up, unlock, settings) written once with the labels the user sees.
import { createPrivateKey, createPublicKey } from 'node:crypto';
import { createServer } from 'node:net';
import { rm } from 'node:fs/promises';
import { launchBrowser, startProcess, tempDataDir } from './fixture.mjs';

// A loopback port with nothing listening on it: the set-up screen's health check fails at once
// instead of reaching a signaling server some other test left on the default port.
export async function closedLoopbackPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// One data directory, one browser context, and whichever backend process currently serves them.
//   const s = await openSession();
//   await s.start(); ... await s.restart(); ... await s.close();
// `start` launches lumafern on the data directory and opens its launch link in the context (the
// link redirects to "/", so the start-up gate runs); `restart` stops the process by PID and does
// the same with a new one. Each process has its own port, so localStorage does not carry over.
export async function openSession({ browser, viewport = { width: 1100, height: 760 } } = {}) {
  const ownBrowser = !browser;
  const signalingUrl = `ws://127.0.0.1:${await closedLoopbackPort()}`;
  const session = {
    dataDir: await tempDataDir(),
    browser: browser ?? (await launchBrowser()),
    app: null,
    context: null,
    page: null,
  };
  session.context = await session.browser.newContext({ viewport });
  session.page = await session.context.newPage();

  session.start = async ({ beforeLoad, binary, env = {} } = {}) => {
    const app = startProcess({
      dataDir: session.dataDir,
      binary,
      env: { LUMAFERN_SIGNALING_URL: signalingUrl, ...env },
    });
    session.app = app;
    await app.ready;
    if (beforeLoad) await beforeLoad(session);
    await session.page.goto(app.url);
    return app;
  };
  session.stopApp = async () => {
    if (session.app) await session.app.stop();
    session.app = null;
  };
  session.restart = async (options) => {
    await session.stopApp();
    return session.start(options);
  };
  session.close = async () => {
    await session.context.close().catch(() => {});
    if (ownBrowser) await session.browser.close().catch(() => {});
    await session.stopApp().catch(() => {});
    await rm(session.dataDir, { recursive: true, force: true });
  };
  return session;
}

// The route the single-page app shows (the pathname of the page's URL).
export async function routeOf(page) {
  return page.evaluate(() => location.pathname);
}

export async function waitForRoute(page, pathname, timeout = 15000) {
  await page.waitForFunction((p) => location.pathname === p, pathname, { timeout });
}

// The main screen is up once its footer's "Settings" button is.
export async function waitForMainScreen(page) {
  await page.getByRole('button', { name: 'Settings', exact: true }).waitFor({ timeout: 20000 });
  await waitForRoute(page, '/');
}

// From "/setup": the landing view's "Enter" (unless the form is already shown), then the form;
// waits for the main screen.
export async function setUpIdentity(page, { username, password }) {
  await waitForRoute(page, '/setup');
  const enter = page.getByRole('button', { name: 'Enter', exact: true });
  const form = page.getByRole('form', { name: 'Create identity' });
  await enter.or(form).first().waitFor();
  if (await enter.isVisible()) await enter.click();
  await page.getByLabel('Username', { exact: true }).fill(username);
  await page.getByLabel('Password (min 8 characters)', { exact: true }).fill(password);
  await page.getByLabel('Confirm password', { exact: true }).fill(password);
  await page.getByRole('button', { name: 'Create Identity' }).click();
  await waitForMainScreen(page);
}

// Fills the unlock form (username only when the screen asks for it) and presses its button.
export async function submitUnlock(page, { password, username, buttonName = 'Unlock' }) {
  if (username !== undefined) await page.getByLabel('Username', { exact: true }).fill(username);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByRole('button', { name: buttonName, exact: true }).click();
}

// Opens the settings screen from the main screen; returns the "Settings" region.
export async function openSettings(page) {
  const settings = page.getByRole('region', { name: 'Settings', exact: true });
  if (!(await settings.isVisible())) {
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
  }
  await settings.waitFor();
  return settings;
}

export function settingsSection(page, name) {
  return page
    .getByRole('region', { name: 'Settings', exact: true })
    .getByRole('region', { name, exact: true });
}

// The public key the "Identity" section shows, once the identity record has arrived.
export async function shownPublicKey(page) {
  await openSettings(page);
  const key = settingsSection(page, 'Identity').getByLabel('Public key', { exact: true });
  await key.filter({ hasText: /^[0-9a-f]{64}$/ }).waitFor({ timeout: 15000 });
  return (await key.textContent()).trim();
}

// The Ed25519 public key (64 lower-case hex digits) for a 32-byte seed, computed here with
// Node's own crypto so the tests do not trust the application for the expected value.
export function ed25519PublicKeyHex(seed) {
  if (seed.length !== 32) throw new Error('an Ed25519 seed is 32 bytes');
  // PKCS#8 wrapping of a raw Ed25519 seed (RFC 8410).
  const prefix = Buffer.from('302e020100300506032b657004220420', 'hex');
  const privateKey = createPrivateKey({ key: Buffer.concat([prefix, seed]), format: 'der', type: 'pkcs8' });
  const spki = createPublicKey(privateKey).export({ format: 'der', type: 'spki' });
  return spki.subarray(spki.length - 32).toString('hex');
}
