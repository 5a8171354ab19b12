'use strict';
// Runs one measurement of one library in a Node process of its own, against
// a fresh virtual microphone (vantelo/virtual): the ALSA configuration in the
// child's environment is how every library, and every recorder it spawns,
// finds the device, and a fresh microphone gives fresh device counters.
//
//   parent:  const r = await runChild({ measure: 'latency', lib: 'vantelo', cfg, device, timeoutMs });
//   child:   node bench/lib/child.js '<json>'  calls require('../latency').child(adapter, cfg, ctx)
//
// The result travels through a file: some libraries print on stdout from C
// (naudiodon2), and their buffered output can land after ours.

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const { createVirtualMicrophone, readStats } = require('../../virtual');
// The PortAudio probe of the plugin's tests, and how the tests run a program.
const { paCapturePath, runProcess } = require('../../test/helpers/vmic');

const DEVICE = 'mic';
const OUTPUT_LIMIT = 64 * 1024;

let pulseServer = null;

// RtAudio needs an ALSA `default` control, which only a sound card or a
// sound server provides here: a private PulseAudio server, used for nothing
// else (the PCM data still comes straight from the vmic device).
async function pulseControl() {
  if (!pulseServer) {
    const pulse = require('../../test/helpers/pulse');
    if (!pulse.available()) throw new Error(pulse.why());
    pulseServer = pulse.start({ keepBusy: false });
  }
  const server = await pulseServer;
  return `ctl.!default { type pulse server "${server.server}" }`;
}

async function stopPulse() {
  if (pulseServer) {
    const server = await pulseServer.catch(() => null);
    pulseServer = null;
    if (server) await server.stop();
  }
}

// cfg: the capture (rate, channels, format, frames, plus what the measurement
// needs); device: vantelo/virtual options ({ signal, paced, ... }) of the
// device the library reads (a counter by default); extraDevices: more devices
// to define (listing costs).
// window: when the child opens its measurement window (ctx.window()), the
// parent samples the child's threads from outside, waits window.seconds,
// samples again and closes the window; result.window is what each thread did.
// system: the machine's own ALSA configuration is read too (not isolated),
// and the private PulseAudio server is the one any pulse plugin reaches.
// server: { env, pids } of a sound server (test/helpers/pulse.js, pipewire.js):
// the child reads its `default` device through that server's environment,
// and window.pids (the server's processes) are measured in the same window.
// What the child wrote, or why it wrote nothing: its exit and last lines.
function readResult(outcome, resultFile, timeoutMs) {
  try {
    return JSON.parse(fs.readFileSync(resultFile, 'utf8'));
  } catch {
    const why = outcome.timedOut ? `timed out after ${timeoutMs} ms` : `exited (${outcome.code ?? outcome.signal})`;
    return { error: `${why}: ${outcome.stderr.trim().split('\n').slice(-3).join(' | ')}` };
  }
}

async function runChild({
  measure,
  lib,
  cfg = {},
  device = {},
  extraDevices = [],
  timeoutMs = 60000,
  window = null,
  system = false,
  root = null,
  server = null,
}) {
  const adapter = require('../adapters').get(lib);
  if (server) return runWithServer({ measure, lib, cfg, timeoutMs, window, root, server, adapter });
  let extraConfig;
  if (adapter.needsControl) extraConfig = await pulseControl();
  const sc = createVirtualMicrophone({
    devices: [{ name: DEVICE, signal: 'counter', ...device }, ...extraDevices],
    default: system ? false : DEVICE,
    system,
    extraConfig,
  });
  const env = { ...sc.env, ...adapter.env };
  if (system) {
    const server = await pulseServerAddress();
    env.PULSE_SERVER = server;
  }
  const resultFile = path.join(sc.dir, 'result.json');
  const payload = { measure, lib, cfg: { device: DEVICE, ...cfg }, statsPath: sc.statsPath(DEVICE), resultFile, root };
  try {
    const outcome = await spawnChild(payload, env, sc.dir, timeoutMs, window);
    const result = readResult(outcome, resultFile, timeoutMs);
    if (outcome.window) result.window = outcome.window;
    result.stats = sc.stats(DEVICE);
    if (result.stats) delete result.stats.raw;
    return result;
  } finally {
    sc.close();
  }
}

