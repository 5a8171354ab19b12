'use strict';

// Runs a private PulseAudio server that ALSA's `default` PCM reaches, so tests and
// benchmarks can capture a real-time paced tone on a machine without a sound card.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const shared = require('./server-process');

const PLUGIN = 'libasound_module_pcm_pulse.so';
// module-sine writes float samples at half of full scale.
const SINE_NATIVE_AMPLITUDE = 0.5;

function findAlsaPlugin() {
  const dirs = ['/usr/lib', '/usr/lib64', '/usr/local/lib'].flatMap(shared.alsaPluginDirs);
  for (const dir of dirs) {
    const file = path.join(dir, PLUGIN);
    if (fs.existsSync(file)) return file;
  }
  return null;
}

const { probe, available, why } = shared.availability(() => {
  const tools = {};
  const missing = [];
  for (const name of ['pulseaudio', 'pactl', 'parec']) {
    tools[name] = shared.findOnPath(name);
    if (!tools[name]) missing.push(`the ${name} binary`);
  }
  // Optional: ties the server's life to ours even if this process is SIGKILLed.
  tools.setpriv = shared.findOnPath('setpriv');
  const plugin = findAlsaPlugin();
  if (!plugin) missing.push(`ALSA's pulse plugin (${PLUGIN}, package libasound2-plugins)`);
  if (process.platform !== 'linux') missing.unshift('Linux');
  return {
    tools,
    plugin,
    why: missing.length ? `PulseAudio test server unavailable: missing ${missing.join(', ')}` : '',
  };
});

function track(proc) {
  // A forgotten stop() must not hold the test process open; the exit hook cleans up.
  proc.unref();
  return shared.watchSpawn(proc);
}

function makeDir() {
  return shared.privateDir('vantelo-pulse-', path.join('runtime', 'native'));
}

function checkOptions(opts) {
  const o = {
    frequency: 440,
    amplitude: SINE_NATIVE_AMPLITUDE,
    keepBusy: true,
    rate: undefined,
    channels: undefined,
    timeoutMs: 10000,
    ...opts,
  };
  // module-sine only parses whole hertz.
  if (!Number.isInteger(o.frequency) || o.frequency < 1) {
    throw new RangeError(`frequency must be a positive integer (Hz), got ${o.frequency}`);
  }
  if (typeof o.amplitude !== 'number' || !(o.amplitude >= 0 && o.amplitude <= 1)) {
    throw new RangeError(`amplitude must be a number from 0 to 1 (fraction of full scale), got ${o.amplitude}`);
  }
  if (o.rate !== undefined && (!Number.isInteger(o.rate) || o.rate < 1)) {
    throw new RangeError(`rate must be a positive integer, got ${o.rate}`);
  }
  if (o.channels !== undefined && (!Number.isInteger(o.channels) || o.channels < 1 || o.channels > 32)) {
    throw new RangeError(`channels must be an integer from 1 to 32, got ${o.channels}`);
  }
  if (!(o.timeoutMs > 0)) throw new RangeError(`timeoutMs must be positive, got ${o.timeoutMs}`);
  o.keepBusy = Boolean(o.keepBusy);
  return o;
}

function serverScript(o, socket) {
  const sink = ['sink_name=nul'];
  if (o.rate !== undefined) sink.push(`rate=${o.rate}`);
  if (o.channels !== undefined) sink.push(`channels=${o.channels}`);
  // The sine's sink input is the first one of a fresh server, index 0. PulseAudio
  // volumes are cubic: raw = cbrt(linear) * 65536.
  const volume = Math.round(Math.cbrt(o.amplitude / SINE_NATIVE_AMPLITUDE) * 65536);
  return [
    // The socket lives in a 0700 directory, so no cookie is needed.
    `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1 auth-cookie-enabled=0`,
    `load-module module-null-sink ${sink.join(' ')}`,
    `load-module module-sine sink=nul frequency=${o.frequency}`,
    `set-sink-input-volume 0 ${volume}`,
    'set-default-sink nul',
    'set-default-source nul.monitor',
    // An idle null sink renders two seconds ahead at once; starting suspended lets
    // start() resume it once the keep-busy reader has asked for short blocks.
    'suspend-sink nul 1',
    '',
  ].join('\n');
}

