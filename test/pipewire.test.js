'use strict';
// Capture through a private PipeWire behind ALSA's default device, as on current
// desktops: the tone the server plays into a null sink, read back from its monitor.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const pipewire = require('./helpers/pipewire');
const { runChild, root } = require('./helpers/child');
const { runProcess, HANG_GUARD_MS } = require('./helpers/vmic');
const { underEmulation } = require('./helpers/timing');

// The PipeWire ALSA plugin is unpacked for the host's architecture only.
const notHere = () => pipewire.why() || underEmulation("the unpacked PipeWire ALSA plugin is the host's architecture");

const FREQUENCY = 440;
const AMPLITUDE = 0.5;
const cliPath = path.join(root, 'bin', 'vantelo.js');

// Runs in the child: captures `chunks` chunks and sums up what arrived. With
// `inspect`, also reads this process's stream as pipewire-pulse lists it, once
// half of them have come.
async function capture(Vantelo, base, { device, options = {}, chunks, inspect = false }) {
  const { execFileSync: exec } = require('node:child_process');
  const { samples } = require(`${base}/lib/samples`);
  const { createLevelMeter } = require(`${base}/lib/levels`);
  const channels = options.channels ?? 1;
  const format = options.format ?? 'int16';
  const rate = options.sampleRate ?? 16000;
  const index = device === undefined ? -1 : Vantelo.devices().find(({ name }) => name === device).index;
  const mic = new Vantelo({ ...options, device: index });
  const meter = createLevelMeter({ channels, format });
  const arrivals = [];
  const lengths = new Set();
  // Frames between upward zero crossings, per channel, once the stream has
  // settled: its first frames can be silence or a partial buffer.
  const settled = Math.round(rate / 4);
  const crossings = Array.from({ length: channels }, () => ({ last: -1, periods: [], previous: 0 }));
  let frames = 0;
  // What the capture itself reports lost (its audio thread fell behind), and
  // chunks whose position is not the one before them plus its frames plus
  // what was reported lost in between: audio the capture lost and did not say.
  const lost = { overruns: 0, frames: 0, unaccounted: 0 };
  let next = 0;
  const started = process.hrtime.bigint();
  mic.start((error, chunk, info) => {
    lost.overruns += info.overruns;
    lost.frames += info.framesLost;
    if (info.frame !== next + info.framesLost) lost.unaccounted++;
    next = info.frame + chunk.length / (channels * samples(chunk, format).BYTES_PER_ELEMENT);
    arrivals.push(Number(process.hrtime.bigint() - started) / 1e6);
    lengths.add(chunk.length);
    meter.push(chunk);
    const view = samples(chunk, format);
    for (let i = 0; i < view.length; i++) {
      const c = crossings[i % channels];
      const frame = frames + Math.floor(i / channels);
      if (c.previous < 0 && view[i] >= 0 && frame >= settled) {
        if (c.last >= 0) c.periods.push(frame - c.last);
        c.last = frame;
      }
      c.previous = view[i];
    }
    frames += view.length / channels;
  });
  const sleep = (wait) => new Promise((resolve) => setTimeout(resolve, wait));
  // The child's own timeout guards the waits for chunks.
  const arrived = async (count) => {
    while (arrivals.length < count) await sleep(10);
  };
  let stream = null;
  if (inspect) {
    await arrived(chunks / 2);
    const outputs = JSON.parse(exec('pactl', ['-f', 'json', 'list', 'source-outputs'], { encoding: 'utf8' }));
    const sources = JSON.parse(exec('pactl', ['-f', 'json', 'list', 'sources'], { encoding: 'utf8' }));
    // The tone is a sink input: this capture is the only source output.
    const mine = outputs.length === 1 ? outputs[0] : null;
    stream = mine && {
      source: sources.find((s) => s.index === mine.source)?.name,
      applicationName: mine.properties['application.name'],
      clientApi: mine.properties['client.api'] ?? null,
      latency: mine.properties['node.latency'],
    };
  }
  await arrived(chunks);
  mic.stop();
  return {
    lengths: [...lengths],
    count: arrivals.length,
    arrivals,
    frames,
    rate,
    stream,
    lost,
    levels: meter.total().channels.map(({ peak, rms }) => ({ peak, rms })),
    // On a busy machine the tone has gaps now and then that no part of the
    // capture reports, nor the player (pacat, no underrun): PipeWire's graph
    // misses a cycle of the monitor, for this process's stream thread or its
    // own, and that cycle never reaches the ALSA plugin. Periods far from the
    // median are such gaps; they are counted for the record, not averaged in.
    tone: crossings.map(({ periods }) => {
      const sorted = [...periods].sort((a, b) => a - b);
      const middle = sorted[sorted.length >> 1];
      const regular = periods.filter((p) => Math.abs(p - middle) <= middle / 4);
      const sum = regular.reduce((a, b) => a + b, 0);
      return { frequency: regular.length ? (rate * regular.length) / sum : 0, gaps: periods.length - regular.length };
    }),
  };
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[sorted.length >> 1] : NaN;
};
const round = (value, digits = 2) => Number(value.toFixed(digits));
const nextPowerOfTwo = (n) => 2 ** Math.ceil(Math.log2(n));