async function runWithServer({ measure, lib, cfg, timeoutMs, window, root, server, adapter }) {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'vantelo-bench-'));
  const resultFile = path.join(dir, 'result.json');
  const payload = { measure, lib, cfg: { device: 'default', ...cfg }, statsPath: null, resultFile, root };
  try {
    const outcome = await spawnChild(payload, { ...server.env, ...adapter.env }, dir, timeoutMs, window);
    const result = readResult(outcome, resultFile, timeoutMs);
    if (outcome.window) result.window = outcome.window;
    if (outcome.serverWindow) result.serverWindow = outcome.serverWindow;
    return result;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

async function pulseServerAddress() {
  await pulseControl();
  return (await pulseServer).server;
}

// Runs the PortAudio probe (virtual/test/out/pa-capture) on the device;
// returns its JSON report.
async function runProbe(args, { device = {}, timeoutMs = 60000 } = {}) {
  const sc = createVirtualMicrophone({ name: DEVICE, signal: 'counter', ...device });
  try {
    const r = await runProcess(paCapturePath, ['--device-name', DEVICE, ...args], { timeout: timeoutMs, env: sc.env });
    const result = r.json || {
      error: `pa-capture exited (${r.code ?? r.signal}): ${r.stderr.trim().split('\n').slice(-2).join(' | ')}`,
    };
    result.stats = sc.stats(DEVICE);
    if (result.stats) delete result.stats.raw;
    return result;
  } finally {
    sc.close();
  }
}

function spawnChild(payload, env, cwd, timeoutMs, window) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [__filename, JSON.stringify(payload)], {
      env,
      cwd,
      stdio: ['ignore', 'pipe', 'pipe', 'ipc'],
    });
    let measured = null;
    let serverWindow = null;
    child.on('message', async (message) => {
      if (message?.window !== 'open' || !window) return;
      const { sample, diff } = require('./threads');
      const also = window.pids || [];
      const a = sample(child.pid);
      const sa = also.map((pid) => sample(pid));
      await new Promise((r) => setTimeout(r, window.seconds * 1000));
      const b = sample(child.pid);
      const sb = also.map((pid) => sample(pid));
      measured = diff(a, b);
      if (also.length) serverWindow = sa.map((x, i) => diff(x, sb[i]));
      if (child.connected) child.send({ window: 'closed' });
    });
    let stderr = '';
    child.stdout.resume();
    child.stderr.on('data', (b) => {
      if (stderr.length < OUTPUT_LIMIT) stderr += b;
    });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut, stderr, window: measured, serverWindow });
    });
  });
}

// ---- child side ----

async function childMain(payload) {
  const write = (value) => fs.writeFileSync(payload.resultFile, JSON.stringify(value));
  // Another build of vantelo (a baseline to compare with) stands in for this one.
  if (payload.root) process.env.BENCH_VANTELO_ROOT = payload.root;
  // The channel to the parent must not keep the process alive on its own.
  if (process.channel) process.channel.unref();
  try {
    const adapter = require('../adapters').get(payload.lib);
    const ctx = {
      stats: () => readStats(payload.statsPath),
      root: payload.root,
      // Resolves when the parent has measured its window of this process.
      window: () =>
        new Promise((resolve) => {
          // Held open while waiting: an idle process has nothing else to keep it alive.
          process.channel.ref();
          process.once('message', (message) => {
            process.channel.unref();
            resolve(message);
          });
          process.send({ window: 'open' });
        }),
    };
    const measure = require(path.join(__dirname, '..', `${payload.measure}.js`));
    write(await measure.child(adapter, payload.cfg, ctx));
  } catch (error) {
    write({ error: String(error?.message || error) });
  }
  // Some libraries leave threads or handles behind; the result is written.
  process.exit(0);
}

if (require.main === module) childMain(JSON.parse(process.argv[2]));

module.exports = { runChild, runProbe, stopPulse, DEVICE };
