'use strict';
// Virtual microphone for tests and benchmarks: builds the ALSA plugin in
// test/fixtures/vmic, writes an ALSA configuration defining the devices a
// test asks for, and runs child processes that see only those devices.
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
const os = require('node:os');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');

const { bytesPerSample } = require('../../lib/samples');

const fixtureDir = path.resolve(__dirname, '..', 'fixtures', 'vmic');
const pluginPath = path.join(fixtureDir, 'out', 'libasound_module_pcm_vmic.so');
const paCapturePath = path.join(fixtureDir, 'out', 'pa-capture');

// The probe links the PortAudio the addon links (scripts/portaudio-flags.js).
function portAudioMakeArgs() {
  const { resolve } = require('../../scripts/portaudio-flags');
  const found = resolve();
  if (found.which !== 'own') return [];
  return [
    `PA_CFLAGS=${found.includeDirs.map((dir) => `-I${dir}`).join(' ')}`,
    `PA_LIBS=${found.libs.filter((flag) => !flag.startsWith('-Wl,')).join(' ')}`,
    `PA_DEPS=${found.library}`,
  ];
}

function build() {
  // node.exe under wine cannot run make: the cross test run builds it first.
  if (process.platform === 'win32') return;
  try {
    execFileSync('make', ['-s', '-C', fixtureDir, ...portAudioMakeArgs()], { encoding: 'utf8', stdio: 'pipe' });
  } catch (err) {
    throw new Error(`building the vmic fixture failed:\n${err.stdout || ''}${err.stderr || ''}${err.message}`);
  }
}

// Words of the stats file, in order (see the ST_* enum in vmic.c).
const STATS_FIELDS = [
  'magic',
  'version',
  'words',
  'pid',
  'opens',
  'closes',
  'playbackRefused',
  'hwParams',
  'prepares',
  'starts',
  'stops',
  'periodsProduced',
  'framesProduced',
  'framesTransferred',
  'transferCalls',
  'pollRevents',
  'overrunsInjected',
  'overrunsReal',
  'framesDropped',
  'framesDiscarded',
  'faults',
  'startNs',
  'updateNs',
  'rate',
  'channels',
  'format',
  'periodSize',
  'bufferSize',
  'access',
  'paced',
  'state',
];
const STATS_MAGIC = 'VMICSTAT';
const STATS_VERSION = 1;
const STATE_NAMES = ['closed', 'open', 'prepared', 'running', 'xrun', 'failed', 'stopped'];

// Reads a stats file. Every field is a Number; the two CLOCK_MONOTONIC
// timestamps (startNs, updateNs) stay exact only below 2^53 ns (104 days of
// uptime), so `raw` has every field as a BigInt too. Returns null when the
// device was never opened (no file yet).
function readStats(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  if (buf.length < STATS_FIELDS.length * 8 || buf.toString('latin1', 0, 8) !== STATS_MAGIC) {
    throw new Error(`${file} is not a vmic stats file`);
  }
  const raw = {};
  STATS_FIELDS.forEach((name, i) => {
    raw[name] = buf.readBigUInt64LE(i * 8);
  });
  if (raw.version !== BigInt(STATS_VERSION)) {
    throw new Error(`${file}: stats layout version ${raw.version}, expected ${STATS_VERSION}`);
  }
  const out = {};
  for (const name of STATS_FIELDS) if (name !== 'magic') out[name] = Number(raw[name]);
  out.formatName = out.format ? 'float32' : 'int16';
  out.accessName = out.access ? 'rw' : 'mmap';
  out.stateName = STATE_NAMES[out.state] || String(out.state);
  out.raw = raw;
  return out;
}

// ---- configuration ----

const NAME_RE = /^[A-Za-z][A-Za-z0-9_]*$/;

