'use strict';
// Steady capture from the paced device, in paired rounds: every library, the
// floor (bench/floor) and an idle Node.js process run once per round and per
// setting, in an order that rotates from round to round. Each run gives both
// tables: CPU per thread, read from outside the process
// (/proc/PID/task/*/schedstat and status) over a window after the warm-up,
// and the delivery latency of every chunk in that window. Ratios are taken
// within a round, then their median and range over rounds are shown. With
// --baseline, an earlier build of vantelo runs in every round too, and its
// own table gives this build's cost per chunk against it.

const path = require('node:path');
const { CONFIGS, deviceNote, sleep, percentile, median, range, num } = require('./lib/common');
const { timelineFor } = require('./lib/timeline');
const { roles } = require('./lib/threads');
const floor = require('./lib/floor');
const { bytesPerSample } = require('../lib/samples');

const FLOOR = { id: 'floor', label: 'floor (bench/floor: timer thread + eventfd + consumer thread)' };
const IDLE = { id: 'idle', label: 'idle Node.js' };

function rotate(list, by) {
  const k = list.length ? by % list.length : 0;
  return [...list.slice(k), ...list.slice(0, k)];
}

// Per-round ratios of a figure against a reference figure of the same round.
function ratios(values, reference) {
  return values.map((v, i) =>
    typeof v === 'number' && typeof reference[i] === 'number' && reference[i] > 0 ? v / reference[i] : null,
  );
}

function ratioSpread(values) {
  const m = median(values);
  if (m === null) return '–';
  const r = range(values);
  return values.filter((x) => typeof x === 'number').length > 1
    ? `${m.toFixed(2)}× (${r[0].toFixed(2)}–${r[1].toFixed(2)})`
    : `${m.toFixed(2)}×`;
}

function spreadOf(values) {
  const m = median(values);
  if (m === null) return '–';
  const r = range(values);
  return values.filter((x) => typeof x === 'number').length > 1 ? `${num(m)} (${num(r[0])}–${num(r[1])})` : num(m);
}

