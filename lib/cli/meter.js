'use strict';
// `vantelo meter`: the live level meter alone, nothing recorded.
const { integer, positiveNumber, choice, RANGES, FORMAT_ALIASES } = require('./args');
const { runCapture } = require('./recorder');

const name = 'meter';
const summary = 'show a live level meter of an input device';
const options = {
  seconds: { type: 'string', short: 'd' },
  rate: { type: 'string', short: 'r' },
  channels: { type: 'string', short: 'c' },
  format: { type: 'string', short: 'f' },
  device: { type: 'string', short: 'D' },
  quiet: { type: 'boolean', short: 'q' },
  list: { type: 'boolean', short: 'l' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo meter [options]

Shows the levels of an input device, peak and RMS in dBFS per channel, until
Ctrl-C or for --seconds; nothing is recorded. The meter needs a terminal on
stderr; otherwise one summary line is printed at the end. If the device stops
delivering audio, the meter ends with one line and status 1.

Options:
  -d, --seconds N   stop after N seconds: 2.5, or m:ss such as 1:30
  -r, --rate R      sample rate in Hz, 1000 to 384000 (default: the device's default rate)
  -c, --channels C  number of channels, 1 to 32 (default: 1)
  -f, --format F    int16 or float32 (also S16_LE, FLOAT_LE) (default: int16)
  -D, --device D    a device index, or part of a device's name (see 'vantelo devices');
                    default: the default input
  -q, --quiet       no meter and no summary; errors only
  -l, --list        list the input devices and exit
  -h, --help        show this help
`;

async function run({ values }, io) {
  if (values.list) return require('./devices').run({ values: {}, positionals: [] }, io);
  return runCapture(io, {
    command: name,
    output: null,
    quiet: values.quiet === true,
    seconds: positiveNumber('--seconds', values.seconds),
    sampleRate: integer('--rate', values.rate, ...RANGES.rate),
    channels: integer('--channels', values.channels, ...RANGES.channels),
    format: choice('--format', values.format, ['int16', 'float32'], FORMAT_ALIASES),
    device: values.device,
    title: (device, shape) => `Metering ${device} (${shape})`,
    verb: 'Metered',
    destination: (device) => `from ${device}`,
  });
}

module.exports = { name, summary, options, help, run };
