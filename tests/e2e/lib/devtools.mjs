// A Chromium driven over the DevTools protocol alone, for benchmarks. Playwright, while it is
// connected, has DevTools report every bridge frame and console call of its pages, which takes
// the browser much of its time; a client of its own enables nothing but what it asks for.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { freePort } from './engines.mjs';
import { CHROMIUM_ARGS, CHROMIUM_PATH } from './fixture.mjs';
import { waitFor } from './signaling.mjs';

// The web app's dev dependency.
const WebSocketClient = createRequire(new URL('../../../apps/client/web/package.json', import.meta.url))('ws');

// Starts a headless Chromium that serves DevTools on a free port; `stop()` ends it and removes
// its profile.
export async function launchDevtoolsBrowser() {
  const port = await freePort();
  const profile = await mkdtemp(path.join(tmpdir(), 'lumafern-bench-browser-'));
  const child = spawn(
    CHROMIUM_PATH,
    [
      ...CHROMIUM_ARGS,
      // What Playwright passes to a browser it launches: pages that are not in front keep their
      // timers and their share of the processor.
      '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows',
      '--disable-renderer-backgrounding',
      '--disable-ipc-flooding-protection',
      '--headless',
      `--remote-debugging-port=${port}`,
      `--user-data-dir=${profile}`,
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      'about:blank',
    ],
    { stdio: 'ignore' },
  );
  await waitFor('the browser listens', async () => (await fetch(`http://127.0.0.1:${port}/json/version`).catch(() => null))?.ok);
  return {
    port,
    async stop() {
      child.kill();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
      await rm(profile, { recursive: true, force: true, maxRetries: 5 });
    },
  };
}

// The browser (`target` null), one of its pages (the first whose address starts with `target`),
// or a target by id (`{ id }`), over the DevTools protocol, with only the domains asked for.
export async function devtools(port, target = null) {
  let url;
  if (target === null) {
    url = (await (await fetch(`http://127.0.0.1:${port}/json/version`)).json()).webSocketDebuggerUrl;
  } else {
    const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
    const match = (t) => (typeof target === 'string' ? t.type === 'page' && t.url.startsWith(target) : t.id === target.id);
    url = targets.find(match).webSocketDebuggerUrl;
  }
  const socket = new WebSocketClient(url, { maxPayload: 1 << 30 });
  await new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  });
  let id = 0;
  const pending = new Map();
  socket.on('message', (data) => {
    const message = JSON.parse(data);
    const waiter = pending.get(message.id);
    if (!waiter) return;
    pending.delete(message.id);
    if (message.error) waiter.reject(new Error(message.error.message));
    else waiter.resolve(message.result);
  });
  const send = (method, params = {}) =>
    new Promise((resolve, reject) => {
      pending.set(++id, { resolve, reject });
      socket.send(JSON.stringify({ id, method, params }));
    });
  return {
    send,
    // Runs `fn(arg)` in the page and resolves to its value.
    async run(fn, arg) {
      const expression = `(${fn})(${JSON.stringify(arg)})`;
      const { result, exceptionDetails } = await send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
      if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
      return result.value;
    },
    close: () => socket.close(),
  };
}

// Opens `url` in a browser context of its own (its own renderer) and answers the page's DevTools
// client; `script` (a function's source, when given) runs in the page before any of its own.
// `close()` ends the context.
export async function openPage(port, url, { script } = {}) {
  const browserLevel = await devtools(port);
  const { browserContextId } = await browserLevel.send('Target.createBrowserContext', { disposeOnDetach: false });
  const { targetId } = await browserLevel.send('Target.createTarget', { url: 'about:blank', browserContextId });
  const page = await devtools(port, { id: targetId });
  await page.send('Page.enable');
  if (script) await page.send('Page.addScriptToEvaluateOnNewDocument', { source: `(${script})()` });
  await page.send('Page.navigate', { url });
  return {
    ...page,
    async close() {
      page.close();
      await browserLevel.send('Target.disposeBrowserContext', { browserContextId }).catch(() => {});
      browserLevel.close();
    },
  };
}
