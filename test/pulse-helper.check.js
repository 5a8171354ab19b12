'use strict';

// Self-check for test/helpers/pulse.js: run with `node test/pulse-helper.check.js`.
// Captures through ALSA's `default` with arecord, kills the server mid-capture once,
// and makes sure nothing is left behind. Exits non-zero when a check fails.

const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const pulse = require('./helpers/pulse');

const RATE = 16000;
const BYTES_PER_SEC = RATE * 2;
const failures = [];

function check(ok, what) {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures.push(what);
}

const ms = (t) => `${t.toFixed(1)} ms`;
const now = () => Number(process.hrtime.bigint()) / 1e6;
const sleep = (t) => new Promise((resolve) => setTimeout(resolve, t));

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch (e) {
    return e.code === 'EPERM';
  }
  // A zombie still answers signal 0.
  try {
    return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Runs arecord on `default` and records when its bytes arrive.
function capture(srv, seconds, { killAfterMs } = {}) {
  return new Promise((resolve) => {
    const t0 = now();
    const child = spawn('arecord', ['-q', '-D', 'default', '-f', 'S16_LE', '-r', String(RATE), '-c', '1',
      '-d', String(seconds), '-t', 'raw',
      // 100 ms periods, a whole number of the server's 10 ms blocks, so reads come evenly.
      '--period-size=1600', '--buffer-size=6400'], { env: srv.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const chunks = [];
    const arrivals = [];
    let stderr = '';
    let killedAt = null;
    let killed = Promise.resolve();
    child.stdout.on('data', (d) => { chunks.push(d); arrivals.push({ t: now() - t0, n: d.length }); });
    child.stderr.on('data', (d) => { stderr += d; });
    if (killAfterMs !== undefined) {
      killed = new Promise((done) => setTimeout(() => { killedAt = now() - t0; srv.kill().then(done); }, killAfterMs));
    }
    // A client that hangs after the server dies must not hang the check.
    const guard = setTimeout(() => child.kill('SIGKILL'), (seconds + 10) * 1000);
    child.on('error', (e) => { stderr += String(e); });
    child.on('close', async (code, signal) => {
      clearTimeout(guard);
      const wall = now() - t0;
      // The client can notice before kill() has seen the server reaped.
      await killed;
      resolve({ data: Buffer.concat(chunks), arrivals, stderr, code, signal, wall, killedAt });
    });
  });
}

function analyse(buf) {
  const n = buf.length >> 1;
  let nonzero = 0;
  let peak = 0;
  let crossings = 0;
  let prev = 0;
  for (let i = 0; i < n; i++) {
    const v = buf.readInt16LE(i * 2);
    if (v !== 0) nonzero++;
    if (Math.abs(v) > peak) peak = Math.abs(v);
    if (i > 0 && (prev < 0) !== (v < 0)) crossings++;
    prev = v;
  }
  return { samples: n, nonzero, peak, hz: n ? crossings / 2 / (n / RATE) : 0 };
}

function summarise(label, r) {
  const first = r.arrivals.length ? r.arrivals[0].t : NaN;
  const last = r.arrivals.length ? r.arrivals[r.arrivals.length - 1].t : NaN;
  const steady = r.arrivals.length > 1 ? (r.data.length - r.arrivals[0].n) / ((last - first) / 1000) : NaN;
  const a = analyse(r.data);
  console.log(`  ${label}: first data after ${ms(first)}, ${r.data.length} bytes in ${r.arrivals.length} reads, ` +
    `${Math.round(r.data.length / (r.wall / 1000))} B per wall second overall, ${Math.round(steady)} B/s between first and last read, ` +
    `wall ${ms(r.wall)}; peak ${a.peak}, ${(100 * a.nonzero / (a.samples || 1)).toFixed(1)}% non-zero samples, ~${a.hz.toFixed(1)} Hz`);
  return { first, steady, ...a };
}

// A child Node process that starts a server and then ends as told; reports the server's pid and dir.
function orphanRun(mode) {
  const helper = JSON.stringify(path.join(__dirname, 'helpers', 'pulse.js'));
  const code = `
    const pulse = require(${helper});
    pulse.start({ keepBusy: true }).then((srv) => {
      process.stdout.write(JSON.stringify({ pid: srv.pid, busy: srv.keepBusyPid, dir: srv.dir }) + '\\n');
      if (${JSON.stringify(mode)} === 'exit') process.exit(0);
      setInterval(() => {}, 1000);
    });`;
  return new Promise((resolve) => {
    const child = spawn(process.execPath, ['-e', code], { stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      if (mode === 'sigkill' && out.includes('\n')) child.kill('SIGKILL');
    });
    child.on('close', () => resolve(JSON.parse(out)));
  });
}

async function waitGone(pids, timeout) {
  const end = now() + timeout;
  while (pids.some(alive) && now() < end) await sleep(10);
  return !pids.some(alive);
}

async function main() {
  if (!pulse.available()) {
    console.log(`skipped: ${pulse.why()}`);
    return;
  }
  if (spawnSync('arecord', ['--version']).error) {
    console.log('skipped: arecord (alsa-utils) is not installed');
    return;
  }
  check(pulse.why() === '', 'why() is empty when available');

  // start() cost, keep-busy and not.
  for (const keepBusy of [true, false]) {
    const times = [];
    for (let i = 0; i < 5; i++) {
      const t = now();
      const s = await pulse.start({ frequency: 440, keepBusy });
      times.push(now() - t);
      await s.stop();
    }
    times.sort((a, b) => a - b);
    console.log(`  start({ keepBusy: ${keepBusy} }) x5: min ${ms(times[0])}, median ${ms(times[2])}, max ${ms(times[4])}`);
  }

  const t = now();
  const srv = await pulse.start({ frequency: 440, keepBusy: true });
  console.log(`  start(): ${ms(now() - t)}, pid ${srv.pid}, keep-busy parec pid ${srv.keepBusyPid}, dir ${srv.dir}`);
  const rtMode = fs.statSync(srv.env.XDG_RUNTIME_DIR).mode & 0o777;
  check(rtMode === 0o700, `XDG_RUNTIME_DIR is mode 0700 (${rtMode.toString(8)})`);
  check(fs.readFileSync(srv.asoundrc, 'utf8').includes('pcm.!default'), `${srv.asoundrc} defines pcm.!default`);
  check(srv.env.HOME === path.join(srv.dir, 'home') && srv.env.PULSE_SERVER === `unix:${srv.socket}`, 'env points at the private server');

  const busy = summarise('keep-busy 2 s capture', await capture(srv, 2));
  check(busy.samples === 2 * RATE, `2 s capture returns ${2 * RATE} samples (${busy.samples})`);
  check(busy.nonzero > 0.99 * busy.samples && busy.peak > 10000, 'capture is a tone, not silence');
  check(Math.abs(busy.hz - 440) < 5, `tone is about 440 Hz (${busy.hz.toFixed(1)})`);
  check(busy.first < 500, `first data within 500 ms (${ms(busy.first)})`);
  check(Math.abs(busy.steady - BYTES_PER_SEC) < 0.1 * BYTES_PER_SEC, `paced at about ${BYTES_PER_SEC} B/s (${Math.round(busy.steady)})`);

  const r = await capture(srv, 4, { killAfterMs: 1000 });
  const before = r.arrivals.filter((a) => a.t <= r.killedAt).reduce((s, a) => s + a.n, 0);
  const lastRead = r.arrivals.length ? r.arrivals[r.arrivals.length - 1].t : NaN;
  console.log(`  kill mid-capture: server SIGKILLed at ${ms(r.killedAt)}; ${before} bytes before, ` +
    `${r.data.length - before} after (last read at ${ms(lastRead)}); arecord exited ${r.signal || `code ${r.code}`} ` +
    `after ${ms(r.wall)}; stderr: ${JSON.stringify(r.stderr.trim())}`);
  check(!srv.running && !alive(srv.pid), 'server is gone after kill()');
  check(r.signal === null, 'arecord ended by itself after the server died');

  await srv.stop();
  await srv.stop();
  check(!fs.existsSync(srv.dir), 'stop() after kill() removes the directory and is idempotent');
  check(await waitGone([srv.keepBusyPid], 2000), 'keep-busy parec is gone');

  const idle = await pulse.start({ frequency: 440, keepBusy: false });
  const idleRun = summarise('idle 2 s capture (keepBusy false)', await capture(idle, 2));
  const t1 = now();
  await idle.stop();
  console.log(`  stop(): ${ms(now() - t1)}`);
  check(idleRun.nonzero > 0.99 * idleRun.samples, 'idle capture is a tone too');
  check(!alive(idle.pid) && !fs.existsSync(idle.dir), 'stop() ends the server and removes the directory');

  for (const mode of ['exit', 'sigkill']) {
    const o = await orphanRun(mode);
    const gone = await waitGone([o.pid, o.busy], 3000);
    check(gone, `a process that ${mode === 'exit' ? 'exits without stop()' : 'is SIGKILLed'} leaves no server or parec behind`);
    if (mode === 'exit') check(!fs.existsSync(o.dir), 'the exit hook removes the directory');
    else fs.rmSync(o.dir, { recursive: true, force: true });
  }
}

main().then(() => {
  if (failures.length) {
    console.log(`${failures.length} check(s) failed`);
    process.exitCode = 1;
  } else {
    console.log('all checks passed');
  }
}, (err) => {
  console.error(err);
  process.exitCode = 1;
});
