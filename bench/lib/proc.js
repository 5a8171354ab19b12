'use strict';
// CPU time and memory of this process and everything it spawned (arecord,
// sox), read from /proc.

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

let ticksPerSecond = 100;
try {
  ticksPerSecond = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim()) || 100;
} catch {}
const PAGE = 4096;

// Fields of /proc/<pid>/stat after the command name, which may hold spaces.
function statFields(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null;
  }
}

function descendants(root) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    const f = statFields(entry);
    if (!f) continue;
    const ppid = Number(f[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(entry));
  }
  const out = [];
  const queue = [root];
  while (queue.length) {
    for (const child of children.get(queue.shift()) || []) {
      out.push(child);
      queue.push(child);
    }
  }
  return out;
}

// User + system milliseconds of this process, all threads (microsecond
// resolution), and of its live descendants (clock ticks). Kept apart so that
// a measurement can leave the cost of scanning /proc outside its window.
function selfCpuMs() {
  const u = process.cpuUsage();
  return (u.user + u.system) / 1000;
}

function childrenCpuMs() {
  let ms = 0;
  for (const pid of descendants(process.pid)) {
    const f = statFields(pid);
    if (f) ms += ((Number(f[11]) + Number(f[12])) * 1000) / ticksPerSecond;
  }
  return ms;
}

// Resident bytes of this process, and of its descendants.
function treeRss() {
  const self = process.memoryUsage.rss();
  let children = 0;
  for (const pid of descendants(process.pid)) {
    const f = statFields(pid);
    if (f) children += Number(f[21]) * PAGE;
  }
  return { self, children };
}

module.exports = { selfCpuMs, childrenCpuMs, treeRss, descendants };
