'use strict';
// vantelo and the libraries it is compared with, behind one small interface
// so that every measurement drives them the same way:
//
//   const h = await adapter.prepare(cfg)   load the module, find the device (not timed)
//   await h.start(onChunk)                 create the capture and start it
//   await h.stop()
//
// cfg: { rate, channels, format: 'int16'|'float32', frames, device } where
// device is the vmic PCM name; the scenario also points `pcm.!default` at it
// for the libraries that only open the default device. onChunk(buffer) is
// called from the library's own delivery callback, first thing.

const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { descendants } = require('./lib/proc');

// BENCH_VANTELO_ROOT: another checkout's build (a baseline to compare with).
const ownRoot = path.resolve(__dirname, '..');
const vanteloRoot = () => process.env.BENCH_VANTELO_ROOT || ownRoot;
const peers = path.join(__dirname, 'peers', 'node_modules');
const peer = (name) => require(path.join(peers, name));

const { bytesPerSample } = require('../lib/samples');
const int16Only = (cfg) => cfg.format === 'int16' || 'int16 only';

function commandVersion(cmd, args, pattern) {
  try {
    const text = execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
    return (text.match(pattern) || [])[1] || text.trim();
  } catch {
    return 'unknown';
  }
}

function packageVersion(name) {
  return require(path.join(peers, name, 'package.json')).version;
}

// A recorder that runs in a child process: stop() waits until it has exited.
function stopProcess(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      resolve();
    }, 3000);
    child.once('exit', () => {
      clearTimeout(timer);
      resolve();
    });
  });
}

const vantelo = withMaxLatency(0);

// vantelo with maxLatency: one wake-up of JavaScript per that many ms at most.
// Measured at the 48 kHz settings, where a wake-up per buffer is what costs.
function withMaxLatency(maxLatency) {
  return {
    id: maxLatency ? `vantelo-ml${maxLatency}` : 'vantelo',
    label: maxLatency ? `vantelo, maxLatency ${maxLatency} ms` : 'vantelo',
    load: () => require(vanteloRoot()),
    version: () => {
      const v = require(vanteloRoot()).Vantelo.version();
      return `${v.vantelo} (${v.portaudio.replace(/,.*$/, '')})`;
    },
    supports: (cfg) => !maxLatency || cfg.rate === 48000 || 'measured at 48 kHz only',
    list: () =>
      require(vanteloRoot())
        .Vantelo.devices()
        .map((d) => d.name),
    construct: (m) => new m.Vantelo(),
    constructNote: 'new Vantelo()',
    prepare(cfg) {
      const { Vantelo } = require(vanteloRoot());
      const device = Vantelo.devices().find((d) => d.name === cfg.device);
      if (!device) throw new Error(`no device ${cfg.device}`);
      let mic = null;
      return {
        start(onChunk) {
          mic = new Vantelo({
            sampleRate: cfg.rate,
            channels: cfg.channels,
            framesPerBuffer: cfg.frames,
            format: cfg.format,
            device: device.index,
            ...(maxLatency ? { maxLatency } : {}),
          });
          mic.start((error, chunk) => onChunk(chunk));
        },
        stop() {
          mic.stop();
        },
        isOpen: () => mic.isOpen(),
      };
    },
  };
}

const naudiodon2 = {
  id: 'naudiodon2',
  label: 'naudiodon2',
  load: () => peer('naudiodon2'),
  version: () => `${packageVersion('naudiodon2')} (bundled PortAudio 19.7.0-devel)`,
  supports: () => true,
  construct: (m) => m.getDevices(),
  constructNote: 'getDevices()',
  list: () =>
    peer('naudiodon2')
      .getDevices()
      .filter((d) => d.maxInputChannels > 0)
      .map((d) => d.name),
  prepare(cfg) {
    const portAudio = peer('naudiodon2');
    const device = portAudio.getDevices().find((d) => d.name === cfg.device && d.maxInputChannels > 0);
    if (!device) throw new Error(`no device ${cfg.device}`);
    let io = null;
    return {
      start(onChunk) {
        io = portAudio.AudioIO({
          inOptions: {
            channelCount: cfg.channels,
            sampleFormat: cfg.format === 'float32' ? portAudio.SampleFormatFloat32 : portAudio.SampleFormat16Bit,
            sampleRate: cfg.rate,
            deviceId: device.id,
            framesPerBuffer: cfg.frames,
            // The stream reads highwaterMark bytes at a time: one buffer each.
            highwaterMark: cfg.frames * cfg.channels * bytesPerSample(cfg.format),
            closeOnError: false,
          },
        });
        io.on('data', onChunk);
        io.start();
      },
      stop: () =>
        new Promise((resolve) => {
          const timer = setTimeout(resolve, 3000);
          io.quit(() => {
            clearTimeout(timer);
            resolve();
          });
        }),
    };
  },
};

