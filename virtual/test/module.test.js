'use strict';
// vantelo/virtual as its users meet it: speech from a WAV file recorded back
// exactly, by vantelo and by arecord; several devices; faults as a capture
// sees them; errors; what it leaves behind.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const virtual = require('vantelo/virtual');
const { runChild, root } = require('../../test/helpers/child');
const { checkCounter } = require('../../test/helpers/harness');
const vmic = require('../../test/helpers/vmic');
const { underEmulation } = require('../../test/helpers/timing');

// arecord here is this machine's: it cannot load another architecture's plugin.
const hostArecord = { skip: underEmulation("this machine's arecord cannot load the target's ALSA plugin") };

const cli = path.join(root, 'bin', 'vantelo.js');
const PHRASE = 'Turn on the kitchen lights, then play some music.';

let work;
let speech; // { file, rate, samples: Int16Array } as espeak-ng wrote it
const wav = (name) => path.join(work, name);

// The samples of a WAV file as sox reads them (not our reader): raw, in the given encoding.
function soxSamples(file, args) {
  return execFileSync('sox', [file, '-t', 'raw', ...args, '-'], { maxBuffer: 64 << 20 });
}

before(() => {
  vmic.build();
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-virtual-test-'));
  const file = wav('speech.wav');
  const spoken = spawnSync('espeak-ng', ['-w', file, PHRASE]);
  if (spoken.error || spoken.status !== 0)
    throw new Error(`espeak-ng failed (installed by npm test's setup): ${spoken.error?.message ?? spoken.stderr}`);
  const raw = soxSamples(file, ['-e', 'signed', '-b', '16']);
  speech = {
    file,
    rate: Number(execFileSync('soxi', ['-r', file], { encoding: 'utf8' })),
    samples: new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2),
  };
  // The same speech in the other encodings, written by sox; every one holds the
  // 16-bit samples exactly (wider integers below them in the top bits).
  const variants = {
    's24.wav': ['-b', '24'],
    's32.wav': ['-b', '32'],
    'f32.wav': ['-e', 'floating-point', '-b', '32'],
    'f64.wav': ['-e', 'floating-point', '-b', '64'],
    'stereo.wav': ['-c', '2'],
    'alaw.wav': ['-e', 'a-law'],
  };
  for (const [name, args] of Object.entries(variants)) execFileSync('sox', [file, ...args, wav(name)]);
});
after(() => fs.rmSync(work, { recursive: true, force: true }));

// Captures `frames` frames with vantelo in a child that sees the microphone; returns them.
async function record(mic, options, frames) {
  const { value, error, stderr } = await runChild(
    mic,
    async (Vantelo, options, frames) => {
      const capture = new Vantelo(options);
      const bytesPerFrame = (options.format === 'float32' ? 4 : 2) * (options.channels ?? 1);
      const chunks = [];
      let got = 0;
      await new Promise((resolve) => {
        capture.start((error, chunk) => {
          if (got >= frames) return;
          chunks.push(Buffer.from(chunk));
          got += chunk.length / bytesPerFrame;
          if (got >= frames) {
            capture.stop();
            setImmediate(resolve);
          }
        });
      });
      return Buffer.concat(chunks).toString('base64');
    },
    { args: [options, frames], timeout: 30000 },
  );
  assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
  return Buffer.from(value, 'base64');
}

const expected = {
  int16: (s) => s,
  float32: (s) => Math.fround(s / 32768),
};
const read = {
  int16: (buf, i) => buf.readInt16LE(i * 2),
  float32: (buf, i) => buf.readFloatLE(i * 4),
};

function assertSpeech(buf, format, channels = 1) {
  const n = speech.samples.length;
  for (let f = 0; f < buf.length / ((format === 'float32' ? 4 : 2) * channels); f++) {
    for (let c = 0; c < channels; c++) {
      const want = f < n ? expected[format](speech.samples[f]) : 0;
      const got = read[format](buf, f * channels + c);
      if (got !== want) assert.fail(`frame ${f} channel ${c}: ${got}, expected ${want}`);
    }
  }
}

