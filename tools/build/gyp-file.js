'use strict';
// binding.gyp read as gyp reads it, for the one build that node-gyp cannot
// drive (mingw-w64, tools/build/cross.js): a gyp file is a Python literal, and its
// "<!(command)" values are the output of the command, run in the file's
// directory.
const { execFileSync, execSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const file = path.join(root, 'binding.gyp');

function readGypFile() {
  const json = execFileSync(
    'python3',
    ['-c', 'import ast, json, sys; print(json.dumps(ast.literal_eval(open(sys.argv[1]).read())))', file],
    { encoding: 'utf8' },
  );
  return JSON.parse(json);
}

// Replaces each "<!(command)" in `value` by the command's output; the
// command's own parentheses are balanced, as gyp needs them to be.
function expandCommands(value) {
  let out = '';
  let at = 0;
  for (let start = value.indexOf('<!(', at); start !== -1; start = value.indexOf('<!(', at)) {
    let depth = 0;
    let end = start + 2;
    for (; end < value.length; end++) {
      if (value[end] === '(') depth++;
      else if (value[end] === ')' && --depth === 0) break;
    }
    const command = value.slice(start + 3, end);
    out += value.slice(at, start) + execSync(command, { cwd: root, encoding: 'utf8' }).trim();
    at = end + 1;
  }
  return out + value.slice(at);
}

module.exports = { readGypFile, expandCommands };