// The tone, and every chunk where the capture's own count puts it: the
// capture lost nothing it did not report. (Gaps in the tone that PipeWire
// made upstream of the plugin are the server's, and only counted.)
function assertTone(value, { rms }) {
  assert.equal(value.lost.unaccounted, 0, `chunks out of place: ${JSON.stringify(value.lost)}`);
  value.levels.forEach(({ peak, rms: got }, c) => {
    assert.ok(Math.abs(got - rms) < 0.05, `channel ${c}: RMS ${got}, expected about ${rms}: the tone, not silence`);
    assert.ok(peak < 1, `channel ${c}: peak ${peak}: not clipped`);
  });
  value.tone.forEach(({ frequency }, c) => {
    assert.ok(
      Math.abs(frequency - FREQUENCY) < FREQUENCY * 0.01,
      `channel ${c}: ${frequency} Hz, expected ${FREQUENCY} Hz`,
    );
  });
}

describe('through PipeWire', { skip: notHere() }, () => {
  let server;
  before(async () => {
    server = await pipewire.start({ frequency: FREQUENCY, amplitude: AMPLITUDE });
  });
  after(() => server?.stop());

  const inServer = (fn, options) => runChild(server, fn, options);
  const captureInServer = (spec) => inServer(capture, { args: [root, spec] });

  test('the pipewire and default devices are listed, default marked', async (t) => {
    t.diagnostic(`server: pactl info answered after ${server.startMs} ms, the tone played after ${server.readyMs} ms`);
    const { value, stderr } = await inServer((Vantelo) => Vantelo.devices());
    assert.ok(value, stderr);
    const names = value.map(({ name }) => name);
    assert.ok(names.includes('pipewire'), names.join(', '));
    assert.equal(value.find(({ isDefault }) => isDefault)?.name, 'default');
  });

  test("the default device is PipeWire's ALSA plugin, reading the default source", async (t) => {
    const { value, stderr } = await captureInServer({ chunks: 10, inspect: true });
    assert.ok(value, stderr);
    t.diagnostic(`first chunk ${round(value.arrivals[0], 1)} ms after start()`);
    assert.ok(value.stream, "the capture is one of the server's streams");
    // pipewire-pulse would mark a capture through the pulse plugin as its own.
    assert.match(value.stream.applicationName, /^PipeWire ALSA/);
    assert.equal(value.stream.clientApi, null);
    assert.equal(value.stream.source, server.source);
  });

  // rms: the played sine's, per channel. PipeWire folds the stereo sink into a
  // mono capture at -3 dB per channel, so in phase the sine grows by √2.
  const SINE_RMS = AMPLITUDE / Math.SQRT2;
  const MONO_RMS = AMPLITUDE;
  const paced = [
    { name: 'the defaults', spec: {}, bytes: 3200, perSecond: 10, rms: MONO_RMS },
    {
      name: '48 kHz stereo float32, 480 frames',
      spec: { options: { sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 480 } },
      bytes: 3840,
      perSecond: 100,
      rms: SINE_RMS,
    },
    {
      name: 'the pipewire device, 44.1 kHz int16 stereo, 441 frames',
      spec: { device: 'pipewire', options: { sampleRate: 44100, channels: 2, framesPerBuffer: 441 } },
      bytes: 1764,
      perSecond: 100,
      rms: SINE_RMS,
    },
  ];
  for (const { name, spec, bytes, perSecond, rms } of paced) {
    test(`a paced capture at ${name} delivers ${bytes}-byte chunks of the tone`, async (t) => {
      const { value, stderr } = await captureInServer({ chunks: 1.5 * perSecond, ...spec });
      assert.ok(value, stderr);
      assert.deepEqual(value.lengths, [bytes]);
      // Chunks after the first, over the time they took: the server's pace,
      // whatever the first chunk's latency (for the record: pace is not a
      // property of the capture, and a busy machine shifts what is measured).
      const span = (value.arrivals.at(-1) - value.arrivals[0]) / 1000;
      const rate = (value.count - 1) / span;
      t.diagnostic(
        `${value.count} chunks, ${round(rate, 1)} a second, first after ${round(value.arrivals[0], 1)} ms; ` +
          `RMS ${value.levels.map((l) => round(l.rms, 3)).join(' ')}, ${value.tone.map(({ frequency }) => round(frequency, 1)).join(' ')} Hz, ` +
          `${value.tone.map(({ gaps }) => gaps).join(' ')} gaps; ${value.lost.overruns} overruns, ${value.lost.frames} frames lost`,
      );
      assertTone(value, { rms });
    });
  }

  // PipeWire wakes a reader once per graph cycle of `quantum` frames, with all
  // it has: smaller buffers arrive in bursts. The quantum is the smallest
  // latency a stream asks for, rounded up to a power of two, unless forced.
  const bursts = [
    { name: 'at the quantum the capture asks for', force: 0 },
    { name: 'at a forced 256-frame quantum, as when another program asks for it', force: 256 },
  ];
  for (const { name, force } of bursts) {
    test(`64-frame buffers ${name}: every chunk of the tone where the capture puts it; the bursts for the record`, async (t) => {
      await server.forceQuantum(force);
      let result;
      try {
        result = await captureInServer({
          chunks: 900,
          inspect: true,
          options: { sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 64 },
        });
      } finally {
        await server.forceQuantum(0);
      }
      const { value, error, stderr } = result;
      assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
      const [latency] = value.stream.latency.split('/').map(Number);
      const quantum = force || nextPowerOfTwo(latency);
      const cycleMs = (quantum / 48000) * 1000;
      // Skip the start-up, when the stream and the graph settle.
      const arrivals = value.arrivals.slice(20);
      const gaps = arrivals.slice(1).map((a, i) => a - arrivals[i]);
      const sizes = [];
      const within = [];
      const between = [];
      let size = 1;
      for (const gap of gaps) {
        if (gap < cycleMs / 2) {
          size++;
          within.push(gap);
        } else {
          sizes.push(size);
          between.push(gap);
          size = 1;
        }
      }
      const histogram = {};
      for (const s of sizes) histogram[s] = (histogram[s] ?? 0) + 1;
      const [common, times] = Object.entries(histogram).sort((a, b) => b[1] - a[1])[0];
      t.diagnostic(
        `stream latency ${value.stream.latency}, quantum ${quantum}: bursts ${JSON.stringify(histogram)}, ` +
          `median gap within a burst ${round(median(within) * 1000, 0)} µs, between bursts ${round(median(between))} ms ` +
          `(one cycle: ${round(cycleMs)} ms); ${value.tone.map(({ gaps }) => gaps).join(' ')} gaps in the tone`,
      );
      // The bursts are the scheduler's (a busy machine merges cycles in the
      // child's event loop): for the record only, beside how often the most
      // common one came. The stream asks for whole buffers at the capture's rate.
      t.diagnostic(`most common burst: ${common} chunks (${times} of ${sizes.length}), one quantum is ${quantum / 64}`);
      assert.match(value.stream.latency, /^\d+\/48000$/);
      assert.equal(latency % 64, 0, `latency ${value.stream.latency}`);
      assertTone(value, { rms: SINE_RMS });
    });
  }

  test("vantelo record through it gives a WAV file sox reads, with the tone's frequency", async (t) => {
    const wav = path.join(server.dir, 'record.wav');
    const run = await runProcess(process.execPath, [cliPath, 'record', wav, '--seconds', '1', '--rate', '48000'], {
      env: server.env,
    });
    assert.equal(run.code, 0, run.stderr);
    // sox writes its statistics to stderr.
    const stat = spawnSync('sox', [wav, '-n', 'stat'], { encoding: 'utf8' });
    assert.equal(stat.status, 0, stat.stderr);
    const text = stat.stderr;
    const field = (label) => Number(new RegExp(`^${label}:\\s*(\\S+)`, 'm').exec(text)?.[1]);
    const seconds = field('Length \\(seconds\\)');
    const rough = field('Rough\\s+frequency');
    const rms = field('RMS\\s+amplitude');
    t.diagnostic(`sox: ${seconds} s, rough frequency ${rough} Hz, RMS ${rms}`);
    assert.equal(seconds, 1);
    assert.ok(Math.abs(rough - FREQUENCY) < FREQUENCY * 0.05, `${rough} Hz`);
    assert.ok(Math.abs(rms - MONO_RMS) < 0.05, `RMS ${rms}`);
    // And by our own count: upward zero crossings in the int16 samples.
    const data = fs.readFileSync(wav);
    const at = data.indexOf('data', 12);
    let crossings = 0;
    for (let i = at + 10; i + 1 < data.length; i += 2) {
      if (data.readInt16LE(i - 2) < 0 && data.readInt16LE(i) >= 0) crossings++;
    }
    assert.ok(Math.abs(crossings - FREQUENCY) <= FREQUENCY * 0.02, `${crossings} crossings in one second`);
  });

  // Last: the server stays dead. One child watches isOpen(); another only
  // captures, so nothing but the capture keeps it alive.
  test('the server killed mid-capture ends the capture as a device loss does', async (t) => {
    const watcher = inServer(async (Vantelo) => {
      const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const mic = new Vantelo({ sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 480 });
      let chunks = 0;
      let afterClose = 0;
      let closed = false;
      mic.start(() => {
        chunks++;
        if (closed) afterClose++;
      });
      await sleep(300);
      process.stdout.write('capturing\n');
      // The capture ends by itself once the server is gone (the child's own
      // timeout guards the wait).
      while (mic.isOpen()) await sleep(5);
      closed = !mic.isOpen();
      // Anything still arriving now would come from a capture that claims to be over.
      await sleep(200);
      mic.stop();
      return { chunks, closed, afterClose, isOpenAfterStop: mic.isOpen() };
    });
    const bare = inServer(async (Vantelo) => {
      new Vantelo().start(() => {});
      await new Promise((resolve) => setTimeout(resolve, 300));
      process.stdout.write('capturing\n');
    });
    const capturing = (run) =>
      new Promise((resolve) => {
        run.child.stdout.on('data', (data) => String(data).includes('capturing') && resolve());
      });
    await Promise.all([capturing(watcher), capturing(bare)]);
    const killed = Date.now();
    await server.kill();
    const exitMs = bare.then(() => Date.now() - killed);
    const [w, b] = await Promise.all([watcher, bare]);
    t.diagnostic(
      `the capturing process exited by itself ${await exitMs} ms after the kill; ` +
        `the watcher saw ${w.value?.chunks} chunks`,
    );
    assert.equal(b.timedOut, false, 'a process that only captures exits by itself');
    assert.equal(b.code, 0, b.stderr);
    assert.equal(b.stderr, '', 'nothing on stderr');
    assert.equal(w.timedOut, false);
    assert.ok(w.value, w.stderr);
    assert.ok(w.value.closed, 'isOpen() becomes false by itself');
    assert.equal(w.value.afterClose, 0, 'no chunk after isOpen() turned false');
    assert.equal(w.value.isOpenAfterStop, false);
    assert.equal(w.stderr, '', 'nothing on stderr');
  });
});

