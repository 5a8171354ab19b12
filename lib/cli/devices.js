'use strict';
// `vantelo devices`: the input devices, as a table or as Vantelo.devices() gives them.
const { Vantelo } = require('../..');
const { writeOut } = require('./output');

const name = 'devices';
const summary = 'list the input devices';
const options = {
  json: { type: 'boolean' },
  list: { type: 'boolean', short: 'l' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo devices [--json]

Lists the input devices PortAudio sees: index, id, name, input channels and
default sample rate; the default input is marked with *. Use the id (which
stays the same when devices come and go), the index, or part of the name, with
--device.

Options:
  --json       print the records of Vantelo.devices() as JSON
  -h, --help   show this help
`;

function table(devices) {
  if (devices.length === 0) {
    return (
      'No input devices found.\nConnect a microphone, or check that the sound server (PulseAudio, ' +
      'PipeWire) is running and that this user may use it.\n'
    );
  }
  const rows = devices.map((device) => [
    device.isDefault ? '*' : ' ',
    String(device.index),
    device.id,
    device.name,
    String(device.maxInputChannels),
    `${device.defaultSampleRate} Hz`,
  ]);
  const header = [' ', 'INDEX', 'ID', 'NAME', 'CHANNELS', 'DEFAULT RATE'];
  const widths = header.map((title, column) => Math.max(title.length, ...rows.map((row) => row[column].length)));
  // Numbers right-aligned, text left-aligned; the last column is not padded.
  const right = [false, true, false, false, true, true];
  const line = (cells) =>
    cells
      .map((cell, column) => (right[column] ? cell.padStart(widths[column]) : cell.padEnd(widths[column])))
      .join('  ')
      .trimEnd();
  const marked = devices.some((device) => device.isDefault) ? '* default input\n' : '';
  return `${[header, ...rows].map(line).join('\n')}\n${marked}`;
}

async function run({ values }, io) {
  const devices = Vantelo.devices();
  await writeOut(io.stdout, values.json ? `${JSON.stringify(devices, null, 2)}\n` : table(devices));
  return 0;
}

module.exports = { name, summary, options, help, run, table };
