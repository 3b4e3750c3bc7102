// Starts the signaling server on a free loopback port and stops it by PID. A server can be
// restarted on the same port (the apps keep the URL they were given).
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { stopProcess } from './fixture.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export function signalingBinary() {
  if (process.env.LUMAFERN_SIGNALING_BIN) return process.env.LUMAFERN_SIGNALING_BIN;
  const buildDir = path.resolve(repoRoot, process.env.LUMAFERN_BUILD_DIR || 'build');
  return path.join(buildDir, 'apps/signaling/lumafern-signaling');
}

// Runs `lumafern-signaling --host 127.0.0.1 --port PORT` (0: a free port) and resolves once it
// printed "listening on HOST:PORT". The result has `url` (ws://127.0.0.1:PORT), `port`, `pid`,
// `output` (stderr logs) and `stop()`.
// `env` adds to the environment (secrets go there, not on the command line).
export async function startSignaling({ port = 0, args = [], env = {}, timeoutMs = 15000 } = {}) {
  const child = spawn(
    signalingBinary(),
    ['--host', '127.0.0.1', '--port', String(port), '--map-debounce-ms', '100', ...args],
    { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } },
  );
  const server = {
    pid: child.pid,
    child,
    stdout: '',
    stderr: '',
    exited: new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal }))),
  };
  child.stdout.setEncoding('utf8').on('data', (d) => (server.stdout += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (server.stderr += d));
  server.stop = () => stopSignaling(server);
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      stopSignaling(server);
      reject(new Error(`signaling server printed no port after ${timeoutMs} ms`));
    }, timeoutMs);
    child.stdout.on('data', () => {
      const m = server.stdout.match(/^listening on (\S+):(\d+)$/m);
      if (m && !server.url) {
        clearTimeout(timer);
        server.port = Number(m[2]);
        server.url = `ws://127.0.0.1:${server.port}`;
        resolve();
      }
    });
    server.exited.then(({ code, signal }) => {
      clearTimeout(timer);
      if (!server.url) reject(new Error(`signaling exited (${code ?? signal}):\n${server.stderr}`));
    });
  });
  return server;
}

// SIGTERM, then SIGKILL after `graceMs`; resolves with the exit status.
export function stopSignaling(server, graceMs = 5000) {
  return stopProcess(server, graceMs);
}

// Polls `probe` (async, truthy when done) every `intervalMs` until it holds or `timeoutMs` ran
// out; the error names `what` and the last value seen.
export async function waitFor(what, probe, { timeoutMs = 30000, intervalMs = 250 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what} (last: ${JSON.stringify(last)})`);
    }
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}
