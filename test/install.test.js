'use strict';
// The source build's preflight (tools/build/install.js): one line naming whatever
// the build lacks, with the packages on four systems, and a build that uses
// this Node.js's own headers instead of downloading them.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root } = require('./helpers/child');
const { localNodeDir } = require('../tools/build/node-gyp');

const install = path.join(root, 'tools', 'build', 'install.js');

// A PATH holding only node: no compiler, make, python3, pkg-config or patch.
function barePath(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-path-'));
  fs.symlinkSync(process.execPath, path.join(dir, 'node'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function check(env) {
  const clean = { ...process.env };
  for (const key of ['CXX', 'MAKE', 'PYTHON', 'npm_config_python', 'PKG_CONFIG', 'VANTELO_PORTAUDIO'])
    delete clean[key];
  return spawnSync(process.execPath, [install, '--check'], { cwd: root, encoding: 'utf8', env: { ...clean, ...env } });
}

const SYSTEMS = [
  'Debian/Ubuntu: sudo apt-get install',
  'Fedora: sudo dnf install',
  'Arch: sudo pacman -S',
  'Alpine: apk add',
];

test('with everything there the check is silent', () => {
  const result = check({});
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stderr, '');
  assert.equal(result.stdout, '');
});

const cases = [
  {
    title: 'a PATH without the build tools, system PortAudio',
    env: (t) => ({ PATH: barePath(t), VANTELO_PORTAUDIO: 'system' }),
    // Without pkg-config the check still finds portaudio.h in /usr/include.
    names: [
      'a C++ compiler',
      'make',
      'python3',
      'pkg-config',
      ...(fs.existsSync('/usr/include/portaudio.h') ? [] : ['the PortAudio headers']),
    ],
    packages: [
      'g++ make python3 pkg-config',
      'gcc-c++ make python3 pkgconf-pkg-config',
      'gcc make python pkgconf',
      'g++ make python3 pkgconf',
    ],
  },
  {
    title: 'no PortAudio for pkg-config (its .pc file comes with the headers)',
    env: (t) => ({ VANTELO_PORTAUDIO: 'system', PKG_CONFIG_LIBDIR: barePath(t) }),
    names: ['the PortAudio headers'],
    packages: ['portaudio19-dev', 'portaudio-devel', 'portaudio', 'portaudio-dev'],
  },
  {
    title: 'a PATH without the build tools, our own PortAudio',
    env: (t) => ({ PATH: barePath(t), VANTELO_PORTAUDIO: 'own' }),
    names: ['a C++ compiler', 'make', 'python3', 'patch'],
    packages: [
      'g++ make python3 patch',
      'gcc-c++ make python3 patch',
      'gcc make python patch',
      'g++ make python3 patch',
    ],
  },
];

for (const c of cases) {
  test(`the check names what is missing in one line: ${c.title}`, (t) => {
    const result = check(c.env(t));
    assert.equal(result.status, 1);
    assert.equal(result.stdout, '');
    const lines = result.stderr.split('\n');
    assert.equal(lines.length, 2, result.stderr);
    assert.equal(lines[1], '');
    const line = lines[0];
    const named = line.match(/^vantelo: building from source needs (.*), not found; install (them|it) with /);
    assert.ok(named, line);
    assert.deepEqual(named[1].split(', '), c.names);
    for (const [i, system] of SYSTEMS.entries()) {
      assert.ok(line.includes(system), `${system} in ${line}`);
      assert.ok(line.includes(`${system} ${c.packages[i]}`), `${system} ${c.packages[i]} in ${line}`);
    }
  });
}

test('the install builds with the Node.js headers on this machine, so nothing is downloaded', {
  skip: localNodeDir() ? false : 'this Node.js has no headers beside it',
}, (t) => {
  // A stand-in for node-gyp that reports how it was called.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-gyp-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = path.join(dir, 'node-gyp.js');
  fs.writeFileSync(
    fake,
    'process.stdout.write(JSON.stringify({ args: process.argv.slice(2), nodedir: process.env.npm_config_nodedir }));\n',
  );
  const env = { ...process.env, npm_config_node_gyp: fake, npm_config_build_from_source: 'true' };
  delete env.npm_config_nodedir;
  const result = spawnSync(process.execPath, [install], { cwd: root, encoding: 'utf8', env });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { args: ['rebuild'], nodedir: localNodeDir() });
});
