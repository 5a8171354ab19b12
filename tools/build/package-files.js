'use strict';
// A copy of the sources the published main package carries (their one list is
// MAIN_FILES in tools/release/release.js), laid out as in this checkout, for
// the builds made outside the checkout's build/ (the cross builds, the
// sanitized build).
const fs = require('node:fs');
const path = require('node:path');

const { MAIN_FILES } = require('../release/release');
const { root } = require('../shell');

// Copies the package's sources into `dir` (emptied first), with the checkout's
// node_modules linked in, so that node-gyp builds there as it would in a user's
// node_modules/vantelo.
function stagePackage(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  for (const entry of MAIN_FILES) {
    const from = Array.isArray(entry) ? entry[0] : entry;
    fs.mkdirSync(path.dirname(path.join(dir, from)), { recursive: true });
    fs.cpSync(path.join(root, from), path.join(dir, from), { recursive: true });
  }
  fs.copyFileSync(path.join(root, 'package.json'), path.join(dir, 'package.json'));
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
}

module.exports = { stagePackage };
