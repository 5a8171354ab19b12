'use strict';
// The module's surface and its device list under wine: WASAPI's inputs, the
// default output's loopback, then WMME's inputs, over winealsa.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { LOOPBACK, WMME_FIRST, byHostApi, inputName, runInScenario } = require('./helpers');
const { DEVICE_RECORD_KEYS } = require('../fixtures/device-record');

const root = path.resolve(__dirname, '..', '..');

test('the prebuild loads: one export, the class with its five members, version() names PortAudio 19.6 and ours', () => {
  const exports = require(root);
  assert.deepEqual(Reflect.ownKeys(exports), ['Vantelo']);
  const { Vantelo } = exports;
  assert.deepEqual(Reflect.ownKeys(Vantelo.prototype).sort(), ['constructor', 'isOpen', 'start', 'stop']);
  for (const name of ['devices', 'version']) assert.equal(typeof Vantelo[name], 'function');
  const version = Vantelo.version();
  assert.deepEqual(Object.keys(version), ['portaudio', 'vantelo']);
  assert.match(version.portaudio, /^PortAudio V19\.6\.0/);
  assert.equal(version.vantelo, require(path.join(root, 'package.json')).version);
});

test("WASAPI's inputs come first with the default among them, then the default output's loopback, then WMME's", async () => {
  const {
    value: devices,
    code,
    stderr,
  } = await runInScenario([{ name: 'vmic_a' }, { name: 'vmic_b' }], (Vantelo) => Vantelo.devices());
  assert.equal(code, 0, stderr);
  const { wasapi, wmme } = byHostApi(devices);
  const names = (list) => list.map((device) => device.name);
  const inputs = ['In: default', inputName('vmic_a'), inputName('vmic_b')];
  assert.deepEqual(names(wasapi).sort(), [...inputs, LOOPBACK].sort());
  assert.equal(wasapi.at(-1).name, LOOPBACK, 'the loopback comes after the endpoints');
  assert.deepEqual(names(wmme).sort(), [...inputs, WMME_FIRST].sort());
  // The default input is WASAPI's default: the device ALSA calls default.
  assert.deepEqual(
    devices.filter((device) => device.isDefault).map((device) => device.name),
    ['In: default'],
  );
  assert.ok(
    wasapi.find((device) => device.isDefault),
    "the default is one of WASAPI's",
  );
  // Indices ascend through both parts: an index picks one host API's device.
  assert.deepEqual(
    devices.map((device) => device.index),
    devices.map((device) => device.index).sort((a, b) => a - b),
  );
  for (const device of devices) {
    assert.deepEqual(Object.keys(device), DEVICE_RECORD_KEYS);
    assert.ok(device.maxInputChannels >= 1);
    // Windows has no names of its own to open: the id is the host API's name and the device's.
    assert.ok(['Windows WASAPI', 'MME'].includes(device.hostApi), device.hostApi);
    assert.equal(device.id, `${device.hostApi}: ${device.name}`);
    assert.ok(device.defaultHighInputLatency >= device.defaultLowInputLatency);
  }
  // WASAPI reports the shared-mode engine's format: wine mixes at 48 kHz in stereo.
  for (const device of wasapi) assert.deepEqual([device.defaultSampleRate, device.maxInputChannels], [48000, 2]);
});

test('the loopback of the default output opens or fails with an error, and the microphone still captures after it', async (t) => {
  const { value, code, stderr } = await runInScenario(
    [{ name: 'vmic_a', signal: 'counter' }],
    async (Vantelo, name) => {
      const devices = Vantelo.devices();
      const loopback = devices.find((device) => device.name === name);
      const mic = new Vantelo({ device: loopback.index, sampleRate: 48000, channels: 2, framesPerBuffer: 480 });
      // Up to `count` chunks, or what came within `ms`; stopped either way.
      const chunks = (object, count, ms = 60000) => {
        let n = 0;
        let done;
        const ended = new Promise((resolve) => {
          done = resolve;
        });
        object.start(() => {
          if (++n === count) done();
        });
        const timer = setTimeout(done, ms);
        return ended.then(() => {
          clearTimeout(timer);
          object.stop();
          return n;
        });
      };
      let loopbackResult;
      try {
        // What the machine plays. WASAPI hands a loopback stream nothing
        // while nothing plays, so a capture that opens may deliver no chunk.
        loopbackResult = { chunks: await chunks(mic, 5, 1000), isOpen: mic.isOpen() };
      } catch (error) {
        loopbackResult = { error: `${error.name}: ${error.message}`, isOpen: mic.isOpen() };
      }
      const after = new Vantelo({ sampleRate: 16000, framesPerBuffer: 160 });
      return { loopback: loopbackResult, isDefault: loopback.isDefault, afterChunks: await chunks(after, 5) };
    },
    { args: [LOOPBACK] },
  );
  assert.equal(code, 0, stderr);
  t.diagnostic(`loopback: ${JSON.stringify(value.loopback)}`);
  assert.equal(value.isDefault, false, 'the loopback is never the default input');
  if (value.loopback.error !== undefined) assert.match(value.loopback.error, /^Error: Failed to open audio stream: /);
  else assert.ok(value.loopback.chunks <= 5);
  assert.equal(value.loopback.isOpen, false, 'nothing left open');
  assert.equal(value.afterChunks, 5);
});
