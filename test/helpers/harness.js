'use strict';
// Small tools for tests that capture in their own process.

const assert = require('node:assert/strict');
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

const { HANG_GUARD_MS } = vmic;

// Starts `mic`, stops it once `chunks` chunks have arrived or after `ms`
// milliseconds, and resolves when the capture has told its end, which comes
// after every chunk queued before the stop. Every call's arguments and
// receiver are kept, so a test can check them. Waiting for chunks that never
// come fails after the hang guard.
function capture(mic, { chunks = Infinity, ms = Infinity } = {}) {
  return new Promise((resolve, reject) => {
    const calls = [];
    let timer = null;
    let stopped = false;
    let ended = false;
    let settle = null;
    const finish = (error) => {
      if (stopped) return;
      stopped = true;
      clearTimeout(timer);
      mic.stop();
      settle = () => (error ? reject(error) : resolve(calls));
      if (ended) settle();
    };
    try {
      mic.start(
        function onChunk(...args) {
          calls.push({ self: this, args, at: process.hrtime.bigint() });
          if (calls.length === chunks) finish();
        },
        () => {
          ended = true;
          if (settle) settle();
        },
      );
    } catch (error) {
      reject(error);
      return;
    }
    timer = Number.isFinite(ms)
      ? setTimeout(finish, ms)
      : setTimeout(
          () => finish(new Error(`${calls.length} of ${chunks} chunks after ${HANG_GUARD_MS / 1000} s`)),
          HANG_GUARD_MS,
        );
  });
}

// Resolves once ready() holds, looking every few milliseconds; fails after the
// hang guard, saying what it waited for.
async function until(what, ready, { everyMs = 10 } = {}) {
  const end = Date.now() + HANG_GUARD_MS;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`still waiting for ${what} after ${HANG_GUARD_MS / 1000} s`);
    await sleep(everyMs);
  }
}

// The same with the JavaScript thread kept busy meanwhile, so that whatever
// the audio thread delivers queues up.
function busyUntil(what, ready) {
  const end = Date.now() + HANG_GUARD_MS;
  while (!ready()) {
    if (Date.now() > end) throw new Error(`still waiting for ${what} after ${HANG_GUARD_MS / 1000} s`);
  }
}

// Checks a sequence of counter-signal chunks for loss, duplication, reordering
// and channel order, across chunk boundaries.
function checkCounter(buffers, { format = 'int16', channels = 1 } = {}) {
  const checker = vmic.counterChecker({ format, channels });
  for (const buffer of buffers) checker.push(buffer);
  return checker.result();
}

// Checks a capture's chunks, each with the info the class gave with it, against the counter
// signal: every frame the device numbered was delivered, in order, or reported lost, and every
// chunk's `frame` names its own first frame. A busy machine may make the device overrun; that
// passes, as long as the capture says so. `chunks` and `infos` run in parallel.
function checkDelivered(chunks, infos, { format = 'int16', channels = 1 } = {}) {
  const checker = vmic.counterChecker({ format, channels });
  const frameBytes = bytesPerFrame({ format, channels });
  const misplaced = [];
  let reportedLost = 0;
  let overruns = 0;
  chunks.forEach((chunk, index) => {
    const info = infos[index];
    const [first] = vmic.decodeCounter(chunk.subarray(0, frameBytes), { format, channels }).frames;
    if (first !== info.frame % checker.period) misplaced.push({ index, frame: info.frame, first });
    reportedLost += info.framesLost;
    overruns += info.overruns;
    checker.push(chunk);
  });
  const content = checker.result();
  // The device numbers frames from 0 at its start: frames before the first chunk are missing too
  // (an overrun before the first read, on a machine slow to start the audio thread).
  const missing = content.gaps.reduce((sum, gap) => sum + gap.missing, content.first ?? 0);
  return { ...content, missing, reportedLost, overruns, misplaced };
}

// What checkDelivered found, as assertions: no sample wrong, every chunk where its info says, and
// no frame missing that was not reported lost.
function assertDelivered(result, message = '') {
  assert.deepEqual(result.errors, [], `${message} every sample carries its own frame and channel`);
  assert.deepEqual(result.misplaced, [], `${message} every chunk starts at the frame its info names`);
  assert.equal(result.missing, result.reportedLost, `${message} every frame missing was reported lost`);
}

// For what a stream or a recording hands on (chunks cut anew, no info per chunk): every frame
// missing from the counter was among the frames reported lost.
function assertLostReported(content, framesLost, message = '') {
  const missing = content.gaps.reduce((sum, gap) => sum + gap.missing, 0);
  assert.deepEqual(content.errors, [], `${message} every sample carries its own frame and channel`);
  assert.ok(missing <= framesLost, `${message} ${missing} frames missing, ${framesLost} reported lost`);
}

// The frames the command line said were lost, from its arecord-style warnings on stderr
// ("overrun!!! (at least N ms long)", one per overrun report).
function framesWarned(stderr, rate) {
  const ms = [...stderr.matchAll(/^overrun!!! \(at least ([\d.]+) ms long\)$/gm)].reduce(
    (sum, [, text]) => sum + Number(text),
    0,
  );
  return Math.round((ms * rate) / 1000);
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

module.exports = {
  HANG_GUARD_MS,
  useScenario,
  capture,
  until,
  busyUntil,
  checkCounter,
  checkDelivered,
  assertDelivered,
  assertLostReported,
  framesWarned,
  bytesPerFrame,
  processResources,
  busyWait,
  sleep,
  drain,
};
