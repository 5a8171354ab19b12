'use strict';
// Runs a capture scenario (test/fixtures/valgrind-scenario.js) under valgrind's
// memcheck on the virtual microphone, and fails on any invalid read or write,
// or on any error or definite leak that starts in the addon's own code.
// Errors that start in PortAudio, ALSA, glibc's loader or Node are counted and
// printed, but are not the addon's to fix.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const vmic = require(path.join(root, 'test', 'helpers', 'vmic'));

const ALLOCATORS = /\b(malloc|calloc|realloc|operator new|operator new\[\]|posix_memalign|memalign)\b/;

// memcheck's log as a list of records: the first line and the stack frames.
function records(log) {
  const lines = log.split('\n').map((line) => line.replace(/^==\d+== ?/, ''));
  const found = [];
  let current = null;
  for (const line of lines) {
    if (/^\S/.test(line)) {
      current = { title: line, frames: [] };
      found.push(current);
    } else if (current && /^\s+(at|by) 0x/.test(line)) {
      current.frames.push(line.trim());
    } else if (line.trim() === '') {
      current = null;
    }
  }
  return found.filter((record) => record.frames.length > 0);
}

// PortAudio is linked into vantelo.node, so its frames are told apart by its
// C sources (pa_linux_alsa.c, pa_process.c, ...); the addon's are C++.
const PORTAUDIO_FRAME = /\(pa_\w+\.c:\d+\)/;

// An error or leak is the addon's when the first frame past the allocator (for
// leaks) or the first frame (for errors) is in vantelo.node, and not in the
// PortAudio inside it.
function isOurs(record) {
  const frames = record.frames.filter((frame) => !ALLOCATORS.test(frame) && !frame.includes('vgpreload'));
  return frames.length > 0 && frames[0].includes('vantelo.node') && !PORTAUDIO_FRAME.test(frames[0]);
}

function main() {
  vmic.build();
  // The first device is the default; the scenario names the others by index.
  const scenario = vmic.scenario({
    devices: [{ name: 'mic' }, { name: 'broken', failAfterFrames: 4800 }, { name: 'nostart', failStart: true }, { name: 'flood', paced: false }],
  });
  const logFile = path.join(scenario.dir, 'memcheck.log');
  const result = spawnSync(
    'valgrind',
    [
      '--tool=memcheck',
      '--leak-check=full',
      '--show-leak-kinds=definite',
      '--error-limit=no',
      '--num-callers=40',
      `--log-file=${logFile}`,
      process.execPath,
      // V8's JIT rewrites code that valgrind would have to re-translate; the interpreter is enough here.
      '--jitless',
      path.join(root, 'test', 'fixtures', 'valgrind-scenario.js'),
    ],
    { env: scenario.env, encoding: 'utf8', timeout: 30 * 60 * 1000 },
  );
  if (result.error) throw new Error(`valgrind: ${result.error.message} (install it with: sudo apt-get install valgrind)`);
  const log = fs.readFileSync(logFile, 'utf8');
  scenario.cleanup();
  if (result.status !== 0) throw new Error(`the scenario failed under valgrind (${result.status}):\n${result.stderr}`);

  const all = records(log);
  const invalid = all.filter((record) => /^Invalid (read|write|free)|^Mismatched free/.test(record.title));
  const errors = all.filter((record) => /^(Conditional jump|Use of uninitialised|Syscall param)/.test(record.title));
  const leaks = all.filter((record) => /definitely lost/.test(record.title));
  const leakedBytes = (list) => list.reduce((sum, record) => sum + Number(record.title.match(/^([\d,]+)/)[1].replace(/,/g, '')), 0);
  const summary = {
    invalidAccesses: invalid.length,
    uninitialisedUses: { ours: errors.filter(isOurs).length, others: errors.filter((record) => !isOurs(record)).length },
    definitelyLost: {
      ours: { blocks: leaks.filter(isOurs).length, bytes: leakedBytes(leaks.filter(isOurs)) },
      others: { blocks: leaks.filter((record) => !isOurs(record)).length, bytes: leakedBytes(leaks.filter((record) => !isOurs(record))) },
    },
  };
  process.stdout.write(`memcheck: ${JSON.stringify(summary)}\n`);
  const fatal = [...invalid, ...errors.filter(isOurs), ...leaks.filter(isOurs)];
  for (const record of fatal) process.stderr.write(`\n${record.title}\n  ${record.frames.join('\n  ')}\n`);
  process.exit(fatal.length > 0 ? 1 : 0);
}

try {
  main();
} catch (error) {
  process.stderr.write(`test:valgrind: ${error.message}\n`);
  process.exit(1);
}
