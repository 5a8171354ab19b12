'use strict';
// Long captures at 48 kHz, two channels, float32, 480 frames (100 chunks a
// second). From the virtual microphone's paced counter signal: not one frame
// lost, duplicated or reordered but those the device itself dropped (a
// machine too busy to run the audio thread in time makes it overrun, and it
// counts what it lost), a backlog that does not grow, and flat memory. Through a private PulseAudio server (a sine tone): the chunk count
// keeps pace with wall time, no chunk is empty or silent, flat memory.

const common = require('./common');
const pulse = require('../helpers/pulse');

const SETTINGS = { sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 480 };
const CHUNK_BYTES = 480 * 2 * 4;
// Memory after the first minute (or the first half of a shorter run).
const RSS_GROWTH_LIMIT = 2 * 2 ** 20;
// How far delivery may fall behind at worst, and how much the backlog of the
// last stretch may exceed that of the first.
const MAX_LAG_MS = 1000;
const LAG_GROWTH_MS = 50;

// Runs in the child. `source` is 'vmic' (with the device's stats file) or
// 'pulse'. Checks as it goes, so that memory stays flat for any duration.
async function child(Vantelo, stressDir, root, { source, seconds, statsFile, settings, chunkBytes }) {
  const vmic = require(`${root}/test/helpers/vmic.js`);
  const { collect } = require(`${stressDir}/inside.js`);
  const rate = settings.sampleRate;
  const now = () => Number(process.hrtime.bigint()) / 1e6;
  const checker = source === 'vmic' ? vmic.counterChecker(settings) : null;
  const problems = [];
  const problem = (text) => {
    if (problems.length < 20) problems.push(text);
  };
  let chunks = 0;
  let badLengths = 0;
  let silent = 0;
  let silentAfterFirstSecond = 0;
  let minPeak = Infinity;
  let started = 0;
  // Readings go into arrays allocated up front, so that the run's own
  // bookkeeping does not grow the heap it measures.
  const table = (columns, rows) => ({ data: new Float64Array(columns * rows), columns, rows, n: 0 });
  const put = (t, ...values) => {
    if (t.n < t.rows) t.data.set(values, t.n++ * t.columns);
  };
  const rowsOf = (t) =>
    Array.from({ length: t.n }, (_, i) => Array.from(t.data.subarray(i * t.columns, (i + 1) * t.columns)));
  const lags = table(3, seconds + 30); // seconds, lag behind the device (ms, NaN without one), lag behind wall time (ms)
  const memory = table(4, Math.ceil(seconds / 5) + 30); // seconds, RSS, V8 heap used, external memory (bytes)

  const mic = new Vantelo({ ...settings, device: source === 'vmic' ? 0 : -1 });
  // Frames the device lost (an overrun on a busy machine), as the chunks report them.
  let reportedLost = 0;
  const onChunk = (error, chunk, info) => {
    chunks++;
    reportedLost += info.framesLost;
    if (error !== null || chunk.length !== chunkBytes) {
      badLengths++;
      problem(`chunk ${chunks}: (${error}, ${chunk?.length} bytes), expected ${chunkBytes} bytes`);
      return;
    }
    if (checker) {
      checker.push(chunk);
      const { gaps, errors, first } = checker.result();
      if (gaps.reduce((sum, gap) => sum + gap.missing, first ?? 0) !== reportedLost || errors.length) {
        problem(`chunk ${chunks}: counter ${JSON.stringify({ gaps: gaps.slice(0, 3), errors: errors.slice(0, 3) })}`);
        mic.stop();
      }
    } else {
      let peak = 0;
      for (let i = 0; i < chunk.length; i += 4) {
        const x = Math.abs(chunk.readFloatLE(i));
        if (x > peak) peak = x;
      }
      if (peak < 0.05) {
        silent++;
        if (now() - started > 1000) silentAfterFirstSecond++;
      } else if (peak < minPeak) {
        minPeak = peak;
      }
    }
  };

  const sample = () => {
    const t = (now() - started) / 1000;
    const delivered = chunks * settings.framesPerBuffer;
    // Frames the device dropped itself (it overran) were produced in time but
    // never delivered: they count as neither backlog nor delay.
    const stats = statsFile ? vmic.readStats(statsFile) : null;
    const dropped = stats ? stats.framesDropped : 0;
    const produced = stats ? stats.framesProduced : NaN;
    put(lags, t, ((produced - dropped - delivered) / rate) * 1000, t * 1000 - ((delivered + dropped) / rate) * 1000);
  };
  const sampleRss = async () => {
    await collect(1);
    const { rss, heapUsed, external } = process.memoryUsage();
    put(memory, (now() - started) / 1000, rss, heapUsed, external);
  };

  started = now();
  mic.start(onChunk);
  await sampleRss();
  const lagTimer = setInterval(sample, 1000);
  const rssTimer = setInterval(sampleRss, 5000);
  const progressTimer = setInterval(() => {
    const at = (lags.n - 1) * 3;
    const [t, lag, wall] = lags.n ? lags.data.subarray(at, at + 3) : [0, 0, 0];
    const heap = memory.n ? memory.data[(memory.n - 1) * 4 + 2] : 0;
    process.stdout.write(
      `progress ${Math.round(t)} s: ${chunks} chunks, lag ${Number.isNaN(lag) ? '-' : lag.toFixed(1)} ms (device), ${wall.toFixed(1)} ms (wall), ` +
        `RSS ${(process.memoryUsage.rss() / 2 ** 20).toFixed(2)} MB, heap ${(heap / 2 ** 20).toFixed(2)} MB\n`,
    );
  }, 60000);
  // Until the time is up, or the first problem.
  const end = started + seconds * 1000;
  await new Promise((resolve) => {
    const watch = setInterval(() => {
      if (problems.length || now() >= end) {
        clearInterval(watch);
        resolve();
      }
    }, 100);
  });
  sample();
  await sampleRss();
  clearInterval(lagTimer);
  clearInterval(rssTimer);
  clearInterval(progressTimer);
  const elapsed = (now() - started) / 1000;
  mic.stop();
  // Chunks captured before the stop still arrive.
  await new Promise((resolve) => setTimeout(resolve, 200));
  const counter = checker ? checker.result() : null;
  const stats = statsFile ? vmic.readStats(statsFile) : null;
  return {
    problems,
    elapsed,
    chunks,
    badLengths,
    silent,
    silentAfterFirstSecond,
    minPeak: minPeak === Infinity ? null : minPeak,
    counter: counter && {
      frames: counter.frames,
      gaps: counter.gaps.length,
      missing: counter.gaps.reduce((sum, gap) => sum + gap.missing, counter.first ?? 0),
      reportedLost,
      errors: counter.errors.length,
      partialBytes: counter.partialBytes,
    },
    stats: stats && {
      framesProduced: stats.framesProduced,
      framesTransferred: stats.framesTransferred,
      framesDropped: stats.framesDropped,
      overrunsReal: stats.overrunsReal,
      framesDiscarded: stats.framesDiscarded,
      bufferSize: stats.bufferSize,
      periodSize: stats.periodSize,
      opens: stats.opens,
      closes: stats.closes,
    },
    lagSeries: rowsOf(lags).map(([t, lag, wall]) => [t, Number.isNaN(lag) ? null : lag, wall]),
    rssSeries: rowsOf(memory),
  };
}

