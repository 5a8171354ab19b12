'use strict';
// Runs npm's own node-gyp, offline: with the Node.js headers that come with
// this Node.js when they are there, instead of downloading them.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

function localNodeDir() {
  const prefix = path.resolve(path.dirname(process.execPath), '..');
  return fs.existsSync(path.join(prefix, 'include', 'node', 'node_api.h')) ? prefix : null;
}

// Resolves to npm's node-gyp: npm names it to the scripts it runs; otherwise
// it sits next to the npm that ships with this Node.js.
function nodeGypPath() {
  if (process.env.npm_config_node_gyp) return process.env.npm_config_node_gyp;
  const bundled = path.resolve(path.dirname(process.execPath), '..', 'lib', 'node_modules', 'npm', 'node_modules', 'node-gyp', 'bin', 'node-gyp.js');
  return fs.existsSync(bundled) ? bundled : null;
}

function runNodeGyp(args, { cwd, env = process.env } = {}) {
  const nodeGyp = nodeGypPath();
  const runEnv = { ...env };
  const nodeDir = localNodeDir();
  if (!runEnv.npm_config_nodedir && nodeDir) runEnv.npm_config_nodedir = nodeDir;
  const [command, commandArgs] = nodeGyp ? [process.execPath, [nodeGyp, ...args]] : ['npx', ['--yes', 'node-gyp', ...args]];
  const result = spawnSync(command, commandArgs, { cwd, env: runEnv, stdio: 'inherit' });
  if (result.error) throw new Error(`node-gyp: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`node-gyp ${args.join(' ')} exited with ${result.status}`);
}

module.exports = { runNodeGyp, localNodeDir, nodeGypPath };
