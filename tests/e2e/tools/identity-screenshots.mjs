// Screenshots of the set-up, unlock, main and settings screens in both themes, for looking at
// them by eye. Usage: node tools/identity-screenshots.mjs [OUT_DIR]  (default /tmp/lumafern-shots)
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { launchBrowser } from '../lib/fixture.mjs';
import {
  openSession,
  openSettings,
  setUpIdentity,
  shownPublicKey,
  waitForMainScreen,
  waitForRoute,
} from '../lib/identity.mjs';

const outDir = path.resolve(process.argv[2] || '/tmp/lumafern-shots');
const PASSWORD = 'Correct-Horse-42';

async function shoot(session, theme, themeName) {
  const { page } = session;
  const file = (name) => path.join(outDir, `${name}-${themeName}.png`);
  await session.context.addInitScript((t) => localStorage.setItem('lumafern:theme', t), theme);

  await session.start();
  await waitForRoute(page, '/setup');
  await page.getByRole('button', { name: 'Enter', exact: true }).waitFor();
  await page.screenshot({ path: file('setup-landing') });

  await page.getByRole('button', { name: 'Enter', exact: true }).click();
  await page.getByText('offline').waitFor();
  await page.getByLabel('Username', { exact: true }).fill('alice');
  await page.getByLabel('Password (min 8 characters)', { exact: true }).fill('Sunshine9');
  await page.screenshot({ path: file('setup-form') });
  await page.getByLabel('Password (min 8 characters)', { exact: true }).fill('');
  await page.getByLabel('Username', { exact: true }).fill('');

  await setUpIdentity(page, { username: 'alice', password: PASSWORD });
  await page.screenshot({ path: file('main') });

  await shownPublicKey(page);
  await openSettings(page);
  await page.screenshot({ path: file('settings') });
  // The settings scroll inside their panel: the lower sections need a second picture.
  await page.locator('.settings').evaluate((el) => el.scrollTo(0, el.scrollHeight));
  await page.screenshot({ path: file('settings-bottom') });

  await session.restart();
  await waitForRoute(page, '/unlock');
  await page.getByLabel('Password', { exact: true }).fill('wrong-password');
  await page.getByRole('button', { name: 'Unlock', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'Wrong password' }).waitFor();
  await page.screenshot({ path: file('unlock') });

  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'Unlock', exact: true }).click();
  await waitForMainScreen(page);
  await page.setViewportSize({ width: 480, height: 760 });
  await page.screenshot({ path: file('main-narrow') });
}

await mkdir(outDir, { recursive: true });
const browser = await launchBrowser();
try {
  for (const [theme, name] of [
    ['dark', 'dark'],
    ['light', 'light'],
  ]) {
    const session = await openSession({ browser });
    try {
      await shoot(session, theme, name);
    } finally {
      await session.close();
    }
  }
} finally {
  await browser.close();
}
console.log(`screenshots in ${outDir}`);
