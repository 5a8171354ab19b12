'use strict';
// Runs npm's own node-gyp, offline: with the Node.js headers that come with
// this Node.js when they are there, instead of downloading them. The one
// place that knows where Node's headers and node-gyp live.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// The prefix of this Node.js when its headers sit beside it (a release tarball
// or a distribution package install them under <prefix>/include/node): what
// npm_config_nodedir wants. Null otherwise.
function localNodeDir() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h')) ? prefix : null;
}

// The directory holding node_api.h: this Node's own, else the copy node-gyp
// downloaded before. Throws when neither is there.
function nodeHeadersDir() {
  const local = localNodeDir();
  const candidates = [
    ...(local ? [path.join(local, 'include', 'node')] : []),
    path.join(os.homedir(), '.cache', 'node-gyp', process.versions.node, 'include', 'node'),
  ];
  const found = candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (!found) throw new Error(`Node.js headers not found beside ${process.execPath} or in ~/.cache/node-gyp`);
  return found;
}

// `env` with npm_config_nodedir pointing at the local headers, unless it is
// set already or there are none.
function withLocalNodeDir(env = process.env) {
  const nodeDir = localNodeDir();
  return !env.npm_config_nodedir && nodeDir ? { ...env, npm_config_nodedir: nodeDir } : { ...env };
}

// npm's node-gyp: npm names it to the scripts it runs; otherwise it sits next
// to the npm that ships with this Node.js, or a node-gyp installed with npm.
function nodeGypPath() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  const bundled = path.resolve(
    path.dirname(process.execPath),
    '..',
    'lib',
    'node_modules',
    'npm',
    'node_modules',
    'node-gyp',
    'bin',
    'node-gyp.js',
  );
  if (fs.existsSync(bundled)) return bundled;
  try {
    return require.resolve('node-gyp/bin/node-gyp.js');
  } catch {
    return null;
  }
}

// The gyp that node-gyp carries: what evaluates binding.gyp for the one build
// node-gyp cannot drive (win32-x64 with mingw-w64, tools/build/cross.js).
function gypMainPath() {
  const nodeGyp = nodeGypPath();
  if (!nodeGyp) throw new Error('node-gyp not found: it comes with npm (or: npm install -g node-gyp)');
  return path.join(path.dirname(path.dirname(nodeGyp)), 'gyp', 'gyp_main.py');
}

function runNodeGyp(args, { cwd, env = process.env } = {}) {
  const nodeGyp = nodeGypPath();
  if (!nodeGyp) throw new Error('node-gyp not found: it comes with npm (or: npm install -g node-gyp)');
  const result = spawnSync(process.execPath, [nodeGyp, ...args], { cwd, env: withLocalNodeDir(env), stdio: 'inherit' });
  if (result.error) throw new Error(`node-gyp: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`node-gyp ${args.join(' ')} exited with ${result.status}`);
}

module.exports = { runNodeGyp, localNodeDir, nodeHeadersDir, withLocalNodeDir, nodeGypPath, gypMainPath };

// `node tools/build/node-gyp.js rebuild`: what `npm run build` runs.
if (require.main === module) {
  try {
    runNodeGyp(process.argv.slice(2), { cwd: path.resolve(__dirname, '..', '..') });
  } catch (error) {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  }
}
