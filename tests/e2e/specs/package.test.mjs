// The Debian package that scripts/package makes (scripts/test makes it once before these tests;
// run alone, this file makes it): its control fields (dpkg-deb -I) and the files it unpacks
// (dpkg -x), without installing anything.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { lstat, mkdtemp, readFile, readlink, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const buildDir = path.resolve(repoRoot, process.env.LUMAFERN_BUILD_DIR || 'build');
const packageDir = path.join(buildDir, 'package');

const findDeb = () => (existsSync(packageDir) ? readdirSync(packageDir).find((f) => /^lumafern_.*\.deb$/.test(f)) : undefined);

describe('the Debian package', () => {
  let deb, tmp, root;
  before(async () => {
    if (!findDeb()) execFileSync('bash', [path.join(repoRoot, 'scripts/package'), '--build-dir', buildDir], { stdio: 'inherit' });
    deb = path.join(packageDir, findDeb());
    tmp = await mkdtemp(path.join(os.tmpdir(), 'lumafern-deb-'));
    root = path.join(tmp, 'root');
    execFileSync('dpkg', ['-x', deb, root]);
  });
  after(async () => {
    if (tmp) await rm(tmp, { recursive: true, force: true });
  });

  it('declares its name, version, architecture and what a fresh system needs to run it', () => {
    const field = (name) => execFileSync('dpkg-deb', ['-f', deb, name], { encoding: 'utf8' }).trim();
    const info = execFileSync('dpkg-deb', ['-I', deb], { encoding: 'utf8' });
    assert.match(info, /Package: lumafern/);
    const version = field('Version');
    assert.match(version, /^\d+\.\d+\.\d+$/);
    assert.equal(path.basename(deb), `lumafern_${version}_${field('Architecture')}.deb`);
    assert.equal(field('Architecture'), execFileSync('dpkg', ['--print-architecture'], { encoding: 'utf8' }).trim());
    assert.ok(field('Maintainer'));
    assert.match(field('Description'), /decentralized encrypted P2P communication/);
    const depends = field('Depends').split(/,\s*/).map((d) => d.split(' ')[0]);
    for (const need of ['chromium', 'libc6', 'libstdc++6', 'libsqlite3-0', 'libsodium23', 'libargon2-1', 'libssl3', 'libarchive13', 'libgtk-3-0', 'libbrotli1', 'libfmt9', 'libicu72']) {
      assert.ok(depends.includes(need), `Depends lists ${need}: ${depends.join(', ')}`);
    }
  });

  it('holds the program, the cr-sqlite extension, the launcher, the desktop entry and the icons', async () => {
    const program = path.join(root, 'usr/lib/lumafern/lumafern');
    assert.ok(((await lstat(program)).mode & 0o111) !== 0, 'the program is executable');
    assert.equal(await readlink(path.join(root, 'usr/bin/lumafern')), '../lib/lumafern/lumafern');
    assert.ok((await lstat(path.join(root, 'usr/lib/lumafern/extensions/crsqlite.so'))).isFile());
    const entry = await readFile(path.join(root, 'usr/share/applications/com.lumafern.desktop.desktop'), 'utf8');
    assert.match(entry, /^Exec=lumafern$/m);
    assert.match(entry, /^Icon=lumafern$/m);
    for (const size of ['32x32', '128x128', '256x256']) {
      assert.ok((await lstat(path.join(root, `usr/share/icons/hicolor/${size}/apps/lumafern.png`))).isFile(), size);
    }
    // Stripped: no debug sections in the shipped program.
    const sections = execFileSync('readelf', ['-S', '-W', program], { encoding: 'utf8' });
    assert.doesNotMatch(sections, /\.debug_info/);
  });
});
