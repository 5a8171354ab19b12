'use strict';
// Through a sound server: CPU per minute of audio when the libraries read
// ALSA's `default` device through a private PulseAudio server
// (test/helpers/pulse.js: a null sink with a sine playing into it, its monitor
// the default source) and through a private PipeWire (test/helpers/pipewire.js:
// the same with pipewire, wireplumber and pipewire-pulse), beside the virtual
// microphone, in paired rounds. The server's own processes are measured in
// the same window: their CPU less that of the same server while an idle
// Node.js process runs (the tone keeps every server busy).

const { sleep, median, range, num } = require('./lib/common');
const { roles } = require('./lib/threads');

const CONFIG = {
  key: '48k-stereo-int16-480',
  title: '48 kHz stereo int16, 480 frames (10 ms)',
  rate: 48000,
  channels: 2,
  format: 'int16',
  frames: 480,
};

function cpuMs(d) {
  return (roles(d).totalNs / d.wallNs) * 60000;
}

const spreadOf = (values) => {
  const m = median(values);
  if (m === null) return '–';
  const r = range(values);
  return values.filter((v) => typeof v === 'number').length > 1 ? `${num(m)} (${num(r[0])}–${num(r[1])})` : num(m);
};

async function startServers(ctx) {
  const servers = [{ id: 'vmic', label: 'virtual microphone (ALSA plugin, in the process)', server: null }];
  const pulse = require('../test/helpers/pulse');
  if (pulse.available()) {
    try {
      const s = await pulse.start({ keepBusy: false });
      servers.push({
        id: 'pulseaudio',
        label: 'PulseAudio (ALSA pulse plugin)',
        server: { env: s.env, pids: [s.pid] },
        handle: s,
      });
    } catch (error) {
      ctx.log(`PulseAudio: ${error.message}`);
    }
  } else ctx.log(`PulseAudio: ${pulse.why()}`);
  let pipewire = null;
  try {
    pipewire = require('../test/helpers/pipewire');
  } catch {}
  if (pipewire?.available()) {
    try {
      const s = await pipewire.start({ rate: 48000, channels: 2 });
      const pids = ['pipewire', 'wireplumber', 'pulse'].map((n) => s.pids[n]).filter(Boolean);
      servers.push({
        id: 'pipewire',
        label: 'PipeWire (ALSA pipewire plugin)',
        server: { env: s.env, pids },
        handle: s,
        startMs: s.startMs,
        readyMs: s.readyMs,
      });
    } catch (error) {
      ctx.log(`PipeWire: ${error.message}`);
    }
  } else ctx.log(`PipeWire: ${pipewire ? pipewire.why() : 'no test/helpers/pipewire.js'}`);
  return servers;
}