// Paths as the ALSA library reads them. Under wine (node.exe) ALSA runs on the
// Linux side, where C: is the prefix's drive_c and Z: is /.
function alsaPath(p) {
  if (process.platform !== 'win32') return p;
  const match = /^([A-Za-z]):[\\/](.*)$/.exec(p);
  if (!match) return p;
  const rest = match[2].replace(/\\/g, '/');
  const drive = match[1].toLowerCase();
  if (drive === 'z') return `/${rest}`;
  if (drive === 'c' && process.env.WINEPREFIX) return `${process.env.WINEPREFIX}/drive_c/${rest}`;
  return p;
}

function quote(s) {
  return `"${String(s).replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;
}

function list(v) {
  return `[ ${[].concat(v).join(' ')} ]`;
}

// Device options and the plugin fields they become.
const OPTIONS = {
  signal: (v) => `signal ${quote(v)}`,
  paced: (v) => `paced ${v ? 'true' : 'false'}`,
  frequency: (v) => `frequency ${Number(v)}`,
  amplitude: (v) => `amplitude ${Number(v)}`,
  file: (v) => `file ${quote(alsaPath(path.resolve(v)))}`,
  loop: (v) => `loop ${v ? 'true' : 'false'}`,
  failAfterFrames: (v) => `fail_after_frames ${Math.trunc(v)}`,
  xrunEveryPeriods: (v) => `xrun_every_periods ${Math.trunc(v)}`,
  failStart: (v) => `fail_start ${v ? 'true' : 'false'}`,
  failPrepareAfterXrun: (v) => `fail_prepare_after_xrun ${v ? 'true' : 'false'}`,
  rates: (v) => `rates ${list(v)}`,
  channels: (v) => `channels ${list(v)}`,
  formats: (v) => `formats [ ${[].concat(v).map(quote).join(' ')} ]`,
  rateMin: (v) => `rate_min ${Math.trunc(v)}`,
  rateMax: (v) => `rate_max ${Math.trunc(v)}`,
  channelsMin: (v) => `channels_min ${Math.trunc(v)}`,
  channelsMax: (v) => `channels_max ${Math.trunc(v)}`,
  mmap: (v) => `mmap ${v ? 'true' : 'false'}`,
};

function deviceBody(dev, statsFile) {
  if (dev.config !== undefined) return String(dev.config);
  if (dev.outputOnly) return 'type asym playback.pcm "null"';
  const parts = ['type vmic'];
  for (const [key, value] of Object.entries(dev)) {
    if (['name', 'stats', 'outputOnly'].includes(key) || value === undefined) continue;
    if (!OPTIONS[key]) throw new Error(`vmic device ${dev.name}: unknown option ${key}`);
    parts.push(OPTIONS[key](value));
  }
  if (statsFile) parts.push(`stats ${quote(alsaPath(statsFile))}`);
  return parts.join('\n  ');
}

const live = new Set();
process.on('exit', () => {
  for (const sc of live) sc.cleanup();
});

// Creates a fresh directory with a HOME holding the generated ~/.asoundrc.
//
// options.devices: [{ name, ...options }] in listing order. A device is
//   { outputOnly: true }  playback only (asym over null), 0 input channels
//   { config: '...' }     any raw ALSA pcm body, e.g. 'type null'
//   or a vmic device with the OPTIONS above (paced defaults to true, signal
//   to 'counter'); its counters go to <dir>/<name>.stats unless stats: false.
// options.default: name of the device that `pcm.!default` points to.
// options.extraConfig: raw text appended to the configuration.
// options.isolated: when true, ALSA_CONFIG_PATH points to the generated
//   configuration alone, so the system's alsa.conf and conf.d are not read:
//   no probing of pulse/jack/oss devices, no "ALSA lib" noise, and a faster
//   Pa_Initialize. (PortAudio's own JACK host API still prints its "jack
//   server is not running" lines.) The listing is the same either way. The
//   configuration then also holds one PCM that never opens: PortAudio 19.6
//   aborts in Pa_Initialize (assertion `devIdx < numDeviceNames`) when every
//   PCM it finds in the configuration opens.
function scenario(options = {}) {
  const devices = options.devices || [];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vmic-'));
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'runtime');
  fs.mkdirSync(path.join(home, '.config', 'pulse'), { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  fs.chmodSync(runtime, 0o700);
  fs.writeFileSync(path.join(home, '.config', 'pulse', 'client.conf'), 'autospawn = no\n');

  const names = new Set();
  const statsFiles = {};
  const lines = [`pcm_type.vmic { lib ${quote(alsaPath(pluginPath))} }`];
  if (options.isolated) lines.push('pcm.null { type null }');
  for (const dev of devices) {
    if (!NAME_RE.test(dev.name || '') || dev.name === 'default') {
      throw new Error(`invalid vmic device name: ${dev.name}`);
    }
    if (names.has(dev.name)) throw new Error(`duplicate vmic device name: ${dev.name}`);
    names.add(dev.name);
    const isVmic = dev.config === undefined && !dev.outputOnly;
    const statsFile = isVmic && dev.stats !== false ? path.join(dir, `${dev.name}.stats`) : null;
    if (statsFile) statsFiles[dev.name] = statsFile;
    // `!` replaces a PCM of the same name in the system configuration (hdmi, front, ...).
    lines.push(`pcm.!${dev.name} {\n  ${deviceBody(dev, statsFile)}\n}`);
  }
  if (options.default !== undefined) {
    if (!names.has(options.default)) throw new Error(`default device ${options.default} is not defined`);
    lines.push(`pcm.!default ${quote(options.default)}`);
  }
  if (options.isolated) lines.push('pcm.vmic_absent { type vmic absent true }');
  if (options.extraConfig) lines.push(options.extraConfig);
  const text = `${lines.join('\n')}\n`;
  const asoundrc = path.join(home, '.asoundrc');
  fs.writeFileSync(asoundrc, text);

  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtime, XDG_CONFIG_HOME: path.join(home, '.config') };
  // Anything that could route a child to a sound server or another config.
  for (const key of ['PULSE_SERVER', 'PULSE_RUNTIME_PATH', 'PULSE_COOKIE', 'ALSA_CONFIG_PATH', 'JACK_DEFAULT_SERVER']) {
    delete env[key];
  }
  env.JACK_NO_START_SERVER = '1';
  let alsaConfig = null;
  if (options.isolated) {
    alsaConfig = path.join(dir, 'alsa.conf');
    fs.writeFileSync(alsaConfig, text);
    env.ALSA_CONFIG_PATH = alsaPath(alsaConfig);
  }

  const sc = {
    dir,
    env,
    asoundrc,
    alsaConfig,
    devices: devices.map((d) => d.name),
    statsPath: (name) => statsFiles[name] || null,
    stats(name) {
      if (!statsFiles[name]) throw new Error(`device ${name} has no stats file`);
      return readStats(statsFiles[name]);
    },
    run: (file, args = [], opts = {}) =>
      runProcess(process.execPath, [...(opts.execArgv || []), file, ...args], {
        ...opts,
        env: { ...env, ...opts.env },
      }),
    runC: (args = [], opts = {}) => runProcess(paCapturePath, args, { ...opts, env: { ...env, ...opts.env } }),
    cleanup() {
      live.delete(sc);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  live.add(sc);
  return sc;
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

// ---- counter signal ----
//
// With C channels, M = 65536 (int16) or 2^24 (float32) and P = floor(M / C),
// the sample of channel ch in absolute frame f holds v = (f mod P) * C + ch:
// int16 as the raw 16-bit pattern (read as uint16), float32 as v / 2^24.

function counterPeriod({ format, channels }) {
  return Math.floor((format === 'float32' ? 1 << 24 : 65536) / channels);
}

function sampleReader(format) {
  if (format === 'float32') {
    return (buf, off) => {
      const x = buf.readFloatLE(off) * 16777216;
      return Number.isInteger(x) && x >= 0 && x < 16777216 ? x : -1;
    };
  }
  if (format === 'int16') return (buf, off) => buf.readUInt16LE(off);
  throw new Error(`unknown format ${format}`);
}

// Decodes whole frames of one buffer: frames[i] is f mod P of frame i;
// errors lists samples whose channel index or frame number is wrong.
function decodeCounter(buf, { format, channels }) {
  const read = sampleReader(format);
  const sb = bytesPerSample(format);
  const fb = sb * channels;
  const n = Math.floor(buf.length / fb);
  const frames = new Array(n);
  const errors = [];
  for (let i = 0; i < n; i++) {
    const base = i * fb;
    const v0 = read(buf, base);
    if (v0 < 0 || v0 % channels !== 0) {
      errors.push({ frame: i, channel: 0, value: v0 });
      frames[i] = v0 < 0 ? -1 : Math.floor(v0 / channels);
      continue;
    }
    for (let c = 1; c < channels; c++) {
      const v = read(buf, base + c * sb);
      if (v !== v0 + c) errors.push({ frame: i, channel: c, value: v });
    }
    frames[i] = v0 / channels;
  }
  return { frames, errors };
}

// Checks continuity across chunks: no loss, duplication or reordering, and
// the channel order within each frame. gaps[].at is the index (in frames
// pushed so far) of the first frame after the jump; missing is how many
// frames were skipped, modulo P (a duplicate or a step back shows up as a
// jump of nearly P). Bytes of a partial frame are carried to the next push.
function counterChecker({ format, channels }) {
  const P = counterPeriod({ format, channels });
  const fb = bytesPerSample(format) * channels;
  let carry = Buffer.alloc(0);
  let count = 0;
  let first = null;
  let last = null;
  const gaps = [];
  const errors = [];
  return {
    period: P,
    push(chunk) {
      let buf = carry.length ? Buffer.concat([carry, chunk]) : chunk;
      const whole = buf.length - (buf.length % fb);
      carry = Buffer.from(buf.subarray(whole));
      buf = buf.subarray(0, whole);
      const d = decodeCounter(buf, { format, channels });
      for (const e of d.errors) errors.push({ ...e, frame: e.frame + count });
      for (let i = 0; i < d.frames.length; i++) {
        const fm = d.frames[i];
        if (fm < 0) continue;
        if (last === null) first = fm;
        else {
          const expected = (last + 1) % P;
          if (fm !== expected) gaps.push({ at: count + i, missing: (fm - expected + P) % P });
        }
        last = fm;
      }
      count += d.frames.length;
    },
    result() {
      return { frames: count, first, last, gaps, errors, partialBytes: carry.length };
    },
  };
}

// ---- timestamp signal ----

// Each period of the timestamp signal starts with uint64 LE CLOCK_MONOTONIC
// ns (the moment the period became available: exact deadline when paced,
// generation time when unpaced; compare with process.hrtime.bigint()), then
// uint64 LE period index since open. Reads the header at byteOffset.
function readTimestampHeader(buf, byteOffset = 0) {
  return { ns: buf.readBigUInt64LE(byteOffset), period: buf.readBigUInt64LE(byteOffset + 8) };
}

// ---- WAV files for the file signal ----

// samples: interleaved numbers in [-1, 1]; format 'int16' (PCM16) or 'float32'.
function writeWav(file, { rate, channels, format = 'int16', samples }) {
  const sb = bytesPerSample(format);
  const data = Buffer.alloc(samples.length * sb);
  samples.forEach((x, i) => {
    if (sb === 4) data.writeFloatLE(x, i * 4);
    else data.writeInt16LE(Math.max(-32768, Math.min(32767, Math.round(x * 32768))), i * 2);
  });
  const h = Buffer.alloc(44);
  h.write('RIFF', 0, 'latin1');
  h.writeUInt32LE(36 + data.length, 4);
  h.write('WAVEfmt ', 8, 'latin1');
  h.writeUInt32LE(16, 16);
  h.writeUInt16LE(sb === 4 ? 3 : 1, 20);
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
  pluginPath,
  paCapturePath,
  fixtureDir,
  build,
  scenario,
  runProcess,
  readStats,
  STATS_FIELDS,
  counterPeriod,
  decodeCounter,
  counterChecker,
  readTimestampHeader,
  writeWav,
};
