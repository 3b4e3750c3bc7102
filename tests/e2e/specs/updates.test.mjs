// Updates from a release server on loopback. The app runs from an install tree in a temporary
// prefix (`cmake --install`); this test serves the release manifest and an update archive (the
// same tree with the next version written into its program), signed with a key that minisign
// makes here. The page's clock is faked so that the five-minute checks come when the test says.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { cp, mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { printLogs } from '../lib/logs.mjs';
import { openSession, openSettings, setUpIdentity, settingsSection, submitUnlock, waitForMainScreen } from '../lib/identity.mjs';
import { waitFor } from '../lib/signaling.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.resolve(repoRoot, process.env.LUMAFERN_BUILD_DIR || 'build');
const FIVE_MINUTES = 5 * 60 * 1000;
const TAG = 'lumafern-version:';

const sha256 = async (file) => createHash('sha256').update(await readFile(file)).digest('hex');

function versionOf(bytes) {
  const m = bytes.toString('latin1').match(/lumafern-version:(\d+)\.(\d+)\.(\d+)/);
  assert.ok(m, 'the program carries its version');
  return m.slice(1).map(Number);
}

// Writes `version` over the program's version tag (same length), everywhere it occurs.
async function setVersion(program, from, to) {
  assert.equal(from.length, to.length);
  const bytes = await readFile(program);
  const needle = Buffer.from(TAG + from);
  let count = 0;
  for (let at = bytes.indexOf(needle); at >= 0; at = bytes.indexOf(needle, at + 1)) {
    bytes.write(TAG + to, at, 'latin1');
    count++;
  }
  assert.ok(count > 0);
  await writeFile(program, bytes);
}

