'use strict';
// The suite's test files, as `npm test` names them (package.json: the
// tests of test/ and of the virtual microphone's room), for the runs that
// start the suite themselves (the cross and install checks). Relative to `root`.
const fs = require('node:fs');
const path = require('node:path');

const SUITE_DIRS = ['test', 'virtual/test'];

function suiteFiles(root) {
  return SUITE_DIRS.flatMap((dir) =>
    fs
      .readdirSync(path.join(root, dir))
      .filter((name) => name.endsWith('.test.js'))
      .map((name) => `${dir}/${name}`),
  );
}

module.exports = { suiteFiles, SUITE_DIRS };
