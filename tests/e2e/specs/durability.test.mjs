// The store survives the backend being killed (SIGKILL) in the middle of a stream of writes sent
// through the real bridge: after a restart on the same data directory every write the backend
// had answered is there, a batch of messages is there whole or not at all, nothing else appeared,
// and SQLite's integrity check passes.
//
//   DURABILITY_ROUNDS=20 node --test specs/durability.test.mjs   several rounds in a row
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { bridgeCall, launchBrowser, startProcess, tempDataDir } from '../lib/fixture.mjs';

const ROUNDS = Number(process.env.DURABILITY_ROUNDS || 1);
// Requests kept in flight on the bridge, so that several are being written at the kill.
const DEPTH = 16;
const A = 'a'.repeat(64);
const B = 'b'.repeat(64);

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// Opens the app's launch link in a context of its own; returns the page.
async function openPage(app) {
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(app.url);
  return page;
}

// Runs in the page: a stream of writes on a bridge socket of its own, DEPTH at a time, until the
// socket closes. Operation j is chosen by j % 5 (each one refers to messages sent before it, so the
// backend's one command thread always meets them in order):
//   0: a message m<j>             1: m<j-1> marked delivered (2)   2: m<j-2> edited
//   3: a batch of three, b<j>.0-2 4: m<j-4> and b<j-1>.0 marked read (3), in one call
// window.__durability records what was sent and which requests were answered.
function writeStream({ depth, a, b }) {
  const state = { sent: [], answered: [], failures: [], closed: false };
  window.__durability = state;
  const message = (id, j) => ({
    id,
    senderPeerId: a,
    senderName: 'Ann',
    recipientPeerId: b,
    body: `body of ${id}`,
    timestamp: 1700000000000 + j,
  });
  const pad = (j) => String(j).padStart(8, '0');
  const op = (j) => {
    switch (j % 5) {
      case 0:
        return { cmd: 'db_add_message', args: { message: message(`m${pad(j)}`, j) } };
      case 1:
        return { cmd: 'db_mark_delivered', args: { id: `m${pad(j - 1)}`, status: 2 } };
      case 2:
        return {
          cmd: 'db_edit_message',
          args: { id: `m${pad(j - 2)}`, newBody: `edited m${pad(j - 2)}`, encrypted: false, editedAt: j },
        };
      case 3:
        return {
          cmd: 'db_add_messages',
          args: { messages: [0, 1, 2].map((k) => message(`b${pad(j)}.${k}`, j)) },
        };
      default:
        return { cmd: 'db_mark_delivered_batch', args: { ids: [`m${pad(j - 4)}`, `b${pad(j - 1)}.0`], status: 3 } };
    }
  };
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(`ws://${location.host}/bridge`);
    let next = 0;
    let inFlight = 0;
    const pump = () => {
      while (!state.closed && inFlight < depth) {
        const request = { id: next, ...op(next) };
        state.sent.push(request);
        ws.send(JSON.stringify(request));
        next += 1;
        inFlight += 1;
      }
    };
    ws.onopen = () => {
      pump();
      resolve();
    };
    ws.onerror = () => reject(new Error('bridge WebSocket refused'));
    ws.onmessage = (e) => {
      const answer = JSON.parse(e.data);
      if (answer.ok) state.answered.push(answer.id);
      else state.failures.push(answer);
      inFlight -= 1;
      pump();
    };
    ws.onclose = () => {
      state.closed = true;
    };
  });
}

function integrityCheck(dbPath) {
  const script =
    'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("PRAGMA integrity_check").fetchone()[0])';
  return execFileSync('python3', ['-c', script, dbPath], { encoding: 'utf8' }).trim();
}

