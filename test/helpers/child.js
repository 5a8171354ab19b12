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

const path = require('node:path');
const { runProcess } = require('./vmic');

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
function runChild(target, fn, { args = [], execArgv = [], timeout = 60000, env, input } = {}) {
  const running = runProcess(process.execPath, [...execArgv, '-e', source(fn, args)], {
    timeout,
    input,
    env: { ...target.env, ...env },
  });
  const result = running.then((outcome) => ({ ...outcome, value: outcome.json?.value, error: outcome.json?.error }));
  result.child = running.child;
  return result;
}

module.exports = { runChild, root };
