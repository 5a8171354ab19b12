'use strict';
// `vantelo meter`: the live level meter alone, nothing recorded.
const { CAPTURE_OPTIONS, CAPTURE_HELP, captureSettings } = require('./args');
const { runCapture } = require('./recorder');

const name = 'meter';
const summary = 'show a live level meter of an input device';
const options = {
  ...CAPTURE_OPTIONS,
  quiet: { type: 'boolean', short: 'q' },
  list: { type: 'boolean', short: 'l' },
  'list-pcms': { type: 'boolean', short: 'L' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo meter [options]

Shows the levels of an input device, peak and RMS in dBFS per channel, until
Ctrl-C or for --seconds; nothing is recorded. The meter needs a terminal on
stderr; otherwise one summary line is printed at the end. If the device stops
delivering audio, the meter ends with one line and status 1.

Options:
${CAPTURE_HELP}
  -q, --quiet       no meter and no summary; errors only
  -l, --list        list the input devices and exit
  -L, --list-pcms   list the PCM names -D takes and exit
  -h, --help        show this help
`;

async function run({ values, tokens }, io) {
  if (values.list) return require('./devices').run({ values: {}, positionals: [] }, io);
  if (values['list-pcms']) return require('./devices').listPcms(io);
  return runCapture(io, {
    command: name,
    output: null,
    ...captureSettings(values, tokens),
    title: (device, shape) => `Metering ${device} (${shape})`,
    verb: 'Metered',
    destination: (device) => `from ${device}`,
  });
}

module.exports = { name, summary, options, help, run };
