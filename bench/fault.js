'use strict';
// After a device fault: the CPU the process burns from the moment the
// device fails (the virtual microphone's `unplugAfterFrames`, an unplugged device: state
// DISCONNECTED, POLLERR, -ENODEV) until the capture has ended, read from
// outside per thread over a bounded window, and when the capture ended
// (vantelo: isOpen() false). With --baseline, an earlier build of vantelo
// runs too, in the same round.

const path = require('node:path');
const { CONFIGS, sleep, median, num } = require('./lib/common');
const { roles } = require('./lib/threads');

const CONFIG = CONFIGS[1]; // 48 kHz stereo float32, 480 frames
const FAIL_AFTER_SECONDS = 1;

function entrants(ctx) {
  const list = ctx.libs.map((lib) => ({ lib, label: lib.label, root: null }));
  if (ctx.baseline && ctx.libs.some((l) => l.id === 'vantelo')) {
    list.splice(1, 0, {
      lib: ctx.libs.find((l) => l.id === 'vantelo'),
      label: `vantelo, baseline (${path.basename(ctx.baseline)})`,
      root: ctx.baseline,
    });
  }
  return list.filter((e) => e.lib.supports(CONFIG) === true);
}

async function run(ctx) {
  const { faultSeconds: seconds } = ctx.opts;
  const samples = Math.max(1, Math.min(3, ctx.opts.runs));
  const rows = [];
  const raw = {};
  const results = new Map();
  for (let s = 0; s < samples; s++) {
    for (const e of entrants(ctx)) {
      const r = await ctx.child(`fault ${e.label} (${s + 1}/${samples})`, {
        measure: 'fault',
        lib: e.lib.id,
        root: e.root,
        cfg: { ...CONFIG, windowSeconds: seconds },
        device: { signal: 'silence', unplugAfterFrames: CONFIG.rate * FAIL_AFTER_SECONDS },
        window: { seconds },
        timeoutMs: (seconds + FAIL_AFTER_SECONDS) * 1000 + 60000,
      });
      if (!results.has(e.label)) results.set(e.label, []);
      results.get(e.label).push(r);
    }
  }
  for (const e of entrants(ctx)) {
    const list = results.get(e.label) || [];
    raw[e.label] = list.map((r) => (r?.window ? { ...r, window: roles(r.window) } : r));
    const good = list.filter((r) => r && !r.error && r.window);
    const failed = list.filter((r) => !r || r.error || !r.window);
    const core = good.map((r) => roles(r.window).totalNs / r.window.wallNs);
    const busiest = good.map((r) => {
      const ro = roles(r.window);
      return Math.max(ro.main ? ro.main.ns : 0, ro.audio ? ro.audio.ns : 0) / r.window.wallNs;
    });
    const ended = good.map((r) => r.endedMs);
    const endedCount = ended.filter((x) => typeof x === 'number').length;
    rows.push([
      e.label,
      good.length ? `${num(100 * median(core))} %` : '–',
      good.length ? `${num(100 * median(busiest))} %` : '–',
      good.length ? `${endedCount}/${good.length}` : '–',
      endedCount ? num(median(ended)) : good.length && e.lib.id === 'vantelo' ? `> ${num(seconds * 1000)}` : '–',
      good.length ? num(median(good.map((r) => r.chunksBefore)), 0) : '–',
      [
        e.lib.id !== 'vantelo' ? 'no end signal read (isOpen() is vantelo\u2019s)' : '',
        failed.length ? `${failed.length} failed: ${failed[0] ? failed[0].error || 'no window' : 'no result'}` : '',
      ]
        .filter(Boolean)
        .join('; '),
    ]);
  }
  return [
    {
      id: 'fault',
      title: `After a device fault, ${CONFIG.title}`,
      note: `The device fails (unplugged: DISCONNECTED, POLLERR, -ENODEV) after ${FAIL_AFTER_SECONDS} s of audio. CPU of the whole process (every thread, read from outside) over the ${seconds} s from the fault, as a share of one core, and of its busiest thread; "ended": captures whose end was seen in that window (vantelo: \`isOpen()\` false, polled every 20 ms) and the median time from the fault to it; "chunks": delivered before the fault. Medians over ${samples} run(s).`,
      columns: ['library', 'CPU after the fault', 'busiest thread', 'ended', 'fault to end ms', 'chunks', 'notes'],
      rows,
      values: Object.fromEntries(
        entrants(ctx).map((e) => {
          const ok = (results.get(e.label) || []).filter((r) => r && !r.error && r.window);
          return [
            e.root ? 'baseline' : e.lib.id,
            ok.length ? median(ok.map((r) => roles(r.window).totalNs / r.window.wallNs)) : null,
          ];
        }),
      ),
      raw,
    },
  ];
}

async function child(adapter, cfg, ctx) {
  const handle = await adapter.prepare(cfg);
  let chunks = 0;
  await handle.start(() => {
    chunks++;
  });
  const deadline = Date.now() + 10000;
  let stats = ctx.stats();
  while (!(stats && stats.faults > 0) && Date.now() < deadline) {
    await sleep(5);
    stats = ctx.stats();
  }
  if (!(stats && stats.faults > 0)) throw new Error('the device did not fail');
  const chunksBefore = chunks;
  const fault = process.hrtime.bigint();
  let endedMs = null;
  const watch = setInterval(() => {
    if (endedMs === null && handle.isOpen && !handle.isOpen()) endedMs = Number(process.hrtime.bigint() - fault) / 1e6;
  }, 20);
  await ctx.window();
  clearInterval(watch);
  // A capture that never ended may not stop either (PortAudio's lock).
  setTimeout(() => process.exit(0), 3000).unref();
  // Some libraries throw when stopping a device that is gone; that is not the figure.
  if (endedMs === null)
    await Promise.race([
      Promise.resolve()
        .then(() => handle.stop())
        .catch(() => {}),
      sleep(2000),
    ]);
  return { chunksBefore, endedMs };
}

module.exports = { run, child };
