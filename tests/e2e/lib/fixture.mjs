// Starts `lumafern --no-window` instances on temporary data directories and opens each in its
// own Chromium context, or `lumafern` with its own window (headless) reached over CDP.
// Everything started here is stopped by PID.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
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

// The default readiness of startProcess: `--no-window` printed its launch URL (kept as app.url).
function urlPrinted(app) {
  const m = app.stdout.match(/^LUMAFERN_URL=(\S+)$/m);
  if (!m) return false;
  app.url = m[1];
  app.origin = new URL(m[1]).origin;
  return true;
}

// Runs the app binary with `args` and `env`; `app.ready` resolves once `readyWhen(app)` holds
// after some output (by default: the process printed `LUMAFERN_URL=`), or rejects if it exits
// first. `app.stdout` and `app.stderr` collect everything it writes.
export function startProcess({
  dataDir,
  binary = lumafernBinary(),
  args = ['--no-window'],
  env = {},
  timeoutMs = 30000,
  readyWhen = urlPrinted,
  waitingFor = 'LUMAFERN_URL',
}) {
  const child = spawn(binary, args, {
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
  let isReady = false;
  app.ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no ${waitingFor} after ${timeoutMs} ms`)), timeoutMs);
    child.stdout.on('data', () => {
      if (!isReady && readyWhen(app)) {
        isReady = true;
        clearTimeout(timer);
        resolve(app);
      }
    });
    app.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      if (!isReady) reject(new Error(`lumafern exited (${code ?? signal}) before serving:\n${app.stderr}`));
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
// `args`: further Chromium flags (fake capture devices, ...).
export async function startApps(count, { signalingUrl, env = {}, disableFeatures, args } = {}) {
  const result = { apps: [], browser: null };
  result.stop = async () => {
    if (result.browser) await result.browser.close().catch(() => {});
    for (const app of result.apps) {
      await app.stop().catch(() => {});
      await rm(app.dataDir, { recursive: true, force: true });
    }
  };
  try {
    result.browser = await launchBrowser({ disableFeatures, args });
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
// In the page: one bridge command on a WebSocket of its own; resolves to the answer frame.
export async function bridgeCallInPage([cmd, args]) {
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
}

export function bridgeCall(page, cmd, args = {}) {
  return page.evaluate(bridgeCallInPage, [cmd, args]);
}

// Process trees, read from /proc.

// [pid, ppid] of every process.
function processTable() {
  const table = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      table.push([Number(name), ppid]);
    } catch {
      // Gone meanwhile.
    }
  }
  return table;
}

// `root` and all its descendants, parents before children; empty when `root` is gone. For
// signalling a whole tree (a browser with its renderers):
//   for (const pid of processTree(browserPid)) process.kill(pid, 'SIGSTOP');
export function processTree(root) {
  const children = new Map();
  let found = false;
  for (const [pid, ppid] of processTable()) {
    if (pid === root) found = true;
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(pid);
  }
  if (!found) return [];
  const tree = [root];
  for (let i = 0; i < tree.length; i++) tree.push(...(children.get(tree[i]) ?? []));
  return tree;
}

// True when `pid` no longer runs: no such process, or a zombie nobody has reaped yet.
export function processGone(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /^[ZX]$/.test(stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3));
  } catch {
    return true;
  }
}

// Live processes whose command line contains `text`.
export function processesWith(text) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(text) && !processGone(name)) {
        found.push(Number(name));
      }
    } catch {
      // Gone meanwhile.
    }
  }
  return found;
}

// `lumafern` with its own window: Debian's Chromium, headless, with remote debugging on a free
// loopback port. `ready` resolves once the window's page has opened the bridge and the browser
// serves CDP (its port is in <profile>/DevToolsActivePort).
//   const app = await startWindowedApp();
//   const { page } = await app.connect();   // the app's own page, over CDP
//   process.kill(app.pid, 'SIGKILL'); ... app.browserPids() ...; await app.stop();
// Without `dataDir` a temporary one is made, and removed by stop().
export async function startWindowedApp({ dataDir, env = {}, disableFeatures = [], timeoutMs = 60000 } = {}) {
  const ownDir = !dataDir;
  dataDir ??= await tempDataDir();
  const profileDir = path.join(dataDir, 'chromium-profile');
  const portFile = path.join(profileDir, 'DevToolsActivePort');
  await rm(portFile, { force: true });
  const flags = [
    '--headless=new',
    '--remote-debugging-port=0',
    ...CHROMIUM_ARGS,
    `--disable-features=${[...DISABLED_FEATURES, ...disableFeatures].join(',')}`,
  ];
  const app = startProcess({
    dataDir,
    args: [],
    env: { LUMAFERN_CHROMIUM: CHROMIUM_PATH, LUMAFERN_CHROMIUM_FLAGS: flags.join(' '), ...env },
    timeoutMs,
    readyWhen: (a) => /^\[shell\] bridge connected$/m.test(a.stdout),
    waitingFor: '"[shell] bridge connected"',
  });
  app.profileDir = profileDir;
  let connection = null;

  // Every live process of the window's Chromium, whether or not the app is still its parent:
  // each one carries the profile in its command line (the browser passes it on to its helpers),
  // and anything they started is taken as well.
  app.browserPids = () => {
    const pids = new Set(processesWith(`--user-data-dir=${profileDir}`));
    for (const pid of [...pids]) for (const p of processTree(pid)) pids.add(p);
    return [...pids];
  };

  // Connects to the browser over CDP; resolves with the browser and the app's page.
  app.connect = async () => {
    if (connection) return connection;
    const [port, browserPath] = (await readFile(portFile, 'utf8')).split('\n');
    const browser = await chromium.connectOverCDP(`ws://127.0.0.1:${port}${browserPath}`);
    const context = browser.contexts()[0];
    const isApp = (p) => p.url().startsWith('http://127.0.0.1:');
    const page = context.pages().find(isApp) ?? (await context.waitForEvent('page', { predicate: isApp }));
    app.origin = new URL(page.url()).origin;
    connection = { browser, page };
    return connection;
  };

  // SIGTERM to the app (which closes its window), then SIGKILL to any of the browser's
  // processes still there; resolves with the app's exit status.
  app.stop = async () => {
    const status = await stopProcess(app);
    if (connection) await connection.browser.close().catch(() => {});
    for (const pid of app.browserPids()) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Gone meanwhile.
      }
    }
    if (ownDir) await rm(dataDir, { recursive: true, force: true });
    return status;
  };

  try {
    await app.ready;
    const deadline = Date.now() + timeoutMs;
    while (!(await readFile(portFile, 'utf8').catch(() => '')).includes('\n')) {
      if (Date.now() > deadline) throw new Error(`no ${portFile} after ${timeoutMs} ms`);
      await new Promise((r) => setTimeout(r, 50));
    }
  } catch (e) {
    await app.stop();
    throw e;
  }
  return app;
}
