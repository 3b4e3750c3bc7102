import assert from 'node:assert/strict';
import { rm } from 'node:fs/promises';
import { test } from 'node:test';
import {
  bridgeCall,
  processGone,
  startApps,
  startProcess,
  startWindowedApp,
  tempDataDir,
} from '../lib/fixture.mjs';

test('one instance per data directory; SIGTERM runs the exit path', async () => {
  const dataDir = await tempDataDir();
  const first = startProcess({ dataDir });
  try {
    await first.ready;
    const second = startProcess({ dataDir });
    await assert.rejects(second.ready, /exited \(1\) before serving/);
    assert.match(second.stderr, /lumafern is already running with the data directory/);

    const status = await first.stop();
    assert.deepEqual(status, { code: 0, signal: null });
    // Without the cr-sqlite extension the change-feed finalisation reports its failure.
    if (/cr-sqlite extension not found/.test(first.stdout)) {
      assert.match(first.stderr, /\[db\] crsql_finalize error on exit: /);
    }
    // The lock went with the process: a new start on the same directory works.
    const third = startProcess({ dataDir });
    await third.ready;
    assert.deepEqual(await third.stop(), { code: 0, signal: null });
  } finally {
    await first.stop();
    await rm(dataDir, { recursive: true, force: true });
  }
});

test('the process plugin exits with the asked status and restarts in place', async () => {
  const env = await startApps(1);
  try {
    const app = env.apps[0];
    const firstUrl = app.url;
    assert.deepEqual(await bridgeCall(app.page, 'plugin:process|restart'), { id: 1, ok: true, value: null });
    // Same PID (the image is replaced), a new launch URL once the new process serves.
    const deadline = Date.now() + 30000;
    let urls = [];
    while (Date.now() < deadline) {
      urls = [...app.stdout.matchAll(/^LUMAFERN_URL=(\S+)$/gm)].map((m) => m[1]);
      if (urls.length === 2) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(urls.length, 2, app.stdout + app.stderr);
    assert.notEqual(urls[1], firstUrl);
    assert.equal(app.child.exitCode, null);

    await app.page.goto(urls[1]);
    assert.deepEqual(await bridgeCall(app.page, 'plugin:process|exit', { code: 3 }), {
      id: 1,
      ok: true,
      value: null,
    });
    assert.deepEqual(await app.exited, { code: 3, signal: null });
  } finally {
    await env.stop();
  }
});

// The app's window: a headless Chromium started by `lumafern` itself, reached over CDP.
test('the window goes with the app when the app is killed', async (t) => {
  const app = await startWindowedApp();
  try {
    const { page } = await app.connect();
    assert.equal(await page.title(), 'lumafern');
    const pids = app.browserPids();
    assert.ok(pids.length > 1, `the browser and its helpers: ${pids}`);

    process.kill(app.pid, 'SIGKILL');
    const killed = Date.now();
    assert.deepEqual(await app.exited, { code: null, signal: 'SIGKILL' });
    let left = pids;
    while (left.length > 0 && Date.now() - killed < 20000) {
      await new Promise((r) => setTimeout(r, 20));
      left = [...pids, ...app.browserPids()].filter((pid) => !processGone(pid));
    }
    assert.deepEqual(left, [], 'browser processes outlived the app');
    t.diagnostic(`all ${pids.length} browser processes gone ${Date.now() - killed} ms after SIGKILL`);
  } finally {
    await app.stop();
  }
});

test('on SIGTERM the page sees its bridge close before the window goes', async () => {
  const app = await startWindowedApp();
  try {
    const { page } = await app.connect();
    await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const ws = new WebSocket(`ws://${location.host}/bridge`);
          window.bridgeClosed = new Promise((r) =>
            ws.addEventListener('close', (e) => r({ code: e.code, clean: e.wasClean })),
          );
          ws.onopen = resolve;
          ws.onerror = () => reject(new Error('bridge WebSocket refused'));
        }),
    );
    const closed = page.evaluate(() => window.bridgeClosed);
    process.kill(app.pid, 'SIGTERM');
    // The answer comes from the page itself: it was still there when its bridge closed.
    assert.deepEqual(await closed, { code: 1001, clean: true });
    assert.deepEqual(await app.exited, { code: 0, signal: null });
  } finally {
    await app.stop();
  }
});
