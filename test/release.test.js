'use strict';
// The release tool (tools/release/release.js): a set of packages that lacks any system's binary, a
// plugin, a licence or a type file is refused, with the reason, and nothing is written.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { root } = require('./helpers/child');
const release = require('../tools/release/release');
const { releaseTree } = require('./fixtures/release-tree');

const { version } = require('../package.json');

function packCommand(from, dist) {
  return spawnSync(
    process.execPath,
    [path.join(root, 'tools', 'release', 'release.js'), 'pack', '--from', from, '--dist', dist],
    {
      encoding: 'utf8',
    },
  );
}

test('a complete set is packed into dist/, which is replaced whole', (t) => {
  const from = releaseTree(t);
  const dist = path.join(from, 'dist');
  fs.mkdirSync(dist);
  fs.writeFileSync(path.join(dist, 'vantelo-0.0.1.tgz'), 'an older release');
  const result = packCommand(from, dist);
  assert.equal(result.status, 0, result.stderr);
  const expected = [
    ...release.platforms().map(({ name }) => `${name.slice(1).replace('/', '-')}-${version}.tgz`),
    `vantelo-${version}.tgz`,
  ].sort();
  assert.deepEqual(fs.readdirSync(dist).sort(), expected);
});

// Each case leaves one thing out of a complete set, or gets one wrong.
const refusals = [
  {
    title: "a system's addon",
    change: { omit: ['prebuilds/win32-x64/node.napi.node'] },
    says: '@vantelo/win32-x64: node.napi.node (the addon) is missing',
  },
  {
    title: "a Linux system's plugin",
    change: { omit: ['prebuilds/linux-arm/libasound_module_pcm_vmic.so'] },
    says: "@vantelo/linux-arm-glibc: libasound_module_pcm_vmic.so (the virtual microphone's ALSA plugin) is missing",
  },
  {
    title: "PortAudio's licence, in every platform package",
    change: { omit: ['LICENSES/portaudio.txt'] },
    says: "@vantelo/linux-x64-glibc: LICENSES/portaudio.txt (PortAudio's licence) is missing",
    count: release.platforms().length,
  },
  {
    title: "another machine's binary in a system's package",
    change: { headers: { 'linux-arm64': { elf: [2, 62] } } },
    says: '@vantelo/linux-arm64-glibc: node.napi.glibc.node is ELF for x86-64, not ELF for arm64',
    count: 2,
  },
  {
    title: 'a 64-bit binary for 32-bit arm',
    change: { headers: { 'linux-arm': { elf: [2, 40] } } },
    says: '@vantelo/linux-arm-glibc: node.napi.glibc.node is ELF for machine 40, not ELF for 32-bit arm',
    count: 2,
  },
];

for (const { title, change, says, count = 1 } of refusals) {
  test(`a set without ${title} is refused, saying so, and nothing is written`, (t) => {
    const from = releaseTree(t, change);
    const dist = path.join(from, 'dist');
    const result = packCommand(from, dist);
    assert.equal(result.status, 1, result.stderr);
    const [first, ...problems] = result.stderr.trimEnd().split('\n');
    assert.match(first, /^vantelo release: refused: the release would be incomplete \(nothing written to .*dist\):$/);
    assert.ok(problems.includes(`  ${says}`), result.stderr);
    assert.equal(problems.length, count, result.stderr);
    assert.equal(fs.existsSync(dist), false);
    assert.deepEqual(
      fs.readdirSync(from).filter((name) => name.startsWith('dist')),
      [],
      'no partial folder is left',
    );
  });
}

test('the main package without a type file, a module or a licence is refused, naming what names the file', (t) => {
  const from = releaseTree(t);
  const cases = [
    ['index.d.mts', 'vantelo: index.d.mts (named by exports["."]["import"]["types"]) is missing'],
    [
      'lib/stream.d.ts',
      'vantelo: lib/stream.d.ts (named by exports["./stream"]["types"], typesVersions "stream") is missing',
    ],
    ['virtual/index.js', 'vantelo: virtual/index.js (named by exports["./virtual"]["default"]) is missing'],
    ['bin/vantelo.js', 'vantelo: bin/vantelo.js (named by the vantelo command) is missing'],
    ['LICENSE', "vantelo: LICENSE (vantelo's licence) is missing"],
  ];
  for (const [file, says] of cases) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-release-stage-'));
    t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
    const packages = release.stage(dir, from);
    assert.deepEqual(release.check(packages), [], 'complete as staged');
    fs.rmSync(path.join(packages.find((p) => p.name === 'vantelo').dir, file));
    assert.deepEqual(release.check(packages), [says], file);
  }
});

test("the main package's manifest: no install script, no dependencies, each platform package at exactly its version", (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-release-stage-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const packages = release.stage(dir, releaseTree(t));
  const main = packages.find((p) => p.name === 'vantelo');
  const file = path.join(main.dir, 'package.json');
  const manifest = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.deepEqual(manifest.optionalDependencies, {
    '@vantelo/linux-x64-glibc': version,
    '@vantelo/linux-arm64-glibc': version,
    '@vantelo/linux-arm-glibc': version,
    '@vantelo/win32-x64': version,
  });
  assert.equal(manifest.scripts, undefined);
  assert.equal(manifest.dependencies, undefined);
  assert.equal(manifest.private, undefined);
  const changes = [
    [{ scripts: { install: 'node-gyp rebuild' } }, 'vantelo: has an install script'],
    [{ dependencies: { 'node-addon-api': '^8.5.0' } }, 'vantelo: has dependencies (node-addon-api)'],
    [
      { exports: { ...manifest.exports, './extra': { default: './lib/options.js' } } },
      'vantelo: exports["./extra"] names no types',
    ],
    [
      { optionalDependencies: { ...manifest.optionalDependencies, '@vantelo/win32-x64': `^${version}` } },
      `vantelo: optionalDependencies has @vantelo/win32-x64 at ^${version}, not exactly ${version}`,
    ],
  ];
  for (const [change, says] of changes) {
    fs.writeFileSync(file, JSON.stringify({ ...manifest, ...change }));
    assert.deepEqual(release.check(packages), [says]);
  }
});
