'use strict';
// A device that stops delivering, as the stream and the command line report it:
// the virtual microphone's fail_after_frames (an unplugged device) and a
// PulseAudio server killed mid-capture; and the cases that must not look like
// one (a slow reader, a blocked event loop, a frozen sound server).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const pulse = require('./helpers/pulse');
const { runChild, root } = require('./helpers/child');
const { checkCounter, assertLostReported, framesWarned, sleep, until } = require('./helpers/harness');
const { deviceOverran } = require('./helpers/timing');

const cliPath = path.join(root, 'bin', 'vantelo.js');
const FAIL_AT = 9600;

vmic.build();

// Whether the class ends a capture whose device failed (isOpen() false by itself); without that
// the stream has nothing to read the fault from.
function classEndsFailedCaptures() {
  const sc = vmic.scenario({ devices: [{ name: 'broken', failAfterFrames: 1600 }], isolated: true });
  try {
    // The device fails after a tenth of a second; a build that does not end the
    // capture shows as still open when the guard runs out.
    const script = `const { Vantelo } = require(${JSON.stringify(root)});
      const mic = new Vantelo(); mic.start(() => {});
      const report = (open) => { mic.stop(); process.stdout.write(String(open)); process.exit(); };
      setInterval(() => { if (!mic.isOpen()) report(false); }, 10);
      setTimeout(() => report(true), ${vmic.HANG_GUARD_MS / 4});`;
    const result = spawnSync(process.execPath, ['-e', script], {
      env: sc.env,
      encoding: 'utf8',
      timeout: vmic.HANG_GUARD_MS,
    });
    return result.stdout === 'false';
  } finally {
    sc.cleanup();
  }
}
const unsupported = !classEndsFailedCaptures() && 'this build of the class does not end a capture whose device failed';

let scenario;
let work;
before(() => {
  scenario = vmic.scenario({
    devices: [
      { name: 'broken', failAfterFrames: FAIL_AT, signal: 'counter' },
      { name: 'steady', signal: 'counter' },
    ],
    default: 'broken',
    isolated: true,
  });
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-loss-'));
});
after(() => {
  scenario?.cleanup();
  fs.rmSync(work, { recursive: true, force: true });
});

// Reads a MicrophoneStream to its end in a child; reports what came and how it ended.
async function readToEnd(target, options, { restart = false } = {}) {
  return runChild(
    target,
    async (Vantelo, options, restart) => {
      const { MicrophoneStream } = require('vantelo/stream');
      const once = async () => {
        const stream = new MicrophoneStream(options);
        const chunks = [];
        let lastChunk = 0;
        let error = null;
        try {
          for await (const chunk of stream) {
            chunks.push(chunk.toString('base64'));
            lastChunk = performance.now();
          }
        } catch (caught) {
          error = { code: caught.code, message: caught.message, afterLastChunkMs: performance.now() - lastChunk };
        }
        return { chunks, error, capturing: stream.capturing, settings: stream.settings, framesLost: stream.framesLost };
      };
      const first = await once();
      return restart ? [first, await once()] : [first];
    },
    { args: [options, restart] },
  );
}

const STOPPED = { code: 'ERR_VANTELO_DEVICE_STOPPED', message: 'the device stopped delivering audio' };