// Figures of a lag series after its first `skip` seconds. A busy machine
// delays a reading now and then, which a backlog that grows does not look
// like: it raises the floor. So the first and the last tenth of the run (three
// readings at least) are compared by their lowest reading, which no passing
// delay can raise.
function lagFigures(series, column, skip) {
  const values = series.filter((row) => row[0] >= skip && row[column] !== null).map((row) => row[column]);
  if (!values.length) return null;
  const tenth = Math.min(values.length, Math.max(3, Math.floor(values.length / 10)));
  return {
    maxMs: common.round(Math.max(...values), 1),
    finalMs: common.round(values[values.length - 1], 1),
    firstMs: common.round(Math.min(...values.slice(0, tenth)), 1),
    lastMs: common.round(Math.min(...values.slice(-tenth)), 1),
  };
}

function rssFigures(series, seconds) {
  // The reference point: the first minute, or half of a shorter run (V8's
  // heap is still finding its size in the first seconds).
  const from = Math.min(60, seconds / 2);
  const reference = series.find(([t]) => t >= from) || series[0];
  const values = series.map(([, rss]) => rss);
  const end = values[values.length - 1];
  const last = series[series.length - 1];
  return {
    startMB: common.round(values[0] / 2 ** 20),
    referenceAtS: Math.round(reference[0]),
    referenceMB: common.round(reference[1] / 2 ** 20),
    endMB: common.round(end / 2 ** 20),
    maxMB: common.round(Math.max(...values) / 2 ** 20),
    growthMB: common.round((end - reference[1]) / 2 ** 20),
    // Of that, V8's heap and external memory (Buffers and the like).
    heapGrowthMB: common.round((last[2] - reference[2]) / 2 ** 20),
    externalGrowthMB: common.round((last[3] - reference[3]) / 2 ** 20),
    // One reading a minute (or every sample of a run shorter than five).
    seriesMB: series
      .filter(([t], i) => seconds < 300 || i === 0 || Math.floor(t / 60) !== Math.floor(series[i - 1][0] / 60))
      .map(([t, rss]) => [Math.round(t), common.round(rss / 2 ** 20)]),
    limitMB: common.sanitized ? null : common.round(RSS_GROWTH_LIMIT / 2 ** 20),
    samples: values.length,
  };
}

