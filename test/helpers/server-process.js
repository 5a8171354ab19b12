'use strict';
// What the private sound servers of the tests (pulse.js, pipewire.js) share:
// finding their programs and ALSA plugins, running and ending child
// processes, and a private directory short enough for a socket path.

const { execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// sun_path holds 108 bytes including the terminating NUL.
const MAX_SOCKET_PATH = 107;

function findOnPath(name) {
  for (const dir of (process.env.PATH || '/usr/bin:/bin').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {}
  }
  return null;
}

// Where ALSA plugins live under a library directory; Debian and Ubuntu keep
// them in a multiarch directory.
function alsaPluginDirs(lib) {
  const dirs = [path.join(lib, 'alsa-lib')];
  let entries = [];
  try {
    entries = fs.readdirSync(lib);
  } catch {}
  for (const entry of entries) if (entry.includes('-linux-')) dirs.push(path.join(lib, entry, 'alsa-lib'));
  return dirs;
}

// probe() once; why() is '' when the server can run, so it can be passed
// straight to node:test's `skip` option.
function availability(probeOnce) {
  let probed = null;
  const probe = () => (probed ??= probeOnce());
  return { probe, available: () => probe().why === '', why: () => probe().why };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function run(file, args, env, timeout) {
  return new Promise((resolve) => {
    execFile(file, args, { env, timeout, encoding: 'utf8' }, (err, stdout, stderr) => {
      resolve({ ok: !err, stdout, stderr, err });
    });
  });
}

function tail(file, lines) {
  try {
    const text = fs.readFileSync(file, 'utf8').trimEnd();
    return text ? text.split('\n').slice(-lines).join('\n') : '';
  } catch {
    return '';
  }
}

// Children whose spawn failed: they never emit 'exit'.
const spawnFailed = new WeakSet();
const running = (proc) => Boolean(proc) && !spawnFailed.has(proc) && proc.exitCode === null && proc.signalCode === null;

function watchSpawn(proc) {
  proc.on('error', () => spawnFailed.add(proc));
  return proc;
}

// Resolves true once the child has exited, false on timeout; the timer keeps
// the event loop alive while a caller awaits.
function waitExit(proc, ms) {
  if (!running(proc)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      proc.removeListener('exit', done);
      resolve(false);
    }, ms);
    function done() {
      clearTimeout(timer);
      resolve(true);
    }
    proc.once('exit', done);
  });
}

function signal(proc, sig) {
  if (!running(proc)) return;
  try {
    process.kill(proc.pid, sig);
  } catch {}
}

// Servers still alive when the process exits, each with its synchronous
// cleanup ('exit' handlers must be synchronous).
const live = new Map();
let exitHookInstalled = false;
function cleanUpAtExit(server, cleanup) {
  live.set(server, cleanup);
  if (exitHookInstalled) return;
  exitHookInstalled = true;
  process.on('exit', () => {
    for (const cleanupNow of live.values()) cleanupNow();
    live.clear();
  });
}

function forgetAtExit(server) {
  live.delete(server);
}

// A fresh private directory whose `socket` (a path relative to it) fits in a
// socket address: under the system's temporary directory, else under /tmp.
function privateDir(prefix, socket) {
  let dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  if (path.join(dir, socket).length > MAX_SOCKET_PATH) {
    fs.rmSync(dir, { recursive: true, force: true });
    dir = fs.mkdtempSync(path.join('/tmp', prefix));
  }
  return dir;
}

module.exports = {
  findOnPath,
  alsaPluginDirs,
  availability,
  sleep,
  run,
  tail,
  running,
  watchSpawn,
  waitExit,
  signal,
  cleanUpAtExit,
  forgetAtExit,
  privateDir,
};
