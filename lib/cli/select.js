'use strict';
// --device: an index as Vantelo.devices() lists it, or a case-insensitive part
// of a device's name. Real names are long ("HDA Intel PCH: ALC3246 Analog
// (hw:0,0)"), so a fragment is enough when it picks out one device.
const { UsageError } = require('./args');

function describe(devices) {
  return devices.map((device) => `${device.index} "${device.name}"`).join(', ');
}

function available(devices) {
  return devices.length === 0 ? 'there are no input devices' : `input devices: ${describe(devices)}`;
}

/**
 * The device that `spec` names, among `devices` (the records of Vantelo.devices()).
 *
 * Without a spec, or with a negative index, the default input. An index must be one that
 * Vantelo.devices() lists, as a name must match a listed name: both mistakes are usage errors,
 * with the same exit status. A name that equals a device's name (ignoring case) picks that device
 * even when it is also part of other names ("mic" next to "usbmic").
 *
 * @param {string | undefined} spec
 * @param {Array<{ index: number, name: string, defaultSampleRate: number, isDefault: boolean }>} devices
 * @returns {{ index: number, name: string | null, defaultSampleRate: number | null }}
 * @throws {UsageError} for an index that is not listed, a name that matches no device, or one that
 *   matches more than one.
 */
function selectDevice(spec, devices) {
  const fallback = devices.find((device) => device.isDefault);
  const defaultInput = fallback ?? { index: -1, name: null, defaultSampleRate: null };
  if (spec === undefined) return defaultInput;
  const text = spec.trim();
  if (text === '') throw new UsageError('--device needs an index or part of a device name');
  if (/^[+-]?\d+$/.test(text)) {
    const index = Number(text);
    if (index < 0) return defaultInput;
    const listed = devices.find((device) => device.index === index);
    if (listed !== undefined) return listed;
    throw new UsageError(`no input device has index ${index}; ${available(devices)}`);
  }

  const needle = text.toLowerCase();
  const exact = devices.filter((device) => device.name.toLowerCase() === needle);
  if (exact.length === 1) return exact[0];
  const matches = exact.length > 1 ? exact : devices.filter((device) => device.name.toLowerCase().includes(needle));
  if (matches.length === 1) return matches[0];
  if (matches.length === 0) throw new UsageError(`no input device matches '${text}'; ${available(devices)}`);
  throw new UsageError(
    `'${text}' matches ${matches.length} input devices: ${describe(matches)}; give more of the name, or the index`,
  );
}

module.exports = { selectDevice };
