'use strict';
// Start/stop cycles on one object, then construct/capture/collect cycles, in
// one child process: afterwards its file descriptors and threads are exactly
// at their baseline, its RSS close to it, every stream is closed and PortAudio
// holds no reference.

const common = require('./common');

// The baseline is taken after a warm-up round, so lazily loaded libraries and
// first-use allocations count in it; what remains is allocator slack and V8's
// heap. A leak of a kilobyte a cycle exceeds it in the long form.
const RSS_LIMIT = 8 * 2 ** 20;

// The short form's few cycles cannot tell a small leak from allocator slack
// (up to +9.6 MB seen there on a busy machine), so it allows twice as much: a
// leaked 256 KiB chunk a capture still exceeds it, and the sanitizer run's
// leak checker covers the small leaks.
const sizes = {
  long: { startStop: 10000, construct: 2000, rssLimit: RSS_LIMIT },
  short: { startStop: 300, construct: 150, rssLimit: 2 * RSS_LIMIT },
};

async function child(Vantelo, stressDir, root, { startStop, construct, configFile }) {
  const { resources, collect, settle, turn, sleep, wrongError, describe, portAudioReleased } = require(
    `${stressDir}/inside.js`,
  );
  const vmic = require(`${root}/test/helpers/vmic.js`);
  const FORMAT = { format: 'int16', channels: 2 };
  const CHUNK = 480 * 2 * 2;
  const problems = [];
  const problem = (text) => {
    if (problems.length < 20) problems.push(text);
  };
  let chunks = 0;
  let late = 0;

  // One capture by `mic` in the style of cycle i: wait for chunks in some
  // cycles, stop at once (or after a turn, or twice) in the others. Every
  // start gets a callback of its own, whose chunks must be whole and in order.
  async function cycle(mic, i) {
    const checker = vmic.counterChecker(FORMAT);
    let stopped = false;
    let resolveChunks;
    const wanted = i % 8 === 0 ? 1 : i % 8 === 4 ? 2 : 0;
    const arrived = new Promise((resolve) => {
      resolveChunks = resolve;
    });
    let received = 0;
    // Frames the device lost (an overrun on a busy machine), as the chunks report them.
    let reportedLost = 0;
    mic.start(function onChunk(error, chunk, info) {
      chunks++;
      reportedLost += info.framesLost;
      if (stopped) late++;
      if (error !== null || this !== undefined || !Buffer.isBuffer(chunk) || chunk.length !== CHUNK) {
        problem(`cycle ${i}: callback got (${describe(error)}, ${chunk?.length} bytes), this ${describe(this)}`);
      }
      checker.push(chunk);
      if (++received === wanted) resolveChunks();
    });
    if (!mic.isOpen()) problem(`cycle ${i}: isOpen() false after start`);
    switch (i % 8) {
      case 0:
      case 4:
        await arrived;
        break;
      case 2: {
        const wrong = wrongError(() => mic.start(() => {}), Error, 'Vantelo is already running. Call stop() first.');
        if (wrong) problem(`cycle ${i}: a second start ${wrong}`);
        break;
      }
      case 3:
        await turn();
        break;
      case 7:
        await sleep(0);
        break;
      default:
        break;
    }
    mic.stop();
    stopped = true;
    if (i % 8 === 5) mic.stop();
    if (mic.isOpen()) problem(`cycle ${i}: isOpen() true after stop`);
    const { gaps, errors, first } = checker.result();
    if (gaps.reduce((sum, gap) => sum + gap.missing, first ?? 0) !== reportedLost || errors.length)
      problem(
        `cycle ${i}: counter ${JSON.stringify({ gaps: gaps.slice(0, 3), errors: errors.slice(0, 3), reportedLost })}`,
      );
  }

  const rssSeries = [];
  // Phase 1: one object, many starts.
  let mic = new Vantelo({ device: 0, sampleRate: 48000, framesPerBuffer: 480, ...FORMAT });
  for (let i = 0; i < 40; i++) await cycle(mic, i);
  await settle();
  const startStopBefore = resources();
  const quarter = Math.max(1, Math.floor(startStop / 4));
  for (let i = 0; i < startStop; i++) {
    await cycle(mic, i);
    if ((i + 1) % quarter === 0) rssSeries.push(process.memoryUsage.rss());
  }
  await sleep(50); // chunks captured before the last stop still arrive
  mic = null;
  await settle();
  const startStopAfter = resources();
  const startStopChunks = chunks;

  // Phase 2: objects made, capturing, dropped and collected, one a cycle, so
  // that each construction is a full Pa_Initialize and each finalizer the
  // matching Pa_Terminate. Made in a plain function, so that no suspended
  // async frame keeps one alive.
  let collected = 0;
  const registry = new FinalizationRegistry(() => collected++);
  // Where the first chunk of a capture starts in the device's counter: frame
  // 0 unless audio read from the device before it was handed over was lost.
  const firstFrames = { starts: 0, late: 0, maxFrames: 0 };
  const make = (i) => {
    // The unpaced device with 64 Ki-frame buffers delivers at once; the paced
    // one after 10 ms. float32 mono: the counter runs to 2^24 frames.
    const fast = i % 3 !== 2;
    const m = new Vantelo({
      device: fast ? 1 : 0,
      sampleRate: 48000,
      framesPerBuffer: fast ? 65536 : 480,
      channels: 1,
      format: 'float32',
    });
    registry.register(m, i);
    if (i % 5 === 4) return null; // never started
    const expected = fast ? 65536 * 4 : 1920;
    if (i % 2 === 0) {
      m.start(() => {});
      m.stop();
      return null;
    }
    return new Promise((resolve) => {
      let first = true;
      m.start((error, chunk) => {
        if (chunk.length !== expected) problem(`construct cycle ${i}: ${chunk.length} bytes, expected ${expected}`);
        if (first) {
          first = false;
          const frame = Math.round(chunk.readFloatLE(0) * 2 ** 24);
          firstFrames.starts++;
          if (frame !== 0) firstFrames.late++;
          firstFrames.maxFrames = Math.max(firstFrames.maxFrames, frame);
        }
        m.stop();
        resolve();
      });
    });
  };
  let made = 0;
  for (let i = 0; i < 20; i++, made++) {
    await make(i);
    await collect(1);
  }
  await settle();
  const constructBefore = resources();
  for (let i = 0; i < construct; i++, made++) {
    await make(i);
    await collect(1);
  }
  for (let i = 0; i < 50 && collected < made; i++) await settle();
  const constructAfter = resources();
  const released = portAudioReleased(Vantelo, configFile);
  return {
    problems,
    startStop: { before: startStopBefore, after: startStopAfter, chunks: startStopChunks, late, rssSeries },
    construct: { before: constructBefore, after: constructAfter, made, collected, firstFrames },
    released,
  };
}

