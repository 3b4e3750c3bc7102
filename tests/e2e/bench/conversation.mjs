// Measures, in Chromium against the real backend, (1) the time from pressing "Unlock" to the
// main screen showing a conversation of a profile holding many stored messages, and (2) the long
// tasks while scrolling a long conversation from its end to its start.
//
//   node bench/conversation.mjs [--messages 50000] [--scroll-messages 10000] [--runs 3]
//
// --scroll-messages 0 leaves the scrolling part out. --keep-profile DIR fills the profile of
// --messages into DIR once and uses it as it is on later runs (the app's start-up does not
// change it in a way that matters here).
//
// Profiles are filled through `lumafern-cli batch` (tools/fill-messages.mjs). Nothing here is a
// test: it prints figures.
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { parseArgs } from 'node:util';
import { launchDevtoolsBrowser, openPage } from '../lib/devtools.mjs';
import { startProcess, tempDataDir } from '../lib/fixture.mjs';
import { waitFor } from '../lib/signaling.mjs';
import { fillMessages } from '../tools/fill-messages.mjs';

const { values } = parseArgs({
  options: {
    messages: { type: 'string', default: '50000' },
    'scroll-messages': { type: 'string', default: '10000' },
    runs: { type: 'string', default: '3' },
    'keep-profile': { type: 'string' },
  },
});
const USERNAME = 'bench';
const PASSWORD = 'correct horse battery staple';

// Counts long tasks (> 50 ms) from the moment the page starts.
const OBSERVE_LONG_TASKS = () => {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      window.__longTasks.push(entry.duration);
      (window.__longTaskSpans ??= []).push([entry.startTime, entry.duration]);
    }
  }).observe({ type: 'longtask', buffered: true });
};

async function prepare(count, keep) {
  if (keep) {
    // A profile filled by an earlier run with --keep-profile is used as it is.
    try {
      const saved = JSON.parse(await readFile(path.join(keep, 'bench-profile.json'), 'utf8'));
      if (saved.count === count) return { dataDir: keep, keep: true, ...saved };
    } catch {
      // Not filled yet.
    }
    await mkdir(keep, { recursive: true });
  }
  const dataDir = keep ?? (await tempDataDir());
  const started = performance.now();
  const filled = await fillMessages({ dataDir, username: USERNAME, password: PASSWORD, count });
  console.log(`filled ${filled.count} messages in ${((performance.now() - started) / 1000).toFixed(1)} s`);
  if (keep) await writeFile(path.join(keep, 'bench-profile.json'), JSON.stringify(filled));
  return { dataDir, keep: Boolean(keep), ...filled };
}

async function openApp(browser, dataDir) {
  const app = startProcess({ dataDir });
  await app.ready;
  const page = await openPage(browser.port, app.url, { script: OBSERVE_LONG_TASKS.toString() });
  await waitFor('the unlock screen', () => page.run(() => document.querySelector('input[type="password"]') !== null), { intervalMs: 20 });
  return { app, page };
}

// Unlocks and opens the first contact's conversation; answers the milliseconds from the click
// on "Unlock" to the main screen listing the contact and to the conversation's newest row being
// drawn with its text. The page itself clicks, watches for both (and clicks the contact in the
// task after the one that drew it), so that the figures carry no delay of the test driver.
async function unlockToConversation(page) {
  await page.run(() => document.querySelector('input[type="password"]').focus());
  await page.send('Input.insertText', { text: PASSWORD });
  return page.run(
    () =>
      new Promise((resolve) => {
        let started = 0;
        let mainAt = 0;
        const check = () => {
          if (!started) return;
          if (!mainAt) {
            const contact = document.querySelector('nav[aria-label="Conversations"] button.peer-row');
            if (!contact) return;
            mainAt = performance.now();
            // In a task of its own, as a user's click would be (the earliest one could come).
            setTimeout(() => contact.click(), 0);
          }
          const rows = document.querySelectorAll('[role="log"] .message-row .message-text');
          const last = rows[rows.length - 1];
          // Drawn with its text, not its ciphertext.
          if (last && !/^[0-9a-f]{40,}$/.test(last.textContent ?? '')) {
            observer.disconnect();
            resolve({ main: mainAt - started, conversation: performance.now() - started });
          }
        };
        const observer = new MutationObserver(check);
        observer.observe(document, { subtree: true, childList: true, characterData: true });
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Unlock');
        button.addEventListener(
          'click',
          () => {
            started = performance.now();
            window.__startWatch = started;
          },
          { capture: true, once: true },
        );
        button.click();
      }),
  );
}

