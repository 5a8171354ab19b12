'use strict';
// Option parsing shared by the commands. util.parseArgs does the strict
// checking; its messages span several lines and speak of positionals, so they
// are turned into the one-line usage errors the CLI prints.
const { parseArgs } = require('node:util');

/** A mistake on the command line: printed as one line, exit status 2. */
class UsageError extends Error {
  constructor(message, command) {
    super(message);
    this.name = 'UsageError';
    this.command = command;
  }
}

function describeParseError(error) {
  const option = /'(-[^' ]+)/.exec(error.message)?.[1] ?? '';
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

function integer(flag, text) {
  if (text === undefined) return undefined;
  if (!/^[+-]?\d+$/.test(text.trim())) throw new UsageError(`${flag} must be an integer, not '${text}'`);
  return Number(text);
}

function positiveNumber(flag, text) {
  if (text === undefined) return undefined;
  const value = Number(text);
  if (text.trim() === '' || !Number.isFinite(value) || value <= 0) {
    throw new UsageError(`${flag} must be a positive number of seconds, not '${text}'`);
  }
  return value;
}

function choice(flag, text, choices) {
  if (text === undefined) return undefined;
  if (!choices.includes(text)) throw new UsageError(`${flag} must be ${choices.join(' or ')}, not '${text}'`);
  return text;
}

// The library names its options as the constructor does; on the command line they are flags.
const FLAG_OF_OPTION = {
  sampleRate: '--rate',
  channels: '--channels',
  framesPerBuffer: '--frames',
  format: '--format',
};

/**
 * Turns an option error thrown by the capture's constructor into a usage error,
 * keeping the library's wording but naming the flag the user typed.
 */
function optionError(error, command) {
  if (!(error instanceof RangeError || error instanceof TypeError)) return error;
  const message = error.message.replace(/^(sampleRate|channels|framesPerBuffer|format)\b/, (key) => FLAG_OF_OPTION[key]);
  return new UsageError(message, command);
}

module.exports = { UsageError, parseCommandArgs, wantsHelp, integer, positiveNumber, choice, optionError };