describe('a WAV file of speech', () => {
  const cases = [
    { file: 'speech.wav', format: 'int16', paced: true },
    { file: 'speech.wav', format: 'float32' },
    { file: 's24.wav', format: 'int16' },
    { file: 's24.wav', format: 'float32' },
    { file: 's32.wav', format: 'int16' },
    { file: 'f32.wav', format: 'float32' },
    { file: 'f32.wav', format: 'int16' },
    { file: 'f64.wav', format: 'int16' },
    { file: 'stereo.wav', format: 'int16', channels: 2 },
  ];
  test('recorded by vantelo at its own rate, sample for sample, then silence', { concurrency: true }, async (t) => {
    await Promise.all(
      cases.map((c) =>
        t.test(`${c.file} as ${c.format}${c.paced ? ', in real time' : ''}`, async () => {
          const mic = virtual.createVirtualMicrophone({ play: wav(c.file), paced: c.paced === true });
          try {
            const frames = speech.samples.length + 4000;
            const options = {
              sampleRate: speech.rate,
              channels: c.channels ?? 1,
              format: c.format,
              framesPerBuffer: 1000,
            };
            const buf = await record(mic, options, frames);
            assertSpeech(buf, c.format, c.channels);
            assert.equal(mic.stats().rate, speech.rate);
          } finally {
            mic.close();
          }
        }),
      ),
    );
  });

  test("the device offers the file's own rate and channel count, as hardware offers its own", async () => {
    const mic = virtual.createVirtualMicrophone({ play: wav('stereo.wav') });
    try {
      const { value } = await runChild(
        mic,
        (Vantelo, rate) => {
          const [device] = Vantelo.devices();
          const refused = (options) => {
            try {
              new Vantelo({ ...options, device: device.index }).start(() => {});
              return 'started';
            } catch (error) {
              return error.message;
            }
          };
          return {
            device: [device.name, device.defaultSampleRate, device.maxInputChannels],
            otherRate: refused({ sampleRate: 16000, channels: 2 }),
            otherChannels: refused({ sampleRate: rate, channels: 4 }),
          };
        },
        { args: [speech.rate] },
      );
      assert.deepEqual(value, {
        device: ['virtual', speech.rate, 2],
        otherRate: 'Failed to open audio stream: Invalid sample rate',
        otherChannels: 'Failed to open audio stream: Invalid number of channels',
      });
    } finally {
      mic.close();
    }
  });

  test(
    'arecord records it too: 16-bit exactly as the file, any integer width exactly as S32_LE',
    hostArecord,
    async () => {
      const cases = [
        ['speech.wav', 'S16_LE', (s) => s, (buf, i) => buf.readInt16LE(i * 2)],
        ['s24.wav', 'S32_LE', (s) => s * 65536, (buf, i) => buf.readInt32LE(i * 4)],
        ['f32.wav', 'S32_LE', (s) => s * 65536, (buf, i) => buf.readInt32LE(i * 4)],
      ];
      for (const [file, format, want, get] of cases) {
        const mic = virtual.createVirtualMicrophone({ play: wav(file), paced: false });
        const out = path.join(mic.dir, 'arecord.raw');
        try {
          const frames = speech.samples.length;
          const result = spawnSync(
            'arecord',
            ['-q', '-t', 'raw', '-f', format, '-r', String(speech.rate), '-c', '1', '-s', String(frames), out],
            { env: mic.env, encoding: 'utf8', timeout: 20000 },
          );
          assert.equal(result.status, 0, result.stderr);
          const buf = fs.readFileSync(out);
          assert.equal(buf.length, frames * (format === 'S16_LE' ? 2 : 4));
          for (let i = 0; i < frames; i++)
            if (get(buf, i) !== want(speech.samples[i])) assert.fail(`${file}: sample ${i}`);
        } finally {
          mic.close();
        }
      }
    },
  );

  test('looped, it starts again after its last frame', async () => {
    const mic = virtual.createVirtualMicrophone({ play: wav('speech.wav'), loop: true, paced: false });
    try {
      const n = speech.samples.length;
      const buf = await record(mic, { sampleRate: speech.rate, framesPerBuffer: 1000 }, n + 3000);
      for (let f = 0; f < n + 3000; f++) {
        if (buf.readInt16LE(f * 2) !== speech.samples[f % n]) assert.fail(`frame ${f}`);
      }
    } finally {
      mic.close();
    }
  });

  test('unplugged at its end: a stream gets every frame, then the device-loss error', async () => {
    const mic = virtual.createVirtualMicrophone({ play: speech.file, unplugAtEnd: true, paced: false });
    try {
      const { value, stderr } = await runChild(
        mic,
        async (Vantelo, rate) => {
          const { MicrophoneStream } = require('vantelo/stream');
          const stream = new MicrophoneStream({ sampleRate: rate, framesPerBuffer: 1000 });
          const chunks = [];
          try {
            for await (const chunk of stream) chunks.push(chunk);
          } catch (error) {
            return { data: Buffer.concat(chunks).toString('base64'), code: error.code };
          }
          return { code: null };
        },
        { args: [speech.rate], timeout: 30000 },
      );
      assert.ok(value, stderr);
      assert.equal(value.code, 'ERR_VANTELO_DEVICE_STOPPED');
      const data = Buffer.from(value.data, 'base64');
      // The period that holds the last frame, and nothing after it.
      assert.equal(data.length / 2, Math.ceil(speech.samples.length / 1000) * 1000);
      assertSpeech(data, 'int16');
      assert.equal(mic.stats().faults, 1);
    } finally {
      mic.close();
    }
  });
});

