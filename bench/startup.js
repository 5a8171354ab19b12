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

  const constructors = ctx.libs.filter((l) => l.construct);
  const built = new Map();
  for (let s = 0; s < samples; s++) {
    for (const lib of constructors) {
      const r = await ctx.child(`startup construct ${lib.id} (${s + 1}/${samples})`, {
        measure: 'startup',
        lib: lib.id,
        cfg: { what: 'construct' },
      });
      if (!built.has(lib.id)) built.set(lib.id, []);
      built.get(lib.id)[s] = r;
    }
  }
  const firstNew = (lib) => (built.get(lib.id) || []).map((r) => (r && !r.error ? r.firstNewMs : null));
  sections.push({
    id: 'startup/construct',
    title: 'Loading and the first call (one virtual device, isolated configuration)',
    note: `Milliseconds in a fresh process: require() of the module, then the first call that initialises the library (vantelo: \`new Vantelo()\`, which initialises PortAudio; naudiodon2: its first \`getDevices()\`, as it has no object before a stream; audify: \`new RtAudio()\`), then the same call again. Medians over ${samples} processes. Ratio: the first call over vantelo's, same sample.`,
    columns: ['library', 'require', 'first call', 'later call', 'ratio', 'notes'],
    rows: constructors.map((lib) => {
      const good = (built.get(lib.id) || []).filter((r) => r && !r.error);
      const m = (name) => num(median(good.map((r) => r[name])));
      return [
        lib.label,
        m('requireMs'),
        m('firstNewMs'),
        m('laterNewMs'),
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(firstNew(lib), firstNew({ id: 'vantelo' }))),
        lib.constructNote,
      ];
    }),
    values: Object.fromEntries(
      constructors.map((lib) => [lib.id, { ms: median(firstNew(lib)), inits: lib.constructInits !== false }]),
    ),
    raw: Object.fromEntries(built),
  });

  const listers = ctx.libs.filter((l) => l.list);
  // With --baseline, the earlier build of vantelo lists beside this one.
  const own = listers.find((l) => l.id === 'vantelo');
  if (ctx.baseline && own) {
    listers.splice(1, 0, {
      ...own,
      id: 'baseline',
      adapter: 'vantelo',
      root: ctx.baseline,
      label: `vantelo, baseline (${path.basename(ctx.baseline)})`,
    });
  }
  const listing = new Map();
  for (const n of DEVICE_COUNTS) {
    for (const lib of listers) {
      const runs = [];
      for (let s = 0; s < samples; s++) {
        runs.push(
          await ctx.child(`startup devices ${n} ${lib.id} (${s + 1}/${samples})`, {
            measure: 'startup',
            lib: lib.adapter ?? lib.id,
            root: lib.root ?? null,
            cfg: { what: 'devices' },
            extraDevices: many(n),
            timeoutMs: 120000,
          }),
        );
      }
      listing.set(`${n}/${lib.id}`, runs);
    }
  }
  // The machine's own ALSA configuration (its pulse and jack plugins are
  // probed by every listing) with a PulseAudio server running.
  for (const lib of listers) {
    const runs = [];
    for (let s = 0; s < samples; s++) {
      runs.push(
        await ctx.child(`startup devices pulse ${lib.id} (${s + 1}/${samples})`, {
          measure: 'startup',
          lib: lib.adapter ?? lib.id,
          root: lib.root ?? null,
          cfg: { what: 'devices' },
          system: true,
          timeoutMs: 120000,
        }),
      );
    }
    listing.set(`pulse/${lib.id}`, runs);
  }
  const firstCall = (lib, n) => (listing.get(`${n}/${lib.id}`) || []).map((r) => (r.error ? null : r.firstMs));
  sections.push({
    id: 'startup/devices',
    title: 'Listing devices (Vantelo.devices() and the peers\u2019 equivalents)',
    note: `Milliseconds for the first call in a fresh process / median of ${LATER_CALLS} later calls (/ median of ${LATER_CALLS} calls while an object of the library lives, where it has objects), with 1, 10 and 50 virtual devices defined in an isolated configuration, and with one virtual device beside the machine's own ALSA configuration (its pulse and jack plugins) while a PulseAudio server runs; medians over ${samples} processes. "Seen": how many of the 50 virtual devices the list holds. Ratio: first call with 1 and with 50 devices over vantelo's, same sample.`,
    values: Object.fromEntries(
      listers.map((lib) => [
        lib.id,
        {
          1: median(firstCall(lib, 1)),
          10: median(firstCall(lib, 10)),
          50: median(firstCall(lib, 50)),
          pulse: median((listing.get(`pulse/${lib.id}`) || []).map((r) => (r.error ? null : r.firstMs))),
          alive: Object.fromEntries(
            DEVICE_COUNTS.map((n) => [n, median((listing.get(`${n}/${lib.id}`) || []).map((r) => r.aliveMs ?? null))]),
          ),
          seen: median((listing.get(`50/${lib.id}`) || []).map((r) => (r.error ? null : r.seen))),
        },
      ]),
    ),
    columns: [
      'library',
      ...DEVICE_COUNTS.map((n) => `${n} device${n > 1 ? 's' : ''}`),
      'system config + PulseAudio',
      'ratio (1)',
      'ratio (50)',
      'seen (of 50)',
      'notes',
    ],
    rows: listers.map((lib) => {
      const failed = [...DEVICE_COUNTS, 'pulse'].flatMap((n) => listing.get(`${n}/${lib.id}`)).filter((r) => r.error);
      const last = (listing.get(`${DEVICE_COUNTS[DEVICE_COUNTS.length - 1]}/${lib.id}`) || []).filter((r) => !r.error);
      return [
        lib.label,
        ...DEVICE_COUNTS.map((n) => {
          const good = listing.get(`${n}/${lib.id}`).filter((r) => !r.error);
          const alive = good.some((r) => r.aliveMs != null) ? ` / ${num(median(good.map((r) => r.aliveMs)))}` : '';
          return `${num(median(good.map((r) => r.firstMs)))} / ${num(median(good.map((r) => r.laterMs)))}${alive}`;
        }),
        ((good) => `${num(median(good.map((r) => r.firstMs)))} / ${num(median(good.map((r) => r.laterMs)))}`)(
          (listing.get(`pulse/${lib.id}`) || []).filter((r) => !r.error),
        ),
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(firstCall(lib, 1), firstCall({ id: 'vantelo' }, 1))),
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(firstCall(lib, 50), firstCall({ id: 'vantelo' }, 50))),
        last.length ? String(last[0].seen) : '–',
        [lib.listNote, failed.length ? `${failed.length} failed: ${failed[0].error}` : ''].filter(Boolean).join('; '),
      ];
    }),
    raw: Object.fromEntries(listing),
  });

  const config = CONFIGS[1]; // 10 ms buffers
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
    values: Object.fromEntries(ctx.libs.map((lib) => [lib.id, { ms: median(firstChunk(lib)) }])),
    raw: Object.fromEntries(first),
  });
  return sections;
}

async function child(adapter, cfg, ctx) {
  if (cfg.what === 'construct') {
    const t0 = now();
    const module = adapter.load();
    const t1 = now();
    const kept = [adapter.construct(module)];
    const t2 = now();
    const later = [];
    for (let i = 0; i < 5; i++) {
      const t = now();
      kept.push(adapter.construct(module));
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
    // The same while an object lives (vantelo: PortAudio stays initialised for it).
    const alive = [];
    if (adapter.construct) {
      const kept = adapter.construct(adapter.load());
      for (let i = 0; i < LATER_CALLS; i++) {
        const t = now();
        adapter.list();
        alive.push(ms(t, now()));
      }
      void kept;
    }
    return {
      firstMs,
      laterMs: median(later),
      aliveMs: alive.length ? median(alive) : null,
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
