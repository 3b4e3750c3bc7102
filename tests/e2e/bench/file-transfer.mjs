// Measures one large file between two apps on loopback over a real signaling server, from the
// sender's "send 1 file" to the file saved in the receiver's save directory (the receiver
// accepts at once), in both chunk forms: binary (each file on a channel of its own) and Base64
// (JSON texts on the link's channel, forced on the receiver by its test switch). In the same run
// it measures what a plain data channel between two pages of the same browser carries, and
// prints the app's figures as ratios of the plain channel's best. Also prints the peak JS heap of
// the receiving page (sampled every 100 ms over the DevTools protocol).
// Goals: binary form at least 0.8 of the plain channel's best; heap under 300 MiB.
//
//   node bench/file-transfer.mjs [--mib 64] [--runs 2]
//
// Playwright sets the apps up and then lets go of the browser (their pages stay open): while it
// is connected it has DevTools report every bridge frame of its pages (the file's bytes among
// them), which takes the browser much of its time. The transfers are then started over the
// DevTools protocol's Runtime and Input domains only, as the app runs for its user. During each
// transfer a chat message is typed; the bench prints how long the receiver takes to show it.
//
// Each run sends a new file of random bytes (sealed with the pair key, as between contacts).
// Nothing here is a test: it prints figures.
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, open, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { chromium } from 'playwright-core';
import { plainChannelCeiling } from '../lib/channelCeiling.mjs';
import { openConversation } from '../lib/chat.mjs';
import { devtools, launchDevtoolsBrowser } from '../lib/devtools.mjs';
import { startProcess, tempDataDir } from '../lib/fixture.mjs';
import { answerDialogsInPage, sha256 } from '../lib/files.mjs';
import { enter, keysPinned, pairUp } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';

const { values } = parseArgs({
  options: {
    mib: { type: 'string', default: '64' },
    runs: { type: 'string', default: '2' },
  },
});
const MiB = 1024 * 1024;
const SIZE = Number(values.mib) * MiB;
const GOAL_RATIO = 0.8;
const GOAL_HEAP_MIB = 300;
const BASE64_SWITCH = 'lumafern:test:base64-files';

// Writes back what earlier steps left in the page cache (the random files, the apps' stores): the
// kernel's writeback of a few hundred megabytes keeps its threads busy for seconds, which would
// count against whichever measurement it fell in.
function settle() {
  execFileSync('sync');
}

async function randomFile(file, size) {
  const handle = await open(file, 'w');
  for (let done = 0; done < size; done += 16 * MiB) await handle.write(randomBytes(Math.min(16 * MiB, size - done)));
  await handle.close();
}

// In the page: clicks the button labelled `label` (inside the last file card naming `card`, when
// given) once it is there.
async function clickWhenShown({ label, card }) {
  for (const until = Date.now() + 30000; Date.now() < until; await new Promise((r) => setTimeout(r, 20))) {
    const scope = card ? [...document.querySelectorAll('.file-card')].filter((c) => c.textContent.includes(card)).at(-1) : document;
    const button = scope && [...scope.querySelectorAll('button')].find((b) => b.textContent.trim() === label);
    if (button) return button.click();
  }
  throw new Error(`no button "${label}"`);
}

