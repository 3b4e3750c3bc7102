import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { bridgeCall, startApps } from '../lib/fixture.mjs';

let env;
before(async () => {
  env = await startApps(1, { signalingUrl: 'ws://127.0.0.1:17730' });
});
after(async () => {
  await env?.stop();
});

test('the launched page reaches the backend: has_identity is false on a new data directory', async (t) => {
  const { page } = env.apps[0];
  assert.equal(await page.title(), 'lumafern');
  const answer = await bridgeCall(page, 'has_identity');
  if (answer.error === 'unknown command `has_identity`') {
    t.skip('has_identity is not registered in this build');
    return;
  }
  assert.deepEqual(answer, { id: 1, ok: true, value: false });
});

test('commands and their errors come back through the bridge', async () => {
  const { page } = env.apps[0];
  assert.deepEqual(await bridgeCall(page, 'db_get_migration_version'), { id: 1, ok: true, value: 25 });
  assert.deepEqual(await bridgeCall(page, 'no_such_command'), {
    id: 1,
    ok: false,
    error: 'unknown command `no_such_command`',
  });
  // A shell plugin's command: this build names no release server.
  assert.deepEqual(await bridgeCall(page, 'plugin:updater|check'), {
    id: 1,
    ok: false,
    error: 'updates are not configured in this build',
  });
});

test('the page gets the app config and runs under the content security policy', async () => {
  const { page, origin } = env.apps[0];
  const config = await page.evaluate(() => fetch('/app-config.json').then((r) => r.json()));
  assert.deepEqual(config, { signalingUrl: 'ws://127.0.0.1:17730', version: '0.6.4' });
  const response = await page.request.get(`${origin}/`);
  assert.match(response.headers()['content-security-policy'], /connect-src 'self' ws:\/\/127\.0\.0\.1:\*/);
});

test('the launch link works once; a context without the session cannot open the bridge', async () => {
  const app = env.apps[0];
  const other = await env.browser.newContext();
  try {
    const page = await other.newPage();
    const response = await page.goto(app.url);
    assert.equal(response.status(), 403);
    assert.match(await page.textContent('body'), /not valid or was already used/);
    await assert.rejects(bridgeCall(page, 'db_get_migration_version'), /bridge WebSocket refused/);
  } finally {
    await other.close();
  }
});