describe('generated signals and raw data', () => {
  test('raw data plays exactly at its own rate and channel count', async () => {
    const data = Buffer.alloc(48000 * 2 * 2);
    for (let i = 0; i < data.length / 2; i++) data.writeInt16LE(((i * 7919) % 65536) - 32768, i * 2);
    const mic = virtual.createVirtualMicrophone({ data, sampleRate: 48000, channels: 2, paced: false });
    try {
      const buf = await record(mic, { sampleRate: 48000, channels: 2, framesPerBuffer: 480 }, 48000);
      assert.ok(buf.subarray(0, data.length).equals(data));
    } finally {
      mic.close();
    }
  });

  test('noise: the same seed gives the same noise, within its amplitude; the counter counts every frame', async () => {
    const mic = virtual.createVirtualMicrophone({
      devices: [
        { name: 'a', signal: 'noise', seed: 3, amplitude: 0.25, paced: false },
        { name: 'b', signal: 'noise', seed: 3, amplitude: 0.25, paced: false },
        { name: 'c', signal: 'noise', seed: 4, amplitude: 0.25, paced: false },
        { name: 'count', signal: 'counter', paced: false },
      ],
    });
    try {
      const options = { sampleRate: 16000, format: 'float32', framesPerBuffer: 1600 };
      const [a, b, c] = await Promise.all([0, 1, 2].map((device) => record(mic, { ...options, device }, 16000)));
      assert.ok(a.equals(b));
      assert.ok(!a.equals(c));
      const values = new Float32Array(a.buffer, a.byteOffset, a.length / 4);
      const peak = values.reduce((max, x) => Math.max(max, Math.abs(x)), 0);
      assert.ok(peak <= 0.25 && peak > 0.2, `peak ${peak}`);
      const counted = await record(mic, { sampleRate: 48000, channels: 2, device: 3, framesPerBuffer: 480 }, 48000);
      const counter = checkCounter([counted], { format: 'int16', channels: 2 });
      assert.deepEqual([counter.first, counter.gaps, counter.errors], [0, [], []]);
    } finally {
      mic.close();
    }
  });
});