function clientEnv(home, runtime, config, server) {
  const env = { ...process.env };
  // Anything inherited here could point libpulse or alsa-lib somewhere else.
  for (const key of Object.keys(env)) {
    if (key.startsWith('PULSE_') || key === 'ALSA_CONFIG_PATH') delete env[key];
  }
  Object.assign(env, {
    HOME: home,
    XDG_RUNTIME_DIR: runtime,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    PULSE_SERVER: server,
    PULSE_CLIENTCONFIG: config,
    // PortAudio's JACK host API would otherwise try to launch a JACK server.
    JACK_NO_START_SERVER: '1',
  });
  return env;
}

// Writes the private home, runtime directory and configuration files under dir.
function prepare(dir, o) {
  const home = path.join(dir, 'home');
  const runtime = path.join(dir, 'runtime');
  const configDir = path.join(home, '.config', 'pulse');
  fs.mkdirSync(configDir, { recursive: true, mode: 0o700 });
  fs.mkdirSync(runtime, { mode: 0o700 });
  // mkdir's mode is filtered by the umask; PulseAudio insists on 0700.
  fs.chmodSync(home, 0o700);
  fs.chmodSync(runtime, 0o700);

  const socket = path.join(runtime, 'native');
  const server = `unix:${socket}`;
  const clientConf = path.join(configDir, 'client.conf');
  // A client must never start some other server, e.g. after kill().
  fs.writeFileSync(clientConf, `autospawn = no\ndefault-server = ${server}\n`);
  const asoundrc = path.join(home, '.asoundrc');
  fs.writeFileSync(
    asoundrc,
    [
      // `server` makes `default` reach this server even without PULSE_SERVER.
      `pcm.!default { type pulse server "${server}" }`,
      `ctl.!default { type pulse server "${server}" }`,
      '',
    ].join('\n'),
  );
  const script = path.join(dir, 'server.pa');
  fs.writeFileSync(script, serverScript(o, socket));
  const log = path.join(dir, 'server.log');
  const outFile = path.join(dir, 'server.out');
  const env = clientEnv(home, runtime, clientConf, server);

  return { runtime, socket, server, asoundrc, script, log, outFile, env };
}

