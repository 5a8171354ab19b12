'use strict';
// What each thread of the concurrency run does until its time is up: list
// devices, construct, capture, start and stop at once, and provoke the exact
// errors of bad devices, double starts and bad options, with its own device
// and settings, so that a chunk reaching the wrong thread would show by its
// length or content. Loaded by the main thread and by every worker.

const { parentPort, workerData, isMainThread } = require('node:worker_threads');

const { bytesPerSample } = require('../../lib/samples');

async function loop(Vantelo, { thread, device, framesPerBuffer, ms, names, root }) {
  const vmic = require(`${root}/test/helpers/vmic.js`);
  const { wrongError, describe, turn } = require('./inside.js');
  const settings = {
    device,
    sampleRate: 48000,
    channels: 1 + (thread % 2),
    framesPerBuffer,
    format: thread % 2 ? 'float32' : 'int16',
  };
  const bytes = settings.framesPerBuffer * settings.channels * bytesPerSample(settings.format);
  const counts = {
    listings: 0,
    constructions: 0,
    captures: 0,
    quickStarts: 0,
    expectedErrors: 0,
    versions: 0,
    chunks: 0,
  };
  const problems = [];
  const problem = (text) => problems.push(`thread ${thread}, operation ${counts.total}: ${text}`);
  const expectError = (fn, kind, message, what) => {
    const wrong = wrongError(fn, kind, message);
    if (wrong) problem(`${what}: ${wrong}`);
    else counts.expectedErrors++;
  };
  const make = (options = settings) => {
    counts.constructions++;
    return new Vantelo(options);
  };
  counts.total = 0;
  const end = Date.now() + ms;
  while (Date.now() < end && problems.length < 10) {
    switch (counts.total++ % 7) {
      case 0: {
        const listed = Vantelo.devices()
          .map((d) => d.name)
          .join(',');
        if (listed !== names.join(',')) problem(`devices() listed ${listed}`);
        counts.listings++;
        break;
      }
      case 1: {
        // Two chunks, in order, of this thread's size.
        const mic = make();
        const checker = vmic.counterChecker(settings);
        // Frames the device lost (an overrun on a busy machine), as the chunks report them.
        let reportedLost = 0;
        await new Promise((resolve) => {
          let n = 0;
          mic.start((error, chunk, info) => {
            counts.chunks++;
            reportedLost += info.framesLost;
            if (error !== null || chunk.length !== bytes)
              problem(`chunk (${describe(error)}, ${chunk.length} bytes), expected ${bytes} bytes`);
            checker.push(chunk);
            if (++n === 2) {
              mic.stop();
              resolve();
            }
          });
        });
        const { gaps, errors, first } = checker.result();
        if (gaps.reduce((sum, gap) => sum + gap.missing, first ?? 0) !== reportedLost || errors.length)
          problem(`counter ${JSON.stringify({ gaps: gaps.slice(0, 3), errors: errors.slice(0, 3), reportedLost })}`);
        counts.captures++;
        break;
      }
      case 2: {
        const mic = make();
        mic.start(() => counts.chunks++);
        mic.stop();
        counts.quickStarts++;
        break;
      }
      case 3: {
        expectError(
          () => make({ ...settings, device: 0 }).start(() => {}),
          Error,
          'Selected device is not a valid input device.',
          'start on the output-only device',
        );
        expectError(
          () => make({ ...settings, device: 99 }).start(() => {}),
          RangeError,
          'device index out of range \u2014 call Vantelo.devices() to list available devices',
          'start on device 99',
        );
        const mic = make();
        mic.start(() => counts.chunks++);
        expectError(
          () => mic.start(() => {}),
          Error,
          'Vantelo is already running. Call stop() first.',
          'a second start',
        );
        mic.stop();
        counts.quickStarts++;
        expectError(() => make({ channels: 33 }), RangeError, 'channels must be between 1 and 32', 'channels 33');
        break;
      }
      case 4: {
        const { vantelo } = Vantelo.version();
        if (typeof vantelo !== 'string') problem(`version() gave ${describe(vantelo)}`);
        counts.versions++;
        break;
      }
      case 5: {
        // Objects that are only made, never started, left to the collector.
        for (let i = 0; i < 5; i++) make();
        if (typeof globalThis.gc === 'function' && counts.total % 50 === 5) globalThis.gc();
        break;
      }
      default:
        break;
    }
    await turn();
  }
  delete counts.total;
  return { thread, device, counts, problems };
}

if (!isMainThread && workerData && workerData.concurrencyThread) {
  const { Vantelo } = require(workerData.root);
  loop(Vantelo, workerData).then(
    (result) => parentPort.postMessage(result),
    (error) =>
      parentPort.postMessage({
        thread: workerData.thread,
        counts: {},
        problems: [`thread ${workerData.thread} threw ${error?.stack}`],
      }),
  );
}

module.exports = { loop };
