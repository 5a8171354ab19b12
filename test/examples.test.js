'use strict';
// Every file in examples/ runs, as a user's project would run it (the package
// installed under its name), against a virtual microphone, and ends by itself.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const vmic = require('./helpers/vmic');

const root = path.resolve(__dirname, '..');
const examplesDir = path.join(root, 'examples');
const examples = fs.readdirSync(examplesDir).filter((name) => name.endsWith('.js'));

// What an example needs beyond a sine on the default device, and what its output must show.
// An example not named here still runs with the defaults and must exit 0 quietly.
const CASES = {
  'first-capture.js': { stdout: /^3200 bytes$/m },
  'record-wav.js': {
    args: ['take.wav', '1'],
    stdout: /^take\.wav: \d+ frames/m,
    check(project) {
      const wav = readWav(path.join(project, 'take.wav'));
      assert.deepEqual([wav.sampleRate, wav.channels, wav.bitsPerSample], [48000, 1, 16]);
      assert.ok(wav.frames >= 48000 * 0.5, `${wav.frames} frames`);
    },
  },
  'for-await.js': { stdout: /^chunk 5: 320 samples, peak [1-9]\d*$/m },
  'levels-meter.js': { stdout: /^peak -\d+\.\d dBFS {2}rms -\d+\.\d dBFS$/m },
  'pick-device.js': { args: ['mic'], stdout: /^mic: [1-9]\d* bytes$/m },
  'device-loss.js': {
    device: { unplugAfterSeconds: 0.3 },
    args: ['2'],
    stdout: /^the device stopped after [1-9]\d* frames: /m,
  },
};

// The format and the length a WAV file's chunks give.
function readWav(file) {
  const bytes = fs.readFileSync(file);
  assert.equal(bytes.toString('latin1', 0, 4), 'RIFF');
  const found = {};
  for (let at = 12; at + 8 <= bytes.length; at += 8 + bytes.readUInt32LE(at + 4) + (bytes.readUInt32LE(at + 4) & 1)) {
    found[bytes.toString('latin1', at, at + 4)] = { at: at + 8, size: bytes.readUInt32LE(at + 4) };
  }
  const fmt = found['fmt '].at;
  const format = {
    channels: bytes.readUInt16LE(fmt + 2),
    sampleRate: bytes.readUInt32LE(fmt + 4),
    bitsPerSample: bytes.readUInt16LE(fmt + 14),
  };
  assert.equal(found.data.at + found.data.size, bytes.length, 'the data chunk ends the file');
  return { ...format, frames: found.data.size / ((format.channels * format.bitsPerSample) / 8) };
}

let project;
const scenarios = [];
before(() => {
  vmic.build();
  project = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'vantelo-examples-'));
  fs.mkdirSync(path.join(project, 'node_modules'));
  fs.symlinkSync(root, path.join(project, 'node_modules', 'vantelo'));
});
after(() => {
  for (const scenario of scenarios) scenario.cleanup();
  fs.rmSync(project, { recursive: true, force: true });
});

test('every example has its expectations', () => {
  assert.deepEqual(examples.sort(), Object.keys(CASES).sort());
});

for (const name of examples) {
  const expected = CASES[name] ?? {};
  test(`examples/${name}`, async () => {
    const scenario = vmic.scenario({
      devices: [{ name: 'mic', signal: 'sine', ...expected.device }],
      default: 'mic',
      isolated: true,
    });
    scenarios.push(scenario);
    const file = path.join(project, name);
    fs.copyFileSync(path.join(examplesDir, name), file);
    const result = await vmic.runProcess(process.execPath, [file, ...(expected.args ?? [])], {
      env: scenario.env,
      cwd: project,
      timeout: 20000,
    });
    assert.equal(result.timedOut, false, 'the example ends by itself');
    assert.equal(result.stderr, '');
    assert.equal(result.code, 0);
    assert.match(result.stdout, expected.stdout ?? /\S/);
    expected.check?.(project);
  });
}