const audify = {
  id: 'audify',
  label: 'audify',
  // RtAudio lists ALSA devices only when the `default` control opens; with
  // no sound card that takes a sound server's control (see the child runner).
  needsControl: true,
  load: () => peer('audify'),
  version: () => `${packageVersion('audify')} (bundled RtAudio)`,
  supports: () => true,
  listNote: 'RtAudio lists `default` and sound cards, not other ALSA PCMs',
  construct: (m) => new m.RtAudio(m.RtAudioApi.LINUX_ALSA),
  constructNote: 'new RtAudio(LINUX_ALSA): opens no device; RtAudio probes them in getDevices()',
  constructInits: false,
  list() {
    const { RtAudio, RtAudioApi } = peer('audify');
    return new RtAudio(RtAudioApi.LINUX_ALSA)
      .getDevices()
      .filter((d) => d.inputChannels > 0)
      .map((d) => d.name);
  },
  prepare(cfg) {
    const { RtAudio, RtAudioApi, RtAudioFormat } = peer('audify');
    const rt = new RtAudio(RtAudioApi.LINUX_ALSA);
    // The only device without a card is `default`, which points to cfg.device.
    const device = rt.getDevices().find((d) => d.inputChannels > 0);
    if (!device) throw new Error('RtAudio lists no input device');
    return {
      start(onChunk) {
        rt.openStream(
          null,
          { deviceId: device.id, nChannels: cfg.channels, firstChannel: 0 },
          cfg.format === 'float32' ? RtAudioFormat.RTAUDIO_FLOAT32 : RtAudioFormat.RTAUDIO_SINT16,
          cfg.rate,
          cfg.frames,
          'bench',
          onChunk,
          null,
        );
        rt.start();
      },
      stop() {
        rt.stop();
        rt.closeStream();
      },
    };
  },
};

const pvrecorder = {
  id: 'pvrecorder',
  label: '@picovoice/pvrecorder-node',
  load: () => peer('@picovoice/pvrecorder-node'),
  version: () => packageVersion('@picovoice/pvrecorder-node'),
  supports: (cfg) => (cfg.rate === 16000 && cfg.channels === 1 && cfg.format === 'int16') || '16 kHz mono int16 only',
  listNote: 'lists the ALSA PCMs that have a hint description; the virtual ones have none',
  list: () => peer('@picovoice/pvrecorder-node').PvRecorder.getAvailableDevices(),
  prepare(cfg) {
    const { PvRecorder } = peer('@picovoice/pvrecorder-node');
    let recorder = null;
    let running = false;
    let loop = null;
    return {
      start(onChunk) {
        // -1: the default device; its list holds only devices with ALSA hints.
        recorder = new PvRecorder(cfg.frames, -1);
        recorder.start();
        running = true;
        loop = (async () => {
          while (running) {
            const pcm = await recorder.read();
            if (!running) break;
            onChunk(Buffer.from(pcm.buffer, pcm.byteOffset, pcm.byteLength));
          }
        })();
      },
      async stop() {
        running = false;
        await loop;
        recorder.stop();
        recorder.release();
      },
    };
  },
};

