'use strict';
// Start and query costs, each sample in a fresh process: loading vantelo and
// constructing it, listing devices with 1, 10 and 50 virtual devices defined,
// and the time from starting a capture to its first chunk.

const path = require('node:path');
const { CONFIGS, sleep, median, ratio, num, fmtRatio } = require('./lib/common');
const { timelineFor } = require('./lib/timeline');

const DEVICE_COUNTS = [1, 10, 50];
const LATER_CALLS = 5;
const now = () => process.hrtime.bigint();
const ms = (a, b) => Number(b - a) / 1e6;

async function run(ctx) {
  const samples = ctx.opts.startSamples;
  const sections = [];
  const many = (n) => Array.from({ length: n - 1 }, (_, i) => ({ name: `mic${i + 1}`, stats: false }));

  if (ctx.libs.some((l) => l.id === 'vantelo')) {
    const runs = [];
    for (let s = 0; s < samples; s++) {
      runs.push(
        await ctx.child(`startup construct vantelo (${s + 1}/${samples})`, {
          measure: 'startup',
          lib: 'vantelo',
          cfg: { what: 'construct' },
        }),
      );
    }
    const good = runs.filter((r) => !r.error);
    const m = (name) => num(median(good.map((r) => r[name])));
    sections.push({
      id: 'startup/construct',
      title: 'Loading and constructing vantelo (one virtual device)',
      note: `Milliseconds, medians over ${samples} fresh processes.${runs.length > good.length ? ` ${runs.length - good.length} failed: ${runs.find((r) => r.error).error}` : ''}`,
      columns: ['step', 'ms'],
      rows: [
        ["require('vantelo')", m('requireMs')],
        ['first new Vantelo() in the process (PortAudio initialisation)', m('firstNewMs')],
        ['another new Vantelo() while one exists', m('laterNewMs')],
      ],
      raw: runs,
    });
  }

  const listers = ctx.libs.filter((l) => l.list);
  const listing = new Map();
  for (const n of DEVICE_COUNTS) {
    for (const lib of listers) {
      const runs = [];
      for (let s = 0; s < samples; s++) {
        runs.push(
          await ctx.child(`startup devices ${n} ${lib.id} (${s + 1}/${samples})`, {
            measure: 'startup',
            lib: lib.id,
            cfg: { what: 'devices' },
            extraDevices: many(n),
            timeoutMs: 120000,
          }),
        );
      }
      listing.set(`${n}/${lib.id}`, runs);
    }
  }
  const firstCall = (lib, n) => (listing.get(`${n}/${lib.id}`) || []).map((r) => (r.error ? null : r.firstMs));
  sections.push({
    id: 'startup/devices',
    title: 'Listing devices (Vantelo.devices() and the peers\u2019 equivalents)',
    note: `Milliseconds for the first call in a fresh process / median of ${LATER_CALLS} later calls, with 1, 10 and 50 virtual devices defined; medians over ${samples} processes. "Seen": how many of the 50 virtual devices the list holds. Ratio: first call with 50 devices over vantelo's, same sample.`,
    columns: [
      'library',
      ...DEVICE_COUNTS.map((n) => `${n} device${n > 1 ? 's' : ''}`),
      'ratio (50)',
      'seen (of 50)',
      'notes',
    ],
    rows: listers.map((lib) => {
      const failed = DEVICE_COUNTS.flatMap((n) => listing.get(`${n}/${lib.id}`)).filter((r) => r.error);
      const last = (listing.get(`${DEVICE_COUNTS[DEVICE_COUNTS.length - 1]}/${lib.id}`) || []).filter((r) => !r.error);
      return [
        lib.label,
        ...DEVICE_COUNTS.map((n) => {
          const good = listing.get(`${n}/${lib.id}`).filter((r) => !r.error);
          return `${num(median(good.map((r) => r.firstMs)))} / ${num(median(good.map((r) => r.laterMs)))}`;
        }),
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(firstCall(lib, 50), firstCall({ id: 'vantelo' }, 50))),
        last.length ? String(last[0].seen) : '–',
        [lib.listNote, failed.length ? `${failed.length} failed: ${failed[0].error}` : ''].filter(Boolean).join('; '),
      ];
    }),
    raw: Object.fromEntries(listing),
  });

  const config = CONFIGS[0];
  const first = new Map();
  for (let s = 0; s < samples; s++) {
    for (const lib of ctx.libs) {
      if (lib.supports(config) !== true) continue;
      const r = await ctx.child(`startup first chunk ${lib.id} (${s + 1}/${samples})`, {
        measure: 'startup',
        lib: lib.id,
        cfg: { what: 'first-chunk', ...config },
        device: { signal: 'timestamp' },
      });
      if (!first.has(lib.id)) first.set(lib.id, []);
      first.get(lib.id)[s] = r;
    }
  }
  const firstChunk = (lib) => (first.get(lib.id) || []).map((r) => (r && !r.error ? r.firstChunkMs : null));
  sections.push({
    id: 'startup/first-chunk',
    title: `From start to the first chunk, ${config.title}`,
    note: `Milliseconds from the call that creates and starts the capture (the device already looked up, the module loaded): until that call returns, until the device runs (the vmic start time), until the first chunk of captured audio reaches JavaScript; and the first chunk's delivery latency (µs, as in the latency tables). Medians over ${samples} fresh processes. Ratio: time to the first chunk over vantelo's, same sample.`,
    columns: ['library', 'start returns', 'device runs', 'first chunk', 'first chunk latency µs', 'ratio', 'notes'],
    rows: ctx.libs.map((lib) => {
      const supported = lib.supports(config);
      if (supported !== true) return [lib.label, '–', '–', '–', '–', '–', `n/a: ${supported}`];
      const runs = first.get(lib.id) || [];
      const good = runs.filter((r) => r && !r.error);
      const failed = runs.filter((r) => !r || r.error);
      const m = (name) => median(good.map((r) => r[name]));
      return [
        lib.label,
        num(m('startMs')),
        num(m('runningMs')),
        num(m('firstChunkMs')),
        num(m('firstLatencyUs')),
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(firstChunk(lib), firstChunk({ id: 'vantelo' }))),
        [
          good.some((r) => r.callbacksBefore)
            ? `${median(good.map((r) => r.callbacksBefore))} earlier callback(s) without captured audio`
            : '',
          failed.length ? `${failed.length} failed: ${failed[0] ? failed[0].error : 'no result'}` : '',
        ]
          .filter(Boolean)
          .join('; '),
      ];
    }),
    raw: Object.fromEntries(first),
  });
  return sections;
}