function progress(running, log) {
  let buffered = '';
  running.child.stdout.on('data', (data) => {
    buffered += data;
    const lines = buffered.split('\n');
    buffered = lines.pop();
    for (const line of lines) if (line.startsWith('progress ')) log(line);
  });
}

function checkCommon(what, value, result, rss, lag, seconds) {
  const tail = `\n${common.stderrOf(result)}`;
  if (value.problems.length) common.fail(`${what}: ${value.problems.join('\n')}${tail}`);
  if (value.elapsed < seconds * 0.99) common.fail(`${what}: ended after ${value.elapsed} s of ${seconds} s`);
  if (!common.sanitized && rss.growthMB * 2 ** 20 > RSS_GROWTH_LIMIT) {
    common.fail(
      `${what}: RSS grew by ${rss.growthMB} MB after ${rss.referenceAtS} s (limit 2 MB): ${JSON.stringify(value.rssSeries.map(([t, b]) => [Math.round(t), common.round(b / 2 ** 20)]))}`,
    );
  }
  if (lag.maxMs > MAX_LAG_MS) common.fail(`${what}: delivery fell ${lag.maxMs} ms behind (limit ${MAX_LAG_MS} ms)`);
  if (lag.lastMs - lag.firstMs > LAG_GROWTH_MS) {
    common.fail(
      `${what}: the backlog grew from ${lag.firstMs} ms to ${lag.lastMs} ms over the run (limit +${LAG_GROWTH_MS} ms)`,
    );
  }
}

const vmicSoak = {
  name: 'vmic-soak',
  sizes: { long: { minutes: 60 }, short: { minutes: 1 / 3 } },
  async run(size, { log = () => {} } = {}) {
    const seconds = Math.round(size.minutes * 60);
    const sc = common.scenario([{ name: 'mic', signal: 'counter' }]);
    try {
      log(
        `${seconds} s from the paced counter signal, ${SETTINGS.sampleRate} Hz, ${SETTINGS.channels} channels, ${SETTINGS.format}, ${SETTINGS.framesPerBuffer} frames`,
      );
      const running = common.inChild(sc, child, {
        args: [
          { source: 'vmic', seconds, statsFile: sc.statsPath('mic'), settings: SETTINGS, chunkBytes: CHUNK_BYTES },
        ],
        gc: true,
        timeout: seconds * 1000 + 60000,
      });
      progress(running, log);
      const result = await running;
      const value = common.expectClean(result, 'vmic soak');
      const rss = rssFigures(value.rssSeries, seconds);
      // The first seconds hold the start-up; the device column is what counts.
      const lag = lagFigures(value.lagSeries, 1, 2);
      const wall = lagFigures(value.lagSeries, 2, 2);
      checkCommon('vmic soak', value, result, rss, lag, seconds);
      const { counter, stats } = value;
      const delivered = value.chunks * SETTINGS.framesPerBuffer;
      // A busy machine may make the device overrun: every frame it dropped must have been
      // reported lost, and no other frame be missing.
      if (
        counter.frames !== delivered ||
        counter.missing !== counter.reportedLost ||
        counter.errors ||
        counter.partialBytes
      ) {
        common.fail(`vmic soak: counter over the whole run ${JSON.stringify(counter)}, ${delivered} frames delivered`);
      }
      if (counter.reportedLost < stats.framesDropped)
        common.fail(`vmic soak: the device dropped frames not reported lost: ${JSON.stringify(stats)}`);
      // What was read from the device and not delivered can only be the rest
      // of a buffer at the stop.
      const undelivered = stats.framesTransferred - delivered;
      if (undelivered < 0 || undelivered > stats.bufferSize) {
        common.fail(`vmic soak: ${stats.framesTransferred} frames read from the device, ${delivered} delivered`);
      }
      if (stats.opens !== stats.closes) common.fail(`vmic soak: ${stats.opens} opens, ${stats.closes} closes`);
      // An overrun stops the device until PortAudio has started it again: that
      // time is lost to the clock, and not the class's doing.
      if (!stats.overrunsReal && Math.abs(wall.lastMs - wall.firstMs) > LAG_GROWTH_MS) {
        common.fail(
          `vmic soak: delivery drifted from wall time: ${wall.firstMs} ms behind at the start, ${wall.lastMs} ms at the end`,
        );
      }
      const figures = {
        seconds: common.round(value.elapsed, 1),
        chunks: value.chunks,
        framesChecked: counter.frames,
        framesLost: counter.reportedLost,
        deviceOverruns: stats.overrunsReal,
        framesDroppedByTheDevice: stats.framesDropped,
        framesProduced: stats.framesProduced,
        framesReadNotDelivered: undelivered,
        lagBehindDevice: lag,
        lagBehindWallTime: wall,
        rss,
      };
      const summary =
        `${value.chunks} chunks, ${counter.frames} frames checked in order, none duplicated or reordered, ` +
        `${counter.reportedLost ? `${counter.reportedLost} lost to ${stats.overrunsReal} device overruns, each reported` : 'none lost'}; ` +
        `lag behind the device max ${lag.maxMs} ms, final ${lag.finalMs} ms (first tenth ${lag.firstMs}, last ${lag.lastMs}); ` +
        `behind wall time final ${wall.finalMs} ms; RSS ${rss.startMB}→${rss.endMB} MB (max ${rss.maxMB}, ${rss.growthMB >= 0 ? '+' : ''}${rss.growthMB} MB after ${rss.referenceAtS} s, of which V8 heap ${rss.heapGrowthMB}, external ${rss.externalGrowthMB}${rss.limitMB === null ? ', not checked under sanitizers' : ''})`;
      return { figures, summary };
    } finally {
      sc.cleanup();
    }
  },
};

