'use strict';
// Runs the test suite against a build of the addon with AddressSanitizer and
// UndefinedBehaviorSanitizer, in build-asan/ (the normal build is untouched),
// with the sanitizer runtimes preloaded into Node and leak detection on. The
// tests run from the checkout; a preloaded loader override
// (sanitizers/load-build.js) makes each load of the normal build load the
// sanitized one.
//
//   node tools/check/asan.js [test files...]     default: the whole suite
//
// Reports go to build-asan/logs; any report from a Node process fails the run.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runNodeGyp } = require('../build/node-gyp');
const { stagePackage } = require('../build/package-files');
const { run } = require('../shell');
const { testArguments } = require('./run-tests');
const { runtimeOptions, isReport } = require('./sanitizers/runtime-options');

const root = path.resolve(__dirname, '..', '..');
const out = path.join(root, 'build-asan');
const tree = path.join(out, 'tree');
const normalBuild = path.join(root, 'build', 'Release', 'vantelo.node');
const sanitizedBuild = path.join(tree, 'build', 'Release', 'vantelo.node');
const logs = path.join(out, 'logs');
const shim = path.join(out, 'keep-libraries-loaded.so');
const wrappers = path.join(out, 'bin');
const sanitizers = path.join(__dirname, 'sanitizers');

const FLAGS = '-fsanitize=address,undefined -fno-omit-frame-pointer -g -O1';
// Programs the tests start that hang or fail with the sanitizer runtimes
// preloaded (espeak-ng hangs, PulseAudio will not start): on the run's PATH they
// are wrapped so that they run without them.
const WITHOUT_SANITIZERS = ['espeak-ng', 'pulseaudio', 'pactl', 'parec'];

function gccFile(name) {
  const result = spawnSync('gcc', [`-print-file-name=${name}`], { encoding: 'utf8' });
  const file = result.stdout.trim();
  if (!path.isAbsolute(file) || !fs.existsSync(file))
    throw new Error(`the ${name} runtime was not found (is g++ installed?)`);
  return fs.realpathSync(file);
}

function buildSanitized() {
  // node-gyp builds into ./build, so the sanitized build is made in a copy of the package's sources.
  stagePackage(tree);
  runNodeGyp(['rebuild'], {
    cwd: tree,
    env: { ...process.env, CXXFLAGS: FLAGS, LDFLAGS: '-fsanitize=address,undefined' },
  });
  require(path.join(root, 'test', 'helpers', 'vmic.js')).build();
  run('gcc', ['-shared', '-fPIC', '-O1', '-o', shim, path.join(sanitizers, 'keep-libraries-loaded.c')]);
}

function whichProgram(name) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const file = path.join(dir, name);
    if (dir && fs.existsSync(file)) return file;
  }
  return null;
}

function writeWrappers() {
  fs.rmSync(wrappers, { recursive: true, force: true });
  fs.mkdirSync(wrappers, { recursive: true });
  for (const name of WITHOUT_SANITIZERS) {
    const real = whichProgram(name);
    if (!real) continue;
    const script = `#!/bin/sh\nunset LD_PRELOAD ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS\nexec ${JSON.stringify(real)} "$@"\n`;
    fs.writeFileSync(path.join(wrappers, name), script, { mode: 0o755 });
  }
}

function reportsFromNode() {
  if (!fs.existsSync(logs)) return [];
  return fs
    .readdirSync(logs)
    .filter((name) => /\.node\.\d+$/.test(name))
    .map((name) => ({ name, text: fs.readFileSync(path.join(logs, name), 'utf8') }))
    .filter(({ text }) => isReport(text));
}

function main() {
  const files = process.argv.slice(2);
  // The sanitized build links the checkout's own PortAudio (built here when
  // needed), like the normal build.
  if (!process.env.VANTELO_PORTAUDIO && require('../build/portaudio-flags').choice() === 'own') {
    process.env.VANTELO_PORTAUDIO = require('../build/portaudio').build().prefix;
  }
  // The tests find the addon where they always do; it must be there to be replaced.
  if (!fs.existsSync(normalBuild)) throw new Error('build/Release/vantelo.node is missing: run npm run build first');
  buildSanitized();
  writeWrappers();
  fs.rmSync(logs, { recursive: true, force: true });
  fs.mkdirSync(logs, { recursive: true });

  const env = {
    ...process.env,
    PATH: `${wrappers}${path.delimiter}${process.env.PATH}`,
    NODE_OPTIONS: `${process.env.NODE_OPTIONS ?? ''} --require=${path.join(sanitizers, 'load-build.js')}`.trim(),
    VANTELO_TEST_ADDON_OVERRIDE: JSON.stringify([normalBuild, sanitizedBuild]),
    LD_PRELOAD: [gccFile('libasan.so'), gccFile('libubsan.so'), shim].join(':'),
    ...runtimeOptions({ logs, suppressions: path.join(sanitizers, 'lsan.supp') }),
  };
  // The override must be in force, or the run would pass on the normal build.
  const probe = spawnSync(
    process.execPath,
    ['-e', "require('.'); process.stdout.write(require('node:fs').readFileSync('/proc/self/maps', 'utf8'))"],
    { cwd: root, env, encoding: 'utf8' },
  );
  if (!probe.stdout?.includes(sanitizedBuild))
    throw new Error(`the tests would not load ${path.relative(root, sanitizedBuild)}: ${probe.stderr}`);
  // A failing test is counted with the reports below, not thrown.
  const tests = spawnSync(process.execPath, testArguments(files.length > 0 ? { files } : {}), {
    cwd: root,
    env,
    stdio: 'inherit',
  });
  if (tests.error) throw tests.error;
  const status = tests.status;

  const reports = reportsFromNode();
  for (const { name, text } of reports) process.stderr.write(`\n--- ${name} ---\n${text}\n`);
  process.stderr.write(
    `\nsanitizer reports from Node processes: ${reports.length} (logs in ${path.relative(root, logs)})\n`,
  );
  process.exit(status !== 0 || reports.length > 0 ? 1 : 0);
}

try {
  main();
} catch (error) {
  process.stderr.write(`test:asan: ${error.message}\n`);
  process.exit(1);
}
