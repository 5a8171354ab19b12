'use strict';
// --device: an index as Vantelo.devices() lists it, or a string the class
// resolves itself (a device's id, any ALSA PCM name, or a case-insensitive
// name or part of one), so that the command line and `new Vantelo({ device })`
// pick the same device. Real names are long ("HDA Intel PCH: ALC3246 Analog
// (hw:0,0)"), so a fragment is enough when it picks out one device.
const { CODES } = require('../errors');
const { UsageError } = require('./args');
const { printable } = require('./terminal-text');

function describe(devices) {
  return devices.map((device) => `${device.index} "${printable(device.name)}"`).join(', ');
}

function available(devices) {
  return devices.length === 0 ? 'there are no input devices' : `input devices: ${describe(devices)}`;
}

// The listed device a string names, as the class matches it after ids: the one whose name it is
// (ignoring case), or else the one whose name holds it; null when that is not one device.
function byName(text, devices) {
  const needle = text.toLowerCase();
  const exact = devices.filter((device) => device.name.toLowerCase() === needle);
  const matches = exact.length > 0 ? exact : devices.filter((device) => device.name.toLowerCase().includes(needle));
  return matches.length === 1 ? matches[0] : null;
}

/**
 * The device that `spec` names, among `devices` (the records of Vantelo.devices()).
 *
 * Without a spec, or with a negative index, the default input. An index must be one that
 * Vantelo.devices() lists (a usage error otherwise). Any other text goes to the class as it is;
 * the device it is likely to open (by id, else by name) gives the default sample rate and the
 * label. A text that names no device, or more than one, is the class's error when the capture
 * starts (see {@link isDeviceChoiceError}).
 *
 * @param {string | undefined} spec
 * @param {Array<{ index: number, id: string, name: string, defaultSampleRate: number, isDefault: boolean }>} devices
 * @returns {{ device: number | string, index: number, name: string | null, defaultSampleRate: number | null }}
 * @throws {UsageError} for an empty text or an index that is not listed
 */
function selectDevice(spec, devices) {
  const fallback = devices.find((device) => device.isDefault);
  const defaultInput = fallback
    ? { ...fallback, device: fallback.index }
    : { device: -1, index: -1, name: null, defaultSampleRate: null };
  if (spec === undefined) return defaultInput;
  const text = spec.trim();
  if (text === '') throw new UsageError('--device needs an index, an id or part of a device name');
  if (/^[+-]?\d+$/.test(text)) {
    const index = Number(text);
    if (index < 0) return defaultInput;
    const listed = devices.find((device) => device.index === index);
    if (listed !== undefined) return { ...listed, device: index };
    throw new UsageError(`no input device has index ${index}; ${available(devices)}`);
  }
  const likely = devices.find((device) => device.id === text) ?? byName(text, devices);
  if (likely) return { ...likely, device: text };
  return { device: text, index: -1, name: text, defaultSampleRate: null };
}

/** Whether an error is the class's "names no device" or "names more than one": a usage error here. */
function isDeviceChoiceError(error) {
  return error?.code === CODES.DEVICE_NOT_FOUND || error?.code === CODES.DEVICE_AMBIGUOUS;
}

module.exports = { selectDevice, isDeviceChoiceError };
