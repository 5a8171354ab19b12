'use strict';
// `vantelo virtual [options] -- COMMAND ...`: runs a command with a virtual
// microphone (vantelo/virtual) as its default input, and exits as it exits.
const fs = require('node:fs');
const os = require('node:os');
const { CODES } = require('../errors');

const { UsageError, integer, duration, choice } = require('./args');
const { createVirtualMicrophone } = require('../../virtual');

const name = 'virtual';
const summary = 'run a command with a virtual microphone as its default input';
const options = {
  play: { type: 'string' },
  signal: { type: 'string' },
  frequency: { type: 'string' },
  amplitude: { type: 'string' },
  rate: { type: 'string', short: 'r' },
  channels: { type: 'string', short: 'c' },
  format: { type: 'string', short: 'f' },
  loop: { type: 'boolean' },
  unpaced: { type: 'boolean' },
  name: { type: 'string' },
  system: { type: 'boolean' },
  'unplug-after': { type: 'string' },
  'unplug-at-end': { type: 'boolean' },
  'refuse-start': { type: 'boolean' },
  'overrun-every': { type: 'string' },
  stats: { type: 'string' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo virtual [options] [--] COMMAND [ARGS...]

Runs COMMAND with a virtual microphone as its default input, and exits with
COMMAND's exit status (128+N when signal N ended it, 126 or 127 when it could
not run, and 125 when the microphone could not be made: a mistake in these
options or an unreadable file); the microphone is gone when COMMAND ends. Any program
that records through ALSA sees it: vantelo, arecord, PortAudio, sounddevice.
No sound card is needed, so it serves CI jobs and containers.

What it plays (default: a 440 Hz sine):
  --play FILE          a WAV file, offered at its own rate and channel count
  --signal S           sine, noise, silence or counter (each frame numbered)
  --frequency HZ       the sine's frequency (default: 440)
  --amplitude A        the sine's or the noise's peak level, 0 to 1 (default: 0.5)
  -r, --rate R         a signal's only rate (default: any rate the program asks for)
  -c, --channels C     a signal's only channel count (default: any, 1 to 32)
  -f, --format F       --play FILE holds raw samples in this encoding (uint8, int16,
                       int24, int32, float32, float64); give --rate and --channels too
  --loop               play the file again and again (default: silence after its end)

How:
  --unpaced            deliver as fast as the program reads (default: in real time)
  --name NAME          the device's name (default: virtual)
  --system             list the machine's own devices beside it

Faults, on cue:
  --unplug-after T     unplugged after T seconds of audio (2.5, or m:ss)
  --unplug-at-end      unplugged after the file's last frame
  --refuse-start       every start fails
  --overrun-every N    every Nth period is lost to an overrun

  --stats FILE         after COMMAND ends, write the device's counters to FILE
                       as JSON ('-' for stderr)
  -h, --help           show this help

Example: vantelo virtual --play speech.wav -- node app.js
`;

// The device options the flags set, for the module's messages.
const FLAG_OF_OPTION = {
  play: '--play',
  signal: '--signal',
  frequency: '--frequency',
  amplitude: '--amplitude',
  sampleRate: '--rate',
  channels: '--channels',
  format: '--format',
  loop: '--loop',
  name: '--name',
  unplugAfterSeconds: '--unplug-after',
  unplugAtEnd: '--unplug-at-end',
  overrunEveryPeriods: '--overrun-every',
};

/** Splits the arguments into the command's own and COMMAND's: at `--`, or at the first that is not an option. */
function split(argv) {
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    if (arg === '--') return { own: argv.slice(0, i), after: argv.slice(i + 1) };
    if (!arg.startsWith('-') || arg === '-') return { own: argv.slice(0, i), after: argv.slice(i) };
    const flag = arg.startsWith('--') ? arg.slice(2) : Object.keys(options).find((k) => options[k].short === arg[1]);
    // A flag that takes a value takes the next argument, unless it came as --flag=value or -rVALUE.
    if (options[flag]?.type === 'string' && !arg.includes('=') && (arg.startsWith('--') || arg.length === 2)) i++;
  }
  return { own: argv, after: [] };
}

function deviceOptions(values) {
  const number = (flag, text) => {
    if (text === undefined) return undefined;
    const value = Number(text);
    if (!/^(\d+(\.\d*)?|\.\d+)$/.test(text) || !Number.isFinite(value)) {
      throw new UsageError(`${flag} must be a number, not '${text}'`, name);
    }
    return value;
  };
  const device = {
    name: values.name,
    play: values.play,
    signal: choice('--signal', values.signal, ['sine', 'noise', 'silence', 'counter']),
    frequency: number('--frequency', values.frequency),
    amplitude: number('--amplitude', values.amplitude),
    sampleRate: integer('--rate', values.rate, 1, 2 ** 31 - 1),
    channels: integer('--channels', values.channels, 1, 1024),
    format: values.format,
    loop: values.loop,
    paced: values.unpaced ? false : undefined,
    unplugAfterSeconds: duration('--unplug-after', values['unplug-after']),
    unplugAtEnd: values['unplug-at-end'],
    refuseStart: values['refuse-start'],
    overrunEveryPeriods: integer('--overrun-every', values['overrun-every'], 1),
    system: values.system,
  };
  return Object.fromEntries(Object.entries(device).filter(([, value]) => value !== undefined));
}

// The module's option errors are mistakes on the command line: said with the flags' names.
function usageError(error) {
  if (error.code !== CODES.VIRTUAL_UNKNOWN_OPTION && error.code !== CODES.VIRTUAL_INVALID_OPTION) return error;
  const message = error.message.replace(/\b(\w+)\b/g, (word) => FLAG_OF_OPTION[word] ?? word);
  return new UsageError(message, name);
}

function exitStatus({ code, signal }) {
  if (code !== null) return code;
  // As a shell reports a command a signal ended.
  return 128 + (os.constants.signals[signal] ?? 0);
}

function writeStats(file, stats, io) {
  const record = stats ? { ...stats } : null;
  if (record) delete record.raw;
  const text = `${JSON.stringify(record)}\n`;
  if (file === '-') io.stderr.write(text);
  else fs.writeFileSync(file, text);
}

async function run({ values, positionals }, io) {
  if (positionals.length === 0) {
    throw new UsageError('a command to run is needed: vantelo virtual [options] -- COMMAND [ARGS...]', name);
  }
  let mic;
  try {
    mic = createVirtualMicrophone(deviceOptions(values));
  } catch (error) {
    throw usageError(error);
  }
  const [command, ...args] = positionals;
  // Ctrl-C reaches the command too, as the terminal's process group; this
  // process waits for it to end. A signal sent to this process alone is
  // passed on.
  const forward = {};
  const child = mic.spawn(command, args, { stdio: 'inherit' });
  for (const signal of ['SIGINT', 'SIGQUIT', 'SIGTERM', 'SIGHUP']) {
    forward[signal] = () => {
      if (signal === 'SIGTERM' || signal === 'SIGHUP') child.kill(signal);
    };
    process.on(signal, forward[signal]);
  }
  try {
    const outcome = await new Promise((resolve, reject) => {
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code, signal }));
    });
    mic.close();
    if (values.stats !== undefined) writeStats(values.stats, mic.stats(), io);
    return exitStatus(outcome);
  } catch (error) {
    if (error.code === 'ENOENT' || error.code === 'EACCES') {
      io.stderr.write(
        `vantelo: cannot run '${command}': ${error.code === 'ENOENT' ? 'command not found' : 'permission denied'}\n`,
      );
      return error.code === 'ENOENT' ? 127 : 126;
    }
    throw error;
  } finally {
    for (const [signal, handler] of Object.entries(forward)) process.off(signal, handler);
    mic.close();
  }
}

// Its own failures must not look like the command's: 125, as env(1) and timeout(1) use.
const errorStatus = 125;

module.exports = { name, summary, options, help, run, split, errorStatus };
