'use strict';
// `vantelo meter`: the live level meter alone, nothing recorded.
const { integer, positiveNumber } = require('./args');
const { runCapture } = require('./recorder');

const name = 'meter';
const summary = 'show a live level meter of an input device';
const options = {
  seconds: { type: 'string' },
  rate: { type: 'string' },
  channels: { type: 'string' },
  device: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo meter [options]

Shows the levels of an input device, peak and RMS in dBFS per channel, until
Ctrl-C or for --seconds; nothing is recorded. The meter needs a terminal on
stderr; otherwise one summary line is printed at the end.

Options:
  --seconds N     stop after N seconds (decimals allowed)
  --rate R        sample rate in Hz (default: the device's default rate)
  --channels C    number of channels (default: 1)
  --device D      a device index, or part of a device's name (see 'vantelo devices');
                  default: the default input
  -h, --help      show this help
`;

async function run({ values }, io) {
  return runCapture(io, {
    command: name,
    output: null,
    seconds: positiveNumber('--seconds', values.seconds),
    sampleRate: integer('--rate', values.rate),
    channels: integer('--channels', values.channels),
    device: values.device,
    title: (device, shape) => `Metering ${device} (${shape})`,
    verb: 'Metered',
    destination: (device) => `from ${device}`,
  });
}

module.exports = { name, summary, options, help, run };
