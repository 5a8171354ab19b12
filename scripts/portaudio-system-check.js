'use strict';
// The source build a published package makes when no prebuilt binary fits:
// against the system's PortAudio through pkg-config, with the virtual
// microphone's plugin beside it. Builds it in build-system/ (the normal build
// is untouched), then checks that it links libportaudio.so.2, loads, lists a
// virtual microphone made by the package's own vantelo/virtual (so with the
// plugin it built) and captures a few exact chunks from it.
//
//   node scripts/portaudio-system-check.js

const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { runNodeGyp } = require('./node-gyp');

const root = path.resolve(__dirname, '..');
const pkg = path.join(root, 'build-system', 'pkg');
// What the published package holds to build from source, and no more.
const ENTRIES = [
  'package.json',
  'binding.gyp',
  'index.js',
  'src',
  'lib',
  'scripts/portaudio-flags.js',
  'scripts/node-gyp.js',
  'scripts/install.js',
  'virtual/plugin',
  'virtual/index.d.ts',
  ...fs
    .readdirSync(path.join(root, 'virtual'))
    .filter((name) => name.endsWith('.js'))
    .map((name) => `virtual/${name}`),
];

function say(message) {
  process.stdout.write(`portaudio-system-check: ${message}\n`);
}

async function main() {
  const started = Date.now();
  fs.rmSync(pkg, { recursive: true, force: true });
  fs.mkdirSync(path.join(pkg, 'scripts'), { recursive: true });
  for (const entry of ENTRIES) fs.cpSync(path.join(root, entry), path.join(pkg, entry), { recursive: true });
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(pkg, 'node_modules'));
  const env = { ...process.env, VANTELO_PORTAUDIO: '' };
  delete env.VANTELO_PORTAUDIO;
  // Without the recipe the package picks the system's PortAudio by itself.
  const which = execFileSync(process.execPath, [path.join(pkg, 'scripts', 'portaudio-flags.js'), '--which'], {
    encoding: 'utf8',
    env,
  }).trim();
  if (which !== 'system') throw new Error(`the package chose "${which}" PortAudio, expected "system"`);
  runNodeGyp(['rebuild'], { cwd: pkg, env });
  const addon = path.join(pkg, 'build', 'Release', 'vantelo.node');
  const needed = execFileSync('readelf', ['-d', addon], { encoding: 'utf8' });
  if (!/\[libportaudio\.so\.2\]/.test(needed)) throw new Error('the build does not link libportaudio.so.2');

  const { createVirtualMicrophone, createCounterChecker } = require(path.join(pkg, 'virtual'));
  const { runChild } = require(path.join(root, 'test', 'helpers', 'child'));
  const scenario = createVirtualMicrophone({ name: 'mic', signal: 'counter' });
  const plugin = path.join(pkg, 'build', 'Release', 'libasound_module_pcm_vmic.so');
  if (!fs.readFileSync(scenario.configFile, 'utf8').includes(plugin))
    throw new Error(`the package's virtual microphone does not use the plugin it built (${plugin})`);
  try {
    const result = await runChild(
      scenario,
      async (Vantelo, dir) => {
        const { Vantelo: Built } = require(dir);
        const devices = Built.devices().map((d) => d.name);
        const mic = new Built({ device: devices.indexOf('mic'), sampleRate: 48000, framesPerBuffer: 480 });
        const chunks = [];
        await new Promise((resolve) => {
          mic.start((error, chunk) => {
            chunks.push(chunk);
            if (chunks.length === 5) resolve();
          });
        });
        mic.stop();
        return { devices, version: Built.version().portaudio, chunks: chunks.map((c) => c.toString('base64')) };
      },
      { args: [pkg], timeout: 30000 },
    );
    if (result.code !== 0 || !result.value)
      throw new Error(`the capture failed: ${JSON.stringify(result.error)} ${result.stderr}`);
    const { devices, version, chunks } = result.value;
    if (!devices.includes('mic')) throw new Error(`the virtual microphone is not listed: ${devices.join(', ')}`);
    const checker = createCounterChecker({ format: 'int16', channels: 1 });
    for (const chunk of chunks) checker.push(Buffer.from(chunk, 'base64'));
    const content = checker.result();
    if (content.frames !== 5 * 480 || content.gaps.length || content.errors.length)
      throw new Error(`the chunks are not exact: ${JSON.stringify(content)}`);
    say(
      `${version}: built, loaded, listed ${devices.length} device(s), captured ${chunks.length} exact chunks in ${((Date.now() - started) / 1000).toFixed(1)} s`,
    );
  } finally {
    scenario.close();
  }
}

main().catch((error) => {
  process.stderr.write(`portaudio-system-check: ${error.message}\n`);
  process.exit(1);
});
