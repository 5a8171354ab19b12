'use strict';
// Helpers for the code that the stress runs execute in their child processes
// and workers (loaded there by absolute path, so no test framework here).

const fs = require('node:fs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const turn = () => new Promise((resolve) => setImmediate(resolve));

// Open file descriptors, threads and resident memory of this process.
function resources() {
  return {
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: fs.readdirSync('/proc/self/task').length,
    rss: process.memoryUsage.rss(),
  };
}

// Full collections with event-loop turns in between: the addon's finalizers
// (and with them Pa_Terminate) may run only after the collection that found
// the objects dead.
async function collect(rounds = 3) {
  for (let i = 0; i < rounds; i++) {
    if (typeof globalThis.gc === 'function') globalThis.gc();
    await turn();
  }
}

// Lets stopped streams, finished workers and their threads go away before a
// resource reading.
async function settle() {
  await collect();
  await sleep(50);
  await collect();
}

function describe(value) {
  if (value instanceof Error) return `${value.constructor.name}: ${value.message}`;
  if (typeof value === 'symbol') return value.toString();
  if (typeof value === 'bigint') return `${value}n`;
  try {
    return `${typeof value} ${JSON.stringify(value)}`;
  } catch {
    return typeof value;
  }
}

// Null when fn throws exactly `kind` with `message` and no code; otherwise
// what happened instead.
function wrongError(fn, kind, message) {
  try {
    fn();
  } catch (error) {
    if (
      error instanceof Error &&
      error.constructor === kind &&
      error.message === message &&
      !Object.hasOwn(error, 'code')
    ) {
      return null;
    }
    return `threw ${describe(error)}${error && Object.hasOwn(error, 'code') ? ` (code ${error.code})` : ''}, expected ${kind.name}: ${message}`;
  }
  return `returned, expected ${kind.name}: ${message}`;
}

// True when PortAudio has no reference left in this process: with every
// Pa_Initialize given back, the next one lists the devices afresh and finds a
// device added to the configuration just now. A leaked reference keeps the
// old list. Only for a scenario that no other process is using at the time.
let probes = 0;
function portAudioReleased(Vantelo, configFile) {
  const name = `stress_probe_${process.pid}_${++probes}`;
  fs.appendFileSync(configFile, `pcm.!${name} { type vmic signal "silence" }\n`);
  return Vantelo.devices().some((device) => device.name === name);
}

module.exports = { sleep, turn, resources, collect, settle, describe, wrongError, portAudioReleased };
