'use strict';
// Throughput ceiling: with the unpaced virtual microphone (every read finds a
// full buffer), how many chunks and bytes per second reach JavaScript, beside
// the callback rate PortAudio itself reaches with an empty callback
// (pa-capture --empty) on the same device. vantelo's queue to JavaScript is
// unbounded, so each run is bounded in time and in memory, and the peak RSS
// shows how far the queue grew.

const { sleep, median, ratio, num, fmtRatio, bytes } = require('./lib/common');
const { treeRss } = require('./lib/proc');

const FORMAT = { rate: 48000, channels: 2, format: 'int16' };
const SIZES = [64, 256, 1024, 4096];
const RSS_CAP = 4 * 1024 ** 3;

async function run(ctx) {
  const { throughputRuns: runs, throughputSeconds: seconds } = ctx.opts;
  const results = new Map();
  const limits = new Map();
  const put = (map, key, round, r) => {
    if (!map.has(key)) map.set(key, []);
    map.get(key)[round] = r;
  };
  const device = { signal: 'silence', paced: false };
  const libs = ctx.libs.filter((lib) => lib.supports({ ...FORMAT, frames: SIZES[0] }) === true);
  for (let round = 0; round < runs; round++) {
    for (const frames of SIZES) {
      ctx.log(`throughput ${frames} frames pa-capture --empty (run ${round + 1}/${runs})`);
      const limit = await ctx.probe(
        [
          '--rate',
          String(FORMAT.rate),
          '--channels',
          String(FORMAT.channels),
          '--format',
          FORMAT.format,
          '--frames',
          String(frames),
          '--seconds',
          String(seconds),
          '--empty',
        ],
        { device, timeoutMs: seconds * 1000 + 30000 },
      );
      put(limits, frames, round, limit);
      for (const lib of libs) {
        // A recorder's buffer size is its own: one run serves every row.
        if (lib.fixedBuffer && frames !== SIZES[0]) continue;
        const r = await ctx.child(`throughput ${frames} frames ${lib.id} (run ${round + 1}/${runs})`, {
          measure: 'throughput',
          lib: lib.id,
          cfg: { ...FORMAT, frames, seconds, rssCap: RSS_CAP },
          device,
          timeoutMs: seconds * 1000 + 60000,
        });
        put(results, `${frames}/${lib.id}`, round, r);
      }
    }
  }

  return SIZES.map((frames) => {
    const list = (lib) => results.get(`${lib.fixedBuffer ? SIZES[0] : frames}/${lib.id}`) || [];
    const figure = (lib, f) => list(lib).map((r) => (r && !r.error ? f(r) : null));
    const limitRuns = (limits.get(frames) || []).map((l) => (l && !l.error ? l.callbacksPerSecond : null));
    const reference = figure({ id: 'vantelo' }, (r) => r.chunksPerSecond);
    const referenceBytes = figure({ id: 'vantelo' }, (r) => r.bytesPerSecond);
    const limit = limits.get(frames) || [];
    const rows = [
      [
        'pa-capture --empty (limit)',
        num(median(limitRuns)),
        num(median(limit.map((l) => (l && !l.error ? (l.framesPerSecond * 4) / 2 ** 20 : null)))),
        '100 %',
        '–',
        '–',
        '–',
        limit.find((l) => l?.error) ? limit.find((l) => l?.error).error : 'PortAudio callbacks that do nothing',
      ],
    ];
    for (const lib of ctx.libs) {
      const supported = lib.supports({ ...FORMAT, frames });
      if (supported !== true) {
        rows.push([lib.label, '–', '–', '–', '–', '–', '–', `n/a: ${supported}`]);
        continue;
      }
      const runsOf = list(lib);
      const notes = [];
      const failed = runsOf.filter((r) => !r || r.error);
      if (failed.length)
        notes.push(`${failed.length}/${runsOf.length} runs failed: ${failed[0] ? failed[0].error : 'no result'}`);
      if (runsOf.some((r) => r?.capped)) notes.push(`stopped early at ${bytes(RSS_CAP)} RSS`);
      if (lib.fixedBuffer)
        notes.push(
          `its own buffer size (pipe reads of ${num(median(figure(lib, (r) => r.bytesPerSecond / r.chunksPerSecond)), 0)} bytes)`,
        );
      const overruns = runsOf.reduce((s, r) => s + (r?.stats ? r.stats.overrunsReal : 0), 0);
      if (overruns) notes.push(`${overruns} overruns`);
      const cps = figure(lib, (r) => r.chunksPerSecond);
      rows.push([
        lib.label,
        num(median(cps)),
        num(median(figure(lib, (r) => r.bytesPerSecond / 2 ** 20))),
        lib.fixedBuffer
          ? '–'
          : `${num(median(cps.map((c, i) => (c !== null && limitRuns[i] ? (100 * c) / limitRuns[i] : null))), 1)} %`,
        bytes(median(figure(lib, (r) => r.rssStart))),
        bytes(median(figure(lib, (r) => r.rssPeak))),
        lib.id === 'vantelo'
          ? '1.00×'
          : fmtRatio(
              ratio(
                figure(lib, (r) => r.bytesPerSecond),
                referenceBytes,
              ),
            ),
        notes.join('; '),
      ]);
    }
    return {
      id: `throughput/${frames}`,
      title: `Throughput ceiling, ${frames} frames per buffer (48 kHz stereo int16, unpaced device)`,
      note: `Chunks and MiB per second that reached the JavaScript callback during ${seconds} s from start(); medians over ${runs} run(s). "Of limit": chunks per second over pa-capture's empty-callback rate, same round. RSS: the Node process at start and at its peak (recorders: plus their child). Ratio: bytes per second over vantelo's, same round (for the libraries that take a buffer size, the same as chunks).`,
      columns: ['library', 'chunks/s', 'MiB/s', 'of limit', 'RSS at start', 'peak RSS', 'ratio', 'notes'],
      rows,
      values: {
        limit: median(limitRuns),
        vantelo: median(reference),
        ofLimit: median(reference.map((c, i) => (c !== null && limitRuns[i] ? c / limitRuns[i] : null))),
      },
      raw: { limit, ...Object.fromEntries(ctx.libs.map((lib) => [lib.id, list(lib)])) },
    };
  });
}

async function child(adapter, cfg) {
  const handle = await adapter.prepare(cfg);
  let chunks = 0;
  let total = 0;
  const rssStart = process.memoryUsage.rss();
  let rssPeak = rssStart;
  let capped = false;
  const t0 = process.hrtime.bigint();
  await handle.start((chunk) => {
    chunks++;
    total += chunk.length;
  });
  await new Promise((resolve) => {
    const end = setTimeout(finish, cfg.seconds * 1000);
    const sampler = setInterval(() => {
      const r = treeRss();
      rssPeak = Math.max(rssPeak, r.self + r.children);
      if (r.self > cfg.rssCap) {
        capped = true;
        finish();
      }
    }, 100);
    function finish() {
      clearTimeout(end);
      clearInterval(sampler);
      resolve();
    }
  });
  const elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
  const counted = { chunks, total };
  await Promise.race([handle.stop(), sleep(5000)]);
  return {
    chunksPerSecond: counted.chunks / elapsed,
    bytesPerSecond: counted.total / elapsed,
    elapsed,
    rssStart,
    rssPeak,
    capped,
  };
}

module.exports = { run, child };
