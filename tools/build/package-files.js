'use strict';
// The files the published package carries, as npm packs them from `files` in
// package.json (their one list), and a copy of those that a source build
// reads, for the builds made outside the checkout's build/ (the cross builds,
// the sanitized build, the source build against the system's PortAudio).
const fs = require('node:fs');
const path = require('node:path');

const { root, run } = require('../shell');

// What a build makes: a build from source has none of them yet.
const BUILT = /^(prebuilds|LICENSES)\//;

function packageFiles() {
  const [report] = JSON.parse(run('npm', ['pack', '--dry-run', '--json', '--ignore-scripts'], { capture: true }));
  return report.files.map((file) => file.path).sort();
}

// Copies the package's sources into `dir` (emptied first), with the checkout's
// node_modules linked in, so that node-gyp builds there as it would in a user's
// node_modules/vantelo.
function stagePackage(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  for (const file of packageFiles().filter((name) => !BUILT.test(name))) {
    fs.mkdirSync(path.dirname(path.join(dir, file)), { recursive: true });
    fs.copyFileSync(path.join(root, file), path.join(dir, file));
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
}

module.exports = { packageFiles, stagePackage };
