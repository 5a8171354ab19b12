'use strict';
// Virtual microphones for tests and benchmarks: the test suite's way into
// vantelo/virtual (virtual/index.js), which makes the devices. What is here
// is only for tests: scenarios that also hide the machine's sound servers and
// the user's ALSA configuration, the device options under the names the
// suite has always used, the PortAudio probe, and process plumbing.
//
//   const vmic = require('./helpers/vmic');
//   vmic.build();
//   const sc = vmic.scenario({ devices: [{ name: 'mic' }], default: 'mic' });
//   const r = await sc.run(require.resolve('./some-child.js'));
//   sc.stats('mic').framesTransferred;
//
// What PortAudio (19.6, Debian) sees in a scenario, verified on this machine:
// - The devices in the order they are defined, each under its own name,
//   then `default` last when `default:` is given. The `default` entry is an
//   alias: opening it opens the named device (same stats file), and it is
//   PortAudio's default input. Without `default:`, the default input is the
//   first device with input channels (an output-only device defined first
//   is the default output instead).
// - The system configuration (/etc/alsa/conf.d: pulse, jack, oss, a52,
//   usb_stream, upmix, ...) adds no devices: each of those fails to open
//   here, given the private XDG_RUNTIME_DIR, `autospawn = no` and no
//   PULSE_SERVER. Probing them prints a page of "ALSA lib ..." lines and the
//   JACK client's "Cannot connect to server socket" lines on stderr during
//   Pa_Initialize. `isolated: true` avoids all of that (see scenario()).
// - Refused formats give PortAudio's own texts: "Invalid sample rate",
//   "Invalid number of channels".

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const virtual = require('../../virtual');
const { pluginPath: findPlugin } = require('../../virtual/plugin');
const { STATS_FIELDS } = require('../../virtual/stats');
const { ENCODINGS } = require('../../virtual/source');

const root = path.resolve(__dirname, '..', '..');
const fixtureDir = path.join(root, 'virtual', 'test');
const paCapturePath = path.join(fixtureDir, 'out', 'pa-capture');
const pluginSource = path.join(root, 'virtual', 'plugin', 'vmic.c');

// The probe links the PortAudio the addon links (tools/build/portaudio-flags.js).
function portAudioMakeArgs() {
  const { resolve } = require('../../tools/build/portaudio-flags');
  const found = resolve();
  if (found.which !== 'own') return [];
  return [
    `PA_CFLAGS=${found.includeDirs.map((dir) => `-I${dir}`).join(' ')}`,
    `PA_LIBS=${found.libs.filter((flag) => !flag.startsWith('-Wl,')).join(' ')}`,
    `PA_DEPS=${found.library}`,
  ];
}

// Builds the PortAudio probe, and checks that the plugin the package would
// use is there (node-gyp builds it beside the addon) and not older than its
// source.
function build() {
  // node.exe under wine cannot run make: the cross test run builds it first.
  if (process.platform === 'win32') return;
  const plugin = findPlugin();
  if (plugin.startsWith(path.join(root, 'build')) && fs.statSync(plugin).mtimeMs < fs.statSync(pluginSource).mtimeMs) {
    throw new Error(
      `${path.relative(root, plugin)} is older than ${path.relative(root, pluginSource)}: run npm run build`,
    );
  }
  try {
    execFileSync('make', ['-s', '-C', fixtureDir, ...portAudioMakeArgs()], { encoding: 'utf8', stdio: 'pipe' });
  } catch (err) {
    throw new Error(`building the PortAudio probe failed:\n${err.stdout || ''}${err.stderr || ''}${err.message}`);
  }
}

/** Reads a stats file; framesTransferred is the suite's older name of framesDelivered. */
function readStats(file) {
  const stats = virtual.readStats(file);
  if (stats) stats.framesTransferred = stats.framesDelivered;
  return stats;
}

