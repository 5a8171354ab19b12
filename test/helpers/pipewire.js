'use strict';

// Runs a private PipeWire (pipewire, wireplumber, pipewire-pulse on a session
// bus of its own) that ALSA's `default` and `pipewire` PCMs reach, with a null
// sink whose monitor is the default source and a tone playing into it, so
// tests and benchmarks capture a real-time paced signal the way most current
// desktops deliver a microphone.
//
//   const pipewire = require('./helpers/pipewire');
//   pipewire.why()              '' when usable, else what is missing (node:test's `skip`)
//   const server = await pipewire.start({ frequency: 440, amplitude: 0.5 });
//   server.env                  environment for child processes: HOME, XDG_RUNTIME_DIR,
//                               DBUS_SESSION_BUS_ADDRESS, PULSE_SERVER... so that ALSA,
//                               pactl and wpctl reach this server and nothing else
//   server.startMs              start() until `pactl info` answered
//   server.readyMs              start() until the tone was playing into the sink
//   server.pids                 { dbus, pipewire, wireplumber, pulse, sox, pacat }
//   await server.forceQuantum(256)  graph cycles of exactly 256 frames (0: as the streams ask)
//   await server.kill()         SIGKILL of pipewire itself, as a crash; resolves once it is gone
//   await server.stop()         ends every process and removes the private directory
//
// Every process is a direct child started through `setpriv --pdeathsig KILL`,
// so none outlives the test process, even one that is SIGKILLed. The signal
// follows the thread that spawned them: call start() on the main thread, since
// a worker thread's end would take the server with it.
//
// Debian 12's pipewire-alsa conflicts with pulseaudio, so `node tools/build/setup.js`
// unpacks its ALSA plugin into deps/pipewire-alsa instead of installing it; an
// installed pipewire-alsa is used when there is none.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const shared = require('./server-process');

const PCM_PLUGIN = 'libasound_module_pcm_pipewire.so';
const CTL_PLUGIN = 'libasound_module_ctl_pipewire.so';
const CONF = '50-pipewire.conf';
// The nearest deps/pipewire-alsa above this file: the sanitizer run tests a copy
// of the package that lives inside the checkout.
function findUnpacked() {
  for (let dir = path.resolve(__dirname, '..', '..'); ; dir = path.dirname(dir)) {
    const candidate = path.join(dir, 'deps', 'pipewire-alsa');
    if (fs.existsSync(candidate)) return candidate;
    if (path.dirname(dir) === dir) return null;
  }
}
const SINK = 'nul';
const TOOLS = [
  'dbus-daemon',
  'pipewire',
  'wireplumber',
  'pipewire-pulse',
  'pw-metadata',
  'pactl',
  'pacat',
  'sox',
  'setpriv',
];
// The graph's quantum follows the smallest latency a stream asks for, down to
// 16 frames; PipeWire raises that floor to 1024 when it detects a virtual
// machine, which would make the same test see other bursts on another machine.
const PIPEWIRE_CONF = [
  'context.properties = {',
  '    default.clock.min-quantum = 16',
  '    vm.overrides = { default.clock.min-quantum = 16 }',
  '}',
  '',
].join('\n');

// The plugin and its configuration: unpacked by setup, else a system install.
function findAlsaPlugin() {
  const unpacked = findUnpacked();
  const roots = [
    ...(unpacked
      ? [
          {
            lib: path.join(unpacked, 'usr', 'lib'),
            conf: path.join(unpacked, 'usr', 'share', 'alsa', 'alsa.conf.d', CONF),
          },
        ]
      : []),
    { lib: '/usr/lib', conf: path.join('/usr/share/alsa/alsa.conf.d', CONF) },
  ];
  for (const { lib, conf } of roots) {
    if (!fs.existsSync(conf)) continue;
    for (const dir of shared.alsaPluginDirs(lib)) {
      const pcm = path.join(dir, PCM_PLUGIN);
      const ctl = path.join(dir, CTL_PLUGIN);
      if (fs.existsSync(pcm) && fs.existsSync(ctl)) return { pcm, ctl, conf };
    }
  }
  return null;
}

const { probe, available, why } = shared.availability(() => {
  const tools = {};
  const missing = [];
  for (const name of TOOLS) {
    tools[name] = shared.findOnPath(name);
    if (!tools[name]) missing.push(`the ${name} binary`);
  }
  const plugin = findAlsaPlugin();
  if (!plugin) missing.push(`PipeWire's ALSA plugin (${PCM_PLUGIN}; run node tools/build/setup.js)`);
  if (process.platform !== 'linux') missing.unshift('Linux');
  return {
    tools,
    plugin,
    why: missing.length ? `PipeWire test server unavailable: missing ${missing.join(', ')}` : '',
  };
});

