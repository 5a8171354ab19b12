'use strict';
// Builds the prebuilt binary that the published package carries for one
// target, with prebuildify (Node-API, stripped, tagged glibc), and writes the
// licence notice of the PortAudio linked into it next to it.
//
//   node scripts/prebuild.js linux-x64
//
// The result is prebuilds/<target>/node.napi.glibc.node, the name
// the package's loader (lib/native.js) prefers, the virtual microphone's ALSA plugin of the same
// build beside it (prebuildify carries the shared libraries of build/Release),
// and LICENSES/portaudio.txt; all are gitignored and shipped by `files` in
// package.json. prebuildify rebuilds in build/ and
// moves its result away; the checkout's own build/Release/vantelo.node is put
// back afterwards, with its time stamp, so that tests and setup find it as
// before.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { withLocalNodeDir, nodeGypPath } = require('./node-gyp');
const portaudio = require('./portaudio');
const { PLUGIN_FILE, PLUGIN_NEEDS, PLUGIN_ENTRY } = require('../virtual/plugin');

const root = path.resolve(__dirname, '..');

// What the prebuild may link dynamically: anything beyond these would have to
// be on the user's machine, which is what the prebuild is there to avoid.
const ALLOWED_NEEDED = ['libasound.so.2', 'libstdc++.so.6', 'libm.so.6', 'libc.so.6', 'libgcc_s.so.1'];

function say(message) {
  process.stderr.write(`vantelo prebuild: ${message}\n`);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, encoding: 'utf8', ...options });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0)
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}\n${result.stderr || ''}`.trimEnd());
  return result.stdout;
}

function needed(file) {
  return [...run('readelf', ['-d', file]).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map((m) => m[1]);
}

// The highest GLIBC_x.y symbol version the binary asks for: the oldest glibc
// it runs on.
function glibcRequired(file) {
  const versions = [...run('objdump', ['-T', file]).matchAll(/GLIBC_(\d+)\.(\d+)(?:\.(\d+))?/g)].map((m) => [
    +m[1],
    +m[2],
    +(m[3] || 0),
  ]);
  versions.sort((a, b) => a[0] - b[0] || a[1] - b[1] || a[2] - b[2]);
  const top = versions.at(-1);
  return top ? top.join('.').replace(/\.0$/, '') : null;
}

// PortAudio's licence, taken byte for byte from the pinned source tarball the
// binary was built from.
function writePortAudioLicence() {
  const { SOURCE } = portaudio;
  const orig = path.join(root, 'deps', SOURCE.package, SOURCE.orig);
  const digest = crypto.createHash('sha256').update(fs.readFileSync(orig)).digest('hex');
  if (digest !== SOURCE.sha256) throw new Error(`${orig}: sha256 ${digest}, expected ${SOURCE.sha256}`);
  const text = run('tar', ['-xzOf', orig, 'portaudio/LICENSE.txt']);
  if (!/Permission is hereby granted/.test(text))
    throw new Error('portaudio/LICENSE.txt does not hold the licence text');
  const out = path.join(root, 'LICENSES', 'portaudio.txt');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, text);
  return out;
}

function prebuildify(env) {
  const bin = require.resolve('prebuildify/bin.js');
  // The headers of this Node.js; any Node-API 6 runtime loads the result.
  const args = [
    '--target',
    process.versions.node,
    '--napi',
    '--strip',
    '--tag-libc',
    '--name',
    'node.napi',
    '--platform',
    'linux',
    '--arch',
    'x64',
  ];
  const result = spawnSync(process.execPath, [bin, ...args], { cwd: root, env, stdio: 'inherit' });
  if (result.error || result.status !== 0)
    throw new Error(`prebuildify exited with ${result.status ?? result.error.message}`);
}

function prebuildLinuxX64() {
  const choice = process.env.VANTELO_PORTAUDIO || process.env.npm_config_vantelo_portaudio;
  if (choice === 'system') throw new Error('a prebuild links our own PortAudio; unset VANTELO_PORTAUDIO');
  // Built first, so its output is not mixed into node-gyp's and the licence
  // below comes from the same source.
  portaudio.build({ target: 'linux-x64' });

  // Offline: the headers that come with this Node.js, not a download.
  const env = withLocalNodeDir();
  const nodeGyp = nodeGypPath();
  if (nodeGyp && !env.PREBUILD_NODE_GYP) env.PREBUILD_NODE_GYP = nodeGyp;

  const dir = path.join(root, 'prebuilds', 'linux-x64');
  fs.rmSync(dir, { recursive: true, force: true });
  const own = path.join(root, 'build', 'Release', 'vantelo.node');
  const kept = fs.existsSync(own) ? fs.mkdtempSync(path.join(root, 'build-prebuild-')) : null;
  if (kept) fs.cpSync(own, path.join(kept, 'vantelo.node'), { preserveTimestamps: true });
  try {
    prebuildify(env);
  } finally {
    if (kept) {
      fs.mkdirSync(path.dirname(own), { recursive: true });
      fs.cpSync(path.join(kept, 'vantelo.node'), own, { preserveTimestamps: true });
      fs.rmSync(kept, { recursive: true, force: true });
    }
  }

  const file = path.join(dir, 'node.napi.glibc.node');
  if (!fs.existsSync(file)) throw new Error(`prebuildify made no ${path.relative(root, file)}`);
  const libs = needed(file);
  const extra = libs.filter((lib) => !ALLOWED_NEEDED.includes(lib));
  if (extra.length)
    throw new Error(
      `${path.relative(root, file)} needs ${extra.join(', ')}; a prebuild may need only ${ALLOWED_NEEDED.join(', ')}`,
    );
  const plugin = path.join(dir, PLUGIN_FILE);
  if (!fs.existsSync(plugin)) throw new Error(`prebuildify carried no ${path.relative(root, plugin)}`);
  const pluginLibs = needed(plugin);
  const pluginExtra = pluginLibs.filter((lib) => !PLUGIN_NEEDS.includes(lib));
  if (pluginExtra.length)
    throw new Error(
      `${path.relative(root, plugin)} needs ${pluginExtra.join(', ')}; it may need only ${PLUGIN_NEEDS.join(', ')}`,
    );
  if (!run('objdump', ['-T', plugin]).includes(PLUGIN_ENTRY))
    throw new Error(`${path.relative(root, plugin)} does not export ${PLUGIN_ENTRY}`);
  const licence = writePortAudioLicence();
  say(
    `${path.relative(root, file)}: ${fs.statSync(file).size} bytes, glibc ${glibcRequired(file)}+, needs ${libs.join(' ')}; ` +
      `${path.relative(root, plugin)}: ${fs.statSync(plugin).size} bytes, glibc ${glibcRequired(plugin)}+, needs ${pluginLibs.join(' ')}; ` +
      `licence notice ${path.relative(root, licence)}`,
  );
}

const TARGETS = { 'linux-x64': prebuildLinuxX64 };

const target = process.argv[2];
if (!TARGETS[target]) {
  say(`usage: node scripts/prebuild.js TARGET (one of: ${Object.keys(TARGETS).join(', ')})`);
  process.exit(2);
}
try {
  TARGETS[target]();
} catch (error) {
  say(`failed: ${error.message}`);
  process.exit(1);
}
