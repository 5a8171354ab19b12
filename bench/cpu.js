'use strict';
// CPU cost per minute of audio: user + system time of the whole process tree
// (the Node process with all its threads, and any recorder it spawned) while
// capturing from the paced device, less that of an idle Node process
// measured in the same round, scaled to 60 s.

const { CONFIGS, deviceNote, sleep, median, ratio, num, fmtRatio } = require('./lib/common');
const { selfCpuMs, childrenCpuMs } = require('./lib/proc');

async function run(ctx) {
  const { runs, cpuSeconds: seconds, warmupSeconds: warmup } = ctx.opts;
  const timeoutMs = (seconds + warmup) * 1000 + 30000;
  const results = new Map();
  const idle = [];
  const put = (key, round, r) => {
    if (!results.has(key)) results.set(key, []);
    results.get(key)[round] = r;
  };
  for (let round = 0; round < runs; round++) {
    idle[round] = await ctx.child(`cpu idle baseline (run ${round + 1}/${runs})`, {
      measure: 'cpu',
      lib: 'idle',
      cfg: { ...CONFIGS[0], seconds, warmup },
      timeoutMs,
    });
    for (const config of CONFIGS) {
      for (const lib of ctx.libs) {
        if (lib.supports(config) !== true) continue;
        const r = await ctx.child(`cpu ${config.key} ${lib.id} (run ${round + 1}/${runs})`, {
          measure: 'cpu',
          lib: lib.id,
          cfg: { ...config, seconds, warmup },
          device: { signal: 'silence' },
          timeoutMs,
        });
        put(`${config.key}/${lib.id}`, round, r);
      }
    }
  }

  const perMinute = (r) => (r && !r.error ? (r.cpuMs / r.wallMs) * 60000 : null);
  const idlePerMinute = idle.map(perMinute);
  const sections = CONFIGS.map((config) => {
    const gross = (lib) => (results.get(`${config.key}/${lib.id}`) || []).map(perMinute);
    const net = (lib) =>
      gross(lib).map((g, i) => (g === null || idlePerMinute[i] === null ? null : g - idlePerMinute[i]));
    const reference = net({ id: 'vantelo' });
    const rows = ctx.libs.map((lib) => {
      const supported = lib.supports(config);
      if (supported !== true) return [lib.label, '–', '–', '–', '–', '–', `n/a: ${supported}`];
      const list = results.get(`${config.key}/${lib.id}`) || [];
      const good = list.filter((r) => r && !r.error);
      const notes = [good.length ? deviceNote(good[0].stats, config) : ''];
      const failed = list.filter((r) => !r || r.error);
      if (failed.length)
        notes.push(`${failed.length}/${list.length} runs failed: ${failed[0] ? failed[0].error : 'no result'}`);
      const short = list.filter((r) => r && !r.error && r.bytes < 0.9 * r.expectedBytes);
      if (short.length) notes.push(`delivered less audio than captured (${short.length} runs)`);
      const n = median(net(lib));
      return [
        lib.label,
        num(n),
        num(median(gross(lib))),
        n === null ? '–' : `${((n / 60000) * 100).toFixed(2)} %`,
        lib.id === 'vantelo' ? '1.00×' : fmtRatio(ratio(net(lib), reference)),
        good.length && good[0].stats
          ? `${good[0].stats.periodSize} × ${good[0].stats.bufferSize / good[0].stats.periodSize}`
          : '–',
        notes.filter(Boolean).join('; '),
      ];
    });
    return {
      id: `cpu/${config.key}`,
      title: `CPU per minute of audio, ${config.title}`,
      note: `Milliseconds of CPU (user + system, process tree) per 60 s of captured audio; medians over ${runs} run(s) of ${seconds} s. Net: less the idle Node.js baseline of the same round (median ${num(median(idlePerMinute))} ms/min). Ratio: the library's net figure over vantelo's, same round.`,
      columns: ['library', 'net ms/min', 'gross ms/min', 'of one core', 'ratio', 'ALSA period × periods', 'notes'],
      rows,
      values: Object.fromEntries(
        ctx.libs.map((lib) => [lib.id, { net: median(net(lib)), ownBuffer: Boolean(lib.fixedBuffer) }]),
      ),
      raw: {
        idle,
        ...Object.fromEntries(ctx.libs.map((lib) => [lib.id, results.get(`${config.key}/${lib.id}`) || null])),
      },
    };
  });
  return sections;
}

async function child(adapter, cfg) {
  const handle = await adapter.prepare(cfg);
  let bytes = 0;
  let chunks = 0;
  await handle.start((chunk) => {
    chunks++;
    bytes += chunk.length;
  });
  await sleep(cfg.warmup * 1000);
  const children0 = childrenCpuMs();
  const self0 = selfCpuMs();
  const t0 = process.hrtime.bigint();
  const bytes0 = bytes;
  await sleep(cfg.seconds * 1000);
  const self1 = selfCpuMs();
  const t1 = process.hrtime.bigint();
  const bytes1 = bytes;
  const children1 = childrenCpuMs();
  await handle.stop();
  const wallMs = Number(t1 - t0) / 1e6;
  return {
    cpuMs: self1 - self0 + children1 - children0,
    wallMs,
    chunks,
    bytes: bytes1 - bytes0,
    expectedBytes:
      adapter.id === 'idle' ? 0 : (wallMs / 1000) * cfg.rate * cfg.channels * (cfg.format === 'float32' ? 4 : 2),
  };
}

module.exports = { run, child };
