'use strict';
// The figures the project aims for, read from a run's sections: each as a
// ratio within one run on this machine. A report, not a test: a miss is
// printed, never turned into an exit status.

const { median, num } = require('./common');

const mark = (ok) => (ok === null || ok === undefined ? 'not measured:' : ok ? 'met:' : 'MISSED:');
const x = (r) => (r === null || r === undefined ? '–' : `${r.toFixed(2)}×`);

// Not peers in a comparison: vantelo itself, an earlier build of it (--baseline) and the floor.
const notPeer = (id) => id === 'vantelo' || id === 'floor' || id === 'baseline';

// The peer with the lowest median figure; sameBuffers: only among those that
// deliver the buffer size asked for (the recorders use arecord's or sox's).
function bestPeer(values, key, sameBuffers) {
  let best = null;
  for (const [id, v] of Object.entries(values)) {
    if (notPeer(id) || !v || typeof v[key] !== 'number' || (sameBuffers && v.ownBuffer)) continue;
    if (!best || v[key] < best.value) best = { id, ...v, value: v[key] };
  }
  return best;
}

// vantelo's figure over the peer's, round by round, then the median.
function roundRatio(own, peer, key) {
  const a = own.perRound[key];
  const b = peer.perRound[key];
  return median(a.map((v, i) => (typeof v === 'number' && b[i] > 0 ? v / b[i] : null)));
}

function evaluate(sections) {
  const byId = Object.fromEntries(sections.map((s) => [s.id, s]));
  const out = [];
  const setting = (s) => s.id.replace(/^[a-z]+\//, '');

  for (const s of sections.filter((e) => e.id.startsWith('cpu/'))) {
    const own = s.values.vantelo;
    if (!own || own.net === null) continue;
    for (const sameBuffers of [true, false]) {
      const best = bestPeer(s.values, 'net', sameBuffers);
      if (!best || (!sameBuffers && best.id === bestPeer(s.values, 'net', true)?.id)) continue;
      const r = roundRatio(own, best, 'net');
      out.push(
        `${mark(r === null ? null : r <= 0.9)} CPU ≤ 0.9× the best peer${sameBuffers ? '' : ' (any buffer size)'}, ${setting(s)}: vantelo ${num(own.net)} ms/min, ${best.id} ${num(best.value)}; ${x(r)} (median of the rounds' ratios)`,
      );
    }
    if (!s.id.endsWith('1600')) {
      out.push(
        `${mark(own.xFloor === null ? null : own.xFloor <= 1.5)} CPU ≤ 1.5× the floor, ${setting(s)}: vantelo ${num(own.net)} ms/min, floor ${num(s.values.floor?.net)}; ${x(own.xFloor)}`,
      );
    }
  }
  for (const s of sections.filter((e) => e.id.startsWith('latency/'))) {
    const own = s.values.vantelo;
    if (!own || own.p99 === null) continue;
    const best = bestPeer(s.values, 'p99', false);
    if (!best) continue;
    const r = roundRatio(own, best, 'p99');
    out.push(
      `${mark(r === null ? null : r <= 1)} latency p99 ≤ the best peer's, ${setting(s)}: vantelo ${num(own.p99)} µs, ${best.id} ${num(best.value)} µs; ${x(r)} (median of the rounds' ratios; floor ${num(s.values.floor?.p99)} µs)`,
    );
  }

  const fastest = (values, pick, keep = () => true) => {
    let best = null;
    for (const [id, v] of Object.entries(values || {})) {
      const value = pick(v);
      if (id === 'vantelo' || typeof value !== 'number' || !keep(v)) continue;
      if (!best || value < best.value) best = { id, value };
    }
    return best;
  };
  // like: what a peer must also do for the comparison to be like for like.
  const noSlower = (what, values, pick, like) => {
    if (!values?.vantelo) return;
    const own = pick(values.vantelo);
    const best = fastest(values, pick);
    if (typeof own !== 'number' || !best) return;
    let line = `${mark(own <= best.value)} ${what} no slower than the fastest peer: vantelo ${num(own)} ms, ${best.id} ${num(best.value)} ms`;
    if (like) {
      const same = fastest(values, pick, like.keep);
      if (same && same.id !== best.id)
        line += `; among peers that ${like.what}: ${same.id} ${num(same.value)} ms, ${own <= same.value ? 'met' : 'missed'}`;
    }
    out.push(line);
  };
  const construct = byId['startup/construct'];
  if (construct)
    noSlower('first new Vantelo()', construct.values, (v) => v?.ms, {
      what: 'initialise their audio library in that call',
      keep: (v) => v.inits,
    });
  const devices = byId['startup/devices'];
  if (devices) {
    const like = { what: 'list the 50 virtual devices', keep: (v) => v.seen === 50 };
    for (const n of [1, 10, 50])
      noSlower(`devices() with ${n} device${n > 1 ? 's' : ''}`, devices.values, (v) => v?.[n], like);
    noSlower('devices() through PulseAudio (system configuration)', devices.values, (v) => v?.pulse, like);
  }
  const first = byId['startup/first-chunk'];
  if (first) noSlower('start() to the first chunk at 10 ms buffers', first.values, (v) => v?.ms);

  const rt = byId.realtime;
  if (rt) {
    const overruns = rt.values.vantelo ? rt.values.vantelo.overruns : null;
    out.push(
      `${mark(overruns === null ? null : overruns === 0)} 0 overruns in the real-time run (vantelo ${overruns === null ? '–' : overruns})`,
    );
  }
  const fault = byId.fault;
  if (fault) {
    const share = fault.values.vantelo;
    out.push(
      `${mark(share === null ? null : share < 0.01)} CPU after a device fault ≈ 0 (under 1 % of a core): vantelo ${share === null ? '–' : `${num(100 * share)} %`} of a core`,
    );
  }
  const stop = byId.stop;
  if (stop) {
    const all = Object.values(stop.values);
    const worst = all.length ? (all.some((v) => typeof v !== 'number') ? Infinity : Math.max(...all)) : null;
    out.push(
      `${mark(worst === null ? null : worst < 5)} stop() under 5 ms at every setting: vantelo ${Object.entries(
        stop.values,
      )
        .map(([k, v]) => `${k} ${typeof v === 'number' ? `${num(v)} ms` : '> limit'}`)
        .join(', ')}`,
    );
  }
  return out;
}

module.exports = { evaluate };