// A process is gone once /proc has no entry for it, or only a zombie's.
function gone(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return /^[ZX]/.test(stat.slice(stat.lastIndexOf(')') + 2));
  } catch {
    return true;
  }
}

describe('the PipeWire test server', { skip: notHere() }, () => {
  test('dies with the process that started it, even one killed with SIGKILL', async () => {
    const helper = JSON.stringify(require.resolve('./helpers/pipewire'));
    const child = spawn(
      process.execPath,
      [
        '-e',
        `require(${helper}).start().then((server) => {
      process.stdout.write(JSON.stringify(server.pids) + '\\n');
      setInterval(() => {}, 1000);
    });`,
      ],
      { stdio: ['ignore', 'pipe', 'inherit'] },
    );
    const exited = new Promise((resolve) => child.once('exit', resolve));
    let text = '';
    for await (const data of child.stdout) {
      text += data;
      if (text.includes('\n')) break;
    }
    const pids = JSON.parse(text);
    assert.deepEqual(Object.keys(pids).sort(), ['dbus', 'pacat', 'pipewire', 'pulse', 'sox', 'wireplumber']);
    child.kill('SIGKILL');
    await exited;
    const waited = Date.now();
    const survivors = () =>
      Object.entries(pids)
        .filter(([, pid]) => !gone(pid))
        .map(([name]) => name);
    while (survivors().length && Date.now() - waited < HANG_GUARD_MS)
      await new Promise((resolve) => setTimeout(resolve, 20));
    assert.deepEqual(survivors(), []);
  });
});