describe('the stream on a device that fails', { skip: unsupported }, () => {
  const settings = [
    { title: 'the defaults', options: {} },
    {
      title: '48 kHz stereo float32, 480 frames',
      options: { sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 480 },
    },
    { title: '384 kHz, 64 frames', options: { sampleRate: 384000, framesPerBuffer: 64 } },
    { title: 'chunkDuration 30 ms, the tail kept', options: { sampleRate: 16000, chunkDuration: 30 } },
  ];
  for (const { title, options } of settings) {
    test(`${title}: every frame before the fault in order, then the error; the process exits by itself; a restart works`, async (t) => {
      // A scenario of its own, so that the device's counters are this test's alone.
      const own = vmic.scenario({
        devices: [{ name: 'broken', failAfterFrames: FAIL_AT, signal: 'counter' }],
        isolated: true,
      });
      let result;
      let stats;
      try {
        result = await readToEnd(own, options, { restart: true });
        // The device fails at a period's end: what it transferred (over both captures of the
        // process) is what was captured.
        stats = own.stats('broken');
      } finally {
        own.cleanup();
      }
      const { value, stderr, timedOut } = result;
      assert.equal(timedOut, false, 'exits by itself');
      assert.ok(value, stderr);
      assert.ok(stats.framesTransferred > 0 && stats.framesTransferred <= 2 * FAIL_AT);
      const counters = value.map((run) => {
        assert.deepEqual({ code: run.error?.code, message: run.error?.message }, STOPPED);
        assert.equal(run.capturing, false);
        const chunks = run.chunks.map((text) => Buffer.from(text, 'base64'));
        const counter = checkCounter(chunks, { format: run.settings.format, channels: run.settings.channels });
        assert.deepEqual(counter.errors, []);
        assert.ok(counter.first <= run.framesLost, `the first frame read is ${counter.first}`);
        // On a busy machine (or an emulated one, 6000 periods a second) the device may overrun:
        // what it lost, the stream reports.
        assertLostReported(counter, run.framesLost);
        return counter;
      });
      assert.equal(
        counters.reduce((sum, counter) => sum + counter.frames, 0),
        stats.framesTransferred,
        'every frame captured before the fault',
      );
      if (deviceOverran(t, null, stats)) return;
      // The device fails once it has produced FAIL_AT frames; what it still held
      // unread then (at most its buffer, more when the reader was further
      // behind) is lost, as with a real unplug.
      for (const counter of counters) {
        assert.ok(
          counter.frames <= FAIL_AT && counter.frames >= FAIL_AT - stats.bufferSize,
          `${counter.frames} frames before the fault`,
        );
        assert.equal(counter.first, 0);
        assert.deepEqual(counter.gaps, []);
      }
    });
  }

  test('nobody reading: the process still exits by itself; reading later gives the chunks, then the error', async (t) => {
    const before = scenario.stats('broken');
    const faults = before?.faults ?? 0;
    const { value, stderr, timedOut } = await runChild(
      scenario,
      async (Vantelo, root, statsFile, faultsBefore) => {
        const { readStats } = require(`${root}/test/helpers/vmic`);
        const { until } = require(`${root}/test/helpers/harness`);
        const { MicrophoneStream } = require('vantelo/stream');
        const stream = new MicrophoneStream({ framesPerBuffer: 1600 });
        stream.on('error', () => {});
        await until('the fault, nothing read', () => readStats(statsFile)?.faults > faultsBefore);
        let frames = 0;
        try {
          for await (const chunk of stream) frames += chunk.length / 2;
        } catch (error) {
          return { frames, code: error.code };
        }
        return { frames, code: null };
      },
      { args: [root, scenario.statsPath('broken'), faults] },
    );
    assert.equal(timedOut, false);
    assert.equal(value?.code, STOPPED.code, stderr);
    const after = scenario.stats('broken');
    const idle = await runChild(scenario, async () => {
      const { MicrophoneStream } = require('vantelo/stream');
      const stream = new MicrophoneStream({ framesPerBuffer: 1600 });
      stream.on('error', () => {});
      stream.pause();
    });
    assert.equal(idle.timedOut, false, 'a stream nobody reads does not hold the process');
    if (deviceOverran(t, before, after)) return;
    assert.deepEqual(value, { frames: FAIL_AT, code: STOPPED.code }, stderr);
  });
});

describe('no false alarm', () => {
  test('a slow reader and a blocked event loop read every frame and end normally at stop()', async () => {
    const { value, stderr } = await runChild(
      scenario,
      async (Vantelo, root) => {
        const { MicrophoneStream } = require('vantelo/stream');
        const stream = new MicrophoneStream({
          device: 1,
          sampleRate: 16000,
          framesPerBuffer: 160,
          maxBufferedSeconds: 30,
        });
        const chunks = [];
        let reads = 0;
        let error = null;
        try {
          for await (const chunk of stream) {
            chunks.push(chunk);
            reads += 1;
            if (reads === 10) {
              const until = Date.now() + 1500;
              while (Date.now() < until); // the event loop blocked
            }
            if (reads === 30) await new Promise((resolve) => setTimeout(resolve, 1500)); // a reader that pauses
            if (reads === 400) stream.stop();
          }
        } catch (caught) {
          error = caught.code ?? caught.message;
        }
        const { checkCounter } = require(`${root}/test/helpers/harness`);
        const counter = checkCounter(chunks);
        return { error, counter, dropped: stream.framesDropped, framesLost: stream.framesLost };
      },
      { args: [root] },
    );
    assert.ok(value, stderr);
    // What the device lost to an overrun on a busy machine is reported; nothing else goes.
    assertLostReported(value.counter, value.framesLost);
    assert.equal(value.error, null);
    assert.equal(value.dropped, 0);
    assert.ok(value.counter.frames >= 400 * 160);
  });
});

function soxFrames(wav) {
  const text = execFileSync('soxi', [wav], { encoding: 'utf8' });
  return Number(/= (\d+) samples/.exec(text)[1]);
}

function wavData(wav) {
  return execFileSync('sox', [wav, '-t', 'raw', '-'], { maxBuffer: 64 << 20 });
}

