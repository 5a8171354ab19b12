'use strict';
// The sanitizer run (npm run test:asan) keeps the exit code of every process
// it checks: its runtime options must not let LeakSanitizer's check at exit
// fail on a thread still alive then (one closing a stream, say), which would
// end the process with the run's report exit code, 0, instead of its own.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { runtimeOptions, isReport } = require('../tools/check/sanitizers/runtime-options');

const root = path.resolve(__dirname, '..');
const fixtures = path.join(__dirname, 'fixtures', 'exit-with-thread');
const suppressions = path.join(root, 'tools', 'check', 'sanitizers', 'lsan.supp');
// Neither gcc nor the fixture takes the sanitizer run's own preloads and options.
const plainEnv = { PATH: process.env.PATH };

function gccFinds(name) {
  const result = spawnSync('gcc', [`-print-file-name=${name}`], { env: plainEnv, encoding: 'utf8' });
  return result.status === 0 && path.isAbsolute(result.stdout.trim()) && fs.existsSync(result.stdout.trim());
}

const noAsan = !gccFinds('libasan.so') && 'gcc has no AddressSanitizer runtime (libasan)';

function gcc(args) {
  const result = spawnSync('gcc', args, { env: plainEnv, encoding: 'utf8' });
  assert.equal(result.status, 0, `gcc ${args.join(' ')}:\n${result.stderr}`);
}

test('a process that exits while a thread that used a thread-local of a dlopen()ed library is alive keeps its exit code', {
  skip: noAsan,
}, (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-sanitizers-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const library = path.join(dir, 'libthread-local.so');
  const program = path.join(dir, 'exit-with-thread');
  gcc(['-shared', '-fPIC', '-O1', '-o', library, path.join(fixtures, 'thread-local.c')]);
  gcc(['-fsanitize=address', '-g', '-O1', '-o', program, path.join(fixtures, 'main.c'), '-ldl', '-lpthread']);
  const logs = path.join(dir, 'logs');
  fs.mkdirSync(logs);

  const run = spawnSync(program, [library], {
    env: { ...plainEnv, ...runtimeOptions({ logs, suppressions }) },
    encoding: 'utf8',
    timeout: 60000,
  });
  const reports = fs
    .readdirSync(logs)
    .map((name) => fs.readFileSync(path.join(logs, name), 'utf8'))
    .filter(isReport);
  assert.deepEqual(reports, [], 'no sanitizer report and no failure of the runtime itself');
  assert.equal(run.signal, null);
  assert.equal(run.status, 22, 'the exit code the process chose');
});