// Checks the restarted store against what was sent and answered.
function verify(rows, sent, answeredIds) {
  const byId = new Map(rows.map((r) => [r.id, r]));
  const answered = new Set(answeredIds);
  const sentIds = new Set();
  const editedBodies = new Map();
  for (const r of sent) {
    if (r.cmd === 'db_add_message') sentIds.add(r.args.message.id);
    if (r.cmd === 'db_add_messages') for (const m of r.args.messages) sentIds.add(m.id);
    if (r.cmd === 'db_edit_message') editedBodies.set(r.args.id, r.args.newBody);
  }
  for (const row of rows) assert.ok(sentIds.has(row.id), `a row that was never sent: ${row.id}`);

  for (const r of sent) {
    const done = answered.has(r.id);
    const what = `${r.cmd} #${r.id}${done ? ' (answered)' : ''}`;
    switch (r.cmd) {
      case 'db_add_message': {
        const row = byId.get(r.args.message.id);
        if (done) assert.ok(row, `${what}: the message is missing`);
        if (row) {
          assert.equal(row.senderPeerId, A, what);
          assert.ok([r.args.message.body, editedBodies.get(row.id)].includes(row.body), `${what}: body ${row.body}`);
        }
        break;
      }
      case 'db_add_messages': {
        const present = r.args.messages.filter((m) => byId.has(m.id)).length;
        assert.ok(present === 0 || present === 3, `${what}: ${present} of 3 messages of one batch`);
        if (done) assert.equal(present, 3, `${what}: the batch is missing`);
        break;
      }
      case 'db_mark_delivered':
        if (done) assert.ok(byId.get(r.args.id)?.deliveryStatus >= 2, `${what}: not marked`);
        break;
      case 'db_mark_delivered_batch':
        if (done)
          for (const id of r.args.ids) assert.ok(byId.get(id)?.deliveryStatus >= 3, `${what}: ${id} not marked`);
        break;
      case 'db_edit_message':
        if (done) {
          const row = byId.get(r.args.id);
          assert.equal(row?.body, r.args.newBody, `${what}: the edit is missing`);
          assert.equal(row.edited, true, what);
        }
        break;
      default:
        assert.fail(`unexpected request ${what}`);
    }
  }
}

async function round(n) {
  const dataDir = await tempDataDir();
  const apps = [];
  try {
    const app = startProcess({ dataDir });
    apps.push(app);
    await app.ready;
    const page = await openPage(app);
    await page.evaluate(writeStream, { depth: DEPTH, a: A, b: B });
    // Somewhere between 100 and 600 answered writes in.
    const killAfter = 100 + Math.floor(Math.random() * 500);
    await page.waitForFunction((k) => window.__durability.answered.length >= k, killAfter, { polling: 5 });
    process.kill(app.pid, 'SIGKILL');
    assert.equal((await app.exited).signal, 'SIGKILL');
    await page.waitForFunction(() => window.__durability.closed);
    const { sent, answered, failures } = await page.evaluate(() => window.__durability);
    await page.context().close();
    assert.deepEqual(failures, [], 'a write failed before the kill');
    assert.ok(sent.length > answered.length, 'the kill came while writes were in flight');

    const again = startProcess({ dataDir });
    apps.push(again);
    await again.ready;
    const reader = await openPage(again);
    const all = await bridgeCall(reader, 'db_get_all_messages');
    await reader.context().close();
    assert.equal(all.ok, true, all.error);
    verify(all.value, sent, answered);
    assert.deepEqual(await again.stop(), { code: 0, signal: null });
    assert.equal(integrityCheck(path.join(dataDir, 'lumafern.db')), 'ok');
    return { n, sent: sent.length, answered: answered.length, rows: all.value.length };
  } finally {
    for (const app of apps) await app.stop().catch(() => {});
    await rm(dataDir, { recursive: true, force: true });
  }
}

test(`every answered write survives a SIGKILL of the backend (${ROUNDS} round${ROUNDS > 1 ? 's' : ''})`, async (t) => {
  for (let n = 1; n <= ROUNDS; n++) {
    const r = await round(n);
    t.diagnostic(
      `round ${r.n}: ${r.answered} of ${r.sent} writes answered before the kill; ${r.rows} messages after the restart`,
    );
  }
});