describe('several devices, one the default', () => {
  test('listed in order with default last, each with what it offers; counters afterwards', async () => {
    const result = await virtual.runWithVirtualMicrophone(
      {
        devices: [
          { name: 'speech', play: speech.file },
          { name: 'tone', signal: 'sine', frequency: 1000, sampleRate: 48000, channels: [1, 2] },
          { name: 'speaker', outputOnly: true },
        ],
        default: 'tone',
      },
      process.execPath,
      [
        '-e',
        `const { Vantelo } = require(${JSON.stringify(root)});
         const mic = new Vantelo({ sampleRate: 48000, channels: 2, framesPerBuffer: 480 });
         let chunks = 0;
         mic.start(() => { if (++chunks === 10) mic.stop(); });`,
      ],
      { stdio: 'ignore' },
    );
    assert.deepEqual([result.code, result.signal], [0, null]);
    assert.equal(result.stats.framesDelivered >= 4800, true, `${result.stats.framesDelivered} frames`);
    assert.equal(result.stats.channels, 2);
    assert.equal(result.devices.speech.framesDelivered, 0);
    assert.equal(result.devices.speaker, null);
  });

  test("the child's own view: names, rates, channels, the default", async () => {
    const mic = virtual.createVirtualMicrophone({
      devices: [
        { name: 'speech', play: speech.file },
        { name: 'tone', signal: 'sine', sampleRate: 48000, channels: [1, 2] },
      ],
      default: 'tone',
    });
    try {
      const { value } = await runChild(mic, (Vantelo) =>
        Vantelo.devices().map((d) => [d.name, d.defaultSampleRate, d.maxInputChannels, d.isDefault]),
      );
      assert.deepEqual(value, [
        ['speech', speech.rate, 1, false],
        ['tone', 48000, 2, false],
        ['default', 48000, 2, true],
      ]);
      assert.deepEqual([mic.devices, mic.defaultDevice], [['speech', 'tone'], 'tone']);
    } finally {
      mic.close();
    }
  });
});

