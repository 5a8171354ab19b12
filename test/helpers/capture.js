'use strict';
// Small tools for tests that capture in their own process.

const fs = require('node:fs');
const { after } = require('node:test');
const vmic = require('./vmic');

const { bytesPerSample } = require('../../lib/samples');

// Makes this test process capture from a scenario of its own: PortAudio reads
// the ALSA configuration once, when it first initialises, so call this before
// the first Vantelo is made. The scenario is removed after the tests.
function useScenario(options) {
  vmic.build();
  const scenario = vmic.scenario(options);
  Object.assign(process.env, scenario.env);
  after(() => scenario.cleanup());
  return scenario;
}

// Starts `mic`, stops it once `chunks` chunks have arrived or after `ms`
// milliseconds, and resolves when the chunks queued before the stop have been
// delivered too. Every call's arguments and receiver are kept, so a test can
// check them.
function capture(mic, { chunks = Infinity, ms = Infinity } = {}) {
  return new Promise((resolve, reject) => {
    const calls = [];
    let timer = null;
    let stopped = false;
    const finish = () => {
      if (stopped) return;
      stopped = true;
      clearTimeout(timer);
      mic.stop();
      drain().then(() => resolve(calls));
    };
    try {
      mic.start(function onChunk(...args) {
        calls.push({ self: this, args, at: process.hrtime.bigint() });
        if (calls.length === chunks) finish();
      });
    } catch (error) {
      reject(error);
      return;
    }
    if (Number.isFinite(ms)) timer = setTimeout(finish, ms);
  });
}

// Checks a sequence of counter-signal chunks for loss, duplication, reordering
// and channel order, across chunk boundaries.
function checkCounter(buffers, { format = 'int16', channels = 1 } = {}) {
  const checker = vmic.counterChecker({ format, channels });
  for (const buffer of buffers) checker.push(buffer);
  return checker.result();
}

function bytesPerFrame({ format = 'int16', channels = 1 } = {}) {
  return bytesPerSample(format) * channels;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Lets queued deliveries run: a few turns of the event loop.
async function drain(turns = 5) {
  for (let i = 0; i < turns; i++) await new Promise((resolve) => setImmediate(resolve));
}

// The process's open file descriptors and threads, for leak checks.
function processResources() {
  return {
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: fs.readdirSync('/proc/self/task').length,
  };
}

function busyWait(ms) {
  const end = Date.now() + ms;
  while (Date.now() < end);
}

module.exports = { useScenario, capture, checkCounter, bytesPerFrame, processResources, busyWait, sleep, drain };
