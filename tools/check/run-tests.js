'use strict';
// How the suite runs, wherever it runs (npm test, the sanitizer run, the
// emulated run, the install checks' runs on other Node.js versions): its files,
// and how many of them at once.
//
//   node tools/check/run-tests.js [files...]     the suite (or the files given) with this Node.js

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

// The suite: the tests of test/ and of the virtual microphone's room.
const SUITE_DIRS = ['test', 'virtual/test'];

// The suite's files in the tree at `dir` (this checkout, or a staged tree of
// the cross runs), relative to it.
function testFiles(dir = root) {
  return SUITE_DIRS.flatMap((folder) =>
    fs
      .readdirSync(path.join(dir, folder))
      .filter((name) => name.endsWith('.test.js'))
      .sort()
      .map((name) => `${folder}/${name}`),
  );
}

// Test files at once: one per core this process may use
// (availableParallelism() follows taskset and CPU affinity), since most of a
// file's time goes to waiting for paced audio and child processes. Emulated, a
// core runs a file's audio threads about ten times slower: one file per four
// cores, at least one.
function concurrency({ emulated = false } = {}) {
  const cores = os.availableParallelism();
  return emulated ? Math.max(1, Math.floor(cores / 4)) : cores;
}

// --test-concurrency came with Node.js 20.10 and 18.20 (seen on 18.20.8);
// earlier ones run availableParallelism() - 1 files at once.
function takesConcurrency(version) {
  const [major, minor] = version.split('.').map(Number);
  return major > 20 || (major === 20 && minor >= 10) || (major === 18 && minor >= 20);
}

// The arguments of `node` that run `files`: nodeVersion is that node's
// (process.versions.node when it is this one).
function testArguments({
  files = testFiles(),
  nodeVersion = process.versions.node,
  emulated = false,
  reporter = 'spec',
} = {}) {
  const at = takesConcurrency(nodeVersion) ? [`--test-concurrency=${concurrency({ emulated })}`] : [];
  return ['--test', ...at, `--test-reporter=${reporter}`, ...files];
}

module.exports = { testFiles, concurrency, testArguments };

if (require.main === module) {
  const files = process.argv.slice(2);
  const result = spawnSync(process.execPath, testArguments(files.length > 0 ? { files } : {}), {
    cwd: root,
    stdio: 'inherit',
  });
  if (result.error) throw result.error;
  process.exit(result.status ?? 1);
}
