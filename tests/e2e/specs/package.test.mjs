// The Debian packages that scripts/package makes (scripts/test makes them once before these
// tests; run alone, this file makes them): lintian's verdict, their control fields (dpkg-deb)
// and the files they unpack (dpkg -x), without installing anything. The signaling server is
// started from its unpacked tree with its packaged settings, and its systemd unit is checked
// by systemd-analyze (no running systemd needed).
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { lstat, mkdtemp, readFile, readlink, rm, stat, writeFile, mkdir } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { stopProcess } from '../lib/fixture.mjs';
import { printLogs } from '../lib/logs.mjs';
import { waitFor } from '../lib/signaling.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.resolve(repoRoot, process.env.LUMAFERN_BUILD_DIR || 'build');
const packageDir = path.join(buildDir, 'package');

const findDeb = (name) => (existsSync(packageDir) ? readdirSync(packageDir).find((f) => f.startsWith(`${name}_`) && f.endsWith('.deb')) : undefined);
const debPath = (name) => {
  if (!findDeb('lumafern') || !findDeb('lumafern-signaling')) execFileSync('bash', [path.join(repoRoot, 'scripts/package'), '--build-dir', buildDir], { stdio: 'inherit' });
  return path.join(packageDir, findDeb(name));
};
const field = (deb, name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
const dependsOf = (deb) => field(deb, 'Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
const isExecutable = async (file) => ((await stat(file)).mode & 0o111) !== 0;

async function unpack(deb) {
  const tmp = await mkdtemp(path.join(os.tmpdir(), 'lumafern-deb-'));
  execFileSync('dpkg', ['-x', deb, path.join(tmp, 'root')]);
  execFileSync('dpkg', ['-e', deb, path.join(tmp, 'control')]);
  return { tmp, root: path.join(tmp, 'root'), control: path.join(tmp, 'control') };
}

describe('the Debian packages', () => {
  it('pass lintian without errors', () => {
    const debs = [debPath('lumafern'), debPath('lumafern-signaling')];
    const run = spawnSync('lintian', ['--fail-on', 'error', ...debs], { encoding: 'utf8' });
    const errors = run.stdout.split('\n').filter((line) => line.startsWith('E: '));
    assert.deepEqual(errors, [], run.stdout);
    assert.equal(run.status, 0, run.stdout + run.stderr);
  });
});

describe('the client package', () => {
  let deb, tmp, root;
  before(async () => {
    deb = debPath('lumafern');
    ({ tmp, root } = await unpack(deb));
  });
  after(async () => {
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  it('declares its name, version, architecture and what a fresh system needs to run it', () => {
    const info = execFileSync('dpkg-deb', ['-I', deb], { encoding: 'utf8' });
    assert.match(info, /Package: lumafern$/m);
    const version = field(deb, 'Version');
    assert.match(version, /^\d+\.\d+\.\d+$/);
    assert.equal(path.basename(deb), `lumafern_${version}_${field(deb, 'Architecture')}.deb`);
    assert.equal(field(deb, 'Architecture'), execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim());
    assert.ok(field(deb, 'Maintainer'));
    assert.equal(field(deb, 'Section'), 'net');
    assert.match(field(deb, 'Description'), /decentralized encrypted P2P communication/);
    const depends = dependsOf(deb);
    for (const need of ['chromium', 'libc6', 'libstdc++6', 'libsodium23', 'libargon2-1', 'libssl3', 'libarchive13', 'libgtk-3-0', 'libbrotli1', 'libfmt9', 'libicu72']) {
      assert.ok(depends.includes(need), `Depends lists ${need}: ${depends.join(', ')}`);
    }
    // The program carries its own SQLite (with page encryption), not the system's.
    assert.ok(!depends.includes('libsqlite3-0'), `Depends: ${depends.join(', ')}`);
    // Reactions show as boxes without a colour emoji font.
    assert.equal(field(deb, 'Recommends'), 'fonts-noto-color-emoji');
    assert.ok(!depends.includes('redis-server') && !depends.includes('libhiredis0.14'), 'the server stays out of the client');
  });

  it('holds the program, the cr-sqlite extension, the launcher, the desktop entry, the icons and its documents', async () => {
    const program = path.join(root, 'usr/lib/lumafern/lumafern');
    assert.ok(await isExecutable(program), 'the program is executable');
    assert.equal(await readlink(path.join(root, 'usr/bin/lumafern')), '../lib/lumafern/lumafern');
    assert.ok((await lstat(path.join(root, 'usr/lib/lumafern/extensions/crsqlite.so'))).isFile());
    const entry = await readFile(path.join(root, 'usr/share/applications/com.lumafern.desktop.desktop'), 'utf8');
    assert.match(entry, /^Exec=lumafern$/m);
    assert.match(entry, /^Icon=lumafern$/m);
    for (const size of ['32x32', '128x128', '256x256']) {
      assert.ok((await lstat(path.join(root, `usr/share/icons/hicolor/${size}/apps/lumafern.png`))).isFile(), size);
    }
    const man = execFileSync('zcat', [path.join(root, 'usr/share/man/man1/lumafern.1.gz')], { encoding: 'utf8' });
    assert.match(man, /^\.TH LUMAFERN /m);
    assert.match(man, /no\\-window/); // from --help, dashes escaped for roff
    assert.match(await readFile(path.join(root, 'usr/share/doc/lumafern/copyright'), 'utf8'), /^Format: https:\/\/www\.debian\.org\/doc\/packaging-manuals\/copyright-format\/1\.0\//);
    assert.match(execFileSync('zcat', [path.join(root, 'usr/share/doc/lumafern/changelog.gz')], { encoding: 'utf8' }), new RegExp(`^lumafern \\(${field(deb, 'Version').replace(/\./g, '\\.')}\\) `));
    assert.ok(!existsSync(path.join(root, 'usr/bin/lumafern-signaling')));
    // Stripped: no debug sections in the shipped program.
    const sections = execFileSync('readelf', ['-S', '-W', program], { encoding: 'utf8' });
    assert.doesNotMatch(sections, /\.debug_info/);
  });
});

describe('the signaling server package', () => {
  let deb, tmp, root, control, server, load;
  const unit = () => readFile(path.join(root, 'lib/systemd/system/lumafern-signaling.service'), 'utf8');
  const conf = () => readFile(path.join(root, 'etc/lumafern-signaling.conf'), 'utf8');
  before(async () => {
    deb = debPath('lumafern-signaling');
    ({ tmp, root, control } = await unpack(deb));
  });
  after(async () => {
    printLogs('PACKAGE_E2E_LOGS', {}, server);
    if (load) await stopProcess(load, 2000);
    if (server) await stopProcess(server, 5000);
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  it('declares its libraries, its settings file as a conffile and scripts that enable the service', async () => {
    assert.equal(field(deb, 'Package'), 'lumafern-signaling');
    assert.equal(field(deb, 'Section'), 'net');
    const depends = dependsOf(deb);
    for (const need of ['libc6', 'libstdc++6', 'libsodium23', 'libhiredis0.14', 'libssl3', 'libfmt9']) {
      assert.ok(depends.includes(need), `Depends lists ${need}: ${depends.join(', ')}`);
    }
    assert.ok(!depends.includes('chromium'));
    assert.equal((await readFile(path.join(control, 'conffiles'), 'utf8')).trim(), '/etc/lumafern-signaling.conf');
    for (const script of ['postinst', 'prerm', 'postrm']) {
      assert.ok(await isExecutable(path.join(control, script)), script);
      assert.match(await readFile(path.join(control, script), 'utf8'), /deb-systemd-(helper|invoke) .*'lumafern-signaling\.service'/, script);
    }
    for (const program of ['lumafern-signaling', 'lumafern-signaling-load']) {
      assert.ok(await isExecutable(path.join(root, 'usr/bin', program)), program);
      const man = execFileSync('zcat', [path.join(root, `usr/share/man/man1/${program}.1.gz`)], { encoding: 'utf8' });
      assert.match(man, /^\.TH /m, program);
    }
    assert.ok((await lstat(path.join(root, 'usr/share/doc/lumafern-signaling/copyright'))).isFile());
    assert.ok((await lstat(path.join(root, 'usr/share/doc/lumafern-signaling/changelog.gz'))).isFile());
    assert.equal((await stat(path.join(root, 'etc/lumafern-signaling.conf'))).mode & 0o777, 0o644);
  });

  it('has a setting in its settings file for every option of the installed server but the secret', async () => {
    const help = execFileSync(path.join(root, 'usr/bin/lumafern-signaling'), ['--help'], { encoding: 'utf8' });
    const options = [...help.matchAll(/^ {2}--([a-z0-9-]+) [A-Z]+$/gm)].map((m) => m[1]);
    assert.ok(options.length > 20 && options.includes('redis') && options.includes('lat'), help);
    const text = await conf();
    for (const option of options) {
      const name = `LUMAFERN_SIGNALING_${option.toUpperCase().replace(/-/g, '_')}`;
      if (option === 'turn-secret' || option === 'turn-secret-file') {
        assert.doesNotMatch(text, new RegExp(`^#?${name}=`, 'm'), `${option} stays out of a file everyone can read`);
      } else {
        assert.match(text, new RegExp(`^#?${name}=`, 'm'), `${name} in /etc/lumafern-signaling.conf`);
      }
    }
  });

  it('has a unit that systemd-analyze verifies, running the server sandboxed under a dynamic user', async () => {
    const text = await unit();
    for (const line of ['DynamicUser=yes', 'ProtectSystem=strict', 'ProtectHome=yes', 'NoNewPrivileges=yes', 'PrivateTmp=yes', 'EnvironmentFile=/etc/lumafern-signaling.conf', 'LoadCredential=turn-secret:/etc/lumafern-signaling/turn-secret']) {
      assert.match(text, new RegExp(`^${line.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}$`, 'm'), line);
    }
    assert.match(text, /^RestrictAddressFamilies=AF_INET AF_INET6/m);
    assert.match(text, /^LimitNOFILE=\d+$/m);
    assert.match(text, /^MemoryMax=\d+[KMG]$/m);
    // The unit verified where it is installed, its program looked up in the unpacked tree (a
    // copy whose ExecStart points there; no manual lookup on this machine).
    const program = path.join(root, 'usr/bin/lumafern-signaling');
    assert.match(text, /^ExecStart=\/usr\/bin\/lumafern-signaling /m);
    const copy = path.join(tmp, 'verify', 'lumafern-signaling.service');
    await mkdir(path.dirname(copy));
    await writeFile(copy, text.replace(/^ExecStart=\/usr\/bin\/lumafern-signaling /m, `ExecStart=${program} `));
    const run = spawnSync('systemd-analyze', ['verify', '--man=no', copy], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout + run.stderr, '', 'systemd-analyze has nothing to say');
  });

  it('runs from its unpacked tree with its settings: /health, /metrics and a registering client counted', async () => {
    // The service's environment: the settings file as systemd reads it, a credentials directory
    // with the TURN secret, the command line of the unit (and --port 0: a free port).
    const env = { PATH: process.env.PATH };
    for (const line of (await conf()).split('\n')) {
      const m = line.match(/^(LUMAFERN_SIGNALING_[A-Z_]+)=(.*)$/);
      if (m) env[m[1]] = m[2];
    }
    assert.equal(env.LUMAFERN_SIGNALING_HOST, '127.0.0.1');
    const secret = `e2e-turn-secret-${process.pid}`;
    const credentials = path.join(tmp, 'credentials');
    await mkdir(credentials, { mode: 0o700 });
    await writeFile(path.join(credentials, 'turn-secret'), `${secret}\n`, { mode: 0o600 });
    env.LUMAFERN_SIGNALING_TURN_URL = 'turn:127.0.0.1:3478?transport=udp';
    const execStart = (await unit()).match(/^ExecStart=(.*)$/m)[1].split(' ');
    const args = execStart.slice(1).map((a) => a.replace('%d', credentials));
    const program = path.join(root, execStart[0]);
    const child = spawn(program, [...args, '--port', '0'], { stdio: ['ignore', 'pipe', 'pipe'], env });
    server = { pid: child.pid, child, stdout: '', stderr: '', exited: new Promise((r) => child.on('exit', (code, signal) => r({ code, signal }))) };
    child.stdout.setEncoding('utf8').on('data', (d) => (server.stdout += d));
    child.stderr.setEncoding('utf8').on('data', (d) => (server.stderr += d));
    const port = await waitFor('the server to listen', () => server.stdout.match(/^listening on 127\.0\.0\.1:(\d+)$/m)?.[1] ?? (child.exitCode !== null ? Promise.reject(new Error(server.stderr)) : null), { timeoutMs: 15000, intervalMs: 50 });
    const get = async (p) => {
      const res = await fetch(`http://127.0.0.1:${port}${p}`);
      return { status: res.status, type: res.headers.get('content-type'), body: await res.text() };
    };
    const sample = (text, series) => {
      const line = text.split('\n').find((l) => l.startsWith(`${series} `));
      return line === undefined ? undefined : Number(line.slice(series.length + 1));
    };

    assert.deepEqual(JSON.parse((await get('/health')).body), { nodes: 1, peers: 0, mailboxEnvelopes: 0, mailboxBytes: 0 });
    const first = await get('/metrics');
    assert.equal(first.status, 200);
    assert.match(first.type, /^text\/plain; version=0\.0\.4/);
    assert.equal(sample(first.body, 'lumafern_signaling_identities'), 0);
    assert.equal(sample(first.body, 'lumafern_signaling_registrations_total'), 0);

    // Two clients of the packaged load tool register and stay.
    const loadChild = spawn(path.join(root, 'usr/bin/lumafern-signaling-load'), ['--port', String(port), '--clients', '2', '--hold', '120', '--duration', '0', '--quiet'], { stdio: ['ignore', 'pipe', 'pipe'] });
    load = { pid: loadChild.pid, child: loadChild, exited: new Promise((r) => loadChild.on('exit', (code, signal) => r({ code, signal }))) };
    const metrics = await waitFor('two registered identities in /metrics', async () => {
      const { body } = await get('/metrics');
      return sample(body, 'lumafern_signaling_identities') === 2 ? body : null;
    }, { timeoutMs: 20000 });
    assert.equal(sample(metrics, 'lumafern_signaling_registrations_total'), 2);
    assert.equal(sample(metrics, 'lumafern_signaling_registered_connections'), 2);
    assert.equal(sample(metrics, 'lumafern_signaling_frames_received_total{type="register"}'), 2);
    assert.equal(sample(metrics, 'lumafern_signaling_frames_sent_total{type="ice-servers"}'), 2);
    assert.deepEqual(JSON.parse((await get('/health')).body), { nodes: 1, peers: 2, mailboxEnvelopes: 0, mailboxBytes: 0 });
    await stopProcess(load, 2000);
    load = undefined;

    const status = await stopProcess(server, 5000);
    assert.equal(status.code, 0, server.stderr);
    assert.match(server.stderr, /"event":"registered"/);
    assert.ok(!server.stderr.includes(secret) && !metrics.includes(secret), 'the TURN secret is in no log line or metric');
  });
});
