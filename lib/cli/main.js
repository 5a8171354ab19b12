'use strict';
// The command line's entry: picks the command, parses its options, and turns
// whatever goes wrong into one line on stderr and exit status 1, as arecord
// does for a mistake on the command line and for a failure while running.
const { UsageError, parseCommandArgs, wantsHelp } = require('./args');
const { CODES } = require('../errors');
const { writeOut } = require('./output');

const COMMANDS = {
  devices: require('./devices'),
  record: require('./record'),
  meter: require('./meter'),
  version: require('./version'),
  virtual: require('./virtual'),
};

const HELP = `Usage: vantelo <command> [options]

Microphone capture from the command line (PortAudio on Linux).

Commands:
${Object.values(COMMANDS)
  .map((command) => `  ${command.name.padEnd(9)} ${command.summary}`)
  .join('\n')}

Options:
  -l, --list       list the input devices (the same as 'vantelo devices')
  -L, --list-pcms  list the PCM names that -D takes, as arecord -L does
  -V, --version    print the versions (the same as 'vantelo version')
  -h, --help       show this help

Run 'vantelo <command> --help' for the options of a command.
`;

function defaultIo() {
  return { stdout: process.stdout, stderr: process.stderr };
}

function errorLine(error, commandName) {
  if (error?.code === CODES.USAGE) {
    const see = commandName ? `vantelo ${commandName} --help` : 'vantelo --help';
    return `vantelo: ${error.message} (see '${see}')\n`;
  }
  if (error && error.syscall === 'open' && typeof error.path === 'string') {
    // "ENOENT: no such file or directory, open '/x/y.wav'" says the path twice and the reason in code.
    const reason = /^\w+: (.*), open /.exec(error.message)?.[1] ?? error.code;
    return `vantelo: cannot create ${error.path}: ${reason}\n`;
  }
  return `vantelo: ${error?.message ? error.message : String(error)}\n`;
}

/**
 * Runs the command line `argv` (without the node and script paths).
 * @param {string[]} argv
 * @param {{ stdout: NodeJS.WritableStream, stderr: NodeJS.WritableStream }} [io]
 * @returns {Promise<number>} the exit status
 */
async function main(argv, io = defaultIo()) {
  const [first, ...rest] = argv;
  let command = null;
  try {
    if (first === undefined) {
      io.stderr.write(HELP);
      return 1;
    }
    if (first === '--help' || first === '-h' || first === 'help') {
      const topic = first === 'help' ? rest[0] : undefined;
      if (topic !== undefined && !Object.hasOwn(COMMANDS, topic)) throw new UsageError(`unknown command '${topic}'`);
      await writeOut(io.stdout, topic === undefined ? HELP : COMMANDS[topic].help);
      return 0;
    }
    if (first === '--version' || first === '-V') return await COMMANDS.version.run({ values: {}, positionals: [] }, io);
    if (first === '--list' || first === '-l') return await COMMANDS.devices.run({ values: {}, positionals: [] }, io);
    if (first === '--list-pcms' || first === '-L') return await COMMANDS.devices.listPcms(io);
    if (!Object.hasOwn(COMMANDS, first)) {
      const what = first.startsWith('-') ? `unknown option '${first}'` : `unknown command '${first}'`;
      throw new UsageError(`${what}; commands: ${Object.keys(COMMANDS).join(', ')}`);
    }
    command = COMMANDS[first];
    // A command that runs another (virtual) has options of its own before that command's.
    const { own, after } = command.split ? command.split(rest) : { own: rest, after: null };
    if (wantsHelp(own)) {
      await writeOut(io.stdout, command.help);
      return 0;
    }
    const parsed = parseCommandArgs(command, own);
    return await command.run(after ? { ...parsed, positionals: after } : parsed, io);
  } catch (error) {
    io.stderr.write(errorLine(error, command?.name));
    return command?.errorStatus ?? 1;
  }
}

module.exports = { main, COMMANDS, HELP };
