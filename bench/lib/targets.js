'use strict';
// The figures the project aims for, read from a run's sections. A report,
// not a test: a miss is printed, never turned into an exit status.

const { num } = require('./common');

const mark = (ok) => (ok === null ? 'not measured:' : ok ? 'met:' : 'MISSED:');

// The lowest figure among the peers; ownBuffer false: only among those that
// deliver the buffer size asked for (the recorders use arecord's or sox's).
function bestPeer(values, key, ownBuffer = true) {
  let best = null;
  for (const [id, v] of Object.entries(values)) {
    if (id === 'vantelo' || v[key] === null || v[key] === undefined || (!ownBuffer && v.ownBuffer)) continue;
    if (!best || v[key] < best.value) best = { id, value: v[key] };
  }
  return best;
}

function evaluate(sections) {
  const byId = Object.fromEntries(sections.map((s) => [s.id, s]));
  const out = [];

  const tenMs = byId['latency/48k-stereo-float32-480'];
  if (tenMs) {
    const p99 = tenMs.values.vantelo?.p99;
    out.push(
      `${mark(p99 === null || p99 === undefined ? null : p99 <= 500)} latency p99 at 10 ms buffers within 0.5 ms of the period boundary (vantelo ${num(p99)} µs)`,
    );
  }
  const against = (s, key, own, factor, what) => {
    const best = bestPeer(s.values, key);
    if (own === null || own === undefined || !best) return;
    let line = `${mark(own <= best.value / factor)} ${what}, ${s.id.replace(/^[a-z]+\//, '')}: vantelo ${num(own)}, best peer ${best.id} ${num(best.value)} (limit ${num(best.value / factor)})`;
    const sameBuffers = bestPeer(s.values, key, false);
    if (sameBuffers && sameBuffers.id !== best.id) {
      line += `; among peers that deliver the buffer size asked for: best ${sameBuffers.id} ${num(sameBuffers.value)}, ${own <= sameBuffers.value / factor ? 'met' : 'missed'}`;
    }
    out.push(line);
  };
  for (const s of sections.filter((x) => x.id.startsWith('latency/'))) {
    against(s, 'p99', s.values.vantelo?.p99, 3, "latency p99 (µs) at most a third of the best peer's");
  }
  for (const s of sections.filter((x) => x.id.startsWith('cpu/'))) {
    against(s, 'net', s.values.vantelo?.net, 2, "net CPU per minute of audio (ms) at most half of the best peer's");
  }
  const t64 = byId['throughput/64'];
  if (t64) {
    const share = t64.values.ofLimit;
    out.push(
      `${mark(share === null ? null : share >= 0.5)} throughput at 64 frames at least half of the empty-callback limit (vantelo ${num(t64.values.vantelo)} chunks/s, ${share === null ? '–' : `${num(100 * share, 1)} %`} of ${num(t64.values.limit)})`,
    );
  }
  const rt = byId.realtime;
  if (rt) {
    const overruns = rt.values.vantelo ? rt.values.vantelo.overruns : null;
    out.push(
      `${mark(overruns === null ? null : overruns === 0)} zero overruns in the real-time safety run (vantelo ${overruns === null ? '–' : overruns})`,
    );
  }
  return out;
}

module.exports = { evaluate };