describe('faults on cue, as a capture sees a failing device', () => {
  test('unplugged after a number of seconds: the capture ends by itself after exactly those frames', async () => {
    const mic = virtual.createVirtualMicrophone({ signal: 'counter', unplugAfterSeconds: 0.5 });
    try {
      const { value, stderr } = await runChild(mic, async (Vantelo) => {
        const capture = new Vantelo({ framesPerBuffer: 800 });
        const chunks = [];
        capture.start((error, chunk) => chunks.push(chunk.toString('base64')));
        while (capture.isOpen()) await new Promise((resolve) => setTimeout(resolve, 10));
        return chunks;
      });
      assert.ok(value, stderr);
      const counter = checkCounter(
        value.map((c) => Buffer.from(c, 'base64')),
        { format: 'int16', channels: 1 },
      );
      const stats = mic.stats();
      assert.deepEqual([counter.first, counter.gaps, counter.errors], [0, [], []]);
      // What the device held unread when it went is lost, as with a real unplug: at most its buffer.
      assert.equal(counter.frames, stats.framesDelivered, 'every frame read from the device was delivered');
      assert.ok(counter.frames <= 8000 && counter.frames >= 8000 - stats.bufferSize, `${counter.frames} frames`);
      assert.deepEqual([stats.stateName, stats.faults], ['closed', 1]);
    } finally {
      mic.close();
    }
  });

  test('overruns: every frame is delivered or counted as dropped by the device', async () => {
    const mic = virtual.createVirtualMicrophone({ signal: 'counter', overrunEveryPeriods: 4, paced: false });
    try {
      const buf = await record(mic, { sampleRate: 48000, framesPerBuffer: 480 }, 48000);
      const stats = mic.stats();
      const counter = checkCounter([buf], { format: 'int16', channels: 1 });
      const missing = counter.gaps.reduce((sum, gap) => sum + gap.missing, 0);
      assert.ok(stats.overrunsInjected > 0 && missing > 0);
      // Overruns after the last chunk recorded here are counted too.
      assert.ok(missing <= stats.framesDropped, `${missing} frames missing, ${stats.framesDropped} dropped`);
      assert.deepEqual(counter.errors, []);
    } finally {
      mic.close();
    }
  });

  test('a refused start, a refused rate or format, a device that never opens', async () => {
    const mic = virtual.createVirtualMicrophone({
      devices: [
        { name: 'nostart', refuseStart: true },
        { name: 'fixed', sampleRate: 48000 },
        { name: 'ints', formats: ['int16'] },
        { name: 'dead', refuseOpen: true },
      ],
    });
    try {
      const { value } = await runChild(mic, (Vantelo) => {
        const attempt = (options) => {
          try {
            const capture = new Vantelo(options);
            capture.start(() => {});
            capture.stop();
            return 'started';
          } catch (error) {
            return error.message;
          }
        };
        return {
          listed: Vantelo.devices().map((d) => d.name),
          nostart: attempt({ device: 0 }),
          fixed: attempt({ device: 1, sampleRate: 16000 }),
          // PortAudio converts to float32 itself from the format the device has.
          ints: attempt({ device: 2, format: 'float32' }),
        };
      });
      assert.deepEqual(value, {
        listed: ['nostart', 'fixed', 'ints', 'default'],
        nostart: 'Failed to start audio stream: Unanticipated host error',
        fixed: 'Failed to open audio stream: Invalid sample rate',
        ints: 'started',
      });
      assert.equal(mic.stats('nostart').starts, 0);
      assert.ok(mic.stats('nostart').faults >= 1);
      assert.equal(mic.stats('dead'), null);
    } finally {
      mic.close();
    }
  });

  test('arecord meets the same refusals', hostArecord, () => {
    const mic = virtual.createVirtualMicrophone({
      devices: [
        { name: 'ints', formats: ['int16'] },
        { name: 'dead', refuseOpen: true },
      ],
    });
    try {
      const arecord = (device, format) =>
        spawnSync('arecord', ['-q', '-D', device, '-f', format, '-d', '1', '/dev/null'], {
          env: mic.env,
          encoding: 'utf8',
        });
      assert.match(arecord('ints', 'FLOAT_LE').stderr, /Sample format non available/);
      assert.match(arecord('dead', 'S16_LE').stderr, /No such device/);
    } finally {
      mic.close();
    }
  });
});

