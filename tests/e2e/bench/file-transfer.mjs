// Measures one large file between two apps on loopback over a real signaling server: from the
// sender's "send 1 file" to the file saved in the receiver's save directory (the receiver
// accepts at once). Prints MB/s and the peak JS heap of the receiving page (sampled every
// 100 ms over the DevTools protocol). Goals: at least 30 MB/s; heap under 300 MiB.
//
//   node bench/file-transfer.mjs [--mib 200] [--runs 2]
//
// Each run sends a new file of random bytes (sealed with the pair key, as between contacts).
// Nothing here is a test: it prints figures.
import { randomBytes } from 'node:crypto';
import { existsSync, statSync } from 'node:fs';
import { mkdir, mkdtemp, open, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { openConversation } from '../lib/chat.mjs';
import { startApps } from '../lib/fixture.mjs';
import { answerDialogs, fileCard, sha256 } from '../lib/files.mjs';
import { enter, keysPinned, pairUp } from '../lib/peers.mjs';
import { startSignaling, waitFor } from '../lib/signaling.mjs';

const { values } = parseArgs({
  options: {
    mib: { type: 'string', default: '200' },
    runs: { type: 'string', default: '2' },
  },
});
const MiB = 1024 * 1024;
const SIZE = Number(values.mib) * MiB;
const GOAL_MBPS = 30;
const GOAL_HEAP_MIB = 300;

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

  for (let run = 1; run <= Number(values.runs); run++) {
    const name = `large-${run}.bin`;
    const file = path.join(home, 'outgoing', name);
    await randomFile(file, SIZE);
    const want = await sha256(file);
    const saved = path.join(desktop, name);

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
    await waitFor('the file is saved', () => existsSync(saved) && statSync(saved).size === SIZE, { timeoutMs: 600000, intervalMs: 20 });
    const seconds = (performance.now() - started) / 1000;
    sampling = false;
    await sampler;
    const intact = (await sha256(saved)) === want;
    const mbps = SIZE / 1e6 / seconds;
    console.log(
      `run ${run}: ${values.mib} MiB offer → saved in ${seconds.toFixed(2)} s = ${mbps.toFixed(1)} MB/s ` +
        `(goal ≥ ${GOAL_MBPS}); receiving page heap peak ${(peak / MiB).toFixed(1)} MiB, ` +
        `${(heapBefore / MiB).toFixed(1)} MiB before (goal < ${GOAL_HEAP_MIB}); ${intact ? 'intact' : 'HASH MISMATCH'}`,
    );
    await rm(file);
    await rm(saved);
  }
} finally {
  await env.stop();
  await signaling.stop();
  await rm(home, { recursive: true, force: true });
}
