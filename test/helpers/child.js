'use strict';
// Runs a function in a fresh Node process inside a virtual-microphone
// scenario (or anything else with an `env`, such as a PulseAudio test server):
// PortAudio reads the device list once per process, so scenarios that differ
// need processes of their own.
//
//   const result = await runChild(scenario, async (Vantelo, rate) => { ... return value; }, { args: [48000] });
//   result.value    what the function returned (as JSON)
//   result.error    { name, message } when it threw
//   result.code, result.signal, result.stderr, ...  as from scenario.run()
//
// The function is sent as source text, so it must be self-contained: it gets
// the Vantelo class and the JSON arguments, and may require() what it needs.
//
// A test file can instead run parts of itself, as roles, so that a child runs
// code with the file's own lines and requires (stack traces point into it):
//
//   const child = childRoles(__filename, { list: (Vantelo) => Vantelo.devices() });
//   if (!child.isChild) {
//     test('...', async () => { const { value } = await child.run(scenario, 'list'); });
//   }
//
// The child is `node <file> --role <name> <JSON arguments>`: the file itself,
// whose argv decides that it plays the role instead of defining tests.

const path = require('node:path');
const { runProcess, HANG_GUARD_MS } = require('./vmic');

const root = path.resolve(__dirname, '..', '..');

function source(fn, args) {
  return `'use strict';
const { Vantelo } = require(${JSON.stringify(root)});
const report = (result) => process.stdout.write('\\n' + JSON.stringify(result) + '\\n');
Promise.resolve()
  .then(() => (${fn})(Vantelo, ...${JSON.stringify(args)}))
  .then(
    (value) => report({ value: value === undefined ? null : value }),
    (error) => {
      report({ error: { name: error && error.name, message: error && error.message } });
      process.exitCode = 1;
    },
  );
`;
}

// The promise also has `.child`, the running process, for tests that talk to it.
// `execPath` runs another Node.js executable (a copy under another name, say).
function spawnChild(
  target,
  nodeArgs,
  { execPath = process.execPath, execArgv = [], timeout = 2 * HANG_GUARD_MS, env, input } = {},
) {
  const running = runProcess(execPath, [...execArgv, ...nodeArgs], {
    timeout,
    input,
    env: { ...target.env, ...env },
  });
  const result = running.then((outcome) => ({ ...outcome, value: outcome.json?.value, error: outcome.json?.error }));
  result.child = running.child;
  return result;
}

function runChild(target, fn, options = {}) {
  return spawnChild(target, ['-e', source(fn, options.args ?? [])], options);
}

const ROLE_FLAG = '--role';

function childRoles(file, roles) {
  const isChild = process.argv[1] === file && process.argv[2] === ROLE_FLAG;
  if (isChild) {
    const role = roles[process.argv[3]];
    const args = JSON.parse(process.argv[4] ?? '[]');
    const report = (result) => process.stdout.write(`\n${JSON.stringify(result)}\n`);
    Promise.resolve()
      .then(() => role(require(root).Vantelo, ...args))
      .then(
        (value) => report({ value: value === undefined ? null : value }),
        (error) => {
          report({ error: { name: error?.name, message: error?.message } });
          process.exitCode = 1;
        },
      );
  }
  return {
    isChild,
    run(target, name, options = {}) {
      if (!Object.hasOwn(roles, name)) throw new Error(`${path.basename(file)} has no child role ${name}`);
      return spawnChild(target, [file, ROLE_FLAG, name, JSON.stringify(options.args ?? [])], options);
    },
  };
}

module.exports = { runChild, childRoles, root };