describe('the command line on a device that fails', { skip: unsupported }, () => {
  // After any overrun warnings; then it says how long the recording is (0.60 s unless some of it
  // was lost).
  const line = /(^|\n)vantelo: the device stopped delivering audio after \d\.\d\d s\n$/;
  for (const seconds of [[], ['--seconds', '30']]) {
    test(`record to a file ${seconds.length ? 'with' : 'without'} --seconds: one line, status 1, a WAV of everything captured`, async () => {
      const wav = path.join(work, `lost${seconds.length}.wav`);
      const { code, stderr, stdout, timedOut } = await scenario.run(cliPath, [
        'record',
        wav,
        '-r',
        '16000',
        ...seconds,
      ]);
      assert.equal(timedOut, false);
      assert.equal(code, 1);
      assert.equal(stdout, '');
      assert.match(stderr, line);
      const counter = checkCounter([wavData(wav)]);
      assert.equal(soxFrames(wav), counter.frames);
      assert.equal(counter.frames + framesWarned(stderr, 16000), FAIL_AT, 'every frame recorded or reported lost');
      assertLostReported(counter, framesWarned(stderr, 16000));
    });
  }

  test('record - through a pipe: the WAV stream holds every frame', async () => {
    const recorder = spawn(process.execPath, [cliPath, 'record', '-', '-r', '16000', '-t', 'raw'], {
      env: scenario.env,
    });
    const chunks = [];
    recorder.stdout.on('data', (chunk) => chunks.push(chunk));
    let stderr = '';
    recorder.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    const code = await new Promise((resolve) => recorder.on('close', resolve));
    assert.equal(code, 1);
    assert.match(stderr, line);
    const counter = checkCounter([Buffer.concat(chunks)]);
    assert.equal(counter.frames + framesWarned(stderr, 16000), FAIL_AT, 'every frame recorded or reported lost');
    assertLostReported(counter, framesWarned(stderr, 16000));
  });

  test('meter: one line, status 1', async () => {
    const { code, stderr } = await scenario.run(cliPath, ['meter', '-r', '16000']);
    assert.equal(code, 1);
    assert.match(stderr, line);
  });
});

const noTmux = spawnSync('tmux', ['-V'], { stdio: 'ignore' }).status !== 0 && 'tmux is not installed';

test('on a terminal (tmux): the meter ends with the one line, the cursor comes back, status 1', {
  skip: unsupported || noTmux,
}, async (t) => {
  const socket = path.join(work, 'tmux.sock');
  const env = { ...scenario.env, HISTFILE: '' };
  const tmux = (...args) => execFileSync('tmux', ['-u', '-S', socket, ...args], { encoding: 'utf8', env });
  t.after(() => spawnSync('tmux', ['-S', socket, 'kill-server'], { stdio: 'ignore' }));
  const done = path.join(work, 'terminal.status');
  const wav = path.join(work, 'terminal.wav');
  const before = scenario.stats('broken');
  tmux('new-session', '-d', '-x', '80', '-y', '20', '-s', 'cli', 'bash --norc --noprofile');
  tmux(
    'send-keys',
    '-t',
    'cli',
    `clear; ${process.execPath} ${cliPath} record ${wav} -r 16000; echo $? > ${done}`,
    'Enter',
  );
  const end = Date.now() + vmic.HANG_GUARD_MS;
  while (!(fs.existsSync(done) && fs.readFileSync(done, 'utf8').endsWith('\n'))) {
    if (Date.now() > end) assert.fail(`no end; screen:\n${tmux('capture-pane', '-p', '-t', 'cli')}`);
    await sleep(100);
  }
  assert.equal(fs.readFileSync(done, 'utf8'), '1\n');
  const text = tmux('capture-pane', '-p', '-t', 'cli');
  assert.match(text, /^vantelo: the device stopped delivering audio after \d\.\d\d s$/m);
  assert.doesNotMatch(text, /^Recorded /m, 'the one line, no summary');
  assert.equal(tmux('display-message', '-p', '-t', 'cli', '#{cursor_flag}').trim(), '1', 'cursor restored');
  // What it held: every frame before the fault, unless the machine let the device overrun.
  if (deviceOverran(t, before, scenario.stats('broken'))) return;
  assert.match(text, /^vantelo: the device stopped delivering audio after 0\.60 s$/m);
  assert.equal(soxFrames(wav), FAIL_AT);
});

