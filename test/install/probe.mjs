// Run inside a project that has just installed vantelo: loads it both ways,
// checks that the prebuilt binaries are the ones used (the addon, and the
// virtual microphone's ALSA plugin beside it), then makes a virtual
// microphone with vantelo/virtual and captures from it in a child process,
// which must give its data back byte for byte; and the same through the
// command line, `vantelo virtual`, with the counter signal.
//
//   node probe.mjs EXPECTED_VERSION
// Prints one line of JSON on success; throws otherwise. Its child roles:
//   node probe.mjs --capture     captures from `testmic`, prints the bytes
//   node probe.mjs --counter     captures the default device, checks the counter
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { Vantelo } from 'vantelo';
import { createVirtualMicrophone, createCounterChecker } from 'vantelo/virtual';

const require = createRequire(path.join(process.cwd(), 'package.json'));
const framesPerBuffer = 64;
const wanted = 64;

// Resolves with `wanted` chunks captured with these options.
function captureChunks(options) {
  return new Promise((resolve) => {
    const got = [];
    const capture = new Vantelo({ sampleRate: 16000, channels: 1, framesPerBuffer, format: 'int16', ...options });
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
}

async function captureRole() {
  const devices = Vantelo.devices();
  const mic = devices.find((device) => device.name === 'testmic');
  assert.ok(mic, `testmic is listed (got ${JSON.stringify(devices.map((device) => device.name))})`);
  assert.ok(!devices.some((device) => device.name === 'speaker'), 'the output-only device is not listed');
  const chunks = await captureChunks({ device: mic.index });
  process.stdout.write(
    `${JSON.stringify({ devices: devices.length, chunks: chunks.map((c) => c.toString('base64')) })}\n`,
  );
}

async function counterRole() {
  const chunks = await captureChunks({});
  const checker = createCounterChecker({ format: 'int16', channels: 1 });
  for (const chunk of chunks) checker.push(chunk);
  const { frames, gaps, errors } = checker.result();
  assert.deepEqual({ frames, gaps, errors }, { frames: wanted * framesPerBuffer, gaps: [], errors: [] });
}

async function main([expectedVersion]) {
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

  const data = crypto.randomBytes(1 << 20);
  const microphone = createVirtualMicrophone({
    devices: [
      { name: 'speaker', outputOnly: true },
      { name: 'testmic', data, sampleRate: 16000, channels: 1, format: 'int16', paced: false },
    ],
    default: 'testmic',
  });
  let result;
  try {
    const plugin = path.join(path.dirname(binary), 'libasound_module_pcm_vmic.so');
    assert.ok(fs.readFileSync(microphone.configFile, 'utf8').includes(plugin), 'the prebuilt plugin is used');
    const output = execFileSync(process.execPath, [process.argv[1], '--capture'], {
      env: microphone.env,
      encoding: 'utf8',
      timeout: 60e3,
    });
    result = JSON.parse(output.trim().split('\n').at(-1));
    const stats = microphone.stats('testmic');
    assert.ok(stats.framesDelivered >= wanted * framesPerBuffer, `${stats.framesDelivered} frames delivered`);
  } finally {
    microphone.close();
  }
  const chunkBytes = framesPerBuffer * 2;
  const chunks = result.chunks.map((chunk) => Buffer.from(chunk, 'base64'));
  for (const chunk of chunks) assert.equal(chunk.length, chunkBytes);
  const captured = Buffer.concat(chunks);
  const offset = data.indexOf(chunks[0]);
  assert.ok(offset >= 0 && offset % chunkBytes === 0, `the first chunk is a chunk of the data (offset ${offset})`);
  assert.ok(
    captured.equals(data.subarray(offset, offset + captured.length)),
    'the capture equals the data byte for byte',
  );

  // The command line, through the link the installer made for it; its exit status is the child's.
  const cli = path.join(process.cwd(), 'node_modules', '.bin', 'vantelo');
  execFileSync(
    cli,
    ['virtual', '--signal', 'counter', '--unpaced', '--', process.execPath, process.argv[1], '--counter'],
    {
      stdio: ['ignore', 'ignore', 'inherit'],
      timeout: 60e3,
    },
  );

  console.log(
    JSON.stringify({
      node: process.version,
      binary: path.relative(packageDir, binary),
      devices: result.devices,
      offset,
      bytes: captured.length,
    }),
  );
}

const args = process.argv.slice(2);
if (args[0] === '--capture') await captureRole();
else if (args[0] === '--counter') await counterRole();
else await main(args);