const mic = {
  id: 'mic',
  label: 'mic (arecord)',
  load: () => {
    onPath('arecord', 'alsa-utils');
    return peer('mic');
  },
  version: () => `${packageVersion('mic')} (arecord ${commandVersion('arecord', ['--version'], /version (\S+)/)})`,
  supports: int16Only,
  fixedBuffer: true,
  prepare(cfg) {
    const createMic = peer('mic');
    let m = null;
    return {
      start(onChunk) {
        m = createMic({ rate: String(cfg.rate), channels: String(cfg.channels), device: cfg.device });
        m.getAudioStream().on('data', onChunk);
        m.start();
      },
      stop() {
        // mic keeps its arecord to itself; it is this process's only child.
        const pids = descendants(process.pid);
        m.stop();
        return waitGone(pids);
      },
    };
  },
};

function lpcm16(recorder) {
  return {
    id: `lpcm16-${recorder}`,
    label: `node-record-lpcm16 (${recorder})`,
    load: () => {
      onPath(recorder, recorder === 'sox' ? 'sox' : 'alsa-utils');
      return peer('node-record-lpcm16');
    },
    version: () =>
      `${packageVersion('node-record-lpcm16')} (${
        recorder === 'sox'
          ? `sox ${commandVersion('sox', ['--version'], /(v[\d.]+)/)}`
          : `arecord ${commandVersion('arecord', ['--version'], /version (\S+)/)}`
      })`,
    supports: int16Only,
    fixedBuffer: true,
    // sox picks PulseAudio when it can; these runs are about ALSA.
    env: recorder === 'sox' ? { AUDIODRIVER: 'alsa' } : {},
    prepare(cfg) {
      const { record } = peer('node-record-lpcm16');
      let rec = null;
      return {
        start(onChunk) {
          rec = record({
            sampleRate: cfg.rate,
            channels: cfg.channels,
            recorder,
            device: cfg.device,
            audioType: 'raw',
          });
          rec.stream().on('data', onChunk);
          rec.stream().on('error', () => {}); // the exit code after our SIGTERM
        },
        stop() {
          rec.stop();
          return stopProcess(rec.process);
        },
      };
    },
  };
}

// Waits until processes that are not our ChildProcess objects have exited.
async function waitGone(pids) {
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline && pids.some(alive)) await new Promise((r) => setTimeout(r, 10));
}

function alive(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text[text.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// The recorders' programs come from Debian packages, not from npm.
function onPath(cmd, debianPackage) {
  const found = (process.env.PATH || '').split(':').some((dir) => dir && fs.existsSync(path.join(dir, cmd)));
  if (!found) throw new Error(`${cmd} not found (Debian package ${debianPackage})`);
}

// A process that loads nothing: the baseline that CPU figures are net of.
const idle = {
  id: 'idle',
  label: 'idle Node.js',
  load: () => null,
  version: () => process.version,
  supports: () => true,
  prepare: () => ({ start() {}, stop() {} }),
};

// The event-loop floor (bench/floor/loop.c): a timer thread and a
// thread-safe function, no device; its chunks carry the timestamp signal's
// headers, so its latency is measured as a library's is.
const loopFloor = {
  id: 'loop-floor',
  label: 'event-loop floor (bench/floor/loop.c: timer thread + thread-safe function + Buffer per chunk)',
  load: () => require('./lib/floor').loop(),
  version: () => `Node-API ${process.versions.napi}`,
  supports: () => true,
  isFloor: true,
  period: (cfg) => require('./lib/floor').period(cfg),
  prepare(cfg) {
    const loop = require('./lib/floor').loop();
    return {
      start(onChunk) {
        loop.start(
          {
            rate: cfg.rate,
            channels: cfg.channels,
            bytes: bytesPerSample(cfg.format),
            frames: cfg.frames,
            period: require('./lib/floor').period(cfg),
          },
          onChunk,
        );
      },
      stop() {
        loop.stop();
      },
    };
  },
};

const all = [
  vantelo,
  withMaxLatency(10),
  withMaxLatency(20),
  loopFloor,
  naudiodon2,
  audify,
  pvrecorder,
  mic,
  lpcm16('arecord'),
  lpcm16('sox'),
];

function get(id) {
  const found = [...all, idle].find((a) => a.id === id);
  if (!found) throw new Error(`unknown library ${id}`);
  return found;
}

module.exports = { all, get };