describe('signals', () => {
  test('while the output is a FIFO that nobody reads, Ctrl-C ends the recording', async () => {
    const fifo = path.join(work, 'nobody.wav');
    execFileSync('mkfifo', [fifo]);
    const transferred = () => scenario.stats('steady')?.framesTransferred ?? 0;
    const before = transferred();
    const running = scenario.run(cliPath, ['record', fifo, '-D', 'steady', '-r', '16000']);
    // The signal comes once audio flows, however long the start-up takes
    // (seconds under emulation): the recorder handles signals from then on.
    for (const end = Date.now() + vmic.HANG_GUARD_MS; transferred() === before; await sleep(20)) {
      if (Date.now() > end) assert.fail('the recording did not get under way');
    }
    await sleep(200);
    running.child.kill('SIGINT');
    const { code, stderr, timedOut } = await running;
    assert.equal(timedOut, false, 'the signal ended it');
    assert.equal(code, 1, stderr);
    assert.equal(stderr, 'vantelo: nobody opened the FIFO for reading; nothing was written\n');
  });

  test('a FIFO whose reader comes late gets the WAV stream, from the first frame', async (t) => {
    const before = scenario.stats('steady');
    const fifo = path.join(work, 'late.wav');
    execFileSync('mkfifo', [fifo]);
    const running = scenario.run(cliPath, ['record', fifo, '-D', 'steady', '-r', '16000', '-d', '1']);
    await sleep(700);
    const raw = execFileSync('sox', ['-t', 'wav', fifo, '-t', 'raw', '-'], { maxBuffer: 1 << 24 });
    const { code, stderr } = await running;
    assert.equal(code, 0, stderr);
    const counter = checkCounter([raw]);
    assert.equal(counter.frames, 16000);
    if (deviceOverran(t, before, scenario.stats('steady'))) return;
    assert.equal(counter.first, 0);
    assertLostReported(counter, framesWarned(stderr, 16000));
  });

  test('a frozen sound server: Ctrl-C ends the recording at once, with a complete file', {
    skip: pulse.why() || false,
  }, async () => {
    const server = await pulse.start({ frequency: 440, keepBusy: true });
    const wav = path.join(work, 'frozen.wav');
    try {
      const recorder = spawn(process.execPath, [cliPath, 'record', wav, '-r', '16000'], {
        env: server.env,
        stdio: ['ignore', 'ignore', 'pipe'],
      });
      let stderr = '';
      recorder.stderr.on('data', (chunk) => {
        stderr += chunk;
      });
      const exited = new Promise((resolve) => recorder.on('exit', (code, signal) => resolve({ code, signal })));
      // Frozen once audio flows into the file: by then the recorder handles its signals.
      await until('audio in the file', () => fs.existsSync(wav) && fs.statSync(wav).size > 44 + 3200);
      process.kill(server.pid, 'SIGSTOP');
      try {
        await sleep(300);
        recorder.kill('SIGINT');
        // The device is let go in the background: stop() does not wait for the server.
        const ended = await Promise.race([
          exited,
          // The guard must not hold this process once the recorder is gone.
          new Promise((resolve) => setTimeout(resolve, vmic.HANG_GUARD_MS, null).unref()),
        ]);
        assert.ok(ended, `Ctrl-C did not end it; ${stderr}`);
        assert.deepEqual(ended, { code: 0, signal: null }, stderr);
        assert.match(stderr, /^Recorded \d+\.\d\d s to /m);
        const file = fs.readFileSync(wav);
        assert.equal(file.readUInt32LE(4), file.length - 8, 'the RIFF size is patched');
      } finally {
        process.kill(server.pid, 'SIGCONT');
        recorder.kill('SIGKILL');
      }
    } finally {
      await server.stop();
    }
  });
});

describe('through PulseAudio: the server killed mid-capture', { skip: pulse.why() || unsupported || false }, () => {
  let server;
  before(async () => {
    server = await pulse.start({ frequency: 440, keepBusy: true });
  });
  after(() => server?.stop());

  test('the stream delivers what came, then fails with the device-stopped error', async () => {
    const run = runChild(server, async () => {
      const { MicrophoneStream } = require('vantelo/stream');
      const stream = new MicrophoneStream({ sampleRate: 48000, framesPerBuffer: 480 });
      let frames = 0;
      let lastChunk = 0;
      try {
        for await (const chunk of stream) {
          frames += chunk.length / 2;
          lastChunk = performance.now();
          if (frames === 48000 / 2) process.stdout.write('capturing\n');
        }
      } catch (error) {
        return {
          code: error.code,
          frames,
          afterLastChunkMs: performance.now() - lastChunk,
          capturing: stream.capturing,
        };
      }
      return { code: null, frames };
    });
    await new Promise((resolve) =>
      run.child.stdout.on('data', (data) => String(data).includes('capturing') && resolve()),
    );
    await server.kill();
    const { value, stderr, timedOut } = await run;
    assert.equal(timedOut, false, 'for await does not hang');
    assert.ok(value, stderr);
    assert.equal(value.code, STOPPED.code);
    assert.equal(value.capturing, false);
    assert.ok(value.frames >= 24000);
  });
});