async function child(adapter, cfg, ctx) {
  if (cfg.what === 'construct') {
    const t0 = now();
    const { Vantelo } = require(path.resolve(__dirname, '..'));
    const t1 = now();
    const kept = [new Vantelo()];
    const t2 = now();
    const later = [];
    for (let i = 0; i < 20; i++) {
      const t = now();
      kept.push(new Vantelo());
      later.push(ms(t, now()));
    }
    return { requireMs: ms(t0, t1), firstNewMs: ms(t1, t2), laterNewMs: median(later) };
  }

  if (cfg.what === 'devices') {
    adapter.load();
    const t0 = now();
    const names = adapter.list();
    const firstMs = ms(t0, now());
    const later = [];
    for (let i = 0; i < LATER_CALLS; i++) {
      const t = now();
      adapter.list();
      later.push(ms(t, now()));
    }
    return {
      firstMs,
      laterMs: median(later),
      listed: names.length,
      seen: names.filter((n) => /^mic\d*$/.test(n)).length,
    };
  }

  // First chunk: the first one that holds captured audio. Some libraries call
  // back earlier with something else (RtAudio: a buffer of zeros before its
  // first read; arecord: the WAV header).
  const handle = await adapter.prepare(cfg);
  let timeline = null;
  let stats = null;
  let firstAt = null;
  let firstLatency = null;
  let before = 0;
  const t0 = now();
  await handle.start((chunk) => {
    const at = now();
    if (firstAt !== null) return;
    if (!timeline) {
      stats = ctx.stats();
      timeline = timelineFor(cfg, stats, t0);
    }
    const latency = timeline.push(chunk, at);
    if (latency === null) before++;
    else {
      firstAt = at;
      firstLatency = latency;
    }
  });
  const started = now();
  for (let waited = 0; firstAt === null && waited < 5000; waited += 1) await sleep(1);
  await handle.stop();
  if (firstAt === null) throw new Error('no audio within 5 s');
  return {
    startMs: ms(t0, started),
    runningMs: ms(t0, stats.raw.startNs),
    firstChunkMs: ms(t0, firstAt),
    firstLatencyUs: Number(firstLatency) / 1000,
    callbacksBefore: before,
  };
}

module.exports = { run, child };
