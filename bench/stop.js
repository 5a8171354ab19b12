'use strict';
// How long stop() takes, for vantelo (and, with --baseline, an earlier
// build in the same run): at the defaults and with 65536-frame buffers at
// 16 kHz and at 1 kHz, where a stop that waits for the current period to
// end waits up to 4 s and 65 s. Each figure is one fresh process; a stop
// that takes longer than the limit is reported as "> limit".

const path = require('node:path');
const { sleep, median, num } = require('./lib/common');

const SETTINGS = [
  { key: 'defaults', title: 'defaults (16 kHz mono int16, 1600 frames: 100 ms)', cfg: {}, samples: 3 },
  {
    key: '16k-65536',
    title: '16 kHz mono int16, 65536 frames (4.1 s)',
    cfg: { rate: 16000, frames: 65536 },
    samples: 1,
  },
  { key: '1k-65536', title: '1 kHz mono int16, 65536 frames (65.5 s)', cfg: { rate: 1000, frames: 65536 }, samples: 1 },
];
const RUNNING_MS = 300;

async function run(ctx) {
  if (!ctx.libs.some((l) => l.id === 'vantelo')) return [];
  const limit = ctx.opts.stopLimitSeconds;
  const builds = [{ label: 'vantelo', root: null }];
  if (ctx.baseline) builds.push({ label: `vantelo, baseline (${path.basename(ctx.baseline)})`, root: ctx.baseline });
  const results = {};
  for (const setting of SETTINGS) {
    for (const build of builds) {
      const list = [];
      for (let s = 0; s < (ctx.opts.quick ? 1 : setting.samples); s++) {
        const r = await ctx.child(`stop ${setting.key} ${build.label} (${s + 1})`, {
          measure: 'stop',
          lib: 'vantelo',
          root: build.root,
          cfg: { ...setting.cfg, runningMs: RUNNING_MS },
          device: { signal: 'silence' },
          timeoutMs: RUNNING_MS + limit * 1000 + 5000,
        });
        list.push(r);
      }
      results[`${setting.key}/${build.label}`] = list;
    }
  }
  const cell = (list) => {
    const good = list.filter((r) => r && !r.error);
    if (good.length) return num(median(good.map((r) => r.stopMs)));
    const timedOut = list.some((r) => r && /timed out/.test(r.error || ''));
    return timedOut ? `> ${num(limit * 1000)}` : `failed: ${list[0]?.error || 'no result'}`;
  };
  return [
    {
      id: 'stop',
      title: 'stop() after 300 ms of capture',
      note: `Milliseconds that \`stop()\` blocks the JavaScript thread, ${RUNNING_MS} ms after \`start()\`, the paced device; median over 3 fresh processes at the defaults, one process each with 65536 frames. Limit ${limit} s.`,
      columns: ['setting', ...builds.map((b) => `${b.label} ms`)],
      rows: SETTINGS.map((s) => [s.title, ...builds.map((b) => cell(results[`${s.key}/${b.label}`]))]),
      values: Object.fromEntries(
        SETTINGS.map((s) => [
          s.key,
          median((results[`${s.key}/vantelo`] || []).filter((r) => r && !r.error).map((r) => r.stopMs)),
        ]),
      ),
      baseline: ctx.baseline ? SETTINGS.map((s) => cell(results[`${s.key}/${builds[1].label}`])) : null,
      raw: results,
    },
  ];
}

async function child(adapter, cfg) {
  const { Vantelo } = adapter.load();
  const device = Vantelo.devices().find((d) => d.name === cfg.device);
  const options = { device: device.index };
  if (cfg.rate) options.sampleRate = cfg.rate;
  if (cfg.frames) options.framesPerBuffer = cfg.frames;
  const mic = new Vantelo(options);
  mic.start(() => {});
  await sleep(cfg.runningMs);
  const t0 = process.hrtime.bigint();
  mic.stop();
  return { stopMs: Number(process.hrtime.bigint() - t0) / 1e6 };
}

module.exports = { run, child };