describe('updates from a release server on loopback', () => {
  let tmp, prefix, server, session, current, next, later, archive, oldArchive, served;
  let manifest = null;
  let manifestRequests = 0;
  const pageLog = [];
  const app = { logs: pageLog };

  const minisign = (...args) => execFileSync('minisign', args, { stdio: 'pipe' });
  const signature = (file, key, comment) => {
    minisign('-S', '-s', key, '-m', file, '-x', `${file}.minisig`, '-t', comment);
    return readFile(`${file}.minisig`).then((b) => b.toString('base64'));
  };
  const release = (version, sig) => ({
    version,
    notes: `lumafern ${version}`,
    pub_date: '2026-12-01T00:00:00Z',
    platforms: { [`linux-${os.arch() === 'arm64' ? 'aarch64' : 'x86_64'}`]: { url: `http://127.0.0.1:${server.address().port}/files/update.tar.gz`, signature: sig } },
  });
  const banner = () => session.page.locator('.update-banner');
  const updates = () => settingsSection(session.page, 'Updates');
  const checksSeen = () => pageLog.filter((l) => l.includes('update available:')).length;
  // The next five-minute check, with the page done with its answer.
  const nextPeriodicCheck = async () => {
    const before = manifestRequests;
    await session.page.clock.fastForward(FIVE_MINUTES);
    await waitFor('a periodic update check', () => manifestRequests > before, { timeoutMs: 15000 });
  };

  before(async () => {
    tmp = await mkdtemp(path.join(os.tmpdir(), 'lumafern-updates-'));
    prefix = path.join(tmp, 'prefix');
    // The client's files only: the signaling server's component installs into /etc and /lib.
    execFileSync('cmake', ['--install', buildDir, '--prefix', prefix, '--component', 'client', '--strip'], { stdio: 'pipe' });
    const program = path.join(prefix, 'lib/lumafern/lumafern');
    const [major, minor, patch] = versionOf(await readFile(program));
    current = `${major}.${minor}.${patch}`;
    next = `${major}.${minor}.${patch + 1}`;
    later = `${major}.${minor}.${patch + 2}`;
    assert.equal(later.length, current.length, 'the test needs versions of one length');

    // The release: the installed tree with `later` in its program.
    const tree = path.join(tmp, 'tree');
    await cp(prefix, tree, { recursive: true, verbatimSymlinks: true });
    await setVersion(path.join(tree, 'lib/lumafern/lumafern'), current, later);
    archive = path.join(tmp, 'update.tar.gz');
    execFileSync('tar', ['-C', tree, '-czf', archive, '.']);
    served = archive;
    // An older release: the installed tree as it is, in a directory of its own so that its file
    // has the same name.
    await mkdir(path.join(tmp, 'old'));
    oldArchive = path.join(tmp, 'old', 'update.tar.gz');
    execFileSync('tar', ['-C', prefix, '-czf', oldArchive, '.']);
    for (const name of ['release', 'other']) minisign('-G', '-W', '-f', '-p', path.join(tmp, `${name}.pub`), '-s', path.join(tmp, `${name}.key`));

    server = createServer((req, res) => {
      if (req.url === '/releases/latest.json') {
        manifestRequests++;
        res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(manifest));
      } else if (req.url === '/files/update.tar.gz') {
        res.writeHead(200, { 'content-type': 'application/gzip' });
        createReadStream(served).pipe(res);
      } else {
        res.writeHead(404).end();
      }
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    manifest = release(current, await signature(archive, path.join(tmp, 'release.key'), `lumafern ${current} update.tar.gz`));

    session = await openSession();
    session.page.on('console', (m) => pageLog.push(m.text()));
    await session.page.clock.install();
    await session.start({
      binary: path.join(prefix, 'bin/lumafern'),
      env: {
        LUMAFERN_TEST_UPDATE_ENDPOINT: `http://127.0.0.1:${server.address().port}/releases/latest.json`,
        LUMAFERN_TEST_UPDATE_PUBKEY: (await readFile(path.join(tmp, 'release.pub'))).toString('base64'),
      },
    });
    await setUpIdentity(session.page, { username: 'updater', password: 'Update-Password-1' });
  });

  after(async () => {
    if (session?.app) app.logs = [...pageLog, '--- process', session.app.stdout, session.app.stderr];
    printLogs('UPDATES_E2E_LOGS', { app });
    await session?.close();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  it('with no newer release the banner stays hidden and the manual check says so', async () => {
    await waitFor('the first update check', () => manifestRequests > 0, { timeoutMs: 15000 });
    await openSettings(session.page);
    await updates().getByRole('button', { name: 'Check for updates' }).click();
    await updates().getByText("You're on the latest version").waitFor();
    assert.equal(await banner().count(), 0);
    await updates().getByRole('button', { name: 'Check again' }).waitFor();
  });

  it('a release with a bad signature is offered, dismissed, and refused on install without a change', async () => {
    const programBefore = await sha256(path.join(prefix, 'lib/lumafern/lumafern'));
    manifest = release(next, await signature(archive, path.join(tmp, 'other.key'), `lumafern ${next} update.tar.gz`));
    await nextPeriodicCheck();
    await banner().getByText(`v${next} available`).waitFor();
    await banner().getByRole('button', { name: 'Dismiss update notification' }).click();
    await banner().waitFor({ state: 'detached' });
    // The same version again: the banner stays away.
    const seen = checksSeen();
    await nextPeriodicCheck();
    await waitFor('the page took the answer', () => checksSeen() > seen, { timeoutMs: 15000 });
    assert.equal(await banner().count(), 0);

    await updates().getByRole('button', { name: 'Check again' }).click();
    await updates().getByText(next, { exact: true }).waitFor();
    assert.match(await updates().textContent(), new RegExp(`Update available: ${next.replaceAll('.', '\\.')}`));
    await updates().getByRole('button', { name: 'Download and install' }).click();
    await updates().getByText('signature verification failed: the update was signed with another key').waitFor({ timeout: 30000 });
    await updates().getByRole('button', { name: 'Retry' }).waitFor();
    assert.equal(await sha256(path.join(prefix, 'lib/lumafern/lumafern')), programBefore);
    assert.deepEqual(await readdir(path.join(prefix, 'lib')), ['lumafern']);
    assert.equal(session.app.child.exitCode, null);
  });

  it('an older release, validly signed, offered under a newer version is refused without a change', async () => {
    const programBefore = await sha256(path.join(prefix, 'lib/lumafern/lumafern'));
    served = oldArchive;
    manifest = release(next, await signature(oldArchive, path.join(tmp, 'release.key'), `lumafern ${current} update.tar.gz`));
    try {
      await updates().getByRole('button', { name: 'Retry' }).click();
      await updates().getByRole('button', { name: 'Download and install' }).click();
      await updates().getByText(`signature verification failed: the update is signed as version ${current}, but offered as version ${next}`).waitFor({ timeout: 30000 });
      await updates().getByRole('button', { name: 'Retry' }).waitFor();
    } finally {
      served = archive;
    }
    assert.equal(await sha256(path.join(prefix, 'lib/lumafern/lumafern')), programBefore);
    assert.deepEqual(await readdir(path.join(prefix, 'lib')), ['lumafern']);
    assert.equal(session.app.child.exitCode, null);
  });

  it('a new version shows the banner again; Update installs it and the restarted app runs it', async () => {
    manifest = release(later, await signature(archive, path.join(tmp, 'release.key'), `lumafern ${later} update.tar.gz`));
    await nextPeriodicCheck();
    await banner().getByText(`v${later} available`).waitFor();
    // What a crash in the middle of an earlier update would have left: the restart removes it.
    await mkdir(path.join(prefix, 'lib/.lumafern-update-crashed/tree'), { recursive: true });
    await writeFile(path.join(prefix, 'lib/.lumafern-update-crashed/tree/half'), 'x');
    await banner().getByRole('button', { name: 'Update', exact: true }).click();
    // Either state may be too short to see; the restart is what counts.
    const urls = () => [...session.app.stdout.matchAll(/^LUMAFERN_URL=(\S+)$/gm)].map((m) => m[1]);
    await waitFor('the app restarted', () => urls().length === 2, { timeoutMs: 60000 });
    assert.match(session.app.stdout, /\[shell\] restarting/);
    // The download's progress reached the page on its channel before the answer.
    const progress = pageLog.filter((l) => l.includes('update download:'));
    assert.ok(progress.some((l) => l.includes('Started')) && progress.some((l) => l.includes('Finished')), progress.join('\n'));

    assert.equal(versionOf(await readFile(path.join(prefix, 'lib/lumafern/lumafern'))).join('.'), later);
    assert.equal(await sha256(path.join(prefix, 'bin/lumafern')), await sha256(path.join(tmp, 'tree/lib/lumafern/lumafern')));
    assert.deepEqual(await readdir(path.join(prefix, 'lib')), ['lumafern']);

    await session.page.goto(urls()[1]);
    await submitUnlock(session.page, { password: 'Update-Password-1' });
    await waitForMainScreen(session.page);
    const served = await session.page.evaluate(() => fetch('/app-config.json').then((r) => r.json()));
    assert.equal(served.version, later);
    await openSettings(session.page);
    await updates().getByRole('button', { name: 'Check for updates' }).click();
    await updates().getByText("You're on the latest version").waitFor();
    assert.equal(await banner().count(), 0);
  });
});
