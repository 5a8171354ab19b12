'use strict';
// Which native file `require('vantelo')` loads: only the package's own build or prebuilt binary,
// or that of its platform package, chosen by the system alone, whatever the environment says; and
// what it says when none fits or ALSA's library is missing.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root } = require('./helpers/child');
const native = require('../lib/native');

// A package folder holding the given files (each a few bytes: never loaded), or these files
// with these contents.
function packageWith(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-loading-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const contents = Array.isArray(files) ? Object.fromEntries(files.map((f) => [f, 'not a shared object'])) : files;
  for (const [file, content] of Object.entries(contents)) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), content);
  }
  return dir;
}

const NO_BINARY = (tuple, why) =>
  new RegExp(
    `^No native build of vantelo fits this system \\(${tuple}.*Node\\.js ${process.versions.node}\\): there is none in .*build, and ${why}; build one from source with: npx vantelo build-from-source$`,
  );

test('the environment changes nothing: <NAME>_PREBUILD, PREBUILDS_ONLY, npm_config_arch and LIBC are not read', (t) => {
  // A folder with what a loader that reads the environment would load instead: files that fail
  // to load, so that loading one shows.
  const elsewhere = packageWith(t, [
    'build/Release/vantelo.node',
    `prebuilds/${process.platform}-${process.arch}/node.napi.glibc.node`,
    `prebuilds/${process.platform}-${process.arch}/node.napi.musl.node`,
    'prebuilds/linux-arm64/node.napi.glibc.node',
  ]);
  const probe =
    "const { resolve } = require('./lib/native'); const { Vantelo } = require('.');" +
    'console.log(JSON.stringify({ file: resolve(), version: Vantelo.version().vantelo }));';
  const env = {
    ...process.env,
    VANTELO_PREBUILD: elsewhere,
    PREBUILDS_ONLY: '1',
    npm_config_arch: 'arm64',
    npm_config_platform: 'win32',
    LIBC: 'musl',
    ARM_VERSION: '7',
  };
  const run = (environment) =>
    spawnSync(process.execPath, ['-e', probe], { cwd: root, env: environment, encoding: 'utf8' });
  const [plain, steered] = [run(process.env), run(env)];
  assert.equal(steered.status, 0, steered.stderr);
  assert.deepEqual(JSON.parse(steered.stdout), JSON.parse(plain.stdout));
  assert.ok(JSON.parse(plain.stdout).file.startsWith(root + path.sep), 'from the package itself');
});

test('a prebuilt binary is chosen by its tags, as prebuildify names them', (t) => {
  const tuple = `${process.platform}-${process.arch}`;
  // Node.js's own report knows its libc: the glibc version is missing on musl.
  const glibc = Boolean(process.report.getReport().header.glibcVersionRuntime);
  const libc = process.platform === 'linux' ? (glibc ? 'glibc' : 'musl') : null;
  const other = libc === 'glibc' ? 'musl' : 'glibc';
  const abi = process.versions.modules;
  const cases = [
    // The build made here comes first.
    {
      files: ['build/Release/vantelo.node', `prebuilds/${tuple}/node.napi.node`],
      picked: 'build/Release/vantelo.node',
    },
    { files: ['build/Debug/vantelo.node', `prebuilds/${tuple}/node.napi.node`], picked: 'build/Debug/vantelo.node' },
    // The most specific that fits; an ABI build before a Node-API one.
    ...(libc
      ? [
          {
            files: [
              `prebuilds/${tuple}/node.napi.node`,
              `prebuilds/${tuple}/node.napi.${libc}.node`,
              `prebuilds/${tuple}/node.napi.${other}.node`,
            ],
            picked: `prebuilds/${tuple}/node.napi.${libc}.node`,
          },
          { files: [`prebuilds/${tuple}/node.napi.${other}.node`], picked: null },
        ]
      : []),
    {
      files: [`prebuilds/${tuple}/node.napi.node`, `prebuilds/${tuple}/node.abi${abi}.node`],
      picked: `prebuilds/${tuple}/node.abi${abi}.node`,
    },
    { files: [`prebuilds/${tuple}/node.abi1.node`], picked: null },
    // Another system's binary, or none.
    { files: ['prebuilds/sunos-sparc/node.napi.node'], picked: null },
    { files: [], picked: null },
  ];
  for (const { files, picked } of cases) {
    const dir = packageWith(t, files);
    if (picked === null) {
      assert.throws(
        () => native.resolve(dir),
        {
          code: 'ERR_VANTELO_NO_BINARY',
          message: NO_BINARY(tuple, '.*'),
        },
        files.join(', '),
      );
    } else {
      assert.equal(native.resolve(dir), path.join(dir, picked), files.join(', '));
    }
  }
});

const system = native.PREBUILT.find((p) => p.platform === process.platform && p.arch === process.arch);

