// Prepares a data directory for the performance runs: identity A with one accepted contact B
// (B's key pinned) and a long encrypted conversation between them, written through
// `lumafern-cli batch`.
//
//   node tests/e2e/tools/fill-messages.mjs DATA_DIR [--count N] [--username U] [--password P]
//
// B is created in a temporary data directory (removed afterwards) only to learn its PeerId and
// X25519 public key. Every body is sealed by A's backend for the pair (A, B): the pair key is
// the same in both directions, so A opens B's messages as well as its own. Messages alternate
// A→B and B→A in id order, with timestamps spread over the last 60 days; A's own messages are
// marked read. The CLI binary is build/apps/client/native/lumafern-cli (LUMAFERN_BUILD_DIR or
// LUMAFERN_CLI override it).
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');

export const DEFAULTS = {
  count: 50000,
  username: 'perf-alice',
  password: 'perf-alice-password',
  displayName: 'Alice Perf',
  peerDisplayName: 'Bob Perf',
};

const DAY_MS = 24 * 60 * 60 * 1000;
const SPAN_MS = 60 * DAY_MS;
// Requests written to the process per write; answers are read while later ones are written.
const CHUNK = 1000;

export function cliBinary() {
  if (process.env.LUMAFERN_CLI) return process.env.LUMAFERN_CLI;
  const buildDir = path.resolve(repoRoot, process.env.LUMAFERN_BUILD_DIR || 'build');
  return path.join(buildDir, 'apps/client/native/lumafern-cli');
}

// One `lumafern-cli batch` process on a data directory. `call` sends one request, `callAll` many
// (pipelined); both resolve with the command's value and reject with its error text.
export function openBatch(dataDir) {
  const child = spawn(cliBinary(), ['batch'], {
    env: { ...process.env, LUMAFERN_DATA_DIR: dataDir },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  const waiting = [];
  let stderr = '';
  let buffered = '';
  let failure = null;
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));

  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  child.stdout.setEncoding('utf8').on('data', (data) => {
    buffered += data;
    let end;
    while ((end = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, end);
      buffered = buffered.slice(end + 1);
      const request = waiting.shift();
      if (!request) continue;
      const answer = JSON.parse(line);
      if (answer.ok) request.resolve(answer.value);
      else request.reject(new Error(`${request.cmd} failed: ${answer.error}`));
    }
  });
  exited.then((status) => {
    failure = new Error(`lumafern-cli exited (${status}):\n${stderr}`);
    for (const request of waiting.splice(0)) request.reject(failure);
  });
  child.stdin.on('error', () => {}); // a dead process is reported through `exited`

  const queue = (cmd) =>
    new Promise((resolve, reject) => {
      if (failure) reject(failure);
      else waiting.push({ cmd, resolve, reject });
    });
  const line = (cmd, args) => JSON.stringify({ cmd, args }) + '\n';

  return {
    pid: child.pid,
    call(cmd, args = {}) {
      const answer = queue(cmd);
      child.stdin.write(line(cmd, args));
      return answer;
    },
    // requests: [[cmd, args], ...]; resolves with the values in order.
    async callAll(requests) {
      const answers = [];
      for (let i = 0; i < requests.length; i += CHUNK) {
        const chunk = requests.slice(i, i + CHUNK);
        answers.push(...chunk.map(([cmd]) => queue(cmd)));
        if (!child.stdin.write(chunk.map(([cmd, args]) => line(cmd, args)).join(''))) {
          await new Promise((resolve) => child.stdin.once('drain', resolve));
        }
      }
      return Promise.all(answers);
    },
    async close() {
      child.stdin.end();
      const status = await exited;
      if (status !== 0) throw new Error(`lumafern-cli exited (${status}):\n${stderr}`);
    },
    kill() {
      if (child.exitCode === null) child.kill('SIGKILL');
    },
  };
}

