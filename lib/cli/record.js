'use strict';
// `vantelo record FILE.wav|-`: a WAV file with exact sizes, or a WAV stream on stdout.
const { UsageError, integer, positiveNumber, choice } = require('./args');
const { runCapture } = require('./recorder');

const name = 'record';
const summary = 'record to a WAV file, or to stdout with -';
const positionals = 1;
const options = {
  seconds: { type: 'string' },
  rate: { type: 'string' },
  channels: { type: 'string' },
  format: { type: 'string' },
  device: { type: 'string' },
  frames: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo record FILE.wav|- [options]

Records from an input device into FILE.wav, or as a WAV stream to stdout with -.
Without --seconds it records until Ctrl-C or SIGTERM; either way the file is
complete, with its sizes filled in. On a terminal a live level meter is shown
on stderr; otherwise one summary line is printed at the end.

Options:
  --seconds N     stop after N seconds of audio (decimals allowed)
  --rate R        sample rate in Hz (default: the device's default rate)
  --channels C    number of channels (default: 1)
  --format F      int16 or float32 (default: int16)
  --device D      a device index, or part of a device's name (see 'vantelo devices');
                  default: the default input
  --frames N      frames per captured chunk (default: 20 ms of audio)
  -h, --help      show this help

Examples:
  vantelo record mic.wav --seconds 5
  vantelo record - --rate 48000 --channels 2 | sox -t wav - -n stat
`;

function settings({ values, positionals: [output] }, io) {
  if (output === undefined) throw new UsageError('record needs an output file: FILE.wav, or - for stdout', name);
  if (output === '-' && io.stdout.isTTY) {
    throw new UsageError('refusing to write WAV data to a terminal; redirect stdout, or give a file name', name);
  }
  return {
    command: name,
    output,
    seconds: positiveNumber('--seconds', values.seconds),
    sampleRate: integer('--rate', values.rate),
    channels: integer('--channels', values.channels),
    format: choice('--format', values.format, ['int16', 'float32']),
    device: values.device,
    framesPerBuffer: integer('--frames', values.frames),
  };
}

async function run(parsed, io) {
  const chosen = settings(parsed, io);
  const target = chosen.output === '-' ? 'stdout' : chosen.output;
  return runCapture(io, {
    ...chosen,
    title: (device, shape) => `Recording ${device} to ${target} (${shape})`,
    verb: 'Recorded',
    destination: () => `to ${target}`,
  });
}

module.exports = { name, summary, positionals, options, help, run };