describe('errors', () => {
  before(() => {
    fs.writeFileSync(wav('notes.txt'), 'not audio\n');
    fs.writeFileSync(wav('headless.wav'), fs.readFileSync(speech.file).subarray(0, 36));
  });
  const cases = [
    [
      () => ({ play: wav('missing.wav') }),
      'ERR_VANTELO_VIRTUAL_FILE',
      /^cannot read \S+missing\.wav: no such file or directory$/,
    ],
    [() => ({ play: work }), 'ERR_VANTELO_VIRTUAL_FILE', /^cannot read \S+: it is not a file$/],
    [
      () => ({ play: wav('notes.txt') }),
      'ERR_VANTELO_VIRTUAL_BAD_WAV',
      /notes\.txt is not a WAV file that can be played: it does not start with a RIFF\/WAVE header$/,
    ],
    [
      () => ({ play: wav('alaw.wav') }),
      'ERR_VANTELO_VIRTUAL_BAD_WAV',
      /: its samples are A-law, 8-bit; playable are 8, 16, 24 and 32-bit PCM and 32 and 64-bit float$/,
    ],
    [() => ({ play: wav('headless.wav') }), 'ERR_VANTELO_VIRTUAL_BAD_WAV', /: it has no data chunk$/],
    [
      () => ({ plya: 'speech.wav' }),
      'ERR_VANTELO_VIRTUAL_UNKNOWN_OPTION',
      /^unknown option 'plya' \(did you mean 'play'\?\)$/,
    ],
    [
      () => ({ devices: [{ name: 'a', volume: 3 }] }),
      'ERR_VANTELO_VIRTUAL_UNKNOWN_OPTION',
      /^unknown option 'volume' of device 'a'; the options are name, play, /,
    ],
    [
      () => ({ signal: 'sine', frequency: -1 }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^frequency must be a positive number of Hz, not -1$/,
    ],
    [
      () => ({ signal: 'chirp' }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^signal must be one of sine, silence, noise, counter, timestamp, not "chirp"$/,
    ],
    [
      () => ({ play: speech.file, sampleRate: 16000 }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^sampleRate comes from the WAV file/,
    ],
    [() => ({ signal: 'noise', loop: true }), 'ERR_VANTELO_VIRTUAL_INVALID_OPTION', /^loop applies to play and data/],
    [
      () => ({ data: Buffer.alloc(4), sampleRate: 16000 }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^channels is needed to play raw data$/,
    ],
    [
      () => ({ devices: [{ name: 'a' }, { name: 'a' }] }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^two devices are named 'a'$/,
    ],
    [
      () => ({ devices: [{ name: 'a' }], default: 'b' }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^default names no device: "b"$/,
    ],
    [
      () => ({ name: 'default' }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^name must be other than default, null, vmic_absent/,
    ],
    [
      () => ({ devices: [{ name: 'a', play: 'x.wav' }], play: 'x.wav' }),
      'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
      /^play belongs to each device of devices/,
    ],
  ];
  test('each mistake is one clear error with a code, and nothing is left behind', () => {
    // A temporary folder of this test's own, to see that a failed call leaves nothing in it.
    const tmp = fs.mkdtempSync(path.join(work, 'tmp-'));
    const saved = process.env.TMPDIR;
    process.env.TMPDIR = tmp;
    try {
      for (const [options, code, message] of cases) {
        assert.throws(
          () => virtual.createVirtualMicrophone(options()),
          (error) => error.code === code && message.test(error.message),
          `${JSON.stringify(options())}: ${code} ${message}`,
        );
      }
      assert.deepEqual(fs.readdirSync(tmp), []);
    } finally {
      if (saved === undefined) delete process.env.TMPDIR;
      else process.env.TMPDIR = saved;
    }
  });
});

describe('vantelo virtual', () => {
  // Runs the command line with a temporary folder of its own; returns its outcome and what it left there.
  function run(args, options = {}) {
    const tmp = fs.mkdtempSync(path.join(work, 'cli-'));
    const result = spawnSync(process.execPath, [cli, 'virtual', ...args], {
      encoding: 'utf8',
      timeout: 30000,
      env: { ...process.env, TMPDIR: tmp },
      ...options,
    });
    return { ...result, left: fs.readdirSync(tmp) };
  }

  test('runs the command with the microphone as its default input, exits as it does, and cleans up', () => {
    const out = wav('cli.wav');
    const stats = wav('stats.json');
    const recorded = run([
      '--play',
      speech.file,
      '--unplug-at-end',
      '--stats',
      stats,
      '--',
      process.execPath,
      cli,
      'record',
      out,
    ]);
    // The recorder's own status: the device went away at the end of the speech.
    assert.equal(recorded.status, 1, recorded.stderr);
    assert.match(recorded.stderr, /vantelo: the device stopped delivering audio after \d/);
    assert.deepEqual(recorded.left, []);
    assertSpeech(soxSamples(out, ['-e', 'signed', '-b', '16']), 'int16');
    const counters = JSON.parse(fs.readFileSync(stats, 'utf8'));
    assert.equal(counters.rate, speech.rate);
    assert.ok(counters.framesDelivered >= speech.samples.length);

    const statuses = [
      [['--', process.execPath, '-e', 'process.exit(3)'], 3],
      [['--', process.execPath, '-e', "process.kill(process.pid, 'SIGTERM')"], 128 + 15],
      // Without --, the command starts at the first argument that is not an option.
      [['--signal', 'noise', process.execPath, '-e', 'process.exit(5)'], 5],
      [['--', 'no-such-command-here'], 127],
    ];
    for (const [args, status] of statuses) {
      const result = run(args);
      assert.equal(result.status, status, `${args.join(' ')}: ${result.stderr}`);
      assert.deepEqual(result.left, []);
    }
    assert.equal(
      run(['--', 'no-such-command-here']).stderr,
      "vantelo: cannot run 'no-such-command-here': command not found\n",
    );
  });

  test('a signal sent to it reaches the command, and the folder goes', async () => {
    const tmp = fs.mkdtempSync(path.join(work, 'cli-'));
    const { spawn } = require('node:child_process');
    const child = spawn(
      process.execPath,
      [cli, 'virtual', '--', process.execPath, '-e', "console.log('ready'); setInterval(() => {}, 1000)"],
      { env: { ...process.env, TMPDIR: tmp }, stdio: ['ignore', 'pipe', 'inherit'] },
    );
    await new Promise((resolve) => child.stdout.once('data', resolve));
    assert.equal(fs.readdirSync(tmp).length, 1, 'the microphone is there while the command runs');
    child.kill('SIGTERM');
    const status = await new Promise((resolve) => child.on('close', (code) => resolve(code)));
    assert.equal(status, 128 + 15);
    assert.deepEqual(fs.readdirSync(tmp), []);
  });

  test('mistakes: one line and status 125, for the command line and for the file alike', () => {
    const cases = [
      [['--bogus', '--', 'true'], 125, /^vantelo: unknown option '--bogus' \(see 'vantelo virtual --help'\)$/],
      [['--play', speech.file], 125, /^vantelo: a command to run is needed: /],
      [
        ['--play', speech.file, '--loop', '--unplug-at-end', '--', 'true'],
        125,
        /^vantelo: --unplug-at-end cannot be given with --loop/,
      ],
      [
        ['--signal', 'chirp', '--', 'true'],
        125,
        /^vantelo: --signal must be sine or noise or silence or counter, not 'chirp'/,
      ],
      [
        ['--play', wav('missing.wav'), '--', 'true'],
        125,
        /^vantelo: cannot read \S+missing\.wav: no such file or directory$/,
      ],
      [
        ['--play', wav('notes.txt'), '--', 'true'],
        125,
        /^vantelo: \S+notes\.txt is not a WAV file that can be played: /,
      ],
    ];
    for (const [args, status, message] of cases) {
      const result = run(args);
      assert.equal(result.status, status, `${args.join(' ')}: ${result.stderr}`);
      assert.match(result.stderr, /^[^\n]*\n$/, 'one line');
      assert.match(result.stderr.trimEnd(), message);
      assert.deepEqual(result.left, []);
    }
  });
});

describe('what a microphone leaves behind', () => {
  test('close() removes its files and keeps its final counters; process exit removes the ones left open', () => {
    const mic = virtual.createVirtualMicrophone({ signal: 'silence' });
    // Listing the devices opens them.
    const listed = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(root)}).Vantelo.devices()`], {
      env: mic.env,
    });
    assert.equal(listed.status, 0);
    const live = mic.stats();
    assert.ok(live.opens > 0);
    mic.close();
    assert.equal(fs.existsSync(mic.dir), false);
    assert.deepEqual(mic.stats(), live);
    assert.throws(() => mic.spawn('true'), { code: 'ERR_VANTELO_VIRTUAL_CLOSED' });
    assert.throws(() => mic.stats('other'), { code: 'ERR_VANTELO_VIRTUAL_UNKNOWN_DEVICE' });

    const left = execFileSync(
      process.execPath,
      ['-e', "const m = require('vantelo/virtual').createVirtualMicrophone(); console.log(m.dir)"],
      { cwd: root, encoding: 'utf8' },
    ).trim();
    assert.equal(fs.existsSync(left), false);
  });
});
