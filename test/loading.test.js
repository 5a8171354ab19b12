'use strict';
// Which native file `require('vantelo')` loads: only the package's own build or prebuilt binary,
// chosen by the system alone, whatever the environment says; and what it says when none fits or
// ALSA's library is missing.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root } = require('./helpers/child');
const native = require('../lib/native');

// A package folder holding the given files (each a few bytes: never loaded).
function packageWith(t, files) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-loading-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  for (const file of files) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.writeFileSync(path.join(dir, file), 'not a shared object');
  }
  return dir;
}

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
          message: new RegExp(
            `^No native build of vantelo fits this system \\(${tuple}.*Node\\.js ${process.versions.node}\\): none in .*build and no prebuilt binary in .*${tuple}; build it from source with: npm rebuild vantelo --build-from-source$`,
          ),
        },
        files.join(', '),
      );
    } else {
      assert.equal(native.resolve(dir), path.join(dir, picked), files.join(', '));
    }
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
