'use strict';
// Option parsing shared by the commands. util.parseArgs does the strict
// checking; its messages span several lines and speak of positionals, so they
// are turned into the one-line usage errors the CLI prints.
const { parseArgs } = require('node:util');
const { CODES } = require('../errors');
const { LIMITS } = require('../options');

/** A mistake on the command line: printed as one line, exit status 2. */
class UsageError extends Error {
  constructor(message, command) {
    super(message);
    this.name = 'UsageError';
    this.code = CODES.USAGE;
    this.command = command;
  }
}

function describeParseError(error) {
  // "Option '-D, --device <value>' argument missing": the long name is the one to show.
  const option = /'(?:-\w, )?(-[^' ]+)/.exec(error.message)?.[1] ?? '';
  switch (error.code) {
    case 'ERR_PARSE_ARGS_UNKNOWN_OPTION':
      return `unknown option '${option}'`;
    case 'ERR_PARSE_ARGS_INVALID_OPTION_VALUE':
      if (/does not take an argument/.test(error.message)) return `${option} takes no value`;
      if (/ambiguous/.test(error.message)) {
        return `${option} needs a value (write ${option}=VALUE for one starting with '-')`;
      }
      return `${option} needs a value`;
    default:
      return error.message.split('\n')[0];
  }
}

// Only what comes before `--` counts, so `record -- --help` records to a file named --help.
function wantsHelp(argv) {
  const end = argv.indexOf('--');
  return (end === -1 ? argv : argv.slice(0, end)).some((arg) => arg === '--help' || arg === '-h');
}

/**
 * Parses a command's arguments against its option table.
 * @param {{ name: string, options: object, positionals?: number }} command
 * @param {string[]} argv the arguments after the command's name
 * @returns {{ values: object, positionals: string[] }}
 * @throws {UsageError}
 */
function parseCommandArgs(command, argv) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: command.options, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(describeParseError(error), command.name);
  }
  const allowed = command.positionals ?? 0;
  if (parsed.positionals.length > allowed) {
    const extra = parsed.positionals[allowed];
    throw new UsageError(`unexpected argument '${extra}'`, command.name);
  }
  return { values: { ...parsed.values }, positionals: parsed.positionals };
}

/**
 * A decimal integer, strictly: digits with an optional sign, nothing else (no 0x10, 1e3, 16000.0),
 * within [min, max] when given, so that no value is silently reinterpreted by a later conversion.
 */
function integer(flag, text, min = -(2 ** 31), max = 2 ** 31 - 1) {
  if (text === undefined) return undefined;
  if (!/^[+-]?\d+$/.test(text)) throw new UsageError(`${flag} must be an integer, not '${text}'`);
  const value = Number(text);
  if (!(value >= min && value <= max)) throw new UsageError(`${flag} must be between ${min} and ${max}, not '${text}'`);
  return value;
}

/**
 * A duration: seconds with optional decimals (2, 2.5, .5), or m:ss and h:mm:ss with optional
 * decimals (1:30, 0:01.5, 1:00:00), as sox writes times. Nothing else: no 0x10, 1e3, or Infinity.
 */
function positiveNumber(flag, text) {
  if (text === undefined) return undefined;
  const match = /^(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?|\.\d+)$/.exec(text);
  const fail = () => new UsageError(`${flag} must be a positive number of seconds or m:ss, not '${text}'`);
  if (match === null) throw fail();
  const [, hours, minutes, seconds] = match;
  if (minutes !== undefined && Number(seconds) >= 60) throw fail();
  if (hours !== undefined && Number(minutes) >= 60) throw fail();
  const value = Number(hours ?? 0) * 3600 + Number(minutes ?? 0) * 60 + Number(seconds);
  if (!(value > 0) || !Number.isFinite(value)) throw fail();
  return value;
}

/**
 * One of `choices`, or one of the other names in `aliases` (e.g. arecord's S16_LE for int16).
 * @param {string} flag
 * @param {string | undefined} text
 * @param {string[]} choices
 * @param {Record<string, string>} [aliases]
 */
function choice(flag, text, choices, aliases = {}) {
  if (text === undefined) return undefined;
  if (Object.hasOwn(aliases, text)) return aliases[text];
  if (!choices.includes(text)) throw new UsageError(`${flag} must be ${choices.join(' or ')}, not '${text}'`);
  return text;
}

const range = (name) => [LIMITS[name].min, LIMITS[name].max];
/** The capture ranges, as the library checks them, for the flags that carry them. */
const RANGES = { rate: range('sampleRate'), channels: range('channels'), frames: range('framesPerBuffer') };

/** arecord's and sox's names of the two sample formats. */
const FORMAT_ALIASES = { S16_LE: 'int16', s16: 'int16', FLOAT_LE: 'float32', FLOAT32_LE: 'float32', f32: 'float32' };

// The library names its options as the constructor does; on the command line they are flags.
const FLAG_OF_OPTION = {
  sampleRate: '--rate',
  channels: '--channels',
  framesPerBuffer: '--frames',
  format: '--format',
};

/**
 * Turns an option error of the capture into a usage error, keeping the library's wording but
 * naming the flag the user typed (the message starts with the option's name).
 */
function optionError(error, command) {
  if (error?.code !== CODES.INVALID_OPTION) return error;
  const flag = FLAG_OF_OPTION[error.option];
  const message =
    flag !== undefined && error.message.startsWith(error.option)
      ? flag + error.message.slice(error.option.length)
      : error.message;
  return new UsageError(message, command);
}

// The flags of the commands that capture (record, meter), and what they set.
const CAPTURE_OPTIONS = {
  seconds: { type: 'string', short: 'd' },
  rate: { type: 'string', short: 'r' },
  channels: { type: 'string', short: 'c' },
  format: { type: 'string', short: 'f' },
  device: { type: 'string', short: 'D' },
};

const CAPTURE_HELP = `  -r, --rate R      sample rate in Hz, ${RANGES.rate.join(' to ')} (default: the device's default rate)
  -c, --channels C  number of channels, ${RANGES.channels.join(' to ')} (default: 1)
  -f, --format F    int16 or float32 (also S16_LE, FLOAT_LE) (default: int16)
  -D, --device D    a device index, or part of a device's name (see 'vantelo devices');
                    default: the default input`;

/** The capture settings of parsed flags, checked in this order, so the first bad flag is the one reported. */
function captureSettings(values) {
  return {
    quiet: values.quiet === true,
    seconds: positiveNumber('--seconds', values.seconds),
    sampleRate: integer('--rate', values.rate, ...RANGES.rate),
    channels: integer('--channels', values.channels, ...RANGES.channels),
    format: choice('--format', values.format, ['int16', 'float32'], FORMAT_ALIASES),
    device: values.device,
  };
}

module.exports = {
  UsageError,
  parseCommandArgs,
  wantsHelp,
  integer,
  positiveNumber,
  choice,
  optionError,
  RANGES,
  FORMAT_ALIASES,
  CAPTURE_OPTIONS,
  CAPTURE_HELP,
  captureSettings,
};
