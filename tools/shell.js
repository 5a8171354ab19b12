'use strict';
// How every tool reports and runs commands: messages go to stderr under the
// tool's name; a command that fails throws, with its output when it was kept.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function sayer(name) {
  return (message) => process.stderr.write(`vantelo ${name}: ${message}\n`);
}

// Runs `command` in the checkout (unless `cwd` says otherwise). By default its
// output is the terminal's and the result is returned; `capture` returns its
// stdout instead, `quiet` keeps its output and shows it only when it fails.
function run(command, args, { capture = false, quiet = false, ...options } = {}) {
  const kept = capture || quiet;
  const result = spawnSync(command, args, {
    cwd: root,
    encoding: 'utf8',
    maxBuffer: 64 << 20,
    stdio: kept ? ['ignore', 'pipe', 'pipe'] : 'inherit',
    ...options,
  });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) {
    const output = kept ? `\n${quiet ? result.stdout : ''}${result.stderr}`.trimEnd() : '';
    // What it wrote to stderr, when kept, for callers that tell one failure from another.
    throw Object.assign(
      new Error(`${command} ${args.join(' ')} exited with ${result.status ?? result.signal}${output}`),
      {
        stderr: result.stderr,
      },
    );
  }
  return capture ? result.stdout : result;
}

module.exports = { root, sayer, run };
