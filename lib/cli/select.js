'use strict';
// --device: an index as Vantelo.devices() lists it, a case-insensitive part of a device's name,
// or, where the capture takes device names, any ALSA PCM name as arecord's -D takes it
// (plughw:CARD=Device, dsnoop:1). Real names are long ("HDA Intel PCH: ALC3246 Analog
// (hw:0,0)"), so a fragment is enough when it picks out one device.
const { UsageError } = require('./args');
const { printable } = require('./terminal-text');

function describe(devices) {
  return devices.map((device) => `${device.index} "${printable(device.name)}"`).join(', ');
}

function available(devices) {
  return devices.length === 0 ? 'there are no input devices' : `input devices: ${describe(devices)}`;
}

/**
 * The device that `spec` names, among `devices` (the records of Vantelo.devices()).
 *
 * Without a spec, or with a negative index, the default input. An index must be one that
 * Vantelo.devices() lists: a mistake is a usage error. A name that equals a device's name
 * (ignoring case) picks that device even when it is also part of other names ("mic" next to
 * "usbmic"); otherwise a part of one name picks that device, and a part of several is a usage
 * error. A name that matches no device is a usage error too, unless `takesNames`: the capture's
 * `device` option then takes the text itself, as an ALSA PCM name.
 *
 * @param {string | undefined} spec
 * @param {Array<{ index: number, name: string, defaultSampleRate: number, isDefault: boolean, id?: string }>} devices
 * @param {{ takesNames?: boolean }} [capture] whether the `device` option takes strings
 * @returns {{ device: number | string, index: number | null, name: string | null, defaultSampleRate: number | null }}
 *   `device` is what to pass as the `device` option; `index` and `name` are the listed device's,
 *   null for a PCM the list does not show
 * @throws {UsageError} for an index that is not listed, a name that matches more than one device,
 *   or one that matches none when names are not taken.
 */
function selectDevice(spec, devices, { takesNames = false } = {}) {
  const listed = (device) => ({
    ...device,
    device: takesNames && typeof device.id === 'string' ? device.id : device.index,
  });
  const fallback = devices.find((device) => device.isDefault);
  const defaultInput = fallback ? listed(fallback) : { device: -1, index: -1, name: null, defaultSampleRate: null };
  if (spec === undefined) return defaultInput;
  const text = spec.trim();
  if (text === '') throw new UsageError('--device needs an index, a PCM name or part of a device name');
  if (/^[+-]?\d+$/.test(text)) {
    const index = Number(text);
    if (index < 0) return defaultInput;
    const found = devices.find((device) => device.index === index);
    if (found !== undefined) return { ...found, device: index };
    throw new UsageError(`no input device has index ${index}; ${available(devices)}`);
  }

  const needle = text.toLowerCase();
  const exact = devices.filter((device) => device.name.toLowerCase() === needle || device.id === text);
  if (exact.length === 1) return listed(exact[0]);
  const matches = exact.length > 1 ? exact : devices.filter((device) => device.name.toLowerCase().includes(needle));
  if (matches.length === 1) return listed(matches[0]);
  if (matches.length === 0) {
    if (takesNames) return { device: text, index: null, name: null, defaultSampleRate: null };
    throw new UsageError(`no input device matches '${printable(text)}'; ${available(devices)}`);
  }
  throw new UsageError(
    `'${printable(text)}' matches ${matches.length} input devices: ${describe(matches)}; give more of the name, or the index`,
  );
}

module.exports = { selectDevice };
