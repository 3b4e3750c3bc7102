// Dependable links: two apps on a real signaling server, one of them closed, frozen, restarted,
// short of disk and killed while the other keeps typing. Nothing may be lost or shown twice, and
// each side must see the other go and come back within seconds. Every process is stopped by PID;
// the times measured are printed at the end.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { lastMarks, openConversation, RECORD_MARKS, shownTexts, storedMessages, typeAndSend } from '../lib/chat.mjs';
import {
  launchBrowser,
  processesWith,
  processGone,
  processTree,
  startProcess,
  startWindowedApp,
  tempDataDir,
} from '../lib/fixture.mjs';
import { contactRow, enter, keysPinned, pairUp } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

// The PIDs of the processes whose command line holds `tag`, and of all their descendants.
function processTreeOf(tag) {
  return [...new Set(processesWith(tag).flatMap((pid) => processTree(pid)))];
}

function signalAll(pids, signal) {
  for (const pid of pids) {
    try {
      process.kill(pid, signal);
    } catch {
      // Already gone.
    }
  }
}

// Adds (or removes) a trigger that makes every new message row fail to insert, as a full disk
// would: the backend's own insert fails and answers the page with its error.
function failMessageInserts(dataDir, fail) {
  const sql = fail
    ? "CREATE TRIGGER IF NOT EXISTS test_disk_full BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"
    : 'DROP TRIGGER IF EXISTS test_disk_full;';
  execFileSync('/usr/bin/python3', [
    '-c',
    'import sqlite3, sys\nc = sqlite3.connect(sys.argv[1], timeout=30)\nc.execute(sys.argv[2])\nc.commit()',
    path.join(dataDir, 'lumafern.db'),
    sql,
  ]);
}

const elapsed = (t0) => Date.now() - t0;
const delivered = (mark) => mark === 'delivered' || mark === 'read';