async function run(size) {
  const sc = common.scenario([{ name: 'mic' }, { name: 'fast', paced: false }]);
  try {
    const result = await common.inChild(sc, child, {
      args: [{ ...size, configFile: sc.alsaConfig }],
      gc: true,
      timeout: 120000 + size.startStop * 40 + size.construct * 100,
    });
    const value = common.expectClean(result, 'cycles');
    const tail = `\n${common.stderrOf(result)}`;
    if (value.problems.length) common.fail(`cycles: ${value.problems.join('\n')}${tail}`);
    const { startStop, construct } = value;
    common.expectResources(
      `${size.startStop} start/stop cycles on one object`,
      startStop.before,
      startStop.after,
      size.rssLimit,
    );
    if (construct.collected !== construct.made) {
      common.fail(
        `construct/collect cycles: ${construct.collected} of ${construct.made} objects were collected${tail}`,
      );
    }
    common.expectResources(
      `${size.construct} construct/capture/collect cycles`,
      construct.before,
      construct.after,
      size.rssLimit,
    );
    if (!value.released) common.fail('cycles: PortAudio still holds a reference after every object was collected');
    common.expectClosed(sc, ['mic', 'fast'], 'cycles');
    const startStopFigures = common.resourceFigures(startStop.before, startStop.after, size.rssLimit);
    const constructFigures = common.resourceFigures(construct.before, construct.after, size.rssLimit);
    const figures = {
      startStopCycles: size.startStop,
      startStopChunks: startStop.chunks,
      chunksAfterStop: startStop.late,
      startStopRssSeriesMB: startStop.rssSeries.map((x) => common.round(x / 2 ** 20)),
      startStop: startStopFigures,
      constructCycles: size.construct,
      objectsCollected: construct.collected,
      construct: constructFigures,
      portAudioReleased: value.released,
      // Counted, not failed on: the addon drops what the device delivers
      // before start() marks the capture running, which only an unpaced
      // device (or a stalled thread) makes visible.
      firstChunkLate: construct.firstFrames,
      opens: { mic: sc.stats('mic').opens, fast: sc.stats('fast').opens },
    };
    const summary =
      `${size.startStop} start/stop cycles (${startStop.chunks} chunks): ${common.resourceText(startStopFigures)}; ` +
      `${size.construct} construct/capture/collect cycles (${construct.collected} collected): ${common.resourceText(constructFigures)}; ` +
      'every stream closed, PortAudio released; ' +
      `first chunk after frame 0 in ${construct.firstFrames.late} of ${construct.firstFrames.starts} captures (at most ${construct.firstFrames.maxFrames} frames in)`;
    return { figures, summary };
  } finally {
    sc.cleanup();
  }
}

module.exports = { name: 'cycles', sizes, run };