// Scrolls the list from its end to its start in screen-sized steps, one per frame.
async function scrollThrough(page) {
  await page.run(() => (window.__longTasks = []));
  const steps = await page.run(async () => {
    const list = document.querySelector('[role="log"]');
    let steps = 0;
    while (list.scrollTop > 0 && steps < 100000) {
      list.scrollTop = Math.max(0, list.scrollTop - list.clientHeight * 0.9);
      steps++;
      await new Promise((r) => requestAnimationFrame(() => r()));
    }
    return steps;
  });
  const tasks = await page.run(() => window.__longTasks);
  return { steps, tasks };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const browser = await launchDevtoolsBrowser();
const runs = Number(values.runs);
try {
  const big = await prepare(Number(values.messages), values['keep-profile']);
  const timings = [];
  for (let i = 0; i < runs; i++) {
    const { app, page } = await openApp(browser, big.dataDir);
    const timing = await unlockToConversation(page);
    // The whole history arrives in the background: report the long tasks of the first seconds.
    await sleep(5000);
    // Those of the unlock screen's own loading come before the click and do not count.
    const tasks = await page.run(() =>
      (window.__longTaskSpans ?? []).filter(([start]) => start >= window.__startWatch).map(([, length]) => length),
    );
    // Where the time went: the page's start-up spans, from the click on "Unlock".
    const steps = await page.run(() =>
      performance
        .getEntriesByType('measure')
        .filter((m) => m.name.startsWith('start-up: '))
        .map((m) => `${m.name.slice(10)} ${(m.startTime - window.__startWatch).toFixed(0)}+${m.duration.toFixed(0)}`),
    );
    const spans = await page.run(() =>
      (window.__longTaskSpans ?? [])
        .filter(([start]) => start >= window.__startWatch)
        .map(([start, length]) => `${(start - window.__startWatch).toFixed(0)}+${length.toFixed(0)}`),
    );
    timings.push({ ...timing, tasks, steps, spans });
    await page.close();
    await app.stop();
  }
  for (const t of timings) {
    const longest = t.tasks.length ? Math.max(...t.tasks) : 0;
    console.log(
      `unlock → main screen ${t.main.toFixed(0)} ms, → conversation shown ${t.conversation.toFixed(0)} ms;` +
        ` ${t.tasks.length} long tasks in the first 5 s after the click, longest ${longest.toFixed(0)} ms`,
    );
    console.log(`  steps (ms from the click, start+length): ${t.steps.join('; ')}`);
    console.log(`  long tasks (ms from the click, start+length): ${t.spans.join('; ') || 'none'}`);
  }
  if (!big.keep) await rm(big.dataDir, { recursive: true, force: true });

  if (Number(values['scroll-messages']) > 0) {
    const small = await prepare(Number(values['scroll-messages']));
    const { app, page } = await openApp(browser, small.dataDir);
    await unlockToConversation(page);
    // Let the first decryption passes settle before scrolling.
    await sleep(2000);
    const { steps, tasks } = await scrollThrough(page);
    const longest = tasks.length ? Math.max(...tasks) : 0;
    console.log(`scrolled ${small.count} messages in ${steps} steps: ${tasks.length} long tasks, longest ${longest.toFixed(0)} ms`);
    await page.close();
    await app.stop();
    await rm(small.dataDir, { recursive: true, force: true });
  }
} finally {
  await browser.stop();
}
