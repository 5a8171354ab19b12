'use strict';
// Runs a capture scenario (test/fixtures/valgrind-scenario.js) under valgrind's
// memcheck on the virtual microphone, and fails on any invalid read, write or
// free, or on any uninitialised use or definite leak that starts in the
// addon's own code. Those that start in PortAudio, ALSA, glibc's loader or
// Node are suppressed (sanitizers/memcheck.supp, which says how) and counted
// in memcheck's summary, but are not the addon's to fix.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const { createVirtualMicrophone } = require(path.join(root, 'virtual'));

// Tells memcheck's verdict apart from the scenario's own exit code.
const MEMCHECK_FAILED = 97;

function main() {
  // The first device is the default; the scenario names the others by index.
  // Beside the machine's own configuration, so that ALSA's pulse and jack
  // plugins are probed (and the addon's quieting of them runs) under memcheck;
  // a private runtime folder keeps them from reaching a sound server.
  const scenario = createVirtualMicrophone({
    devices: [
      { name: 'mic', signal: 'counter' },
      { name: 'broken', signal: 'counter', unplugAfterFrames: 4800 },
      { name: 'nostart', signal: 'counter', refuseStart: true },
      { name: 'flood', signal: 'counter', paced: false },
    ],
    system: true,
  });
  const runtime = path.join(scenario.dir, 'runtime');
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { ...scenario.env, XDG_RUNTIME_DIR: runtime };
  delete env.PULSE_SERVER;
  const logFile = path.join(scenario.dir, 'memcheck.log');
  const result = spawnSync(
    'valgrind',
    [
      '--tool=memcheck',
      '--leak-check=full',
      '--show-leak-kinds=definite',
      '--errors-for-leak-kinds=definite',
      `--suppressions=${path.join(__dirname, 'sanitizers', 'memcheck.supp')}`,
      `--error-exitcode=${MEMCHECK_FAILED}`,
      '--error-limit=no',
      '--num-callers=40',
      `--log-file=${logFile}`,
      process.execPath,
      // V8's JIT rewrites code that valgrind would have to re-translate; the interpreter is enough here.
      '--jitless',
      path.join(root, 'test', 'fixtures', 'valgrind-scenario.js'),
    ],
    { env, encoding: 'utf8', timeout: 30 * 60 * 1000 },
  );
  if (result.error)
    throw new Error(`valgrind: ${result.error.message} (install it with: sudo apt-get install valgrind)`);
  const log = fs.readFileSync(logFile, 'utf8');
  scenario.close();
  const summary = log.match(/ERROR SUMMARY: .*/)?.[0] ?? 'no ERROR SUMMARY in the log';
  process.stdout.write(`memcheck: ${summary}\n`);
  if (result.status === MEMCHECK_FAILED) {
    // The log without the suppressed: what is left is the addon's.
    process.stderr.write(`${log.replace(/^==\d+== ?/gm, '')}\n`);
    process.exit(1);
  }
  if (result.status !== 0) throw new Error(`the scenario failed under valgrind (${result.status}):\n${result.stderr}`);
}

try {
  main();
} catch (error) {
  process.stderr.write(`test:valgrind: ${error.message}\n`);
  process.exit(1);
}