test("the platform package's binary, wherever the package manager put it, at the package's own version", {
  skip: system ? false : 'no prebuilt binary is published for this system',
}, (t) => {
  const name = native.platformPackage(system);
  const file = `node.napi${system.libc ? `.${system.libc}` : ''}.node`;
  const manifest = (version) => JSON.stringify({ name, version });
  const prebuilds = `vantelo/prebuilds/${system.platform}-${system.arch}`;
  // Paths under a project's node_modules/, where vantelo is installed at 1.2.3.
  const cases = [
    // Hoisted beside vantelo (npm, yarn, bun; pnpm's store has the same shape), or nested in it.
    { files: { [`${name}/package.json`]: manifest('1.2.3'), [`${name}/${file}`]: '' }, picked: `${name}/${file}` },
    {
      files: {
        [`vantelo/node_modules/${name}/package.json`]: manifest('1.2.3'),
        [`vantelo/node_modules/${name}/${file}`]: '',
      },
      picked: `vantelo/node_modules/${name}/${file}`,
    },
    // A checkout's own prebuilds come first.
    {
      files: { [`${name}/package.json`]: manifest('1.2.3'), [`${name}/${file}`]: '', [`${prebuilds}/${file}`]: '' },
      picked: `${prebuilds}/${file}`,
    },
    {
      files: {},
      says: `${name}, which holds its prebuilt binary, is not installed \\(were optional dependencies left out\\?\\)`,
    },
    {
      files: { [`${name}/package.json`]: manifest('1.2.2'), [`${name}/${file}`]: '' },
      says: `${name} is version 1\\.2\\.2, not 1\\.2\\.3 as vantelo`,
    },
    {
      files: { [`${name}/package.json`]: manifest('1.2.3'), [`${name}/node.abi1.node`]: '' },
      says: `no binary in .*${name} fits`,
    },
  ];
  // A platform package that only a folder in NODE_PATH holds is not the package's own.
  const elsewhere = packageWith(t, { [`${name}/package.json`]: manifest('1.2.3'), [`${name}/${file}`]: '' });
  const bare = packageWith(t, {
    'node_modules/vantelo/package.json': JSON.stringify({ name: 'vantelo', version: '1.2.3' }),
  });
  const steered = spawnSync(
    process.execPath,
    [
      '-e',
      'try { console.log(require(process.argv[1]).resolve(process.argv[2])); } catch (error) { console.log(error.code); }',
      path.join(root, 'lib', 'native.js'),
      path.join(bare, 'node_modules', 'vantelo'),
    ],
    { env: { ...process.env, NODE_PATH: elsewhere }, encoding: 'utf8' },
  );
  assert.equal(steered.stdout.trim(), 'ERR_VANTELO_NO_BINARY', steered.stderr);
  for (const { files, picked, says } of cases) {
    const project = packageWith(t, {
      'node_modules/vantelo/package.json': JSON.stringify({ name: 'vantelo', version: '1.2.3' }),
      ...Object.fromEntries(Object.entries(files).map(([f, content]) => [`node_modules/${f}`, content])),
    });
    const installed = path.join(project, 'node_modules', 'vantelo');
    if (picked)
      assert.equal(native.resolve(installed), path.join(project, 'node_modules', picked), JSON.stringify(files));
    else
      assert.throws(
        () => native.resolve(installed),
        { code: 'ERR_VANTELO_NO_BINARY', message: NO_BINARY(`${system.platform}-${system.arch}`, says) },
        JSON.stringify(files),
      );
  }
});

test('a binary that needs the missing libasound.so.2 says which package brings it; other load errors pass', (t) => {
  const dir = packageWith(t, ['build/Release/vantelo.node']);
  const failing = (message) => () => {
    const error = new Error(message);
    error.code = 'ERR_DLOPEN_FAILED';
    throw error;
  };
  assert.throws(
    () => native.load(dir, failing('libasound.so.2: cannot open shared object file: No such file or directory')),
    (error) => {
      assert.equal(
        error.message,
        'libasound.so.2 is missing: install libasound2 (Debian, Ubuntu) or alsa-lib (Fedora)',
      );
      assert.equal(error.code, 'ERR_VANTELO_LIBASOUND_MISSING');
      assert.equal(error.cause.code, 'ERR_DLOPEN_FAILED');
      return true;
    },
  );
  assert.throws(() => native.load(dir, failing('invalid ELF header')), {
    code: 'ERR_DLOPEN_FAILED',
    message: 'invalid ELF header',
  });
});

test("in an Electron app packed into an asar archive, ALSA gets the virtual microphone's plugin from beside the archive", (t) => {
  // The package as a packager lays it out: inside app.asar (a folder here; Electron reads the
  // archive as one), its binaries also in app.asar.unpacked, where real programs can open them.
  const app = packageWith(t, {});
  const inside = path.join(app, 'app.asar', 'node_modules', 'vantelo');
  for (const entry of ['package.json', 'lib', 'virtual'])
    fs.cpSync(path.join(root, entry), path.join(inside, entry), { recursive: true });
  for (const tree of ['app.asar', 'app.asar.unpacked'])
    for (const name of ['vantelo.node', 'libasound_module_pcm_vmic.so']) {
      const file = path.join(app, tree, 'node_modules', 'vantelo', 'build', 'Release', name);
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, 'not a shared object');
    }
  const found = spawnSync(process.execPath, ['-p', "require('./virtual/plugin').pluginPath()"], {
    cwd: inside,
    encoding: 'utf8',
  });
  assert.equal(
    found.stdout.trim(),
    path.join(app, 'app.asar.unpacked', 'node_modules', 'vantelo', 'build', 'Release', 'libasound_module_pcm_vmic.so'),
    found.stderr,
  );
});