// The suite's device options and the module's names for them.
const RENAMED = {
  failAfterFrames: 'unplugAfterFrames',
  xrunEveryPeriods: 'overrunEveryPeriods',
  failStart: 'refuseStart',
  failPrepareAfterXrun: 'refuseRecovery',
  absent: 'refuseOpen',
  config: 'pcm',
};

// { name, signal: 'counter' (default) | 'sine' | 'file' (with file) | ..., rates, rateMin, ... }
function moduleDevice(device) {
  const { signal, file, rates, rateMin, rateMax, channels, channelsMin, channelsMax, ...rest } = device;
  const out = {};
  for (const [key, value] of Object.entries(rest)) if (value !== undefined) out[RENAMED[key] ?? key] = value;
  if (out.outputOnly || out.pcm !== undefined) return out;
  if (signal === 'file') out.play = file;
  else out.signal = signal ?? 'counter';
  const range = (list, min, max) =>
    list !== undefined ? list : min !== undefined || max !== undefined ? { min, max } : undefined;
  const sampleRate = range(rates, rateMin, rateMax);
  const channelCounts = range(channels, channelsMin, channelsMax);
  if (sampleRate !== undefined) out.sampleRate = dropUndefined(sampleRate);
  if (channelCounts !== undefined) out.channels = dropUndefined(channelCounts);
  return out;
}

function dropUndefined(value) {
  if (Array.isArray(value) || typeof value !== 'object') return value;
  return Object.fromEntries(Object.entries(value).filter(([, v]) => v !== undefined));
}

// options.devices: [{ name, ...options }] in listing order. A device is
//   { outputOnly: true }  playback only (asym over null), 0 input channels
//   { config: '...' }     any raw ALSA pcm body, e.g. 'type null'
//   or a virtual microphone (paced defaults to true, signal to 'counter');
//   its counters go to <dir>/<name>.stats unless stats: false.
// options.default: name of the device that `pcm.!default` points to.
// options.extraConfig: raw text appended to the configuration.
// options.isolated: when true, ALSA reads the generated configuration alone,
//   not the system's alsa.conf and conf.d: no probing of pulse/jack/oss
//   devices, no "ALSA lib" noise, and a faster Pa_Initialize. (PortAudio's
//   own JACK host API still prints its "jack server is not running" lines.)
//   The listing is the same either way.
// Either way the children get a private HOME (no ~/.asoundrc of the user)
// and XDG_RUNTIME_DIR, and no way to a sound server.
function scenario(options = {}) {
  const devices = options.devices || [];
  const mic = virtual.createVirtualMicrophone({
    devices: devices.map(moduleDevice),
    default: options.default ?? false,
    system: !options.isolated,
    extraConfig: options.extraConfig,
  });
  const dir = mic.dir;
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'runtime');
  fs.mkdirSync(path.join(home, '.config', 'pulse'), { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.chmodSync(runtime, 0o700);
  fs.writeFileSync(path.join(home, '.config', 'pulse', 'client.conf'), 'autospawn = no\n');

  const env = { ...mic.env, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: path.join(home, '.config') };
  // Anything that could route a child to a sound server.
  for (const key of ['PULSE_SERVER', 'PULSE_RUNTIME_PATH', 'PULSE_COOKIE', 'JACK_DEFAULT_SERVER']) delete env[key];

  const names = devices.map((d) => d.name);
  const statsPath = (name) => (names.includes(name) ? mic.statsPath(name) : null);
  return {
    dir,
    env,
    asoundrc: mic.configFile,
    alsaConfig: options.isolated ? mic.configFile : null,
    devices: names,
    statsPath,
    stats(name) {
      if (!statsPath(name)) throw new Error(`device ${name} has no stats file`);
      return readStats(statsPath(name));
    },
    run: (file, args = [], opts = {}) =>
      runProcess(process.execPath, [...(opts.execArgv || []), file, ...args], {
        ...opts,
        env: { ...env, ...opts.env },
      }),
    runC: (args = [], opts = {}) => runProcess(paCapturePath, args, { ...opts, env: { ...env, ...opts.env } }),
    cleanup: () => mic.close(),
  };
}

const OUTPUT_LIMIT = 16 << 20;

// How long a case waits for what it is waiting for (a child's exit, chunks, a
// state) before it fails: a guard against hangs, not a time any case expects.
// What a case waits for comes well within it on any machine that works,
// however slow or busy.
const HANG_GUARD_MS = 60000;

// Spawns a child and collects its output (each stream capped at 16 MiB; a
// PortAudio error loop can print gigabytes); a child still running after
// `timeout` is killed and counts as hung. The promise has `.child`.
function runProcess(cmd, args, { timeout = HANG_GUARD_MS, input, env, cwd } = {}) {
  const started = process.hrtime.bigint();
  const child = spawn(cmd, args, { env, cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  const collect = (stream) => {
    const chunks = [];
    let size = 0;
    let truncated = false;
    stream.on('data', (b) => {
      if (size >= OUTPUT_LIMIT) {
        truncated = true;
        return;
      }
      chunks.push(b);
      size += b.length;
    });
    return () => ({ text: Buffer.concat(chunks).toString('utf8'), truncated });
  };
  const out = collect(child.stdout);
  const err = collect(child.stderr);
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    child.kill('SIGKILL');
  }, timeout);
  child.stdin.on('error', () => {});
  if (input !== undefined) child.stdin.end(input);
  else child.stdin.end();

  const promise = new Promise((resolve, reject) => {
    child.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const o = out();
      const e = err();
      resolve({
        code,
        signal,
        timedOut,
        stdout: o.text,
        stderr: e.text,
        stdoutTruncated: o.truncated,
        stderrTruncated: e.truncated,
        json: lastJsonLine(o.text),
        elapsed: Number(process.hrtime.bigint() - started) / 1e9,
      });
    });
  });
  promise.child = child;
  return promise;
}

