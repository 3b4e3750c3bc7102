// Bridge round trip from Chromium: N sequential small commands over one WebSocket, each sent
// after the previous answer arrived; prints the median and p99 in microseconds.
//   node bench/bridge-roundtrip.mjs [count=5000] [command=db_get_migration_version]
import { startApps } from '../lib/fixture.mjs';

const count = Number(process.argv[2] || 5000);
const cmd = process.argv[3] || 'db_get_migration_version';

// Responses fulfilled by the test driver count as public-network documents, which Chromium
// would then stop from opening the loopback WebSocket.
const env = await startApps(1, { disableFeatures: ['LocalNetworkAccessChecks'] });
try {
  const { page, context } = env.apps[0];
  // Without cross-origin isolation Chromium rounds performance.now() to 100 µs; for this
  // measurement only, the page's responses get the isolation headers (5 µs resolution).
  await context.route('**/*', async (route) => {
    const response = await route.fetch();
    await route.fulfill({
      response,
      headers: {
        ...response.headers(),
        'cross-origin-opener-policy': 'same-origin',
        'cross-origin-embedder-policy': 'require-corp',
      },
    });
  });
  await page.reload();
  if (!(await page.evaluate(() => crossOriginIsolated))) console.warn('page is not cross-origin isolated: 100 µs timer');
  const samples = await page.evaluate(
    async ([count, cmd]) => {
      const ws = new WebSocket(`ws://${location.host}/bridge`);
      await new Promise((resolve, reject) => {
        ws.onopen = resolve;
        ws.onerror = () => reject(new Error('bridge refused'));
      });
      let pending = null;
      ws.onmessage = (e) => {
        const answer = JSON.parse(e.data);
        if (!answer.ok) throw new Error(answer.error);
        pending(answer);
      };
      const call = (id) =>
        new Promise((resolve) => {
          pending = resolve;
          ws.send(JSON.stringify({ id, cmd, args: {} }));
        });
      for (let i = 0; i < 500; i++) await call(i); // warm-up
      const out = new Float64Array(count);
      for (let i = 0; i < count; i++) {
        const t0 = performance.now();
        await call(i);
        out[i] = (performance.now() - t0) * 1000;
      }
      ws.close();
      return Array.from(out);
    },
    [count, cmd],
  );
  samples.sort((a, b) => a - b);
  const at = (q) => samples[Math.min(samples.length - 1, Math.floor(q * samples.length))];
  const mean = samples.reduce((a, b) => a + b, 0) / samples.length;
  console.log(
    `bridge round trip, ${count} sequential \`${cmd}\` calls from Chromium: ` +
      `median ${at(0.5).toFixed(1)} µs, p90 ${at(0.9).toFixed(1)} µs, p99 ${at(0.99).toFixed(1)} µs, ` +
      `mean ${mean.toFixed(1)} µs, max ${samples[samples.length - 1].toFixed(1)} µs`,
  );
} finally {
  await env.stop();
}