const home = await mkdtemp(path.join(tmpdir(), 'lumafern-bench-files-'));
process.env.HOME = home;
const desktop = path.join(home, 'Desktop');
await mkdir(path.join(home, 'outgoing'));
const signaling = await startSignaling();
const apps = [];
const chromiumProcess = await launchDevtoolsBrowser();
const { port } = chromiumProcess;
try {
  for (let i = 0; i < 2; i++) {
    const app = startProcess({ dataDir: await tempDataDir(), env: { LUMAFERN_SIGNALING_URL: signaling.url } });
    apps.push(app);
    await app.ready;
  }
  // Each app in a browser context of its own (its own renderer), made here rather than by
  // Playwright, so that its page outlives Playwright's connection.
  const browserLevel = await devtools(port);
  for (const app of apps) {
    const { browserContextId } = await browserLevel.send('Target.createBrowserContext');
    await browserLevel.send('Target.createTarget', { url: app.url, browserContextId });
  }
  browserLevel.close();
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const [a, b] = apps;
  for (const app of apps) {
    const page = () => browser.contexts()[0].pages().find((p) => p.url().startsWith(app.origin));
    await waitFor('the app is open', () => page() !== undefined);
    app.page = page();
  }
  await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
  await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
  await pairUp(a, b, signaling);
  await keysPinned(a, b);
  await openConversation(a, b);
  await openConversation(b, a);
  // The dialog's answers come from a list in the page: nothing of the test's stays connected.
  await a.page.evaluate(() => {
    window.benchDialogAnswers = [];
    window.lumafernAnswerDialog = () => window.benchDialogAnswers.shift() ?? null;
  });
  await a.page.evaluate(answerDialogsInPage);
  const pageA = await devtools(port, a.origin);
  const pageB = await devtools(port, b.origin);
  await pageB.send('Performance.enable');
  const heapNow = async () => (await pageB.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value;

  const results = [];
  const transfer = async (form, run) => {
    const name = `large-${form}-${run}.bin`;
    const file = path.join(home, 'outgoing', name);
    await randomFile(file, SIZE);
    settle();
    const want = await sha256(file);
    const saved = path.join(desktop, name);
    await pageB.run(([key, on]) => (on ? localStorage.setItem(key, '1') : localStorage.removeItem(key)), [BASE64_SWITCH, form === 'base64']);

    await pageB.send('HeapProfiler.collectGarbage').catch(() => {});
    const heapBefore = await heapNow();
    let peak = heapBefore;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await heapNow());
        await new Promise((r) => setTimeout(r, 100));
      }
    })();

    await pageA.run((f) => window.benchDialogAnswers.push([f]), file);
    await pageA.run(clickWhenShown, { label: 'Attach files' });
    const started = performance.now();
    await pageA.run(clickWhenShown, { label: 'send 1 file' });
    await pageB.run(clickWhenShown, { label: 'accept', card: name });
    // A chat message typed once the file flows: how long until the receiver shows it.
    const label = (card) => [...document.querySelectorAll('.file-card')].filter((c) => c.textContent.includes(card)).at(-1)?.querySelector('.transfer-label')?.textContent?.trim() ?? '';
    await waitFor('the file flows', async () => /^\d+%$/.test(await pageB.run(label, name)), { timeoutMs: 30000, intervalMs: 10 });
    const text = `typed during ${name}`;
    await pageA.run(() => document.querySelector('[aria-label="Message"]').focus());
    const typed = performance.now();
    await pageA.send('Input.insertText', { text });
    for (const type of ['keyDown', 'keyUp']) {
      await pageA.send('Input.dispatchKeyEvent', { type, key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, ...(type === 'keyDown' ? { text: '\r' } : {}) });
    }
    await waitFor('the message is shown', () => pageB.run((t) => document.body.innerText.includes(t), text), { intervalMs: 10 });
    const chatMs = performance.now() - typed;
    const stillFlowing = /^\d+%$/.test(await pageB.run(label, name));
    await waitFor('the file is saved', () => existsSync(saved) && statSync(saved).size === SIZE, { timeoutMs: 600000, intervalMs: 20 });
    const seconds = (performance.now() - started) / 1000;
    sampling = false;
    await sampler;
    const intact = (await sha256(saved)) === want;
    const mbps = SIZE / 1e6 / seconds;
    results.push({ form, mbps });
    console.log(
      `app, ${form} form, run ${run}: ${values.mib} MiB offer → saved in ${seconds.toFixed(2)} s = ${mbps.toFixed(1)} MB/s; ` +
        `receiving page heap peak ${(peak / MiB).toFixed(1)} MiB, ${(heapBefore / MiB).toFixed(1)} MiB before ` +
        `(goal < ${GOAL_HEAP_MIB}); ${intact ? 'intact' : 'HASH MISMATCH'}; a chat message typed meanwhile shown after ` +
        `${chatMs.toFixed(0)} ms${stillFlowing ? ', the file still flowing' : ''}`,
    );
    await rm(file);
    await rm(saved);
  };

  settle();
  const ceiling = await plainChannelCeiling(browser, { bytes: SIZE });
  for (const c of ceiling) console.log(`plain channel, ${c.form}: ${c.mbps.toFixed(1)} MB/s`);
  // Playwright lets go: the network events it had DevTools send end with its connection.
  await browser.close();
  for (let run = 1; run <= Number(values.runs); run++) {
    await transfer('binary', run);
    await transfer('base64', run);
  }
  pageA.close();
  pageB.close();

  const best = Math.max(...ceiling.map((c) => c.mbps));
  for (const form of ['binary', 'base64']) {
    const top = Math.max(...results.filter((r) => r.form === form).map((r) => r.mbps));
    console.log(
      `${form} form: best ${top.toFixed(1)} MB/s = ${(top / best).toFixed(2)} × the plain channel's best ` +
        `${best.toFixed(1)} MB/s${form === 'binary' ? ` (goal ≥ ${GOAL_RATIO})` : ''}`,
    );
  }
} finally {
  await chromiumProcess.stop();
  for (const app of apps) {
    await app.stop().catch(() => {});
    await rm(app.dataDir, { recursive: true, force: true });
  }
  await signaling.stop();
  await rm(home, { recursive: true, force: true });
}