const PREFIX = 'vantelo-pipewire-';

// A test process killed by a signal leaves its directory behind (its servers die
// with it); the next start removes those whose owner is gone.
function sweep(parent) {
  let entries = [];
  try {
    entries = fs.readdirSync(parent);
  } catch {}
  for (const name of entries) {
    if (!name.startsWith(PREFIX)) continue;
    const dir = path.join(parent, name);
    let owner = NaN;
    try {
      owner = Number(fs.readFileSync(path.join(dir, 'owner'), 'utf8'));
    } catch {}
    if (!Number.isInteger(owner) || owner <= 0 || owner === process.pid) continue;
    try {
      process.kill(owner, 0);
      continue;
    } catch (e) {
      if (e.code !== 'ESRCH') continue;
    }
    try {
      fs.rmSync(dir, { recursive: true, force: true });
    } catch {}
  }
}

function makeDir() {
  const dir = shared.privateDir(PREFIX, path.join('runtime', 'pulse', 'native'));
  fs.writeFileSync(path.join(dir, 'owner'), String(process.pid));
  sweep(path.dirname(dir));
  return dir;
}

function checkOptions(opts) {
  const o = {
    frequency: 440,
    amplitude: 0.5,
    rate: 48000,
    channels: 2,
    tone: true,
    timeoutMs: 15000,
    ...opts,
  };
  if (typeof o.frequency !== 'number' || !(o.frequency > 0 && o.frequency < o.rate / 2)) {
    throw new RangeError(`frequency must be a number of Hz between 0 and half the rate, got ${o.frequency}`);
  }
  if (typeof o.amplitude !== 'number' || !(o.amplitude >= 0 && o.amplitude <= 1)) {
    throw new RangeError(`amplitude must be a number from 0 to 1 (fraction of full scale), got ${o.amplitude}`);
  }
  if (!Number.isInteger(o.rate) || o.rate < 8000 || o.rate > 384000) {
    throw new RangeError(`rate must be an integer from 8000 to 384000, got ${o.rate}`);
  }
  if (!Number.isInteger(o.channels) || o.channels < 1 || o.channels > 32) {
    throw new RangeError(`channels must be an integer from 1 to 32, got ${o.channels}`);
  }
  if (!(o.timeoutMs > 0)) throw new RangeError(`timeoutMs must be positive, got ${o.timeoutMs}`);
  o.tone = Boolean(o.tone);
  return o;
}

function clientEnv(home, runtime, bus) {
  const env = { ...process.env };
  // Anything inherited here could point libpipewire, libpulse or alsa-lib somewhere else.
  for (const key of Object.keys(env)) {
    if (/^(PIPEWIRE_|PULSE_|SPA_|WIREPLUMBER_|JACK_)/.test(key) || key === 'ALSA_CONFIG_PATH') delete env[key];
  }
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_STATE_HOME: path.join(home, '.local', 'state'),
    XDG_DATA_HOME: path.join(home, '.local', 'share'),
    DBUS_SESSION_BUS_ADDRESS: bus,
    PULSE_SERVER: `unix:${path.join(runtime, 'pulse', 'native')}`,
    // PortAudio's JACK host API would otherwise try to launch a JACK server.
    JACK_NO_START_SERVER: '1',
  });
  return env;
}

// As pipewire-alsa's 99-pipewire-default.conf.
const DEFAULT_CONF = [
  'pcm.!default { type pipewire playback_node "-1" capture_node "-1"',
  '  hint { show on description "Default ALSA Output (currently PipeWire Media Server)" } }',
  'ctl.!default { type pipewire }',
  '',
].join('\n');

function asoundrc(plugin, defaultConf) {
  return [
    // The plugin is not where alsa-lib looks for plugins, so name its files.
    `pcm_type.pipewire { lib "${plugin.pcm}" }`,
    `ctl_type.pipewire { lib "${plugin.ctl}" }`,
    // Defines the `pipewire` PCM and control, as an installed pipewire-alsa does.
    `<${plugin.conf}>`,
    // The pulse plugin's 99-pulse.conf makes `default` its own from a hook, which
    // runs after this file is read and finds pipewire-pulse answering; hooks run
    // in order, so one of ours has the last word.
    `@hooks [ { func load files [ "${defaultConf}" ] } ]`,
    '',
  ].join('\n');
}

