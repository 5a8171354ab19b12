'use strict';
// The package as users get it: module formats, type declarations, and what npm ships.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

test('ES modules import the same class and subpath modules by name', () => {
  const output = execFileSync(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      `import { Vantelo } from 'vantelo';
       import * as main from 'vantelo';
       import { MicrophoneStream, samples } from 'vantelo/stream';
       import { createWavFileWriter, createWavStream } from 'vantelo/wav';
       import { createLevelMeter } from 'vantelo/levels';
       import { createRequire } from 'node:module';
       const require = createRequire(import.meta.url);
       console.log(JSON.stringify({
         keys: Object.keys(main),
         same: Vantelo === require('vantelo').Vantelo,
         types: [MicrophoneStream, samples, createWavFileWriter, createWavStream, createLevelMeter].map((f) => typeof f),
       }));`,
    ],
    { cwd: root, encoding: 'utf8' },
  );
  assert.deepEqual(JSON.parse(output), { keys: ['Vantelo'], same: true, types: Array(5).fill('function') });
});

test('the type declarations cover the public surface (tsc --noEmit on a usage file)', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  // A type error prints its location; an empty output means the usage file compiled.
  const output = (() => {
    try {
      return execFileSync(process.execPath, [tsc, '-p', path.join(__dirname, 'fixtures', 'types')], { cwd: root, encoding: 'utf8' });
    } catch (error) {
      return error.stdout + error.stderr;
    }
  })();
  assert.equal(output, '');
});

test('npm pack ships the sources to build, the JavaScript, the types, the docs and any prebuilt binaries with their licence notices, and nothing else', () => {
  const [report] = JSON.parse(execFileSync('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { cwd: root, encoding: 'utf8' }));
  const files = report.files.map((file) => file.path).sort();
  const allowed = [/^LICENSE$/, /^README\.md$/, /^package\.json$/, /^binding\.gyp$/, /^index\.(js|mjs|d\.ts)$/, /^src\/[\w.]+\.(cc|h)$/, /^lib\/[\w/.-]+\.js$/, /^bin\/[\w.-]+\.js$/, /^scripts\/(install|node-gyp|portaudio-flags)\.js$/, /^prebuilds\/[\w-]+\/node\.napi(\.(glibc|musl))?\.node$/, /^LICENSES\/[\w-]+\.txt$/];
  for (const file of files) assert.ok(allowed.some((pattern) => pattern.test(file)), `${file} should not be shipped`);
  for (const needed of ['binding.gyp', 'index.js', 'index.mjs', 'index.d.ts', 'src/vantelo.cc', 'lib/stream.js', 'LICENSE', 'README.md']) {
    assert.ok(files.includes(needed), `${needed} is shipped`);
  }
});
