'use strict';
// Every JavaScript example in the README runs, as written, on a virtual microphone.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { runProcess } = require('./helpers/vmic');

const root = path.resolve(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
// The examples for users: the blocks that use the package by its name.
const examples = [...readme.matchAll(/```js\n([\s\S]*?)```/g)]
  .map((match) => match[1])
  .filter((code) => /require\('(vantelo|node:worker_threads)/.test(code));

let scenario;
let project;
before(() => {
  vmic.build();
  scenario = vmic.scenario({
    devices: [
      { name: 'speaker', outputOnly: true },
      { name: 'mic', signal: 'sine' },
    ],
  });
  // A user's project: the package installed under its name.
  project = fs.mkdtempSync(path.join(scenario.dir, 'project-'));
  fs.mkdirSync(path.join(project, 'node_modules'));
  fs.symlinkSync(root, path.join(project, 'node_modules', 'vantelo'));
});
after(() => scenario.cleanup());

test('the README has examples to run', () => {
  assert.ok(examples.length >= 6, `${examples.length} examples`);
});

for (const [number, code] of examples.entries()) {
  const title =
    code
      .split('\n')
      .find((line) => line.trim() && !line.startsWith('const {'))
      ?.trim() ?? code.split('\n')[0];
  test(`example ${number + 1}: ${title.slice(0, 70)}`, async () => {
    const file = path.join(project, `example-${number + 1}.js`);
    fs.writeFileSync(file, code);
    const result = await runProcess(process.execPath, [file], { env: scenario.env, cwd: project });
    assert.equal(result.timedOut, false, 'the example ends by itself');
    assert.equal(result.stderr, '');
    assert.equal(result.code, 0);
    assert.notEqual(result.stdout.trim(), '', 'it printed what it captured');
    // The example stops after a second; what that second holds depends on the machine.
    if (code.includes("'take.wav'"))
      assert.ok(fs.statSync(path.join(project, 'take.wav')).size > 44, 'audio after the header');
  });
}
