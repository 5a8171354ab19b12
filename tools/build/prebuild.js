'use strict';
// Builds the prebuilt binaries that a release's platform packages carry, one
// command for every target, each checked for what it needs from the machine
// it lands on and what it exports:
//
//   node tools/build/prebuild.js TARGET...   linux-x64, linux-arm64, linux-arm, win32-x64
//
// linux-x64, this machine's own, is built with prebuildify (Node-API,
// stripped, tagged glibc) into prebuilds/linux-x64/node.napi.glibc.node, the
// name the package's loader (lib/native.js) prefers, with the virtual
// microphone's ALSA plugin of the same build beside it (prebuildify carries
// the shared libraries of build/Release) and the licence notice of the
// PortAudio linked into it in LICENSES/portaudio.txt; the other targets are
// cross-built (cross.js). All are gitignored; tools/release/release.js packs
// them. prebuildify rebuilds in build/ and
// moves its result away; the checkout's own build/Release/vantelo.node is put
// back afterwards, with its time stamp, so that tests and setup find it as
// before.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const { withLocalNodeDir, nodeGypPath } = require('./node-gyp');
const portaudio = require('./portaudio');
const { sayer, run } = require('../shell');
const { TARGETS: CROSS_TARGETS, checkPrebuild } = require('./cross');
const { PLUGIN_FILE } = require('../../virtual/plugin');

const root = path.resolve(__dirname, '..', '..');

const say = sayer('prebuild');

// PortAudio's licence, taken byte for byte from the pinned source tarball the
// binary was built from.
function writePortAudioLicence() {
  const { SOURCE } = portaudio;
  const orig = path.join(root, 'deps', SOURCE.package, SOURCE.orig);
  const digest = crypto.createHash('sha256').update(fs.readFileSync(orig)).digest('hex');
  if (digest !== SOURCE.sha256) throw new Error(`${orig}: sha256 ${digest}, expected ${SOURCE.sha256}`);
  const text = run('tar', ['-xzOf', orig, 'portaudio/LICENSE.txt'], { capture: true });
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
  const plugin = path.join(dir, PLUGIN_FILE);
  if (!fs.existsSync(plugin)) throw new Error(`prebuildify carried no ${path.relative(root, plugin)}`);
  checkPrebuild('linux-x64', file);
  const licence = writePortAudioLicence();
  say(
    `${path.relative(root, file)} (${fs.statSync(file).size} bytes), ${path.relative(root, plugin)} (${fs.statSync(plugin).size} bytes); ` +
      `licence notice ${path.relative(root, licence)}`,
  );
}

const TARGETS = { 'linux-x64': prebuildLinuxX64, ...CROSS_TARGETS };

const targets = process.argv.slice(2);
if (targets.length === 0 || targets.some((target) => !TARGETS[target])) {
  say(`usage: node tools/build/prebuild.js TARGET... (of: ${Object.keys(TARGETS).join(', ')})`);
  process.exit(2);
}
try {
  for (const target of targets) TARGETS[target]();
} catch (error) {
  say(`failed: ${error.message}`);
  process.exit(1);
}