const pulseSoak = {
  name: 'pulse-soak',
  sizes: { long: { minutes: 10 }, short: { minutes: 1 / 3 } },
  async run(size, { log = () => {} } = {}) {
    if (!pulse.available()) return { skipped: pulse.why() };
    const seconds = Math.round(size.minutes * 60);
    const server = await pulse.start({ frequency: 440, keepBusy: true });
    try {
      log(
        `${seconds} s through PulseAudio (a 440 Hz tone), ${SETTINGS.sampleRate} Hz, ${SETTINGS.channels} channels, ${SETTINGS.format}, ${SETTINGS.framesPerBuffer} frames`,
      );
      const running = common.inChild(server, child, {
        args: [{ source: 'pulse', seconds, statsFile: null, settings: SETTINGS, chunkBytes: CHUNK_BYTES }],
        gc: true,
        timeout: seconds * 1000 + 60000,
      });
      progress(running, log);
      const result = await running;
      // The ALSA pulse plugin may print its own lines; what matters is the end.
      const value = common.expectClean(result, 'pulse soak', { allowStderr: true });
      const rss = rssFigures(value.rssSeries, seconds);
      const lag = lagFigures(value.lagSeries, 2, 2);
      checkCommon('pulse soak', value, result, rss, lag, seconds);
      if (value.silentAfterFirstSecond)
        common.fail(`pulse soak: ${value.silentAfterFirstSecond} silent chunks after the first second`);
      const expected = value.elapsed * (SETTINGS.sampleRate / SETTINGS.framesPerBuffer);
      const figures = {
        seconds: common.round(value.elapsed, 1),
        chunks: value.chunks,
        chunksExpectedByWallTime: Math.round(expected),
        chunkBytes: CHUNK_BYTES,
        silentChunksInFirstSecond: value.silent - value.silentAfterFirstSecond,
        minPeak: value.minPeak === null ? null : common.round(value.minPeak, 3),
        lagBehindWallTime: lag,
        rss,
        stderrBytes: result.stderr.length,
      };
      const summary =
        `${value.chunks} chunks of ${CHUNK_BYTES} bytes (${Math.round(expected)} by wall time), none silent after the first second (lowest peak ${figures.minPeak}); ` +
        `lag behind wall time max ${lag.maxMs} ms, final ${lag.finalMs} ms (lowest in the first tenth ${lag.firstMs}, in the last ${lag.lastMs}); ` +
        `RSS ${rss.startMB}→${rss.endMB} MB (max ${rss.maxMB}, ${rss.growthMB >= 0 ? '+' : ''}${rss.growthMB} MB after ${rss.referenceAtS} s, of which V8 heap ${rss.heapGrowthMB}, external ${rss.externalGrowthMB}${rss.limitMB === null ? ', not checked under sanitizers' : ''})`;
      return { figures, summary };
    } finally {
      await server.stop();
    }
  },
};

module.exports = { vmic: vmicSoak, pulse: pulseSoak, SETTINGS };
