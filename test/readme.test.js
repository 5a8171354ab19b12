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

// GitHub's anchors: the heading's text in lower case, without punctuation, spaces as dashes.
const slug = (heading) =>
  heading
    .toLowerCase()
    .replace(/[^\p{L}\p{N} _-]/gu, '')
    .replace(/ /g, '-');
const prose = readme.replace(/```[\s\S]*?```/g, '');

test('every link into the README names a heading, and every linked file is there', () => {
  const anchors = new Set([...prose.matchAll(/^#{1,6} (.*)$/gm)].map((match) => slug(match[1])));
  const links = [...prose.matchAll(/\]\(([^)\s]+)\)/g)].map((match) => match[1]);
  assert.ok(links.some((link) => link.startsWith('#')));
  for (const link of links) {
    if (/^[a-z]+:/.test(link)) continue;
    if (link.startsWith('#')) assert.ok(anchors.has(link.slice(1)), `${link} names no heading`);
    else assert.ok(fs.existsSync(path.join(root, link.split('#')[0])), `${link} is not in the repository`);
  }
});

test('the contents list every section', () => {
  const contents = prose.slice(
    prose.indexOf('\n## Contents\n'),
    prose.indexOf('\n## ', prose.indexOf('\n## Contents\n') + 1),
  );
  const listed = [...contents.matchAll(/\]\(#([^)]+)\)/g)].map((match) => match[1]);
  const sections = [...prose.matchAll(/^## (.*)$/gm)].map((match) => slug(match[1])).filter((id) => id !== 'contents');
  assert.deepEqual(listed, sections);
});

test('the API reference names every export of every entry point', () => {
  const reference = prose.slice(
    prose.indexOf('\n## API reference\n'),
    prose.indexOf('\n## ', prose.indexOf('\n## API reference\n') + 1),
  );
  const { exports } = require('../package.json');
  for (const entry of Object.keys(exports).filter((name) => !name.endsWith('.json'))) {
    const name = entry === '.' ? 'vantelo' : `vantelo/${entry.slice(2)}`;
    const row = reference.split('\n').find((line) => line.startsWith(`| \`${name}\` |`));
    assert.ok(row, `${name} has a row in the table of entry points`);
    assert.ok(reference.includes(`### \`${name}\``), `${name} has a section`);
    for (const key of Object.keys(require(name))) assert.ok(row.includes(`\`${key}\``), `${name} exports ${key}`);
  }
});
