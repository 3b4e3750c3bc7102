// Measures what the peer map's globe costs while nobody touches it: CPU time of the page's
// renderer main thread (CDP Performance metrics) and of every Chromium process (/proc), over a
// window of idle time with the home view open, then the same with the settings open instead
// (no globe) for comparison.
//
//   node bench/globe-idle.mjs [--seconds 10] [--settle 5]
//
// The real signaling server runs with a position and the app has one cached, so the globe shows
// both markers and both kinds of arc. Headless Chromium draws WebGL in software (SwiftShader):
// the GPU process's share is far above what a real GPU costs. Nothing here is a test.
import { readFileSync } from 'node:fs';
import { parseArgs } from 'node:util';
import { processTree, startApps } from '../lib/fixture.mjs';
import { enter } from '../lib/peers.mjs';
import { startSignaling } from '../lib/signaling.mjs';

const { values } = parseArgs({
  options: {
    seconds: { type: 'string', default: '10' },
    settle: { type: 'string', default: '5' },
  },
});
const SECONDS = Number(values.seconds);
const SETTLE = Number(values.settle);
const TICKS = 100; // USER_HZ on Linux

function cpuTicks(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return Number(fields[11]) + Number(fields[12]); // utime + stime
  } catch {
    return 0;
  }
}

function role(pid) {
  try {
    const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    if (!cmd.includes('chromium')) return null;
    return cmd.match(/--type=([a-z-]+)/)?.[1] ?? 'browser';
  } catch {
    return null;
  }
}

function chromiumProcesses() {
  return processTree(process.pid)
    .map((pid) => [pid, role(pid)])
    .filter(([, r]) => r !== null && r !== 'zygote');
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function measure(page, label) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const task = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  await sleep(SETTLE * 1000);
  const procs = chromiumProcesses();
  const before = new Map(procs.map(([pid]) => [pid, cpuTicks(pid)]));
  const task0 = await task();
  const t0 = performance.now();
  await sleep(SECONDS * 1000);
  const elapsed = (performance.now() - t0) / 1000;
  const task1 = await task();
  const byRole = {};
  for (const [pid, r] of procs) byRole[r] = (byRole[r] ?? 0) + (cpuTicks(pid) - before.get(pid)) / TICKS;
  const total = Object.values(byRole).reduce((a, b) => a + b, 0);
  const pct = (s) => `${((100 * s) / elapsed).toFixed(1)} %`;
  console.log(`${label} (${elapsed.toFixed(1)} s idle)`);
  console.log(`  page main thread (TaskDuration): ${pct(task1 - task0)} of a core`);
  for (const [r, s] of Object.entries(byRole)) console.log(`  ${r} processes: ${pct(s)}`);
  console.log(`  all Chromium processes: ${pct(total)}`);
  await cdp.detach();
}

const signaling = await startSignaling({ args: ['--lat', '41.9', '--lng', '12.5'] });
const env = await startApps(1, { signalingUrl: signaling.url });
try {
  const app = env.apps[0];
  await app.page.setViewportSize({ width: 1280, height: 800 });
  await app.page.evaluate(() => localStorage.setItem('lumafern:geo', JSON.stringify({ geo: { lat: 38.72, lng: -9.14 }, ts: Date.now() })));
  await enter(app, { username: 'bench', displayName: 'Bench', setup: true });
  await app.page.locator('.peer-globe canvas').waitFor({ timeout: 30000 });
  await app.page.locator('.globe-marker.server').waitFor({ timeout: 30000 });
  await measure(app.page, 'home view with the globe');
  await app.page.getByRole('button', { name: 'Settings' }).click();
  await app.page.locator('.peer-globe').waitFor({ state: 'detached' });
  await measure(app.page, 'settings open (no globe)');
} finally {
  await env.stop();
  await signaling.stop();
}
