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
// Each run sends a new file of random bytes (sealed with the pair key, as between contacts).
// Nothing here is a test: it prints figures.
import { randomBytes } from 'node:crypto';
import { existsSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, open, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { plainChannelCeiling } from '../lib/channelCeiling.mjs';
import { openConversation, shownTexts, typeAndSend } from '../lib/chat.mjs';
import { startApps } from '../lib/fixture.mjs';
import { answerDialogs, fileCard, fileLabel, sha256 } from '../lib/files.mjs';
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

async function randomFile(file, size) {
  const handle = await open(file, 'w');
  for (let done = 0; done < size; done += 16 * MiB) await handle.write(randomBytes(Math.min(16 * MiB, size - done)));
  await handle.close();
}

const home = await mkdtemp(path.join(tmpdir(), 'lumafern-bench-files-'));
process.env.HOME = home;
const desktop = path.join(home, 'Desktop');
await mkdir(path.join(home, 'outgoing'));
const signaling = await startSignaling();
const env = await startApps(2, { signalingUrl: signaling.url });
try {
  const [a, b] = env.apps;
  const dialogs = [];
  await answerDialogs(a.page, dialogs);
  await enter(a, { username: 'alice', displayName: 'Alice', setup: true });
  await enter(b, { username: 'bob', displayName: 'Bob', setup: true });
  await pairUp(a, b, signaling);
  await keysPinned(a, b);
  await openConversation(a, b);
  await openConversation(b, a);
  const cdp = await b.context.newCDPSession(b.page);
  await cdp.send('Performance.enable');
  const heapNow = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'JSHeapUsedSize').value;

  const results = [];
  const transfer = async (form, run) => {
    const name = `large-${form}-${run}.bin`;
    const file = path.join(home, 'outgoing', name);
    await randomFile(file, SIZE);
    const want = await sha256(file);
    const saved = path.join(desktop, name);
    await b.page.evaluate(
      ([key, on]) => (on ? localStorage.setItem(key, '1') : localStorage.removeItem(key)),
      [BASE64_SWITCH, form === 'base64'],
    );

    await cdp.send('HeapProfiler.collectGarbage').catch(() => {});
    const heapBefore = await heapNow();
    let peak = heapBefore;
    let sampling = true;
    const sampler = (async () => {
      while (sampling) {
        peak = Math.max(peak, await heapNow());
        await new Promise((r) => setTimeout(r, 100));
      }
    })();

    dialogs.push([file]);
    await a.page.getByRole('button', { name: 'Attach files' }).click();
    const started = performance.now();
    await a.page.getByRole('button', { name: 'send 1 file' }).click();
    await fileCard(b, name).getByRole('button', { name: 'accept' }).click();
    // A chat message sent once the file flows: how long until the receiver shows it.
    await waitFor('the file flows', async () => /^\d+%$/.test(await fileLabel(b, name)), { intervalMs: 10 });
    const text = `typed during ${name}`;
    const typed = performance.now();
    await typeAndSend(a, text);
    await waitFor('the message is shown', async () => (await shownTexts(b)).includes(text), { intervalMs: 10 });
    const chatMs = performance.now() - typed;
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
        `(goal < ${GOAL_HEAP_MIB}); ${intact ? 'intact' : 'HASH MISMATCH'}; a chat message typed meanwhile shown after ${chatMs.toFixed(0)} ms`,
    );
    await rm(file);
    await rm(saved);
  };

  const ceiling = await plainChannelCeiling(env.browser, { bytes: SIZE });
  for (const c of ceiling) console.log(`plain channel, ${c.form}: ${c.mbps.toFixed(1)} MB/s`);
  for (let run = 1; run <= Number(values.runs); run++) {
    await transfer('binary', run);
    await transfer('base64', run);
  }
  const again = await plainChannelCeiling(env.browser, { bytes: SIZE });
  for (const c of again) console.log(`plain channel again, ${c.form}: ${c.mbps.toFixed(1)} MB/s`);
  const best = Math.max(...[...ceiling, ...again].map((c) => c.mbps));
  for (const form of ['binary', 'base64']) {
    const figures = results.filter((r) => r.form === form).map((r) => r.mbps);
    const top = Math.max(...figures);
    console.log(
      `${form} form: best ${top.toFixed(1)} MB/s = ${(top / best).toFixed(2)} × the plain channel's best ` +
        `${best.toFixed(1)} MB/s${form === 'binary' ? ` (goal ≥ ${GOAL_RATIO})` : ''}`,
    );
  }
} finally {
  await env.stop();
  await signaling.stop();
  await rm(home, { recursive: true, force: true });
}