async function start(opts = {}) {
  const o = checkOptions(opts);
  const p = probe();
  if (p.why) throw new Error(p.why);

  const started = Date.now();
  const deadline = started + o.timeoutMs;
  const dir = makeDir();
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'runtime');
  const busSocket = path.join(runtime, 'bus');
  const env = clientEnv(home, runtime, `unix:path=${busSocket}`);
  // The servers are not under test: whatever a sanitizer run preloads into the
  // test's processes stays out of them.
  const serverEnv = { ...env };
  for (const key of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) delete serverEnv[key];
  const state = { dir, procs: {} };
  const logOf = (name) => path.join(dir, `${name}.log`);
  try {
    fs.mkdirSync(path.join(home, '.config'), { recursive: true, mode: 0o700 });
    fs.mkdirSync(runtime, { mode: 0o700 });
    // mkdir's mode is filtered by the umask; the servers want 0700.
    fs.chmodSync(home, 0o700);
    fs.chmodSync(runtime, 0o700);
    const confDir = path.join(home, '.config', 'pipewire', 'pipewire.conf.d');
    fs.mkdirSync(confDir, { recursive: true });
    fs.writeFileSync(path.join(confDir, '50-vantelo-test.conf'), PIPEWIRE_CONF);
    const defaultConf = path.join(home, 'pipewire-default.conf');
    fs.writeFileSync(defaultConf, DEFAULT_CONF);
    fs.writeFileSync(path.join(home, '.asoundrc'), asoundrc(p.plugin, defaultConf));
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  shared.cleanUpAtExit(state, () => {
    for (const proc of Object.values(state.procs)) shared.signal(proc, 'SIGKILL');
    try {
      fs.rmSync(state.dir, { recursive: true, force: true });
    } catch {}
  });

  // stdio: [stdin, stdout]; stderr always goes to the log.
  const launch = (name, file, args, stdio = ['ignore', null]) => {
    const fd = fs.openSync(logOf(name), 'a');
    let proc;
    try {
      proc = spawn(p.tools.setpriv, ['--pdeathsig', 'KILL', '--', file, ...args], {
        env: serverEnv,
        stdio: [stdio[0], stdio[1] ?? fd, fd],
      });
    } finally {
      fs.closeSync(fd);
    }
    // A forgotten stop() must not hold the test process open; the exit hook cleans up.
    proc.unref();
    shared.watchSpawn(proc);
    state.procs[name] = proc;
    return proc;
  };

  const stopAll = async () => {
    // Producers first, the bus last, as a session logging out would.
    for (const name of ['sox', 'pacat', 'pulse', 'wireplumber', 'pipewire', 'dbus']) {
      const proc = state.procs[name];
      if (!shared.running(proc)) continue;
      shared.signal(proc, 'SIGTERM');
      if (!(await shared.waitExit(proc, 2000))) {
        shared.signal(proc, 'SIGKILL');
        await shared.waitExit(proc, 2000);
      }
    }
    shared.forgetAtExit(state);
    fs.rmSync(dir, { recursive: true, force: true });
  };

  const fail = async (message) => {
    const details = Object.keys(state.procs)
      .map((name) => [name, shared.tail(logOf(name), 8)])
      .filter(([, text]) => text)
      .map(([name, text]) => `--- ${name} (log tail) ---\n${text}`)
      .join('\n');
    for (const proc of Object.values(state.procs)) shared.signal(proc, 'SIGKILL');
    await Promise.all(Object.values(state.procs).map((proc) => shared.waitExit(proc, 2000)));
    shared.forgetAtExit(state);
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`${message}${details ? `\n${details}` : ''}`);
  };

  const exited = () => {
    for (const [name, proc] of Object.entries(state.procs)) {
      if (!shared.running(proc))
        return `${name} exited (code ${proc.exitCode}, signal ${proc.signalCode}) during start-up`;
    }
    return '';
  };
  // Polls check() until it returns true; every round first makes sure nothing died.
  const until = async (what, check, pause = 5) => {
    for (;;) {
      const gone = exited();
      if (gone) return gone;
      if (Date.now() > deadline) return `${what} within ${o.timeoutMs} ms`;
      if (await check()) return '';
      await shared.sleep(pause);
    }
  };
  const pactl = (...args) => shared.run(p.tools.pactl, args, serverEnv, 2000);
  let lastErr = '';

  // What dbus-run-session does, minus its own process: a killed dbus-run-session
  // leaves its dbus-daemon running, while one started here dies with us.
  launch('dbus', p.tools['dbus-daemon'], ['--session', '--nofork', '--nopidfile', `--address=unix:path=${busSocket}`]);
  let err = await until('the session bus did not listen', () => fs.existsSync(busSocket));
  if (err) return fail(err);
  launch('pipewire', p.tools.pipewire, []);
  err = await until('pipewire did not listen', () => fs.existsSync(path.join(runtime, 'pipewire-0')));
  if (err) return fail(err);
  // Both give up at once when the pipewire socket is missing, so they start only now.
  launch('wireplumber', p.tools.wireplumber, []);
  launch('pulse', p.tools['pipewire-pulse'], []);
  err = await until(
    'pipewire-pulse did not answer `pactl info`',
    async () => {
      const r = await pactl('info');
      if (!r.ok) lastErr = (r.stderr || String(r.err)).trim();
      return r.ok;
    },
    10,
  );
  if (err) return fail(`${err}${lastErr ? `: ${lastErr}` : ''}`);
  const startMs = Date.now() - started;

  const sink = await pactl(
    'load-module',
    'module-null-sink',
    `sink_name=${SINK}`,
    `rate=${o.rate}`,
    `channels=${o.channels}`,
  );
  if (!sink.ok) return fail(`could not load the null sink: ${(sink.stderr || String(sink.err)).trim()}`);
  // The default nodes live in metadata that wireplumber creates once it is up.
  err = await until(
    "wireplumber did not take the null sink's monitor as the default source",
    async () => {
      const set = await pactl('set-default-source', `${SINK}.monitor`);
      if (!set.ok) return false;
      await pactl('set-default-sink', SINK);
      const got = await pactl('get-default-source');
      return got.ok && got.stdout.trim() === `${SINK}.monitor`;
    },
    20,
  );
  if (err) return fail(err);

  if (o.tone) {
    // sox writes as fast as the pipe takes it; pacat's stream paces both. Its
    // long latency leaves the graph's quantum to the capture under test.
    const sox = launch(
      'sox',
      p.tools.sox,
      [
        '-q',
        '-n',
        '-t',
        'raw',
        '-r',
        String(o.rate),
        '-c',
        String(o.channels),
        '-e',
        'floating-point',
        '-b',
        '32',
        '-',
        'synth',
        'sine',
        String(o.frequency),
        'vol',
        String(o.amplitude),
      ],
      ['ignore', 'pipe'],
    );
    launch(
      'pacat',
      p.tools.pacat,
      [
        '--playback',
        '--raw',
        `--device=${SINK}`,
        '--format=float32le',
        `--rate=${o.rate}`,
        `--channels=${o.channels}`,
        '--latency-msec=200',
        '--client-name=vantelo-test-tone',
        '--stream-name=tone',
      ],
      [sox.stdout, null],
    );
    // Only the children hold the pipe now, so it ends when either of them does.
    sox.stdout.destroy();
    err = await until(
      'the tone did not start playing',
      async () => {
        const r = await pactl('list', 'short', 'sink-inputs');
        return r.ok && r.stdout.trim() !== '';
      },
      10,
    );
    if (err) return fail(err);
  }

  const pids = Object.fromEntries(Object.entries(state.procs).map(([name, proc]) => [name, proc.pid]));
  let stopping = null;
  return {
    dir,
    env,
    asoundrc: path.join(home, '.asoundrc'),
    plugin: p.plugin,
    pids,
    pid: pids.pipewire,
    sink: SINK,
    source: `${SINK}.monitor`,
    frequency: o.frequency,
    amplitude: o.amplitude,
    rate: o.rate,
    channels: o.channels,
    startMs,
    readyMs: Date.now() - started,
    get running() {
      return shared.running(state.procs.pipewire);
    },
    logTail(name = 'pipewire', lines = 30) {
      return shared.tail(logOf(name), lines);
    },

    // Runs the graph at exactly this many frames per cycle (0: as the streams ask).
    async forceQuantum(frames) {
      if (!Number.isInteger(frames) || frames < 0)
        throw new RangeError(`frames must be a non-negative integer, got ${frames}`);
      const r = await shared.run(
        p.tools['pw-metadata'],
        ['-n', 'settings', '0', 'clock.force-quantum', String(frames)],
        serverEnv,
        2000,
      );
      if (!r.ok) throw new Error(`pw-metadata failed: ${(r.stderr || String(r.err)).trim()}`);
    },

    // Simulates a crash: clients lose the graph without any goodbye.
    async kill() {
      shared.signal(state.procs.pipewire, 'SIGKILL');
      await shared.waitExit(state.procs.pipewire, 5000);
    },

    stop() {
      if (!stopping) stopping = stopAll();
      return stopping;
    },
  };
}

module.exports = { available, why, start };
