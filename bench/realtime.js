'use strict';
// Real-time safety: 384 kHz mono int16 with 64-frame buffers (6000 callbacks
// a second) while the JavaScript thread is busy half of the time (10 ms of
// busy loop in every 20 ms). The audio thread must keep reading regardless:
// the virtual microphone counts an overrun whenever its buffer fills.

const { sleep, median, num, deviceNote } = require('./lib/common');

const CONFIG = { rate: 384000, channels: 1, format: 'int16', frames: 64 };
const CYCLE_MS = 20;
const BUSY_MS = 10;

async function run(ctx) {
  const { realtimeSeconds: seconds } = ctx.opts;
  const rows = [];
  const raw = {};
  for (const lib of ctx.libs) {
    const supported = lib.supports(CONFIG);
    if (supported !== true) {
      rows.push([lib.label, '–', '–', '–', '–', '–', `n/a: ${supported}`]);
      continue;
    }
    const r = await ctx.child(`realtime ${lib.id}`, {
      measure: 'realtime',
      lib: lib.id,
      cfg: { ...CONFIG, seconds },
      device: { signal: 'silence' },
      timeoutMs: seconds * 1000 + 60000,
    });
    raw[lib.id] = r;
    if (r.error) {
      rows.push([lib.label, '–', '–', '–', '–', '–', `failed: ${r.error}`]);
      continue;
    }
    const notes = [
      `ALSA period ${r.stats.periodSize} × ${r.stats.bufferSize / r.stats.periodSize}`,
      deviceNote(r.stats, CONFIG),
    ];
    // Bytes the device produced, in the format the library delivers.
    const expected = r.stats.framesProduced * (CONFIG.rate / r.stats.rate) * CONFIG.channels * 2;
    rows.push([
      lib.label,
      String(r.stats.overrunsReal),
      String(r.stats.framesDropped),
      `${num((100 * r.bytes) / expected, 1)} %`,
      `${num(100 * r.busyShare, 1)} %`,
      num(r.maxLoopGapMs),
      notes.filter(Boolean).join('; '),
    ]);
  }
  return [
    {
      id: 'realtime',
      title: `Real-time safety, 384 kHz mono int16, 64 frames per buffer, JavaScript busy ${BUSY_MS} ms of every ${CYCLE_MS} ms`,
      note: `One run of ${seconds} s per library. Overruns and dropped frames as counted by the virtual microphone; "delivered": audio bytes that reached the callback over the bytes the device produced in the same time; "busy": share of the time the JavaScript thread spent in its busy loop; "longest gap": the longest time between two busy slices (10 ms when nothing else holds the thread). Every figure is from one run; median busy share ${num(100 * median(Object.values(raw).map((r) => r.busyShare)), 1)} %.`,
      columns: ['library', 'overruns', 'frames dropped', 'delivered', 'busy', 'longest gap ms', 'notes'],
      rows,
      values: Object.fromEntries(
        Object.entries(raw).map(([id, r]) => [id, { overruns: r.error ? null : r.stats.overrunsReal }]),
      ),
      raw,
    },
  ];
}

async function child(adapter, cfg) {
  const handle = await adapter.prepare(cfg);
  let total = 0;
  await handle.start((chunk) => {
    total += chunk.length;
  });
  const t0 = process.hrtime.bigint();
  const end = t0 + BigInt(cfg.seconds * 1e9);
  const cycle = BigInt(CYCLE_MS * 1e6);
  let busy = 0n;
  let maxGap = 0n;
  let last = t0;
  await new Promise((resolve) => {
    const tick = () => {
      const start = process.hrtime.bigint();
      if (start - last > maxGap) maxGap = start - last;
      if (start >= end) return resolve();
      const until = start + BigInt(BUSY_MS * 1e6);
      let now = start;
      while (now < until) now = process.hrtime.bigint();
      busy += now - start;
      last = now;
      const next = t0 + ((now - t0) / cycle + 1n) * cycle;
      setTimeout(tick, Number(next - now) / 1e6);
    };
    tick();
  });
  const elapsed = process.hrtime.bigint() - t0;
  await handle.stop();
  await sleep(200); // what was queued before the stop
  return {
    bytes: total,
    busyShare: Number(busy) / Number(elapsed),
    maxLoopGapMs: Number(maxGap) / 1e6,
  };
}

module.exports = { run, child };