async function run(ctx) {
  const { serverRuns: runs, serverSeconds: seconds, warmupSeconds: warmup } = ctx.opts;
  const libs = ctx.libs.filter((l) => l.supports(CONFIG) === true);
  const servers = await startServers(ctx);
  const results = new Map();
  const idle = new Map();
  try {
    for (let round = 0; round < runs; round++) {
      for (const src of servers) {
        const entrants = [...libs, ...(src.server ? [{ id: 'idle' }] : [])];
        for (let i = 0; i < entrants.length; i++) {
          const lib = entrants[(i + round) % entrants.length];
          const r = await ctx.child(`servers ${src.id} ${lib.id} (round ${round + 1}/${runs})`, {
            measure: 'servers',
            lib: lib.id,
            cfg: { ...CONFIG, warmup },
            device: { signal: 'silence' },
            server: src.server,
            window: { seconds, pids: src.server ? src.server.pids : [] },
            timeoutMs: (seconds + warmup) * 1000 + 30000,
          });
          const map = lib.id === 'idle' ? idle : results;
          const key = `${src.id}/${lib.id}`;
          if (!map.has(key)) map.set(key, []);
          map.get(key)[round] = r;
        }
      }
    }
  } finally {
    for (const src of servers) if (src.handle) await src.handle.stop().catch(() => {});
  }
  const ok = (r) => r && !r.error && r.window;
  const serverMs = (r) => (r?.serverWindow ? r.serverWindow.reduce((s, d) => s + cpuMs(d), 0) : null);
  const rows = [];
  const values = {};
  for (const src of servers) {
    values[src.id] = { label: src.label };
    const idleRuns = idle.get(`${src.id}/idle`) || [];
    const idleClient = idleRuns.map((r) => (ok(r) ? cpuMs(r.window) : null));
    const idleServer = idleRuns.map((r) => (ok(r) ? serverMs(r) : null));
    const vanteloNet = (results.get(`${src.id}/vantelo`) || []).map((r, i) =>
      ok(r) ? cpuMs(r.window) - (idleClient[i] || 0) : null,
    );
    for (const lib of libs) {
      const list = results.get(`${src.id}/${lib.id}`) || [];
      const client = list.map((r, i) => (ok(r) ? cpuMs(r.window) - (idleClient[i] || 0) : null));
      const server = list.map((r, i) =>
        ok(r) && src.server && idleServer[i] !== null ? serverMs(r) - idleServer[i] : null,
      );
      const ratios = client.map((v, i) => (typeof v === 'number' && vanteloNet[i] > 0 ? v / vanteloNet[i] : null));
      const failed = list.filter((r) => !ok(r));
      const good = list.filter(ok);
      values[src.id][lib.id] = { net: median(client), server: median(server), ownBuffer: Boolean(lib.fixedBuffer) };
      const short = good.filter((r) => r.windowBytes < 0.9 * r.expectedBytes);
      rows.push([
        src.label,
        lib.label,
        spreadOf(client),
        lib.id === 'vantelo' ? '1.00×' : median(ratios) === null ? '–' : `${median(ratios).toFixed(2)}×`,
        src.server ? spreadOf(server) : '–',
        good.length ? num(median(good.map((r) => r.windowChunks / (r.window.wallNs / 1e9)))) : '–',
        [
          failed.length
            ? `${failed.length}/${list.length} failed: ${failed[0] ? failed[0].error || 'no window' : 'no result'}`
            : '',
          short.length ? `delivered less audio than the window holds (${short.length} runs)` : '',
        ]
          .filter(Boolean)
          .join('; '),
      ]);
    }
  }
  const pw = servers.find((s) => s.id === 'pipewire');
  return [
    {
      id: 'servers',
      title: `Through a sound server, ${CONFIG.title}`,
      note:
        `Milliseconds of CPU per minute of audio of the capturing process (every thread, read from outside over ${seconds} s after ${warmup} s of warm-up, less an idle Node.js process in the same round), reading ALSA's \`default\` device, and of the sound server's processes in the same window (less the same server while the idle process runs: the server plays a tone into its null sink, whose monitor is the default source). ` +
        `Median (min–max) over ${runs} round(s); ratio: over vantelo's, same round and source.` +
        (pw
          ? ` PipeWire started in ${num(pw.startMs)} ms, tone playing after ${num(pw.readyMs)} ms.`
          : ' PipeWire: not available in this run.'),
      columns: ['source', 'library', 'process ms/min', '× vantelo', 'server ms/min', 'chunks/s', 'notes'],
      rows,
      values,
      raw: { results: Object.fromEntries(results), idle: Object.fromEntries(idle) },
    },
  ];
}

async function child(adapter, cfg, ctx) {
  const handle = await adapter.prepare(cfg);
  let chunks = 0;
  let bytes = 0;
  await handle.start((chunk) => {
    chunks++;
    bytes += chunk.length;
  });
  await sleep(cfg.warmup * 1000);
  const c0 = chunks;
  const b0 = bytes;
  const t0 = process.hrtime.bigint();
  await ctx.window();
  const wallMs = Number(process.hrtime.bigint() - t0) / 1e6;
  const windowChunks = chunks - c0;
  const windowBytes = bytes - b0;
  await handle.stop();
  return {
    windowChunks,
    windowBytes,
    expectedBytes: adapter.id === 'idle' ? 0 : (wallMs / 1000) * cfg.rate * cfg.channels * 2,
  };
}

module.exports = { run, child };
