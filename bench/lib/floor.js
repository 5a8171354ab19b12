'use strict';
// The floor (bench/floor/floor.c): built on demand with the system's C
// compiler, run beside the libraries in every round and measured the same
// way, from outside, per thread.

const fs = require('node:fs');
const path = require('node:path');
const { spawn, execFileSync } = require('node:child_process');
const { sample, diff } = require('./threads');
const { bytesPerSample } = require('../../lib/samples');

const dir = path.resolve(__dirname, '..', 'floor');
const source = path.join(dir, 'floor.c');
const binary = path.join(dir, 'out', 'floor');

function mtime(file) {
  try {
    return fs.statSync(file).mtimeMs;
  } catch {
    return -Infinity;
  }
}

function build() {
  if (mtime(binary) >= mtime(source)) return binary;
  fs.mkdirSync(path.dirname(binary), { recursive: true });
  execFileSync(process.env.CC || 'cc', ['-O2', '-Wall', '-Wextra', '-pthread', '-o', binary, source], {
    stdio: ['ignore', 'inherit', 'inherit'],
  });
  return binary;
}

// The event-loop floor (loop.c), a Node-API addon built against this Node's
// own headers.
const loopSource = path.join(dir, 'loop.c');
const loopBinary = path.join(dir, 'out', 'loop.node');

function loop() {
  if (mtime(loopBinary) < mtime(loopSource)) {
    fs.mkdirSync(path.dirname(loopBinary), { recursive: true });
    const include = path.join(path.dirname(path.dirname(process.execPath)), 'include', 'node');
    execFileSync(
      process.env.CC || 'cc',
      ['-O2', '-Wall', '-Wextra', '-shared', '-fPIC', '-pthread', `-I${include}`, '-o', loopBinary, loopSource],
      { stdio: ['ignore', 'inherit', 'inherit'] },
    );
  }
  return require(loopBinary);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// cfg: { rate, channels, format, frames, floorPeriod }; returns the same
// shape as a library's run: { window, chunks, p50, p99, ... }.
async function run(cfg, { warmup, seconds }) {
  const period = cfg.floorPeriod || cfg.frames;
  const args = [
    '--rate',
    cfg.rate,
    '--channels',
    cfg.channels,
    '--bytes',
    bytesPerSample(cfg.format),
    '--frames',
    cfg.frames,
    '--period',
    period,
    '--warmup',
    warmup,
  ];
  const child = spawn(build(), args.map(String), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (b) => (out += b));
  child.stderr.on('data', (b) => (err += b));
  const exited = new Promise((resolve) => child.on('close', resolve));
  await sleep(warmup * 1000);
  const a = sample(child.pid);
  await sleep(seconds * 1000);
  const b = sample(child.pid);
  const window = diff(a, b);
  child.kill('SIGTERM');
  await exited;
  try {
    const r = JSON.parse(out.trim().split('\n').pop());
    // Chunks inside the window, from the exact pacing of the timer.
    r.windowChunks = (window.wallNs / r.periodNs) * (period / cfg.frames);
    r.window = window;
    return r;
  } catch {
    return { error: `floor exited without a report: ${err.trim().split('\n').slice(-2).join(' | ')}` };
  }
}

module.exports = { build, run, loop, period: (cfg) => cfg.floorPeriod || cfg.frames };
