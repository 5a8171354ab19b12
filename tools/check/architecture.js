'use strict';
// Checks that every path ARCHITECTURE.md names (in backticks, with a slash or
// a file extension) exists in the checkout, so that the map follows the moves.
//
//   node tools/check/architecture.js
const fs = require('node:fs');
const path = require('node:path');

const { root } = require('../shell');

const PATH = /^\.?[\w@-]+(\.[\w-]+)*(\/[\w@.-]+)*\/?$/;

function namedPaths(text) {
  return [...text.matchAll(/`([^`\n]+)`/g)]
    .map((match) => match[1])
    .filter((token) => PATH.test(token) && (token.includes('/') || /\.\w+$/.test(token)));
}

function missingPaths(file = path.join(root, 'ARCHITECTURE.md')) {
  const named = [...new Set(namedPaths(fs.readFileSync(file, 'utf8')))];
  if (named.length === 0) throw new Error(`${path.relative(root, file)} names no path: is it still the map?`);
  return { named, missing: named.filter((name) => !fs.existsSync(path.join(root, name))) };
}

// Says what is missing; true when nothing is.
function checkArchitecture() {
  const { named, missing } = missingPaths();
  for (const name of missing) process.stderr.write(`ARCHITECTURE.md names ${name}, which does not exist\n`);
  if (missing.length === 0) process.stderr.write(`ARCHITECTURE.md: all ${named.length} paths it names exist\n`);
  return missing.length === 0;
}

if (require.main === module) process.exit(checkArchitecture() ? 0 : 1);

module.exports = { missingPaths, checkArchitecture };
