'use strict';
// Per-thread CPU and context switches of a process and everything it
// spawned, read from outside it (the measured process does no work for the
// measurement): /proc/PID/task/*/schedstat gives the nanoseconds each thread
// ran, /proc/PID/task/*/status its voluntary and involuntary switches.

const fs = require('node:fs');
const { descendants } = require('./proc');

function read(file) {
  try {
    return fs.readFileSync(file, 'utf8');
  } catch {
    return null;
  }
}

function tasks(pid) {
  const out = [];
  let tids;
  try {
    tids = fs.readdirSync(`/proc/${pid}/task`);
  } catch {
    return out;
  }
  for (const tid of tids) {
    const sched = read(`/proc/${pid}/task/${tid}/schedstat`);
    const status = read(`/proc/${pid}/task/${tid}/status`);
    if (!sched || !status) continue;
    const field = (name) => Number((status.match(new RegExp(`^${name}:\\s*(\\d+)`, 'm')) || [])[1] || 0);
    out.push({
      pid: Number(pid),
      tid: Number(tid),
      name: (read(`/proc/${pid}/task/${tid}/comm`) || '').trim(),
      ns: Number(sched.split(' ')[0]),
      switches: field('voluntary_ctxt_switches') + field('nonvoluntary_ctxt_switches'),
      involuntary: field('nonvoluntary_ctxt_switches'),
    });
  }
  return out;
}

// Every thread of pid and of its descendants (recorders), keyed by tid.
function sample(pid) {
  const map = new Map();
  for (const p of [pid, ...descendants(pid)]) for (const t of tasks(p)) map.set(t.tid, t);
  return { at: process.hrtime.bigint(), root: pid, threads: map };
}

// What each thread did between two samples. Threads that appeared in
// between count from zero; threads that ended are lost (their time with them).
function diff(a, b) {
  const threads = [];
  for (const [tid, t] of b.threads) {
    const before = a.threads.get(tid);
    threads.push({
      ...t,
      ns: t.ns - (before ? before.ns : 0),
      switches: t.switches - (before ? before.switches : 0),
      involuntary: t.involuntary - (before ? before.involuntary : 0),
      child: t.pid !== b.root,
      main: t.tid === b.root,
    });
  }
  return { wallNs: Number(b.at - a.at), threads };
}

// The roles the tables show: the main thread, the busiest other thread of
// the process (for the PortAudio and RtAudio libraries, their audio thread;
// for the floor, its timer thread), every other thread together, and spawned
// recorder processes. `main` may be named instead (the floor's consumer).
function roles(d, { mainName } = {}) {
  const own = d.threads.filter((t) => !t.child);
  const main = mainName ? own.find((t) => t.name === mainName) : own.find((t) => t.main);
  const rest = own.filter((t) => t !== main).sort((x, y) => y.ns - x.ns);
  const audio = rest[0] || null;
  const sum = (list, key) => list.reduce((s, t) => s + t[key], 0);
  const others = rest.slice(1);
  const children = d.threads.filter((t) => t.child);
  return {
    wallNs: d.wallNs,
    totalNs: sum(d.threads, 'ns'),
    main: main ? { ns: main.ns, switches: main.switches, name: main.name } : null,
    audio: audio ? { ns: audio.ns, switches: audio.switches, name: audio.name } : null,
    others: { ns: sum(others, 'ns'), switches: sum(others, 'switches'), count: others.length },
    children: {
      ns: sum(children, 'ns'),
      switches: sum(children, 'switches'),
      count: new Set(children.map((t) => t.pid)).size,
    },
  };
}

module.exports = { sample, diff, roles };
