'use strict';
// Vantelo.devices() and Vantelo.version(), each scenario in a process of its own.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const vmic = require('./helpers/vmic');
const { childRoles } = require('./helpers/child');
const { DEVICE_RECORD_KEYS } = require('./fixtures/device-record');

// What the child processes run: this file, with a role (see helpers/child.js).
const child = childRoles(__filename, {
  list: (Vantelo) => Vantelo.devices(),
  startWithoutInputs: (Vantelo) => {
    const devices = Vantelo.devices();
    const mic = new Vantelo();
    try {
      mic.start(() => {});
    } catch (error) {
      return { devices, error: { type: error.constructor.name, message: error.message }, isOpen: mic.isOpen() };
    }
    return { devices };
  },
  initFailure: (Vantelo) => {
    const attempt = (fn) => {
      try {
        return { returned: fn() };
      } catch (error) {
        return { type: error.constructor.name, message: error.message, code: 'code' in error };
      }
    };
    return [attempt(() => Vantelo.devices()), attempt(() => new Vantelo())];
  },
  listWhileAlive: async (Vantelo) => {
    const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
    for (let i = 0; i < 3; i++) Vantelo.devices();
    let chunks = 0;
    mic.start(() => chunks++);
    // Ten chunks (the child's own timeout guards the wait).
    while (chunks < 10) await new Promise((resolve) => setTimeout(resolve, 10));
    mic.stop();
    Vantelo.devices();
    // With no object left, the last count is given back; PortAudio starts again on demand.
    return { chunks, again: Vantelo.devices().length };
  },
  version: (Vantelo) => ({ keys: Object.keys(Vantelo.version()), version: Vantelo.version() }),
});

function withScenario(options, fn) {
  const scenario = vmic.scenario(options);
  return Promise.resolve(fn(scenario)).finally(() => scenario.cleanup());
}

if (!child.isChild) {
  vmic.build();

  test('records list the input devices densely, in index order, with their properties in order', () =>
    withScenario(
      {
        devices: [
          { name: 'speaker', outputOnly: true },
          { name: 'usb', signal: 'counter' },
          { name: 'headset', signal: 'sine', channelsMax: 2 },
          { name: 'monitor', outputOnly: true },
          { name: 'array', signal: 'silence', rates: [16000, 48000] },
        ],
      },
      async (scenario) => {
        const { value: devices, code, stderr } = await child.run(scenario, 'list');
        assert.equal(code, 0, stderr);
        assert.deepEqual(
          devices.map(({ index, name, isDefault }) => ({ index, name, isDefault })),
          [
            { index: 1, name: 'usb', isDefault: true },
            { index: 2, name: 'headset', isDefault: false },
            { index: 4, name: 'array', isDefault: false },
          ],
          'output-only devices leave no gap, so positions and indices differ',
        );
        for (const device of devices) {
          assert.deepEqual(Object.keys(device), DEVICE_RECORD_KEYS);
          // A PCM of the configuration is named, and opened, by its PCM name.
          assert.equal(device.id, device.name);
          assert.equal(device.hostApi, 'ALSA');
          assert.ok(device.defaultLowInputLatency > 0, `${device.name}: low latency ${device.defaultLowInputLatency}`);
          assert.ok(device.defaultHighInputLatency >= device.defaultLowInputLatency, device.name);
          assert.equal(typeof device.maxInputChannels, 'number');
          assert.ok(device.maxInputChannels >= 1);
          assert.equal(typeof device.defaultSampleRate, 'number');
        }
        assert.equal(devices[1].maxInputChannels, 2);
        assert.equal(devices[0].maxInputChannels, 32);
      },
    ));

  test('the device ALSA names as default is the one marked isDefault', () =>
    withScenario({ devices: [{ name: 'first' }, { name: 'second' }], default: 'second' }, async (scenario) => {
      const { value: devices } = await child.run(scenario, 'list');
      assert.deepEqual(
        devices.map(({ name, isDefault }) => [name, isDefault]),
        [
          ['first', false],
          ['second', false],
          ['default', true],
        ],
      );
    }));

  test('without input devices the list is empty, nothing is default, and start finds no microphone', () =>
    withScenario({ devices: [{ name: 'speaker', outputOnly: true }] }, async (scenario) => {
      const { value } = await child.run(scenario, 'startWithoutInputs');
      assert.deepEqual(value, {
        devices: [],
        error: { type: 'Error', message: 'No microphone found. Check system audio input settings.' },
        isOpen: false,
      });
    }));

  test('with no device at all, the list is empty', () =>
    withScenario({ devices: [] }, async (scenario) => {
      const { value } = await child.run(scenario, 'list');
      assert.deepEqual(value, []);
    }));

  test('when PortAudio cannot initialise, devices() and the constructor raise its error text', () =>
    withScenario({ devices: [{ name: 'mic' }], extraConfig: 'pcm.broken { type' }, async (scenario) => {
      const { value } = await child.run(scenario, 'initFailure');
      const failure = { type: 'Error', message: 'PortAudio init failed: Unanticipated host error', code: false };
      assert.deepEqual(value, [failure, failure]);
    }));

  test('devices() while an object is alive leaves PortAudio initialised for it', () =>
    withScenario({ devices: [{ name: 'mic' }] }, async (scenario) => {
      const { value, stderr } = await child.run(scenario, 'listWhileAlive');
      assert.ok(value, stderr);
      assert.equal(value.again, 1);
    }));

  test('version() reports PortAudio and vantelo, in that order, without initialising PortAudio', () =>
    withScenario({ devices: [{ name: 'mic' }] }, async (scenario) => {
      const { value } = await child.run(scenario, 'version');
      assert.deepEqual(value.keys, ['portaudio', 'vantelo']);
      assert.equal(value.version.vantelo, require('../package.json').version);
      // The PortAudio linked: our static build's text, or the system library's.
      const linked = require('../tools/build/portaudio-flags').resolve();
      const portaudio = linked.library
        ? fs
            .readFileSync(linked.library)
            .toString('latin1')
            .match(/PortAudio V[^\0]*/)[0]
        : execFileSync(
            'python3',
            [
              '-c',
              "import ctypes; pa = ctypes.CDLL('libportaudio.so.2'); pa.Pa_GetVersionText.restype = ctypes.c_char_p; print(pa.Pa_GetVersionText().decode())",
            ],
            { encoding: 'utf8' },
          ).trim();
      assert.equal(value.version.portaudio, portaudio);
      assert.equal(scenario.stats('mic'), null, 'no device was opened');
    }));
}
