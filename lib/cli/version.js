'use strict';
// `vantelo version`: the addon's version and the PortAudio it was built against.
const { Vantelo } = require('../..');
const { writeOut } = require('./output');

const name = 'version';
const summary = 'print the vantelo and PortAudio versions';
const options = { json: { type: 'boolean' }, help: { type: 'boolean', short: 'h' } };
const help = `Usage: vantelo version [--json]

Prints the version of vantelo and of the PortAudio library it uses.

Options:
  --json       print Vantelo.version() as JSON
  -h, --help   show this help
`;

async function run({ values }, io) {
  const version = Vantelo.version();
  await writeOut(io.stdout, values.json ? `${JSON.stringify(version)}\n` : `vantelo ${version.vantelo}\n${version.portaudio}\n`);
  return 0;
}

module.exports = { name, summary, options, help, run };
