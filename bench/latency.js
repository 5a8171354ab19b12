'use strict';
// Delivery latency: for every chunk, the time from the moment its last frame
// became available at the device to the moment the JavaScript callback runs.

const { CONFIGS, deviceNote, sleep, percentile, median, ratio, num, fmtRatio } = require('./lib/common');
const { timelineFor } = require('./lib/timeline');

async function run(ctx) {
  const { latencyRuns: runs, latencySeconds: seconds, warmupSeconds: warmup } = ctx.opts;
  const results = new Map();
  for (let round = 0; round < runs; round++) {
    for (const config of CONFIGS) {
      for (const lib of ctx.libs) {
        if (lib.supports(config) !== true) continue;
        const r = await ctx.child(`latency ${config.key} ${lib.id} (run ${round + 1}/${runs})`, {
          measure: 'latency',
          lib: lib.id,
          cfg: { ...config, seconds, warmup },
          device: { signal: 'timestamp' },
          timeoutMs: (seconds + warmup) * 1000 + 30000,
        });
        const key = `${config.key}/${lib.id}`;
        if (!results.has(key)) results.set(key, []);
        results.get(key)[round] = r;
      }
    }
  }

  return CONFIGS.map((config) => {
    const figure = (lib, name) =>
      (results.get(`${config.key}/${lib.id}`) || []).map((r) => (r && !r.error ? r[name] : null));
    const reference = figure({ id: 'vantelo' }, 'p99');
    const rows = ctx.libs.map((lib) => {
      const supported = lib.supports(config);
      if (supported !== true) return [lib.label, '–', '–', '–', '–', '–', '–', '–', `n/a: ${supported}`];
      const list = results.get(`${config.key}/${lib.id}`) || [];
      const good = list.filter((r) => r && !r.error);
      const notes = [good.length ? deviceNote(good[0].stats, config) : ''];
      const failed = list.filter((r) => !r || r.error);
      if (failed.length)
        notes.push(`${failed.length}/${list.length} runs failed: ${failed[0] ? failed[0].error : 'no result'}`);
      const overruns = good.reduce((s, r) => s + (r.stats ? r.stats.overrunsReal : 0), 0);
      if (overruns) notes.push(`${overruns} overruns`);
      const unknown = good.reduce((s, r) => s + r.unknown, 0);
      if (unknown > good.length) notes.push(`${unknown} chunks without a known period`);
      const period =
        good.length && good[0].stats
          ? `${good[0].stats.periodSize} × ${good[0].stats.bufferSize / good[0].stats.periodSize}`
          : '–';
      const m = (name) => median(figure(lib, name));
      return [
        lib.label,
        num(m('p50')),
        num(m('p99')),
        num(m('p999')),
        num(m('max')),
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(figure(lib, 'p99'), reference)),
        num(m('count'), 0),
        period,
        notes.filter(Boolean).join('; '),
      ];
    });
    return {
      id: `latency/${config.key}`,
      title: `Delivery latency, ${config.title}`,
      note: `Microseconds from the availability of a chunk's last frame to the callback; medians over ${runs} run(s) of ${seconds} s each (after ${warmup} s of warm-up). Ratio: the library's p99 over vantelo's, same run.`,
      columns: [
        'library',
        'p50 µs',
        'p99 µs',
        'p99.9 µs',
        'max µs',
        'p99 ratio',
        'chunks',
        'ALSA period × periods',
        'notes',
      ],
      rows,
      values: Object.fromEntries(
        ctx.libs.map((lib) => [lib.id, { p99: median(figure(lib, 'p99')), ownBuffer: Boolean(lib.fixedBuffer) }]),
      ),
      raw: Object.fromEntries(ctx.libs.map((lib) => [lib.id, results.get(`${config.key}/${lib.id}`) || null])),
    };
  });
}

async function child(adapter, cfg, ctx) {
  const handle = await adapter.prepare(cfg);
  const startedNs = process.hrtime.bigint();
  const countFrom = startedNs + BigInt(Math.round(cfg.warmup * 1e9));
  const latencies = [];
  let timeline = null;
  let chunks = 0;
  await handle.start((chunk) => {
    const now = process.hrtime.bigint();
    chunks++;
    // The device's period is known once it runs; this costs the first chunk only.
    if (!timeline) timeline = timelineFor(cfg, ctx.stats(), startedNs);
    const ns = timeline.push(chunk, now);
    if (ns !== null && now >= countFrom) latencies.push(Number(ns) / 1000);
  });
  await sleep((cfg.warmup + cfg.seconds) * 1000);
  await handle.stop();
  latencies.sort((a, b) => a - b);
  return {
    count: latencies.length,
    chunks,
    p50: percentile(latencies, 0.5),
    p99: percentile(latencies, 0.99),
    p999: percentile(latencies, 0.999),
    max: latencies.length ? latencies[latencies.length - 1] : null,
    min: latencies.length ? latencies[0] : null,
    unknown: timeline ? timeline.unknown : 0,
    resyncs: timeline ? timeline.resyncs : 0,
  };
}

module.exports = { run, child };
