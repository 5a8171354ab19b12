'use strict';
// The build from source (tools/build/build-from-source.js, `vantelo build-from-source`): its
// preflight names in one line whatever the build lacks, with the packages on four systems; the
// build uses this Node.js's own headers instead of downloading them; and from the published
// package, whose build file sits in src/, it builds in a folder laid out as this repository and
// puts the results into the package's build/Release.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { root } = require('./helpers/child');
const { localNodeDir } = require('../tools/build/node-gyp');

const install = path.join(root, 'tools', 'build', 'build-from-source.js');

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

// A stand-in for node-gyp that reports how it was called and where, and "builds" by copying
// the addon this checkout loads (and the plugin beside it) into the folder it runs in.
function fakeNodeGyp(t) {
  const addon = require('../lib/native').resolve(root);
  const plugin = path.join(path.dirname(addon), 'libasound_module_pcm_vmic.so');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-gyp-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = path.join(dir, 'node-gyp.js');
  fs.writeFileSync(
    fake,
    `const fs = require('node:fs');
     const path = require('node:path');
     const files = (dir, at = '') => fs.readdirSync(path.join(dir, at), { withFileTypes: true }).flatMap((e) =>
       e.isDirectory() ? files(dir, path.join(at, e.name)) : [path.join(at, e.name)]);
     const seen = { args: process.argv.slice(2), nodedir: process.env.npm_config_nodedir, files: files(process.cwd()).sort() };
     fs.mkdirSync('build/Release', { recursive: true });
     fs.copyFileSync(${JSON.stringify(addon)}, path.join('build', 'Release', 'vantelo.node'));
     fs.copyFileSync(${JSON.stringify(plugin)}, path.join('build', 'Release', 'libasound_module_pcm_vmic.so'));
     process.stdout.write(JSON.stringify(seen));`,
  );
  return fake;
}

test('in a checkout it builds in place, with the Node.js headers on this machine, so nothing is downloaded', {
  skip: localNodeDir() ? false : 'this Node.js has no headers beside it',
}, (t) => {
  // In the checkout the stand-in must not touch build/: it only reports.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-gyp-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const fake = path.join(dir, 'node-gyp.js');
  fs.writeFileSync(
    fake,
    'process.stdout.write(JSON.stringify({ args: process.argv.slice(2), cwd: process.cwd(), nodedir: process.env.npm_config_nodedir }));\n',
  );
  const env = { ...process.env, npm_config_node_gyp: fake };
  delete env.npm_config_nodedir;
  const result = spawnSync(process.execPath, [install], { cwd: root, encoding: 'utf8', env });
  assert.equal(result.status, 0, result.stderr);
  assert.deepEqual(JSON.parse(result.stdout), { args: ['rebuild'], cwd: root, nodedir: localNodeDir() });
  assert.equal(result.stderr, `vantelo: built ${path.join(root, 'build', 'Release', 'vantelo.node')}\n`);
});

test('from the published package it builds in a folder laid out as this repository and puts the results into build/Release', (t) => {
  const stage = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-package-'));
  t.after(() => fs.rmSync(stage, { recursive: true, force: true }));
  const pkg = require('../tools/release/release').stageMain(path.join(stage, 'vantelo'));
  // node-addon-api as a checkout has it (the package fetches the pinned version with npm).
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'));
  const env = { ...process.env, npm_config_node_gyp: fakeNodeGyp(t) };
  // The published package builds against the machine's PortAudio, found by the machine's own
  // pkg-config (a cross run points it at the target's folder).
  for (const name of ['VANTELO_PORTAUDIO', 'PKG_CONFIG_LIBDIR', 'PKG_CONFIG_PATH', 'PKG_CONFIG_SYSROOT_DIR'])
    delete env[name];
  const result = spawnSync(process.execPath, [path.join(pkg, 'bin', 'vantelo.js'), 'build-from-source'], {
    cwd: stage,
    encoding: 'utf8',
    env,
  });
  assert.equal(result.status, 0, result.stderr);
  const seen = JSON.parse(result.stdout.slice(result.stdout.indexOf('{')));
  assert.deepEqual(seen.args, ['rebuild']);
  const sources = fs.readdirSync(path.join(root, 'src')).map((name) => `src/${name}`);
  const headers = ['napi.h', 'napi-inl.h', 'index.js', 'package.json'].map(
    (name) => `node_modules/node-addon-api/${name}`,
  );
  for (const file of [
    'binding.gyp',
    ...sources,
    'virtual/plugin/vmic.c',
    'tools/build/portaudio-flags.js',
    'package.json',
    ...headers,
  ])
    assert.ok(seen.files.includes(file), `${file} is in the build folder (${seen.files.join(', ')})`);
  assert.ok(!seen.files.includes('src/binding.gyp'), 'the build file sits at the top');
  assert.deepEqual(fs.readdirSync(path.join(pkg, 'build', 'Release')).sort(), [
    'libasound_module_pcm_vmic.so',
    'vantelo.node',
  ]);
  assert.equal(
    result.stderr.trimEnd().split('\n').at(-1),
    `vantelo: built ${path.join(pkg, 'build', 'Release', 'vantelo.node')}`,
  );
  // The package now loads its own build, and the virtual microphone finds the plugin beside it.
  const loaded = spawnSync(
    process.execPath,
    ['-p', "JSON.stringify([require('./lib/native').resolve(), require('./virtual/plugin').pluginPath()])"],
    { cwd: pkg, encoding: 'utf8' },
  );
  assert.deepEqual(JSON.parse(loaded.stdout), [
    path.join(pkg, 'build', 'Release', 'vantelo.node'),
    path.join(pkg, 'build', 'Release', 'libasound_module_pcm_vmic.so'),
  ]);
});

test('its help and a wrong option build nothing', () => {
  const cli = path.join(root, 'bin', 'vantelo.js');
  const help = spawnSync(process.execPath, [cli, 'build-from-source', '--help'], { encoding: 'utf8' });
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: vantelo build-from-source \[--check\]\n/);
  assert.equal(help.stderr, '');
  const wrong = spawnSync(process.execPath, [cli, 'build-from-source', '--force'], { encoding: 'utf8' });
  assert.equal(wrong.status, 1);
  assert.match(wrong.stderr, /^vantelo: unknown option '--force'\nUsage: vantelo build-from-source/);
});
