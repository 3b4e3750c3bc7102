// Starts `lumafern --no-window` instances on temporary data directories and opens each in its
// own Chromium context. Everything started here is stopped by PID.
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const CHROMIUM_PATH = process.env.LUMAFERN_TEST_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];
const DISABLED_FEATURES = ['WebRtcHideLocalIpsWithMdns'];

export function lumafernBinary() {
  if (process.env.LUMAFERN_BIN) return process.env.LUMAFERN_BIN;
  const buildDir = path.resolve(repoRoot, process.env.LUMAFERN_BUILD_DIR || 'build');
  return path.join(buildDir, 'apps/client/native/lumafern');
}

// Runs the app binary with `args` and `env`; resolves once the process printed `LUMAFERN_URL=`
// (or rejects if it exits first). `output` collects everything it writes.
export function startProcess({ dataDir, args = ['--no-window'], env = {}, timeoutMs = 30000 }) {
  const child = spawn(lumafernBinary(), args, {
    env: { ...process.env, LUMAFERN_DATA_DIR: dataDir, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const app = {
    pid: child.pid,
    child,
    dataDir,
    stdout: '',
    stderr: '',
    exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))),
  };
  child.stdout.setEncoding('utf8').on('data', (d) => (app.stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (app.stderr += d));
  app.ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no LUMAFERN_URL after ${timeoutMs} ms`)), timeoutMs);
    child.stdout.on('data', () => {
      const m = app.stdout.match(/^LUMAFERN_URL=(\S+)$/m);
      if (m && !app.url) {
        clearTimeout(timer);
        app.url = m[1];
        app.origin = new URL(m[1]).origin;
        resolve(app);
      }
    });
    app.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      if (!app.url) reject(new Error(`lumafern exited (${code ?? signal}) before serving:\n${app.stderr}`));
    });
  });
  app.stop = () => stopProcess(app);
  return app;
}

// SIGTERM, then SIGKILL after `graceMs`; resolves with the exit status.
export async function stopProcess(app, graceMs = 10000) {
  if (app.child.exitCode === null && app.child.signalCode === null) {
    process.kill(app.pid, 'SIGTERM');
    const timer = setTimeout(() => {
      if (app.child.exitCode === null && app.child.signalCode === null) process.kill(app.pid, 'SIGKILL');
    }, graceMs);
    const status = await app.exited;
    clearTimeout(timer);
    return status;
  }
  return app.exited;
}

export async function tempDataDir() {
  return mkdtemp(path.join(tmpdir(), 'lumafern-e2e-'));
}

// `disableFeatures` adds to the Chromium features switched off for every test (one
// --disable-features switch: Chromium reads only the last one given); `args` are further flags.
export async function launchBrowser({ disableFeatures = [], args = [] } = {}) {
  const features = [...DISABLED_FEATURES, ...disableFeatures].join(',');
  return chromium.launch({
    executablePath: CHROMIUM_PATH,
    args: [...CHROMIUM_ARGS, `--disable-features=${features}`, ...args],
    headless: true,
  });
}

// `count` apps, each on its own data directory, each opened in its own browser context.
//   const env = await startApps(2, { signalingUrl });
//   env.apps[0].page ...; await env.stop();
export async function startApps(count, { signalingUrl, env = {}, disableFeatures } = {}) {
  const result = { apps: [], browser: null };
  result.stop = async () => {
    if (result.browser) await result.browser.close().catch(() => {});
    for (const app of result.apps) {
      await app.stop().catch(() => {});
      await rm(app.dataDir, { recursive: true, force: true });
    }
  };
  try {
    result.browser = await launchBrowser({ disableFeatures });
    for (let i = 0; i < count; i++) {
      const dataDir = await tempDataDir();
      const app = startProcess({
        dataDir,
        env: { ...(signalingUrl ? { LUMAFERN_SIGNALING_URL: signalingUrl } : {}), ...env },
      });
      result.apps.push(app);
      await app.ready;
      app.context = await result.browser.newContext();
      app.page = await app.context.newPage();
      await app.page.goto(app.url);
    }
  } catch (e) {
    await result.stop();
    throw e;
  }
  return result;
}

// Calls a backend command from inside the page over a WebSocket of its own to /bridge, without
// any of the frontend's code. Resolves with the raw answer {id, ok, value|error}.
export function bridgeCall(page, cmd, args = {}) {
  return page.evaluate(
    async ([cmd, args]) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('bridge WebSocket refused'));
      });
      const answer = new Promise((resolve, reject) => {
        ws.onmessage = (e) => resolve(JSON.parse(e.data));
        ws.onclose = (e) => reject(new Error(`bridge closed before answering (${e.code})`));
      });
      ws.send(JSON.stringify({ id: 1, cmd, args }));
      const result = await answer;
      ws.close();
      return result;
    },
    [cmd, args],
  );
}
