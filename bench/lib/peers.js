'use strict';
// Installs the comparison libraries into bench/peers/ when any is missing,
// never into the package's own dependencies. They are optional dependencies
// there, so one that fails to build leaves the others usable; a library
// that still fails to load is skipped with its reason.

const fs = require('node:fs');
const path = require('node:path');
const { spawnSync } = require('node:child_process');

const { withLocalNodeDir } = require('../../tools/build/node-gyp');

const dir = path.resolve(__dirname, '..', 'peers');

function loadable(adapter) {
  try {
    adapter.load();
    return true;
  } catch (error) {
    const message = String(error.message || error).split('\n')[0];
    return error.code === 'MODULE_NOT_FOUND' ? `not installed in bench/peers (${message})` : message;
  }
}

function install(log) {
  const wanted = Object.keys(require(path.join(dir, 'package.json')).optionalDependencies);
  const missing = wanted.filter((name) => !fs.existsSync(path.join(dir, 'node_modules', name, 'package.json')));
  if (!missing.length) return;
  log(`installing ${missing.join(', ')} into bench/peers (a few minutes: naudiodon2 and audify build from source)`);
  // Build native peers against this Node's own headers: nothing to download.
  const env = withLocalNodeDir();
  const r = spawnSync('npm', ['install', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: dir,
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
  });
  if (r.status !== 0)
    log(
      `npm install in bench/peers failed (${r.status}): ${(r.stderr || '').trim().split('\n').slice(-5).join(' | ')}`,
    );
}

module.exports = { install, loadable };