function lastJsonLine(text) {
  const lines = text.split('\n').filter((l) => l.trim() !== '');
  if (!lines.length) return null;
  try {
    return JSON.parse(lines[lines.length - 1]);
  } catch {
    return null;
  }
}

// ---- WAV files for the file signal ----

// samples: interleaved numbers in [-1, 1]; format: an encoding of
// vantelo/virtual ('int16' by default; 'uint8', 'int24', 'int32', 'float32',
// 'float64'). Integers are scaled by 2^(bits-1), rounded and clipped.
function writeWav(file, { rate, channels, format = 'int16', samples }) {
  const sb = ENCODINGS[format].bytes;
  const float = format.startsWith('float');
  const data = Buffer.alloc(samples.length * sb);
  samples.forEach((x, i) => {
    const at = i * sb;
    if (format === 'float32') data.writeFloatLE(x, at);
    else if (format === 'float64') data.writeDoubleLE(x, at);
    else {
      const scale = 2 ** (sb * 8 - 1);
      const v = Math.max(-scale, Math.min(scale - 1, Math.round(x * scale)));
      if (sb === 1) data.writeUInt8(v + 128, at);
      else data.writeIntLE(v, at, sb);
    }
  });
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(float ? 3 : 1, 20);
  h.writeUInt16LE(channels, 22);
  h.writeUInt32LE(rate, 24);
  h.writeUInt32LE(rate * channels * sb, 28);
  h.writeUInt16LE(channels * sb, 32);
  h.writeUInt16LE(sb * 8, 34);
  h.write('data', 36, 'latin1');
  h.writeUInt32LE(data.length, 40);
  fs.writeFileSync(file, Buffer.concat([h, data]));
}

module.exports = {
  HANG_GUARD_MS,
  get pluginPath() {
    return findPlugin();
  },
  paCapturePath,
  fixtureDir,
  build,
  scenario,
  runProcess,
  readStats,
  STATS_FIELDS,
  counterPeriod: virtual.counterPeriod,
  decodeCounter: virtual.decodeCounter,
  counterChecker: virtual.createCounterChecker,
  readTimestampHeader: virtual.readTimestampHeader,
  writeWav,
};
