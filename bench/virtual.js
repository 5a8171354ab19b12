'use strict';
// What the virtual microphone itself costs: a paced 48 kHz stereo device
// (vantelo/virtual, `measureCpu`) captured by vantelo, the CPU its own code
// takes in the capturing process (the plugin times its own calls) beside the
// CPU of the whole capturing process, read from outside, in the same window
// of the same run. A second run per round without `measureCpu` shows what the
// timing itself adds.

const { CONFIGS, sleep, median, spread } = require('./lib/common');
const { roles } = require('./lib/threads');

const CONFIG = CONFIGS.find((c) => c.key === '48k-stereo-float32-480');

const perMinute = (ns, seconds) => (ns / 1e6 / seconds) * 60;

async function run(ctx) {
  const { runs, cpuSeconds: seconds, warmupSeconds: warmup } = ctx.opts;
  const timed = [];
  const untimed = [];
  for (let round = 0; round < runs; round++) {
    for (const [list, measureCpu] of [
      [timed, true],
      [untimed, false],
    ]) {
      list.push(
        await ctx.child(`virtual device${measureCpu ? ', timed' : ''} (round ${round + 1}/${runs})`, {
          measure: 'virtual',
          lib: 'vantelo',
          cfg: { ...CONFIG, warmup },
          device: { signal: 'sine', measureCpu },
          window: { seconds },
          timeoutMs: (seconds + warmup) * 1000 + 30000,
        }),
      );
    }
  }
  const ok = (r) => r && !r.error && r.window;
  const processMs = (r) => (ok(r) ? perMinute(roles(r.window).totalNs, r.window.wallNs / 1e9) : null);
  const deviceMs = timed.map((r) => (ok(r) ? perMinute(r.deviceCpuNs, r.audioSeconds) : null));
  const captureMs = timed.map(processMs);
  const share = deviceMs.map((d, i) => (d !== null && captureMs[i] > 0 ? d / captureMs[i] : null));
  const failed = [...timed, ...untimed].filter((r) => !ok(r));
  return [
    {
      id: 'virtual',
      title: `The virtual microphone's own CPU, ${CONFIG.title}, paced`,
      note:
        `Milliseconds of CPU per minute of audio: the device's own code (the time in the plugin's calls, \`measureCpu\`), and the whole process that captures from it with vantelo (every thread, read from outside over ${seconds} s after ${warmup} s of warm-up), in the same window. ` +
        `Median (min–max) over ${runs} round(s); share: the device's over the process's, same round.` +
        (failed.length ? ` ${failed.length} run(s) failed: ${failed[0]?.error ?? 'no window'}.` : ''),
      columns: ['what', 'ms/min', 'share of the capture'],
      rows: [
        [
          'the virtual device (plugin)',
          spread(deviceMs),
          median(share) === null ? '–' : `${(median(share) * 100).toFixed(1)} %`,
        ],
        ['the capturing process (vantelo, all threads)', spread(captureMs), '100 %'],
        ['the capturing process, device not timed', spread(untimed.map(processMs)), '–'],
      ],
      values: { deviceMs: median(deviceMs), captureMs: median(captureMs), share: median(share) },
      raw: { timed, untimed },
    },
  ];
}

async function child(adapter, cfg, ctx) {
  const handle = await adapter.prepare(cfg);
  let chunks = 0;
  await handle.start(() => {
    chunks++;
  });
  await sleep(cfg.warmup * 1000);
  const before = ctx.stats();
  await ctx.window();
  const after = ctx.stats();
  await handle.stop();
  return {
    chunks,
    deviceCpuNs: after.cpuNs - before.cpuNs,
    audioSeconds: (after.framesDelivered - before.framesDelivered) / cfg.rate,
  };
}

module.exports = { run, child };