// A small deterministic generator, so that message i always has the same text.
function generator(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const WORDS = (
  'the a to and of you I it is that in we for on this was be have with are not just so but ' +
  'what at do can if all my me your about will out up get like one know time now see there ' +
  'how when think good going then well right back really here did would could also still ' +
  'tomorrow today tonight meeting train coffee lunch dinner weekend photos project deadline ' +
  'harbour garden concert weather office call later maybe sure thanks great sounds perfect ' +
  'review draft budget flight hotel ticket museum bakery recipe bicycle mountain river'
).split(' ');

// The plaintext of message `index`: one to three sentences, mostly short, some long.
export function messageText(index) {
  const rand = generator(index * 2654435761);
  const sentences = 1 + Math.floor(rand() * rand() * 3);
  const parts = [];
  for (let s = 0; s < sentences; s++) {
    const length = 2 + Math.floor(rand() * rand() * 24);
    const words = [];
    for (let w = 0; w < length; w++) words.push(WORDS[Math.floor(rand() * WORDS.length)]);
    const sentence = words.join(' ');
    parts.push(sentence[0].toUpperCase() + sentence.slice(1) + (rand() < 0.2 ? '?' : '.'));
  }
  return parts.join(' ');
}

const CROCKFORD = '0123456789ABCDEFGHJKMNPQRSTVWXYZ';

// A ULID for a millisecond time: 10 characters of time, 16 of randomness.
export function ulid(timeMs) {
  let time = '';
  let t = timeMs;
  for (let i = 0; i < 10; i++) {
    time = CROCKFORD[t % 32] + time;
    t = Math.floor(t / 32);
  }
  let random = '';
  for (const byte of randomBytes(16)) random += CROCKFORD[byte % 32];
  return time + random;
}

// Strictly increasing times over the last 60 days ending now, so ids sort in time order.
function timestamps(count, now) {
  const step = Math.max(1, Math.floor(SPAN_MS / count));
  const rand = generator(count);
  const start = now - step * count;
  return Array.from({ length: count }, (_, i) => start + i * step + Math.floor(rand() * (step / 2)));
}

async function createIdentity(batch, { username, password, displayName }) {
  await batch.call('setup_identity', { username, password, displayName });
  const info = await batch.call('get_identity_info');
  const x25519 = await batch.call('get_x25519_public_key');
  return { peerId: info.public_key, x25519 };
}

export async function fillMessages({
  dataDir,
  username = DEFAULTS.username,
  password = DEFAULTS.password,
  count = DEFAULTS.count,
  displayName = DEFAULTS.displayName,
  peerDisplayName = DEFAULTS.peerDisplayName,
} = {}) {
  if (!dataDir) throw new Error('fillMessages: dataDir is required');
  if (!Number.isInteger(count) || count < 0) throw new Error(`fillMessages: bad count ${count}`);

  // B: only its public identity is needed.
  const peerDir = await mkdtemp(path.join(tmpdir(), 'lumafern-fill-peer-'));
  let b;
  try {
    const batch = openBatch(peerDir);
    try {
      b = await createIdentity(batch, {
        username: `${username}-peer`,
        password: `${password}-peer`,
        displayName: peerDisplayName,
      });
      await batch.close();
    } finally {
      batch.kill();
    }
  } finally {
    await rm(peerDir, { recursive: true, force: true });
  }

  const batch = openBatch(dataDir);
  try {
    const a = await createIdentity(batch, { username, password, displayName });
    await batch.call('db_save_known_key', { peerId: b.peerId, x25519Public: b.x25519 });
    await batch.call('db_add_contact', {
      peerId: b.peerId,
      displayName: peerDisplayName,
      status: 'accepted',
      direction: 'outgoing',
    });

    const bodies = await batch.callAll(
      Array.from({ length: count }, (_, i) => [
        'encrypt_for_peer',
        { remoteX25519PublicHex: b.x25519, remotePeerId: b.peerId, plaintext: messageText(i) },
      ]),
    );

    const times = timestamps(count, Date.now());
    const own = [];
    const inserts = bodies.map((body, i) => {
      const fromA = i % 2 === 0;
      const id = ulid(times[i]);
      if (fromA) own.push(id);
      return [
        'db_add_message',
        {
          message: {
            id,
            senderPeerId: fromA ? a.peerId : b.peerId,
            senderName: fromA ? displayName : peerDisplayName,
            recipientPeerId: fromA ? b.peerId : a.peerId,
            body,
            timestamp: times[i],
            encrypted: true,
            messageType: 'text',
          },
        },
      ];
    });
    const added = await batch.callAll(inserts);
    const skipped = added.filter((inserted) => !inserted).length;
    if (skipped) throw new Error(`${skipped} message ids were already stored`);

    const marks = [];
    for (let i = 0; i < own.length; i += CHUNK) {
      marks.push(['db_mark_delivered_batch', { ids: own.slice(i, i + CHUNK), status: 3 }]);
    }
    await batch.callAll(marks);
    await batch.close();
    return { peerIdA: a.peerId, peerIdB: b.peerId, x25519B: b.x25519, count };
  } finally {
    batch.kill();
  }
}

function parseArgs(argv) {
  const options = {};
  const rest = [];
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${flag} needs a value`);
      return argv[++i];
    };
    if (flag === '--count') options.count = Number(value());
    else if (flag === '--username') options.username = value();
    else if (flag === '--password') options.password = value();
    else if (flag.startsWith('--')) throw new Error(`unknown option ${flag}`);
    else rest.push(flag);
  }
  if (rest.length !== 1) throw new Error('expected one DATA_DIR');
  return { ...options, dataDir: path.resolve(rest[0]) };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`${e.message}\nusage: fill-messages.mjs DATA_DIR [--count N] [--username U] [--password P]`);
    process.exit(2);
  }
  const started = performance.now();
  fillMessages(options).then(
    (result) => {
      const seconds = ((performance.now() - started) / 1000).toFixed(1);
      console.log(JSON.stringify({ ...result, dataDir: options.dataDir, seconds: Number(seconds) }));
    },
    (e) => {
      console.error(e.message);
      process.exit(1);
    },
  );
}