async function run(ctx) {
  const { runs, cpuSeconds: seconds, warmupSeconds: warmup } = ctx.opts;
  const timeoutMs = (seconds + warmup) * 1000 + 30000;
  floor.build();
  const results = new Map();
  const put = (key, round, r) => {
    if (!results.has(key)) results.set(key, []);
    results.get(key)[round] = r;
  };
  const loads = [];
  const vantelo = ctx.libs.find((l) => l.id === 'vantelo');
  const baseline =
    ctx.baseline && vantelo
      ? {
          ...vantelo,
          id: 'baseline',
          label: `vantelo, baseline (${path.basename(ctx.baseline)})`,
          root: ctx.baseline,
        }
      : null;
  const libs = baseline ? [...ctx.libs, baseline] : ctx.libs;
  for (let round = 0; round < runs; round++) {
    loads.push(require('node:fs').readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
    for (const config of CONFIGS) {
      const entrants = [FLOOR, ...libs.filter((l) => l.supports(config) === true)];
      if (config === CONFIGS[0]) entrants.push(IDLE);
      for (const lib of rotate(entrants, round)) {
        const label = `steady ${config.key} ${lib.id} (round ${round + 1}/${runs})`;
        let r;
        if (lib === FLOOR) {
          ctx.log(label);
          r = await floor.run(config, { warmup, seconds }).catch((error) => ({ error: error.message }));
        } else {
          r = await ctx.child(label, {
            measure: 'steady',
            lib: lib.root ? 'vantelo' : lib.id,
            root: lib.root ?? null,
            cfg: { ...config, warmup },
            device: { signal: 'timestamp' },
            window: { seconds },
            timeoutMs,
          });
        }
        put(`${config.key}/${lib.id}`, round, r);
      }
    }
  }

  const perMinute = (ns, wallNs) => (ns / wallNs) * 60000; // ms of CPU per 60 s
  const idleRuns = (results.get(`${CONFIGS[0].key}/idle`) || []).map((r) => (r && !r.error && r.window ? r : null));
  const idleMs = idleRuns.map((r) => (r ? perMinute(roles(r.window).totalNs, r.window.wallNs) : null));

  const sections = [];
  const baselineRows = [];
  for (const config of CONFIGS) {
    const rowsFor = [FLOOR, ...libs];
    const list = (lib) =>
      (results.get(`${config.key}/${lib.id}`) || []).map((r) => (r && !r.error && r.window ? r : null));
    const chunksOf = (lib, r) => (lib === FLOOR ? r.windowChunks : r.windowChunks);
    // Net CPU per minute of audio: the floor as it is (not a Node process),
    // the libraries less the idle Node.js process of the same round.
    const net = (lib) =>
      list(lib).map((r, i) => {
        if (!r) return null;
        const gross = perMinute(roles(r.window).totalNs, r.window.wallNs);
        if (lib === FLOOR) return gross;
        return idleMs[i] === null ? gross : gross - idleMs[i];
      });
    const floorNet = net(FLOOR);
    const vanteloNet = net({ id: 'vantelo' });
    const role = (lib, name, key) =>
      list(lib).map((r) => {
        if (!r) return null;
        const ro = roles(r.window, lib === FLOOR ? { mainName: 'floor-consume' } : {});
        const part =
          lib === FLOOR && name === 'audio'
            ? ro.audio && ro.audio.name === 'floor-timer'
              ? ro.audio
              : null
            : ro[name];
        const chunks = chunksOf(lib, r);
        if (!part || !chunks) return null;
        return key === 'us' ? part.ns / 1000 / chunks : part.switches / chunks;
      });
    const msPerMin = (lib, name) =>
      list(lib).map((r) => (r ? perMinute(roles(r.window)[name].ns, r.window.wallNs) : null));
    const period = (lib) => {
      if (lib === FLOOR) return `${floor.period(config)} (timer)`;
      const good = list(lib).find((r) => r?.stats);
      return good ? `${good.stats.periodSize} × ${good.stats.bufferSize / good.stats.periodSize}` : '–';
    };
    const notes = (lib) => {
      const all = results.get(`${config.key}/${lib.id}`) || [];
      const failed = all.filter((r) => !r || r.error || !r.window);
      const good = all.filter((r) => r && !r.error && r.window);
      const out = [];
      if (good.length && good[0].stats) out.push(deviceNote(good[0].stats, config));
      if (failed.length)
        out.push(
          `${failed.length}/${all.length} runs failed: ${failed[0] ? failed[0].error || 'no window' : 'no result'}`,
        );
      const overruns = good.reduce((s, r) => s + (r.stats ? r.stats.overrunsReal : 0) + (r.overflows || 0), 0);
      if (overruns) out.push(`${overruns} overruns`);
      const short = good.filter((r) => lib !== FLOOR && r.windowBytes < 0.9 * r.expectedBytes);
      if (short.length) out.push(`delivered less audio than captured (${short.length} runs)`);
      return out.filter(Boolean).join('; ');
    };

    if (baseline && vantelo.supports(config) === true) {
      const against = (name, key) => ratioSpread(ratios(role(vantelo, name, key), role(baseline, name, key)));
      baselineRows.push([
        config.title,
        num(median(role(vantelo, 'main', 'us'))),
        num(median(role(baseline, 'main', 'us'))),
        against('main', 'us'),
        against('audio', 'us'),
        ratioSpread(ratios(net(vantelo), net(baseline))),
      ]);
    }
    const cpuRows = rowsFor.map((lib) => {
      const supported = lib === FLOOR ? true : lib.supports(config);
      if (supported !== true) return [lib.label, '–', '–', '–', '–', '–', '–', '–', '–', '–', '–', `n/a: ${supported}`];
      return [
        lib.label,
        spreadOf(net(lib)),
        lib === FLOOR ? '1.00×' : ratioSpread(ratios(net(lib), floorNet)),
        lib.id === 'vantelo' ? '1.00×' : ratioSpread(ratios(net(lib), vanteloNet)),
        num(median(role(lib, 'main', 'us'))),
        num(median(role(lib, 'main', 'switches'))),
        // A recorder's audio thread is in its own process (the recorder column).
        lib.fixedBuffer ? '–' : num(median(role(lib, 'audio', 'us'))),
        lib.fixedBuffer ? '–' : num(median(role(lib, 'audio', 'switches'))),
        lib === FLOOR ? '–' : num(median(msPerMin(lib, 'others'))),
        lib === FLOOR ? '–' : num(median(msPerMin(lib, 'children'))),
        period(lib),
        notes(lib),
      ];
    });
    const values = {};
    for (const lib of rowsFor) {
      const l = list(lib);
      values[lib.id] = {
        net: median(net(lib)),
        xFloor: lib === FLOOR ? 1 : median(ratios(net(lib), floorNet)),
        xVantelo: median(ratios(net(lib), vanteloNet)),
        p99: median(l.map((r) => (r ? r.p99 : null))),
        ownBuffer: Boolean(lib.fixedBuffer),
        floor: lib === FLOOR,
        perRound: { net: net(lib), p99: l.map((r) => (r ? r.p99 : null)) },
      };
    }
    sections.push({
      id: `cpu/${config.key}`,
      title: `CPU per minute of audio, ${config.title}`,
      note:
        `Milliseconds of CPU per 60 s of captured audio, every thread of the process and of any recorder it spawned, read from outside it (\`/proc/PID/task/*/schedstat\`) over ${seconds} s after ${warmup} s of warm-up; ` +
        `median (min–max) over ${runs} paired round(s). Net: less the idle Node.js process of the same round (median ${num(median(idleMs))} ms/min); the floor is shown as it is. ` +
        `× floor, × vantelo: the ratio within each round, then its median (min–max). Per chunk: µs of CPU and context switches (voluntary + involuntary) per delivered chunk of the main thread (the floor: its consumer) and of the busiest other thread (PortAudio's or RtAudio's audio thread; the floor: its timer thread). ` +
        `Other threads: V8's and libuv's. Load average at the start of each round: ${loads.join('; ')}.`,
      columns: [
        'library',
        'net ms/min',
        '× floor',
        '× vantelo',
        'main µs/chunk',
        'main switches/chunk',
        'audio µs/chunk',
        'audio switches/chunk',
        'other threads ms/min',
        'recorder ms/min',
        'ALSA period × periods',
        'notes',
      ],
      rows: cpuRows,
      values,
      raw: Object.fromEntries(
        [FLOOR, IDLE, ...libs].map((lib) => [lib.id, (results.get(`${config.key}/${lib.id}`) || []).map(slim)]),
      ),
    });

    const p99 = (lib) => list(lib).map((r) => (r ? r.p99 : null));
    const latRows = rowsFor.map((lib) => {
      const supported = lib === FLOOR ? true : lib.supports(config);
      if (supported !== true) return [lib.label, '–', '–', '–', '–', '–', '–', '–', `n/a: ${supported}`];
      const l = list(lib);
      return [
        lib.label,
        num(median(l.map((r) => (r ? r.p50 : null)))),
        spreadOf(p99(lib)),
        num(median(l.map((r) => (r ? r.p999 : null)))),
        num(median(l.map((r) => (r ? r.max : null)))),
        lib === FLOOR ? '1.00×' : ratioSpread(ratios(p99(lib), p99(FLOOR))),
        lib.id === 'vantelo' ? '1.00×' : ratioSpread(ratios(p99(lib), p99({ id: 'vantelo' }))),
        num(median(l.map((r) => (r ? r.count : null))), 0),
        notes(lib),
      ];
    });
    sections.push({
      id: `latency/${config.key}`,
      title: `Delivery latency, ${config.title}`,
      note:
        `Microseconds from the moment a chunk's last frame became available at the device (the vmic \`timestamp\` signal; the floor: its timer's deadline) to the callback (the floor: its consumer), every chunk of the same ${seconds} s windows as the CPU table; ` +
        `p99: median (min–max) over ${runs} round(s); the other percentiles are medians. Ratios within a round, then their median (min–max).`,
      columns: ['library', 'p50 µs', 'p99 µs', 'p99.9 µs', 'max µs', 'p99 × floor', 'p99 × vantelo', 'chunks', 'notes'],
      rows: latRows,
      values,
    });
  }
  if (baseline) {
    sections.push({
      id: 'baseline/cpu-per-chunk',
      title: `CPU per chunk against the baseline build (${path.basename(ctx.baseline)})`,
      note:
        `This build and the --baseline build in the same ${runs} paired round(s) as the tables above: µs of CPU per delivered chunk of the main thread and of the audio thread, and net ms per minute; ` +
        'each ratio (this build ÷ the baseline) is taken within a round, then its median (min–max).',
      columns: [
        'setting',
        'main µs/chunk',
        'baseline main µs/chunk',
        'main × baseline',
        'audio × baseline',
        'net × baseline',
      ],
      rows: baselineRows,
    });
  }
  return sections;
}

function slim(r) {
  if (!r?.window) return r;
  return { ...r, window: roles(r.window) };
}

async function child(adapter, cfg, ctx) {
  const handle = await adapter.prepare(cfg);
  const startedNs = process.hrtime.bigint();
  const latencies = [];
  let timeline = null;
  let chunks = 0;
  let bytes = 0;
  let counting = false;
  await handle.start((chunk) => {
    const now = process.hrtime.bigint();
    chunks++;
    bytes += chunk.length;
    // The device's period is known once it runs; this costs the first chunk only.
    if (!timeline) timeline = timelineFor(cfg, ctx.stats(), startedNs);
    const ns = timeline.push(chunk, now);
    if (counting && ns !== null) latencies.push(Number(ns) / 1000);
  });
  await sleep(cfg.warmup * 1000);
  const c0 = chunks;
  const b0 = bytes;
  const t0 = process.hrtime.bigint();
  counting = true;
  await ctx.window();
  counting = false;
  const t1 = process.hrtime.bigint();
  const windowChunks = chunks - c0;
  const windowBytes = bytes - b0;
  await handle.stop();
  latencies.sort((a, b) => a - b);
  const wallMs = Number(t1 - t0) / 1e6;
  return {
    windowChunks,
    windowBytes,
    expectedBytes: adapter.id === 'idle' ? 0 : (wallMs / 1000) * cfg.rate * cfg.channels * bytesPerSample(cfg.format),
    count: latencies.length,
    p50: percentile(latencies, 0.5),
    p99: percentile(latencies, 0.99),
    p999: percentile(latencies, 0.999),
    max: latencies.length ? latencies[latencies.length - 1] : null,
    unknown: timeline ? timeline.unknown : 0,
  };
}

module.exports = { run, child };
