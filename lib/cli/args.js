'use strict';
// Option parsing shared by the commands. util.parseArgs does the strict
// checking; its messages span several lines and speak of positionals, so they
// are turned into the one-line usage errors the CLI prints.
const { parseArgs } = require('node:util');
const { lookUp, shortcut: shortcutOf, CAN } = require('./formats');
const { CODES } = require('../errors');
const { LIMITS } = require('../options');

/** A mistake on the command line: printed as one line, exit status 1 (as arecord's). */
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
 * @returns {{ values: object, positionals: string[], tokens: object[] }} the tokens in command-line order
 * @throws {UsageError}
 */
function parseCommandArgs(command, argv) {
  let parsed;
  try {
    parsed = parseArgs({ args: argv, options: command.options, allowPositionals: true, strict: true, tokens: true });
  } catch (error) {
    throw new UsageError(describeParseError(error), command.name);
  }
  const allowed = command.positionals ?? 0;
  if (parsed.positionals.length > allowed) {
    const extra = parsed.positionals[allowed];
    throw new UsageError(`unexpected argument '${extra}'`, command.name);
  }
  return { values: { ...parsed.values }, positionals: parsed.positionals, tokens: parsed.tokens };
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
 * Zero means no limit, as arecord's `-d 0` does: undefined is returned for it.
 */
function duration(flag, text) {
  if (text === undefined) return undefined;
  const match = /^(?:(?:(\d+):)?(\d+):)?(\d+(?:\.\d*)?|\.\d+)$/.exec(text);
  const fail = () => new UsageError(`${flag} must be a number of seconds or m:ss, not '${text}'`);
  if (match === null) throw fail();
  const [, hours, minutes, seconds] = match;
  if (minutes !== undefined && Number(seconds) >= 60) throw fail();
  if (hours !== undefined && Number(minutes) >= 60) throw fail();
  const value = Number(hours ?? 0) * 3600 + Number(minutes ?? 0) * 60 + Number(seconds);
  if (!Number.isFinite(value)) throw fail();
  return value > 0 ? value : undefined;
}

/**
 * arecord's -r: a rate in Hz, or in kHz below 300 (-r 48 is 48000 Hz, as in arecord).
 * @param {string | undefined} text
 */
function rate(text) {
  const value = integer('--rate', text, -Infinity, Infinity);
  if (value === undefined || value <= 0 || value >= 300) return integer('--rate', text, ...RANGES.rate);
  return value * 1000;
}

/**
 * arecord's -f: ALSA's format names in any case (S16_LE, FLOAT_LE, S16, FLOAT), ours (int16,
 * float32) and the shortcuts cd and dat (which set the rate and the channels as well).
 * @param {string | undefined} text
 * @returns {{ format: 'int16' | 'float32', sampleRate?: number, channels?: number } | undefined}
 */
function sampleFormat(text) {
  if (text === undefined) return undefined;
  const found = lookUp(text);
  if (found === null)
    throw new UsageError(`--format must be S16_LE, FLOAT_LE, cd or dat (or int16, float32), not '${text}'`);
  if ('refused' in found) {
    const error = new UsageError(`--format ${text}: vantelo cannot capture ${found.refused}; it captures ${CAN}`);
    error.code = CODES.FORMAT_UNSUPPORTED;
    throw error;
  }
  return found;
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

// The flags of the commands that capture (record, meter), and what they set; the short ones
// and the long ones arecord has mean what they mean in arecord.
const CAPTURE_OPTIONS = {
  seconds: { type: 'string', short: 'd' },
  duration: { type: 'string' },
  samples: { type: 'string', short: 's' },
  rate: { type: 'string', short: 'r' },
  channels: { type: 'string', short: 'c' },
  format: { type: 'string', short: 'f' },
  device: { type: 'string', short: 'D' },
  verbose: { type: 'boolean', short: 'v' },
};

const CAPTURE_HELP = `  -d, --seconds N   stop after N seconds: 2.5, or m:ss such as 1:30; 0 for no limit
                    (also --duration)
  -s, --samples N   stop after N frames (samples per channel); 0 for no limit
  -r, --rate R      sample rate in Hz, ${RANGES.rate.join(' to ')}, or in kHz below 300 (-r 48)
                    (default: the device's default rate)
  -c, --channels C  number of channels, ${RANGES.channels.join(' to ')} (default: 1)
  -f, --format F    S16_LE or FLOAT_LE (any case; also S16, FLOAT, int16, float32),
                    or cd (S16_LE, 44100 Hz, stereo) or dat (S16_LE, 48000 Hz, stereo)
                    (default: S16_LE)
  -D, --device D    a device index or id, an ALSA PCM name (such as plughw:CARD=x),
                    or part of a device's name (see 'vantelo devices' and 'vantelo -L');
                    default: the default input
  -v, --verbose     print the capture's parameters before it starts`;

/** The values of the options `names` as given, in command-line order. */
function given(tokens, names) {
  return tokens.filter((token) => token.kind === 'option' && names.includes(token.name));
}

/**
 * The capture settings of parsed flags, checked in this order, so the first bad flag is the one
 * reported. As in arecord, -f cd and -f dat set the rate and the channels where they stand on
 * the command line: a -r or -c after them wins, one before them does not.
 * @param {object} values
 * @param {object[]} [tokens] the parser's tokens, in command-line order
 */
function captureSettings(values, tokens = []) {
  const last = (names) => given(tokens, names).at(-1)?.value;
  const shaping = given(tokens, ['rate', 'channels', 'format']).filter(
    (token) => token.name !== 'format' || shortcutOf(token.value) !== null,
  );
  const shortcutAt = shaping.findLastIndex((token) => token.name === 'format');
  const after = (name) => shaping.slice(shortcutAt + 1).some((token) => token.name === name);
  const seconds = duration('--seconds', last(['seconds', 'duration']) ?? values.seconds ?? values.duration);
  const samples = integer('--samples', values.samples, 0, Number.MAX_SAFE_INTEGER);
  const sampleRate = rate(values.rate);
  const channels = integer('--channels', values.channels, ...RANGES.channels);
  const format = sampleFormat(values.format);
  const shortcut = shortcutAt >= 0 ? shortcutOf(shaping[shortcutAt].value) : null;
  return {
    quiet: values.quiet === true,
    verbose: values.verbose === true,
    seconds,
    // arecord: a duration, when given, wins over a number of samples.
    frames: seconds === undefined && samples > 0 ? samples : undefined,
    sampleRate: shortcut && !after('rate') ? shortcut.sampleRate : sampleRate,
    channels: shortcut && !after('channels') ? shortcut.channels : channels,
    format: format?.format,
    device: values.device,
  };
}

module.exports = {
  UsageError,
  parseCommandArgs,
  wantsHelp,
  integer,
  duration,
  choice,
  optionError,
  RANGES,
  CAPTURE_OPTIONS,
  CAPTURE_HELP,
  captureSettings,
};
