// Run inside a project that has just installed vantelo: loads it both ways,
// checks that the prebuilt binary is the one loaded, lists the devices and
// captures a few chunks from the `testmic` device of ~/.asoundrc (an ALSA
// `type file` device), which must equal the data file byte for byte.
//
//   node probe.mjs DATA_FILE EXPECTED_VERSION
// Prints one line of JSON on success; throws otherwise.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Vantelo } from 'vantelo';

const [dataFile, expectedVersion] = process.argv.slice(2);
const require = createRequire(path.join(process.cwd(), 'package.json'));

assert.equal(require('vantelo').Vantelo, Vantelo, 'require and import give the same class');

// The binary the package's loader picks, resolved from where vantelo is installed.
const packageDir = path.dirname(require.resolve('vantelo/package.json'));
const binary = require(path.join(packageDir, 'lib', 'native.js')).resolve(packageDir);
const target = `${process.platform}-${process.arch}`;
assert.ok(
  binary.endsWith(`/prebuilds/${target}/node.napi.glibc.node`),
  `the prebuilt binary for ${target} is loaded (${binary})`,
);
assert.ok(!fs.existsSync(path.join(packageDir, 'build')), 'nothing was compiled at install');

const version = Vantelo.version();
assert.equal(version.vantelo, expectedVersion);
assert.match(version.portaudio, /PortAudio/);

const devices = Vantelo.devices();
const mic = devices.find((device) => device.name === 'testmic');
assert.ok(mic, `testmic is listed (got ${JSON.stringify(devices.map((device) => device.name))})`);
assert.ok(!devices.some((device) => device.name === 'speaker'), 'the output-only device is not listed');

const data = fs.readFileSync(dataFile);
const framesPerBuffer = 64;
const chunkBytes = framesPerBuffer * 2;
const wanted = 64;
const chunks = await new Promise((resolve) => {
  const got = [];
  const capture = new Vantelo({ device: mic.index, sampleRate: 16000, channels: 1, framesPerBuffer, format: 'int16' });
  capture.start((error, chunk) => {
    assert.equal(error, null);
    if (got.length === wanted) return;
    got.push(Buffer.from(chunk));
    if (got.length === wanted) {
      capture.stop();
      setImmediate(() => resolve(got));
    }
  });
});
for (const chunk of chunks) assert.equal(chunk.length, chunkBytes);
const captured = Buffer.concat(chunks);
// The device starts from the file's beginning, but the first buffers may go
// before the capture counts as running: the bytes must continue the file from
// some chunk boundary, within the file.
const offset = data.indexOf(chunks[0]);
assert.ok(offset >= 0 && offset % chunkBytes === 0, `the first chunk is a chunk of the data file (offset ${offset})`);
assert.ok(offset + captured.length <= data.length, 'the capture ends within the data file');
assert.ok(
  captured.equals(data.subarray(offset, offset + captured.length)),
  'the capture equals the data file byte for byte',
);

console.log(
  JSON.stringify({
    node: process.version,
    binary: path.relative(packageDir, binary),
    devices: devices.length,
    offset,
    bytes: captured.length,
  }),
);
