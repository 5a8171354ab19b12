'use strict';
// The summary table of the top-level README, made from a run's sections:
// vantelo beside the best peer and the floor, each ratio within a round.

const fs = require('node:fs');
const path = require('node:path');
const { num } = require('./common');

const START = '<!-- bench:summary -->';
const END = '<!-- /bench:summary -->';

const x = (r) => (typeof r === 'number' ? `${r.toFixed(2)}×` : '–');
const notPeer = (id) => id === 'vantelo' || id === 'floor' || id === 'baseline';

function best(values, key, sameBuffers) {
  let out = null;
  for (const [id, v] of Object.entries(values || {})) {
    if (notPeer(id) || !v || typeof v[key] !== 'number' || (sameBuffers && v.ownBuffer)) continue;
    if (!out || v[key] < out.v[key]) out = { id, v };
  }
  return out;
}

function roundRatio(a, b, key) {
  const { median } = require('./common');
  return median(
    a.perRound[key].map((v, i) => (typeof v === 'number' && b.perRound[key][i] > 0 ? v / b.perRound[key][i] : null)),
  );
}

function table(sections, { started, minutes, load }) {
  const byId = Object.fromEntries(sections.map((s) => [s.id, s]));
  const rows = [];
  const label = {
    '16k-mono-int16-1600': '16 kHz mono, 100 ms buffers',
    '48k-stereo-float32-480': '48 kHz stereo float32, 10 ms buffers',
    '48k-stereo-int16-64': '48 kHz stereo int16, 64-frame buffers',
  };
  for (const [key, title] of Object.entries(label)) {
    const cpu = byId[`cpu/${key}`];
    if (cpu?.values.vantelo) {
      const v = cpu.values.vantelo;
      const b = best(cpu.values, 'net', true);
      rows.push([
        `CPU, ms per minute of audio, ${title}`,
        num(v.net),
        b ? `${num(b.v.net)} (${b.id}; vantelo ${x(roundRatio(v, b.v, 'net'))})` : '–',
        `${num(cpu.values.floor?.net)} (vantelo ${x(v.xFloor)})`,
        '',
      ]);
    }
    const lat = byId[`latency/${key}`];
    if (lat?.values.vantelo) {
      const v = lat.values.vantelo;
      const b = best(lat.values, 'p99', false);
      rows.push([
        `latency p99, µs, ${title}`,
        num(v.p99),
        b ? `${num(b.v.p99)} (${b.id}; vantelo ${x(roundRatio(v, b.v, 'p99'))})` : '–',
        num(lat.values.floor?.p99),
        '',
      ]);
    }
  }
  const servers = byId.servers;
  if (servers) {
    for (const [id, src] of Object.entries(servers.values)) {
      if (id === 'vmic' || !src.vantelo) continue;
      const b = best(src, 'net', true);
      rows.push([
        `CPU through ${id === 'pipewire' ? 'PipeWire' : 'PulseAudio'}, ms per minute of audio, 48 kHz stereo int16, 10 ms buffers`,
        num(src.vantelo.net),
        b ? `${num(b.v.net)} (${b.id})` : '–',
        '',
        `the server's own: ${num(src.vantelo.server)} ms/min with vantelo`,
      ]);
    }
  }
  const fastest = (values, pick, keep = () => true) => {
    let out = null;
    for (const [id, v] of Object.entries(values || {})) {
      if (id === 'vantelo' || typeof pick(v) !== 'number' || !keep(v)) continue;
      if (!out || pick(v) < out.value) out = { id, value: pick(v) };
    }
    return out;
  };
  const startRow = (title, values, pick, keep) => {
    if (!values?.vantelo) return;
    const f = fastest(values, pick, keep);
    rows.push([title, num(pick(values.vantelo)), f ? `${num(f.value)} (${f.id})` : '–', '', '']);
  };
  const c = byId['startup/construct'];
  if (c)
    startRow(
      'first `new Vantelo()`, ms (peers: the first call that initialises them)',
      c.values,
      (v) => v?.ms,
      (v) => v.inits,
    );
  const d = byId['startup/devices'];
  if (d) {
    for (const n of [1, 10, 50])
      startRow(
        `\`devices()\` with ${n} device${n > 1 ? 's' : ''}, ms (peers that list them all)`,
        d.values,
        (v) => v?.[n],
        (v) => v.seen === 50,
      );
    startRow(
      '`devices()` through PulseAudio and the system configuration, ms',
      d.values,
      (v) => v?.pulse,
      (v) => v.seen === 50,
    );
  }
  const f = byId['startup/first-chunk'];
  if (f) startRow('`start()` to the first chunk at 10 ms buffers, ms', f.values, (v) => v?.ms);
  const fault = byId.fault;
  const before = (text) => (text ? `before (baseline build): ${text}` : '');
  if (fault && typeof fault.values.vantelo === 'number') {
    const peers = Object.entries(fault.values).filter(
      ([id, v]) => id !== 'vantelo' && id !== 'baseline' && typeof v === 'number',
    );
    rows.push([
      'CPU after a device fault, % of a core',
      num(100 * fault.values.vantelo),
      peers.map(([id, v]) => `${num(100 * v)} (${id})`).join(', '),
      '',
      before(typeof fault.values.baseline === 'number' ? `${num(100 * fault.values.baseline)}` : ''),
    ]);
  }
  const stop = byId.stop;
  if (stop)
    rows.push([
      '`stop()`, ms: defaults / 16 kHz 65536 frames / 1 kHz 65536 frames',
      Object.values(stop.values)
        .map((v) => (typeof v === 'number' ? num(v) : '> limit'))
        .join(' / '),
      '',
      '',
      before(stop.baseline ? stop.baseline.join(' / ') : ''),
    ]);
  const rt = byId.realtime;
  if (rt?.values.vantelo) {
    const peers = Object.entries(rt.values).filter(
      ([id, v]) => id !== 'vantelo' && v && typeof v.overruns === 'number',
    );
    rows.push([
      'overruns at 384 kHz, 64 frames, JavaScript busy half the time',
      String(rt.values.vantelo.overruns),
      peers.map(([id, v]) => `${v.overruns} (${id})`).join(', '),
      '',
      '',
    ]);
  }
  return [
    `From the run of ${new Date(started).toISOString().slice(0, 16).replace('T', ' ')} UTC (${num(minutes, 1)} minutes; load average ${load}); every table, the spreads over rounds and the method: [bench/results/latest.md](bench/results/latest.md), [bench/README.md](bench/README.md). Ratios are taken within a round (every library once per round), then their median.`,
    '',
    '| | vantelo | best peer | floor | notes |',
    '|---|---:|---:|---:|---|',
    ...rows.map((r) => `| ${r.join(' | ')} |`),
  ].join('\n');
}

function updateReadme(text) {
  const file = path.resolve(__dirname, '..', '..', 'README.md');
  const readme = fs.readFileSync(file, 'utf8');
  const a = readme.indexOf(START);
  const b = readme.indexOf(END);
  if (a < 0 || b < a) throw new Error(`README.md has no ${START} … ${END} block`);
  fs.writeFileSync(file, `${readme.slice(0, a + START.length)}\n${text}\n${readme.slice(b)}`);
}

module.exports = { table, updateReadme };
