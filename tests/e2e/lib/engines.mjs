// Redis and a TURN server (coturn) for the scenarios with several signaling instances and relayed
// connections: each on a free loopback port, writing nothing outside a temporary directory, and
// stopped by PID. A missing binary fails the test with the package that provides it.
import { spawn, spawnSync } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { stopProcess } from './fixture.mjs';
import { waitFor } from './signaling.mjs';

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function requireBinary(name, pkg) {
  const found = spawnSync('sh', ['-c', 'command -v "$0"', name], { encoding: 'utf8' });
  if (found.status !== 0) throw new Error(`${name} is not installed (Debian package ${pkg}; scripts/setup installs it)`);
}

function startChild(bin, args, opts = {}) {
  const child = spawn(bin, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  const proc = { pid: child.pid, child, output: '' };
  child.stdout.setEncoding('utf8').on('data', (d) => (proc.output += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (proc.output += d));
  proc.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return proc;
}

function portOpen(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Resolves with `proc` once it accepts connections on its port; stops it and fails with its
// output when it exits or does not listen in time.
async function listening(proc, name) {
  try {
    await waitFor(`${name} listening`, async () => proc.child.exitCode === null && (await portOpen(proc.port)), { timeoutMs: 15000, intervalMs: 100 });
  } catch (e) {
    await proc.stop();
    throw new Error(`${e.message}\n${proc.output}`);
  }
  return proc;
}

// redis-server without persistence; `url` is redis://127.0.0.1:PORT.
export async function startRedis() {
  requireBinary('redis-server', 'redis-server');
  const port = await freePort();
  const dir = await mkdtemp(path.join(os.tmpdir(), 'lumafern-redis-'));
  const proc = startChild('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', dir]);
  proc.port = port;
  proc.url = `redis://127.0.0.1:${port}`;
  proc.stop = async () => {
    await stopProcess(proc, 5000);
    await rm(dir, { recursive: true, force: true });
  };
  return listening(proc, 'redis-server');
}

// turnserver in the shared-secret mode on 127.0.0.1 (UDP and TCP on one port, relays on
// 127.0.0.1 in a small port range), no TLS, no CLI, its database and pid file in a temporary
// directory. `urls` are the turn: URLs for --turn-url.
export async function startTurn({ secret, realm = 'lumafern.test' }) {
  requireBinary('turnserver', 'coturn');
  const port = await freePort();
  const dir = await mkdtemp(path.join(os.tmpdir(), 'lumafern-turn-'));
  const relayBase = 40000 + Math.floor(Math.random() * 20000);
  const proc = startChild('turnserver', [
    '-n',
    '--listening-ip', '127.0.0.1',
    '--relay-ip', '127.0.0.1',
    '--listening-port', String(port),
    '--min-port', String(relayBase),
    '--max-port', String(relayBase + 200),
    '--use-auth-secret',
    '--static-auth-secret', secret,
    '--realm', realm,
    '--no-tls',
    '--no-dtls',
    '--no-cli',
    '--allow-loopback-peers',
    '--log-file', 'stdout',
    '--simple-log',
    '--pidfile', path.join(dir, 'turnserver.pid'),
    '--userdb', path.join(dir, 'turndb.sqlite'),
  ]);
  proc.port = port;
  proc.urls = [`turn:127.0.0.1:${port}?transport=udp`, `turn:127.0.0.1:${port}?transport=tcp`];
  proc.stop = async () => {
    await stopProcess(proc, 5000);
    await rm(dir, { recursive: true, force: true });
  };
  return listening(proc, 'turnserver');
}