async function start(opts = {}) {
  const o = checkOptions(opts);
  const p = probe();
  if (p.why) throw new Error(p.why);

  const started = Date.now();
  const dir = makeDir();
  let files;
  try {
    files = prepare(dir, o);
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  }
  const { socket, server, asoundrc, script, log, outFile, env } = files;

  const paArgs = [
    '-n',
    '-F',
    script,
    '--exit-idle-time=-1',
    // Not daemonized: a direct child can be reaped, waited for and killed reliably.
    '--daemonize=no',
    `--log-target=file:${log}`,
    '--log-level=info',
    '--realtime=no',
    '--high-priority=no',
    // A busy benchmark machine must not get the server killed by its CPU limiter.
    '--no-cpu-limit=yes',
  ];
  const [cmd, args] = p.tools.setpriv
    ? [p.tools.setpriv, ['--pdeathsig', 'KILL', '--', p.tools.pulseaudio, ...paArgs]]
    : [p.tools.pulseaudio, paArgs];

  const outFd = fs.openSync(outFile, 'a');
  let proc;
  try {
    proc = spawn(cmd, args, { env, stdio: ['ignore', outFd, outFd] });
  } catch (e) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw e;
  } finally {
    fs.closeSync(outFd);
  }
  track(proc);

  const state = { proc, busy: null, dir };
  shared.cleanUpAtExit(state, () => {
    shared.signal(state.busy, 'SIGKILL');
    shared.signal(state.proc, 'SIGKILL');
    try {
      fs.rmSync(state.dir, { recursive: true, force: true });
    } catch {}
  });

  const fail = async (message) => {
    const details = [shared.tail(outFile, 10), shared.tail(log, 30)].filter(Boolean).join('\n');
    shared.signal(state.busy, 'SIGKILL');
    shared.signal(proc, 'SIGKILL');
    await Promise.all([shared.waitExit(proc, 2000), state.busy && shared.waitExit(state.busy, 2000)]);
    shared.forgetAtExit(state);
    fs.rmSync(dir, { recursive: true, force: true });
    throw new Error(`${message}${details ? `\n--- server log (tail) ---\n${details}` : ''}`);
  };
  const exitedText = () => `exited (code ${proc.exitCode}, signal ${proc.signalCode})`;

  const deadline = started + o.timeoutMs;
  let lastErr = '';
  for (;;) {
    if (!shared.running(proc)) return fail(`PulseAudio ${exitedText()} during start-up`);
    if (Date.now() > deadline) {
      return fail(`PulseAudio did not answer \`pactl info\` within ${o.timeoutMs} ms${lastErr ? `: ${lastErr}` : ''}`);
    }
    if (!fs.existsSync(socket)) {
      await shared.sleep(5);
      continue;
    }
    const r = await shared.run(p.tools.pactl, ['info'], env, 2000);
    if (r.ok) break;
    lastErr = (r.stderr || String(r.err)).trim();
    await shared.sleep(20);
  }

  if (o.keepBusy) {
    // A monitor read in short blocks makes the idle null sink render in short
    // blocks too; otherwise the first chunk can take up to two seconds.
    const busyFd = fs.openSync(path.join(dir, 'parec.err'), 'a');
    try {
      state.busy = spawn(p.tools.parec, ['--latency-msec=10', '-d', 'nul.monitor'], {
        env,
        stdio: ['ignore', 'ignore', busyFd],
      });
    } finally {
      fs.closeSync(busyFd);
    }
    track(state.busy);
    for (;;) {
      if (!shared.running(state.busy)) {
        const err = shared.tail(path.join(dir, 'parec.err'), 5);
        return fail(`keep-busy parec exited during start-up${err ? `: ${err}` : ''}`);
      }
      if (!shared.running(proc)) return fail(`PulseAudio ${exitedText()} during start-up`);
      if (Date.now() > deadline) return fail(`keep-busy parec did not connect within ${o.timeoutMs} ms`);
      // Only parec reads from the server at this point.
      const r = await shared.run(p.tools.pactl, ['list', 'short', 'source-outputs'], env, 2000);
      if (r.ok && r.stdout.trim()) break;
      await shared.sleep(10);
    }
  }
  // Resuming restarts the sink's clock at now with the block size wanted by then.
  const resumed = await shared.run(p.tools.pactl, ['suspend-sink', 'nul', '0'], env, 2000);
  if (!resumed.ok) return fail(`could not resume the null sink: ${(resumed.stderr || String(resumed.err)).trim()}`);

  let stopping = null;
  const srv = {
    dir,
    env,
    asoundrc,
    pid: proc.pid,
    socket,
    server,
    log,
    keepBusyPid: state.busy ? state.busy.pid : null,
    startMs: Date.now() - started,
    get running() {
      return shared.running(proc);
    },
    logTail(lines = 30) {
      return shared.tail(log, lines);
    },

    // Simulates a crash: clients lose the server without any goodbye.
    async kill() {
      shared.signal(proc, 'SIGKILL');
      await shared.waitExit(proc, 5000);
    },

    stop() {
      if (!stopping) {
        stopping = (async () => {
          shared.signal(state.busy, 'SIGTERM');
          if (shared.running(proc)) {
            await shared.run(p.tools.pactl, ['exit'], env, 2000);
            if (!(await shared.waitExit(proc, 3000))) {
              shared.signal(proc, 'SIGKILL');
              await shared.waitExit(proc, 3000);
            }
          }
          if (state.busy && !(await shared.waitExit(state.busy, 1000))) {
            shared.signal(state.busy, 'SIGKILL');
            await shared.waitExit(state.busy, 1000);
          }
          shared.forgetAtExit(state);
          fs.rmSync(dir, { recursive: true, force: true });
        })();
      }
      return stopping;
    },
  };
  return srv;
}

module.exports = { available, why, start };
