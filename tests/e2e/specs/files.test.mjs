// File transfer between two apps over a real data channel: a file arrives whole (same SHA-256)
// and a second one of the same name never replaces it; a large file goes in binary chunks on a
// channel of its own, so chat sent meanwhile is not held up; a peer that knows only the Base64
// chunks still gets its file; a file that changed after its offer ends in "error" with nothing
// saved; the receiver killed halfway through a large file resumes after its restart, still in
// binary chunks; a shared folder is browsed and one of its files downloaded, with a preview.
// The shell's file dialog has no display here: the test answers "plugin:dialog|open" itself on
// the way to the bridge and passes everything else through. Every process is stopped by PID.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readdirSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startApps } from '../lib/fixture.mjs';
import { openConversation, shownTexts, typeAndSend } from '../lib/chat.mjs';
import { answerDialogs, fileCard, fileLabel, offerAndAccept, sha256 } from '../lib/files.mjs';
import { enter, keysPinned, pairUp, reopen, showsOnline } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';
import { printLogs } from '../lib/logs.mjs';

const MiB = 1024 * 1024;
// File bytes in one binary chunk.
const BINARY_CHUNK = 261120;

describe('file transfer', { timeout: 600000 }, () => {
  let signaling;
  let env;
  let a;
  let b;
  let home;
  let desktop;
  let source;
  const dialogs = [];

  before(async () => {
    // The apps save into $HOME/Desktop: a home of this suite's own.
    home = await mkdtemp(path.join(tmpdir(), 'lumafern-files-'));
    process.env.HOME = home;
    desktop = path.join(home, 'Desktop');
    source = path.join(home, 'outgoing');
    await mkdir(source);
    signaling = await startSignaling();
    env = await startApps(2, { signalingUrl: signaling.url });
    [a, b] = env.apps;
    await answerDialogs(a.page, dialogs);
    await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
    await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
    await pairUp(a, b, signaling);
    await keysPinned(a, b);
    await openConversation(a, b);
    await openConversation(b, a);
  });

  after(async () => {
    printLogs('FILES_E2E_LOGS', { Alice: a, Bob: env?.apps[1] }, signaling);
    await env?.stop();
    await signaling?.stop();
    if (home) await rm(home, { recursive: true, force: true });
  });

  test('a 5 MiB file arrives with the same SHA-256; the same name again is saved beside it', async () => {
    const file = path.join(source, 'report.bin');
    await writeFile(file, randomBytes(5 * MiB));
    const want = await sha256(file);

    await offerAndAccept(a, b, dialogs, file);
    await waitFor('Bob shows the transfer done', async () => (await fileLabel(b, 'report.bin')) === 'done', { timeoutMs: 60000 });
    await waitFor('Alice shows the transfer done', async () => (await fileLabel(a, 'report.bin')) === 'done');
    assert.equal(await sha256(path.join(desktop, 'report.bin')), want);
    assert.ok(b.logs.some((l) => l.includes('saved to') && l.includes('report.bin')), b.logs.join('\n'));
    assert.ok(b.logs.some((l) => l.includes('receiving report.bin in binary-256k chunks')), b.logs.join('\n'));

    await offerAndAccept(a, b, dialogs, file);
    await waitFor('Bob saves the second copy', () => existsSync(path.join(desktop, 'report (1).bin')), { timeoutMs: 60000 });
    assert.equal(await sha256(path.join(desktop, 'report (1).bin')), want);
    assert.equal(await sha256(path.join(desktop, 'report.bin')), want);
  });

  // The file must outlast the chat message by a wide margin: while Playwright is connected it has
  // DevTools copy every bridge frame (the file's bytes among them) to this process, which holds
  // the pages' typing and drawing for seconds (up to 4.5 s seen), while a 64 MiB file took 5 s.
  test('a 160 MiB file flows on a channel of its own: chat sent at its start arrives while it flows', async () => {
    const file = path.join(source, 'film.bin');
    await writeFile(file, randomBytes(160 * MiB));
    const want = await sha256(file);
    await offerAndAccept(a, b, dialogs, file);
    const flowing = async () => /^\d+%$/.test(await fileLabel(b, 'film.bin'));
    await waitFor('Bob shows the file coming in', flowing, { intervalMs: 10 });
    const sentAt = performance.now();
    await typeAndSend(a, 'sent while the film flows');
    await waitFor('Bob shows the message', async () => (await shownTexts(b)).includes('sent while the film flows'), { intervalMs: 10 });
    const took = performance.now() - sentAt;
    assert.ok(await flowing(), 'the message waited for the file');
    console.log(`chat message during the transfer: shown after ${took.toFixed(0)} ms`);
    await waitFor('Bob shows the transfer done', async () => (await fileLabel(b, 'film.bin')) === 'done', { timeoutMs: 120000 });
    await waitFor('Alice shows the transfer done', async () => (await fileLabel(a, 'film.bin')) === 'done');
    assert.equal(await sha256(path.join(desktop, 'film.bin')), want);
  });

  test('a peer that knows only Base64 chunks still gets its file, in that form', async () => {
    await b.page.evaluate(() => localStorage.setItem('lumafern:test:base64-files', '1'));
    try {
      const file = path.join(source, 'older.bin');
      await writeFile(file, randomBytes(3 * MiB + 17));
      const want = await sha256(file);
      await offerAndAccept(a, b, dialogs, file);
      await waitFor('Bob shows the transfer done', async () => (await fileLabel(b, 'older.bin')) === 'done', { timeoutMs: 60000 });
      assert.equal(await sha256(path.join(desktop, 'older.bin')), want);
      assert.ok(b.logs.some((l) => l.includes('receiving older.bin in base64 chunks')), b.logs.join('\n'));
    } finally {
      await b.page.evaluate(() => localStorage.removeItem('lumafern:test:base64-files'));
    }
  });

  test('a file changed after its offer ends in "error" and nothing is saved', async () => {
    const file = path.join(source, 'changing.bin');
    await writeFile(file, randomBytes(MiB));
    dialogs.push([file]);
    await a.page.getByRole('button', { name: 'Attach files' }).click();
    await a.page.getByRole('button', { name: 'send 1 file' }).click();
    await fileCard(b, 'changing.bin').getByRole('button', { name: 'accept' }).waitFor();
    // Same size, other bytes: what arrives no longer has the offered hash.
    await writeFile(file, randomBytes(MiB));
    await fileCard(b, 'changing.bin').getByRole('button', { name: 'accept' }).click();
    await waitFor('Bob shows the transfer failed', async () => (await fileLabel(b, 'changing.bin')) === 'error', { timeoutMs: 60000 });
    assert.ok(!existsSync(path.join(desktop, 'changing.bin')));
    // Its partial file went too.
    await waitFor('the partial file is removed', () => readdirSync(path.join(b.dataDir, 'transfers')).length === 0);
  });

  test('the receiver killed halfway through a 64 MiB file resumes in binary chunks after its restart', async () => {
    const file = path.join(source, 'big.bin');
    const size = 64 * MiB;
    await writeFile(file, randomBytes(size));
    const want = await sha256(file);
    const partials = path.join(b.dataDir, 'transfers');
    const received = () => {
      try {
        return readdirSync(partials).reduce((sum, f) => sum + statSync(path.join(partials, f)).size, 0);
      } catch {
        return 0;
      }
    };

    await offerAndAccept(a, b, dialogs, file);
    await waitFor('Bob has written about half', () => received() >= size / 2, { timeoutMs: 60000, intervalMs: 10 });
    process.kill(b.pid, 'SIGKILL');
    await b.exited;
    const kept = received();
    assert.ok(kept < size, `the transfer ended before the kill (${kept} bytes)`);
    await b.context.close();

    b = await reopen(env, b, signaling);
    await waitFor('Bob shows Alice online again', showsOnline(b, a), { timeoutMs: 75000 });
    await openConversation(b, a);
    await waitFor('Bob shows the resumed transfer done', async () => (await fileLabel(b, 'big.bin')) === 'done', { timeoutMs: 120000 });
    const chunks = Math.ceil(size / BINARY_CHUNK);
    const resumed = b.logs.map((l) => new RegExp(`requesting resume for big\\.bin from chunk (\\d+)/${chunks}`).exec(l)).find(Boolean);
    assert.ok(resumed, b.logs.join('\n'));
    assert.ok(Number(resumed[1]) >= Math.floor(kept / BINARY_CHUNK) - 1, `resumed from chunk ${resumed[1]} of ${kept} bytes kept`);
    assert.ok(a.logs.some((l) => l.includes(`accepted resume for big.bin, sending from chunk ${resumed[1]}/${chunks}`)), a.logs.join('\n'));
    assert.equal(await sha256(path.join(desktop, 'big.bin')), want);
    assert.ok(!existsSync(path.join(desktop, 'big (1).bin')));
  });

  test('a shared folder is browsed and one of its files downloaded, with a preview', async () => {
    const folder = path.join(source, 'photos');
    await mkdir(folder);
    await mkdir(path.join(folder, 'nested'));
    const picture = await a.page.screenshot();
    await writeFile(path.join(folder, 'screen.png'), picture);
    await writeFile(path.join(folder, 'notes.txt'), 'not this one');

    dialogs.push(folder);
    await a.page.getByRole('button', { name: 'Share folder' }).click();
    const shared = b.page.locator('.dir-offer', { hasText: 'photos/' });
    await shared.waitFor({ timeout: 30000 });
    assert.deepEqual((await shared.locator('.dir-file').allTextContents()).map((t) => t.split(' ')[0]).sort(), ['notes.txt', 'screen.png']);
    await shared.locator('.dir-file', { hasText: 'screen.png' }).getByRole('button', { name: 'download' }).click();

    await fileCard(b, 'screen.png').getByRole('button', { name: 'accept' }).click();
    await waitFor('Bob shows the download done', async () => (await fileLabel(b, 'screen.png')) === 'done', { timeoutMs: 60000 });
    assert.equal(await sha256(path.join(desktop, 'screen.png')), createHash('sha256').update(picture).digest('hex'));
    const preview = fileCard(b, 'screen.png').locator('img.file-preview');
    await preview.waitFor({ timeout: 15000 });
    await waitFor('the preview is drawn', () => preview.evaluate((img) => img.complete && img.naturalWidth > 0));
    assert.ok(!existsSync(path.join(desktop, 'notes.txt')));
  });
});