describe('dependable links', { timeout: 900000 }, () => {
  let signaling;
  let a;
  let b;
  const figures = {};
  const shownOffline = (app, peer) => async () => (await contactRow(app, peer.name)) === `${peer.name} (offline)`;
  const shownOnline = (app, peer) => async () => (await contactRow(app, peer.name)) === peer.name;

  // An app on a data directory (a new one unless given) in a browser of its own, so that its
  // processes can be frozen or killed without touching the other app's.
  async function startPeer({ dataDir, identity }) {
    const app = startProcess({ dataDir: dataDir ?? (await tempDataDir()), env: { LUMAFERN_SIGNALING_URL: signaling.url } });
    await app.ready;
    // A switch Chromium ignores, to find this browser's processes by.
    app.browserTag = `--lumafern-test-browser=${randomUUID()}`;
    app.browser = await launchBrowser({ args: [app.browserTag] });
    app.context = await app.browser.newContext();
    await app.context.addInitScript(RECORD_MARKS);
    app.page = await app.context.newPage();
    await app.page.goto(app.url);
    await enter(app, identity);
    return app;
  }

  // The user closes the window: the page goes away first (its unload runs), then the app.
  async function closeWindow(app) {
    await app.page.close();
    await app.browser.close();
    await app.stop();
  }

  async function restartB() {
    b = await startPeer({ dataDir: b.dataDir, identity: { username: 'bob', displayName: 'Bob', setup: false } });
    b.unlockedAt = Date.now();
    await waitFor('Bob shows Alice online', shownOnline(b, a));
    await openConversation(b, a);
  }

  // The ids of the newest `n` messages Alice sent.
  async function newestOfAlice(n) {
    return (await storedMessages(a))
      .filter((m) => m.senderPeerId === a.peerId)
      .slice(-n)
      .map((m) => m.id);
  }

  // Alice types and sends a text; resolves with the id of the message once it is stored.
  async function aliceSends(text) {
    const before = new Set((await storedMessages(a)).map((m) => m.id));
    await typeAndSend(a, text);
    return waitFor(`Alice stores "${text}"`, async () =>
      (await storedMessages(a)).find((m) => m.senderPeerId === a.peerId && !before.has(m.id))?.id,
    );
  }

  before(async () => {
    signaling = await startSignaling();
    a = await startPeer({ identity: { username: 'alice', displayName: 'Alice', setup: true } });
    b = await startPeer({ identity: { username: 'bob', displayName: 'Bob', setup: true } });
    await pairUp(a, b, signaling);
    await keysPinned(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
  });

  after(async () => {
    console.log(`# link figures (ms): ${JSON.stringify(figures)}`);
    printLogs('LINKS_E2E_LOGS', { Alice: a, Bob: b }, signaling);
    for (const app of [a, b]) {
      if (!app) continue;
      await app.browser?.close().catch(() => {});
      await app.stop().catch(() => {});
    }
    await signaling?.stop();
    for (const app of [a, b]) if (app) await rm(app.dataDir, { recursive: true, force: true });
  });

  test('a closed window shows offline at once; what was typed meanwhile arrives in order after the restart', async () => {
    const closedAt = Date.now();
    const closing = closeWindow(b);
    // Typed the moment the other side closed, before anyone noticed.
    const texts = ['typed as Bob left', 'and one more'];
    for (const text of texts) await typeAndSend(a, text);
    await waitFor('Alice shows Bob offline', shownOffline(a, b));
    figures.closeToOffline = elapsed(closedAt);
    await closing;
    // Offline in the time of a goodbye, not of a silence or ICE timer.
    assert.ok(figures.closeToOffline < 5000, `offline after ${figures.closeToOffline} ms`);

    await new Promise((resolve) => setTimeout(resolve, 3000)); // the user starts the app again 3 s later
    await restartB();
    await waitFor('Bob shows both messages in order', async () => {
      const shown = await shownTexts(b);
      const at = texts.map((t) => shown.indexOf(t));
      return at.every((i) => i >= 0) && at[0] < at[1];
    });
    figures.unlockToShown = elapsed(b.unlockedAt);
    assert.ok(figures.unlockToShown < 15000, `shown ${figures.unlockToShown} ms after the unlock`);

    const ids = await newestOfAlice(2);
    await waitFor("Alice's marks reach ✓✓", async () => (await lastMarks(a, ids)).every(delivered));
  });

  test('a frozen peer shows offline within seconds; once it thaws, what was sent meanwhile arrives', async () => {
    const pids = [b.pid, ...processTreeOf(b.browserTag)];
    assert.ok(pids.length > 2, `Bob's processes: ${pids}`);
    signalAll(pids, 'SIGSTOP');
    const frozenAt = Date.now();
    let id;
    try {
      await waitFor('Alice shows Bob offline', shownOffline(a, b), { timeoutMs: 30000 });
      figures.freezeToOffline = elapsed(frozenAt);
      id = await aliceSends('sent while Bob was frozen');
      await waitFor('the message waits queued', async () => (await lastMarks(a, [id]))[0] === 'queued');
    } finally {
      signalAll(pids, 'SIGCONT');
    }
    const thawedAt = Date.now();
    await waitFor('Bob shows the message', async () => (await shownTexts(b)).includes('sent while Bob was frozen'));
    figures.thawToShown = elapsed(thawedAt);
    await waitFor("Alice's mark reaches ✓✓", async () => delivered((await lastMarks(a, [id]))[0]));
    await waitFor('both show each other online', async () => (await shownOnline(a, b)()) && (await shownOnline(b, a)()));
    // Noticed by the silence timer, well before the ICE timers would have closed the link.
    assert.ok(figures.freezeToOffline < 15000, `offline after ${figures.freezeToOffline} ms`);
  });

  test('a peer killed without a word and back at once replaces the link the other still holds', async () => {
    const logsAtKill = a.logs.length;
    // The page goes first, so that it has no moment to see its backend go and say goodbye.
    signalAll([...processTreeOf(b.browserTag), b.pid], 'SIGKILL');
    await b.exited;
    // Alice's link still looks open: nothing told her, and her silence timer has not run out.
    const id = await aliceSends('sent into the dead link');
    await restartB();
    figures.unlockToLinked = elapsed(b.unlockedAt);
    await waitFor('Bob shows the message', async () => (await shownTexts(b)).includes('sent into the dead link'));
    await waitFor("Alice's mark reaches ✓✓", async () => delivered((await lastMarks(a, [id]))[0]));
    // The stale link went at once: replaced by Bob's new one or, where his start took longer
    // than the silence allowance (a busy machine), closed by the silence timer; never left to
    // the ICE timer.
    const sinceKill = a.logs.slice(logsAtKill);
    assert.ok(
      sinceKill.some((l) => /opened a new link — replacing the old one|asks for a connection|no word from/.test(l)),
      'the stale link was replaced or found silent',
    );
    assert.ok(!sinceKill.some((l) => /ICE timeout/.test(l)), 'no link was left to the ICE timer');
  });

  test('a message the peer could not store is not acknowledged, and arrives once it can be stored', async () => {
    failMessageInserts(b.dataDir, true);
    let id;
    try {
      id = await aliceSends("sent while Bob's disk was full");
      await waitFor('Bob gives up storing it', async () =>
        b.logs.some((l) => l.includes('failed to persist message after 3 attempts')),
      );
      // Bob has shown it, but neither stored nor acknowledged it: Alice's mark stays at ✓.
      assert.equal((await storedMessages(b)).filter((m) => m.id === id).length, 0);
      assert.equal((await lastMarks(a, [id]))[0], 'sent');
      await closeWindow(b);
      await waitFor('Alice shows Bob offline', shownOffline(a, b));
    } finally {
      failMessageInserts(b.dataDir, false);
    }
    await restartB();
    await waitFor('Bob stores the message', async () => (await storedMessages(b)).some((m) => m.id === id));
    await waitFor("Alice's mark reaches ✓✓", async () => delivered((await lastMarks(a, [id]))[0]));
    const shownOnce = async () => (await shownTexts(b)).filter((t) => t === "sent while Bob's disk was full").length;
    await waitFor('Bob shows it', async () => (await shownOnce()) > 0);
    assert.equal(await shownOnce(), 1);
  });

  test("kill -9 of the app takes its window with it, and the peer shows it offline", async () => {
    // Bob's app with its own window this time (headless), its page reached over CDP.
    await closeWindow(b);
    const windowed = await startWindowedApp({ dataDir: b.dataDir, env: { LUMAFERN_SIGNALING_URL: signaling.url } });
    try {
      Object.assign(windowed, (await windowed.connect()));
      await enter(windowed, { username: 'bob', displayName: 'Bob', setup: false });
      await waitFor('Alice shows Bob online', shownOnline(a, b));
      const browserPids = windowed.browserPids();
      assert.ok(browserPids.length > 1, `window processes: ${browserPids}`);

      process.kill(windowed.pid, 'SIGKILL');
      const killedAt = Date.now();
      await waitFor("Bob's window is gone", async () => browserPids.every(processGone), { timeoutMs: 20000, intervalMs: 20 });
      figures.killToWindowGone = elapsed(killedAt);
      await waitFor('Alice shows Bob offline', shownOffline(a, b), { intervalMs: 100 });
      figures.killToOffline = elapsed(killedAt);
      assert.ok(figures.killToOffline < 15000, `offline after ${figures.killToOffline} ms`);
    } finally {
      await windowed.stop();
    }
  });

  test('a page whose backend was killed stops its network and says so; nothing was lost or shown twice', async () => {
    await restartB();
    await typeAndSend(b, 'Bob is back');
    await waitFor('Alice shows it', async () => (await shownTexts(a)).includes('Bob is back'));

    process.kill(b.pid, 'SIGKILL');
    await b.page.getByRole('alertdialog', { name: 'lumafern has stopped' }).waitFor({ timeout: 10000 });
    await waitFor('Alice shows Bob offline', shownOffline(a, b));
    // Typed while Bob's page lives on without its backend: it must stay queued, not acknowledged.
    const id = await aliceSends('sent to a page without its backend');
    await b.page.close();
    await b.browser.close();

    await restartB();
    await waitFor('Bob shows the last message', async () => (await shownTexts(b)).includes('sent to a page without its backend'));
    await waitFor("Alice's mark reaches ✓✓", async () => delivered((await lastMarks(a, [id]))[0]));

    // Every message of the conversation is in both stores, once, and shown once on each side.
    const [ofA, ofB] = [await storedMessages(a), await storedMessages(b)];
    const ids = (rows) => rows.map((m) => m.id).sort();
    assert.deepEqual(ids(ofA), ids(ofB));
    assert.equal(new Set(ids(ofA)).size, ofA.length);
    for (const app of [a, b]) {
      const shown = await shownTexts(app);
      assert.equal(new Set(shown).size, shown.length, `${app.name} shows: ${JSON.stringify(shown)}`);
      assert.equal(shown.length, ofA.length);
    }
    const marks = await lastMarks(a, ofA.filter((m) => m.senderPeerId === a.peerId).map((m) => m.id));
    assert.ok(marks.every(delivered), JSON.stringify(marks));
  });
});
