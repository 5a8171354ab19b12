'use strict';
// `vantelo devices`: the input devices, as a table or as Vantelo.devices() gives them.
const { Vantelo } = require('../..');
const { writeOut } = require('./output');
const { printable, displayWidth, pad } = require('./terminal-text');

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
    printable(device.id),
    printable(device.name),
    String(device.maxInputChannels),
    `${device.defaultSampleRate} Hz`,
  ]);
  const header = [' ', 'INDEX', 'ID', 'NAME', 'CHANNELS', 'DEFAULT RATE'];
  // Widths in terminal columns: a CJK character or an emoji takes two.
  const widths = header.map((title, column) => Math.max(title.length, ...rows.map((row) => displayWidth(row[column]))));
  // Numbers right-aligned, text left-aligned; the last column is not padded.
  const right = [false, true, false, false, true, true];
  const line = (cells) =>
    cells
      .map((cell, column) => pad(cell, widths[column], { right: right[column] }))
      .join('  ')
      .trimEnd();
  const marked = devices.some((device) => device.isDefault) ? '* default input\n' : '';
  return `${[header, ...rows].map(line).join('\n')}\n${marked}`;
}

// The PCM name that opens a device, as -D takes it, and what else its name says: PortAudio names
// a sound card's devices "CARD: DEVICE (hw:0,0)", and a PCM of the configuration by its name.
function pcmOf(device) {
  if (typeof device.id === 'string')
    return { pcm: device.id, description: device.id === device.name ? null : device.name };
  const card = /^(.*) \((hw:\d+,\d+)\)$/.exec(device.name);
  return card ? { pcm: card[2], description: card[1] } : { pcm: device.name, description: null };
}

/** arecord -L's layout: each PCM name on a line, its description below it, indented. */
function pcmList(devices) {
  return devices
    .map((device) => {
      const { pcm, description } = pcmOf(device);
      return description === null ? `${printable(pcm)}\n` : `${printable(pcm)}\n    ${printable(description)}\n`;
    })
    .join('');
}

/** `-L`: the PCM names of the input devices, for -D. */
async function listPcms(io) {
  await writeOut(io.stdout, pcmList(Vantelo.devices()));
  return 0;
}

async function run({ values }, io) {
  const devices = Vantelo.devices();
  await writeOut(io.stdout, values.json ? `${JSON.stringify(devices, null, 2)}\n` : table(devices));
  return 0;
}

module.exports = { name, summary, options, help, run, table, pcmList, listPcms };
