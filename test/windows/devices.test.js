'use strict';
// The module's surface and its device list under wine's WMME over winealsa.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const { inputName, runInScenario } = require('./helpers');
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

test('each input is listed once, through the one host API, with the default first', async () => {
  const {
    value: devices,
    code,
    stderr,
  } = await runInScenario([{ name: 'vmic_a' }, { name: 'vmic_b' }], (Vantelo) => Vantelo.devices());
  assert.equal(code, 0, stderr);
  const names = devices.map((device) => device.name);
  // After the sound mapper and "In: default", in winealsa's order.
  assert.deepEqual(names.slice(2).sort(), [inputName('vmic_a'), inputName('vmic_b')]);
  assert.equal(new Set(names).size, names.length, 'no device twice');
  assert.deepEqual(
    devices.filter((device) => device.isDefault).map((device) => device.index),
    [devices[0].index],
  );
  for (const device of devices) {
    assert.deepEqual(Object.keys(device), DEVICE_RECORD_KEYS);
    assert.ok(device.maxInputChannels >= 1);
    // Windows has no names of its own to open: the id is the host API's name and the device's.
    assert.equal(device.hostApi, 'MME');
    assert.equal(device.id, `MME: ${device.name}`);
    assert.ok(device.defaultHighInputLatency >= device.defaultLowInputLatency);
  }
});
