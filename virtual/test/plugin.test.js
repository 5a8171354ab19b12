'use strict';
// The virtual microphone's contract, checked through PortAudio with the
// pa-capture probe rather than the addon, so that a broken fixture cannot
// let a broken addon pass.
const { describe, test, before } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const vmic = require('../../test/helpers/vmic');
const { deviceOverran } = require('../../test/helpers/timing');

before(() => vmic.build());

// Runs pa-capture in a fresh scenario and returns its JSON and the device's
// stats; the scenario is removed afterwards unless keep is set.
async function capture(devices, args, { scenario = {}, timeout = 20000, keep = false } = {}) {
  const sc = vmic.scenario({ devices, ...scenario });
  try {
    const r = await sc.runC(args, { timeout });
    assert.equal(r.timedOut, false, `pa-capture ${args.join(' ')} timed out`);
    assert.ok(r.json, `no JSON from pa-capture ${args.join(' ')}: ${r.stdout.slice(-500)} ${r.stderr.slice(-2000)}`);
    const statsOf = (name) => (sc.statsPath(name) ? sc.stats(name) : null);
    return { sc, r, json: r.json, stats: statsOf(devices[devices.length - 1].name), statsOf };
  } finally {
    if (!keep) sc.cleanup();
  }
}

const { bytesPerSample: sampleBytes } = require('../../lib/samples');

describe('device listing', () => {
  const devices = [
    { name: 'speaker', outputOnly: true },
    { name: 'mic' },
    { name: 'fast', paced: false },
    { name: 'picky', rates: [48000], channels: [1, 2] },
    { name: 'raw', config: 'type null' },
  ];
  const cases = [
    {
      title: 'output-only device first, default last',
      scenario: { devices, default: 'mic' },
      names: ['speaker', 'mic', 'fast', 'picky', 'raw', 'default'],
      defaultInput: 'default',
      defaultOutput: 'speaker',
    },
    {
      title: 'same listing without the system configuration',
      scenario: { devices, default: 'mic', isolated: true },
      names: ['speaker', 'mic', 'fast', 'picky', 'raw', 'default'],
      defaultInput: 'default',
      defaultOutput: 'speaker',
    },
    {
      title: 'without pcm.!default the first input-capable device is the default input',
      scenario: { devices: [{ name: 'speaker', outputOnly: true }, { name: 'mic' }, { name: 'mic2' }] },
      names: ['speaker', 'mic', 'mic2'],
      defaultInput: 'mic',
      defaultOutput: 'speaker',
    },
    {
      title: 'an output-only default leaves the first input device as default input',
      scenario: { devices: [{ name: 'mic' }, { name: 'speaker', outputOnly: true }], default: 'speaker' },
      names: ['mic', 'speaker', 'default'],
      defaultInput: 'mic',
      defaultOutput: 'default',
    },
  ];
  for (const c of cases) {
    test(c.title, async () => {
      const sc = vmic.scenario(c.scenario);
      try {
        const r = await sc.runC(['--list']);
        assert.equal(r.code, 0, r.stderr);
        const alsa = r.json.devices.filter((d) => d.hostApi === 'ALSA');
        assert.deepEqual(
          alsa.map((d) => d.name),
          c.names,
        );
        const byName = Object.fromEntries(alsa.map((d) => [d.name, d]));
        assert.equal(r.json.defaultInput, byName[c.defaultInput].index);
        assert.equal(r.json.defaultOutput, byName[c.defaultOutput].index);
        for (const d of alsa) {
          if (d.name === 'speaker') {
            assert.equal(d.maxInputChannels, 0);
            assert.ok(d.maxOutputChannels > 0);
          } else if (d.name === 'raw') {
            assert.ok(d.maxInputChannels > 0 && d.maxOutputChannels > 0);
          } else if (d.name === 'picky') {
            assert.equal(d.maxInputChannels, 2);
            assert.equal(d.defaultSampleRate, 48000);
          } else if (!(d.name === 'default' && c.defaultInput !== 'default')) {
            assert.equal(d.maxInputChannels, 32, d.name);
            assert.equal(d.maxOutputChannels, 0, `${d.name} must be capture only`);
          }
        }
      } finally {
        sc.cleanup();
      }
    });
  }

  test('each open updates the same stats file', async () => {
    const sc = vmic.scenario({ devices: [{ name: 'mic' }], default: 'mic' });
    try {
      await sc.runC(['--list']);
      const first = sc.stats('mic');
      // The probe opens mic for capture once itself and once through the
      // default alias; both playback opens are refused.
      assert.equal(first.opens, 2);
      assert.equal(first.playbackRefused, 2);
      assert.equal(first.closes, 2);
      await sc.runC(['--list']);
      assert.equal(sc.stats('mic').opens, 4);
      assert.equal(sc.stats('mic').hwParams, 0, 'listing must not configure the device');
    } finally {
      sc.cleanup();
    }
  });
});

describe('pacing', () => {
  const cases = [
    { rate: 16000, channels: 1, frames: 1600, format: 'int16' },
    { rate: 48000, channels: 2, frames: 480, format: 'float32' },
  ];
  test('a paced device is never ahead of the clock', { concurrency: true }, async (t) => {
    await Promise.all(
      cases.map((c) =>
        t.test(`${c.rate} Hz, ${c.channels} ch, ${c.format}`, async (st) => {
          const { json, stats } = await capture(
            [{ name: 'mic' }],
            [
              '--device-name',
              'mic',
              '--rate',
              c.rate,
              '--channels',
              c.channels,
              '--frames',
              c.frames,
              '--format',
              c.format,
              '--seconds',
              '3',
              '--check',
              'counter',
            ].map(String),
          );
          const drift = json.measuredRate / c.rate - 1;
          // How closely delivery keeps up with the clock is the machine's
          // business (a busy one delays callbacks): for the record only. Each
          // period's deadline is exact (the timestamp signal, below), and no
          // period comes before its deadline, however fast or slow the machine.
          st.diagnostic(
            `measured ${json.measuredRate.toFixed(3)} frames/s over ${json.callbackSpan.toFixed(3)} s, drift ${(drift * 1e6).toFixed(1)} ppm, ` +
              `largest gap between callbacks ${(json.maxCallbackGap * 1000).toFixed(1)} ms`,
          );
          const period = c.frames / c.rate;
          assert.ok(json.framesPerSecond <= c.rate * 1.001, `${json.framesPerSecond} frames a second`);
          assert.ok(json.firstCallbackDelay >= period * 0.95, `first period came after ${json.firstCallbackDelay} s`);
          assert.equal(json.counter.errorCount, 0);
          assert.equal(stats.periodSize, c.frames, 'PortAudio should use its buffer size as the ALSA period');
          assert.equal(stats.overrunsInjected, 0);
          // A machine too busy to run the probe's audio thread in time makes
          // the device overrun: then frames are missing, and rightly flagged.
          if (deviceOverran(st, null, stats)) return;
          assert.equal(json.counter.first, 0);
          assert.equal(json.counter.gapCount, 0);
          assert.equal(json.inputOverflows, 0);
        }),
      ),
    );
  });
});

describe('counter signal', () => {
  const cases = [];
  for (const format of ['int16', 'float32']) {
    for (const channels of [1, 2, 32]) cases.push({ format, channels, mmap: true });
  }
  cases.push({ format: 'int16', channels: 2, mmap: false }, { format: 'float32', channels: 32, mmap: false });
  // 32 int16 channels wrap the counter every 2048 frames; 3 channels of
  // float32 give an odd frame size and a non-power-of-two period.
  cases.push({ format: 'float32', channels: 3, mmap: true, frames: 1000 });

  test('continuity and channel order', { concurrency: true }, async (t) => {
    await Promise.all(
      cases.map((c) =>
        t.test(`${c.format} ${c.channels} ch ${c.mmap ? 'mmap' : 'rw'}`, async () => {
          const frames = c.frames || 1024;
          const { json, stats } = await capture(
            [{ name: 'fast', paced: false, mmap: c.mmap }],
            [
              '--device-name',
              'fast',
              '--rate',
              '48000',
              '--channels',
              c.channels,
              '--frames',
              frames,
              '--format',
              c.format,
              '--chunks',
              '60',
              '--check',
              'counter',
            ].map(String),
          );
          assert.equal(json.counter.errorCount, 0, JSON.stringify(json.counter.errors.slice(0, 3)));
          assert.equal(json.counter.gapCount, 0, JSON.stringify(json.counter.gaps.slice(0, 3)));
          assert.equal(json.counter.first, 0);
          assert.equal(json.counter.frames, json.frames);
          assert.ok(json.frames >= 60 * frames);
          assert.equal(json.ringSkipped, 0);
          assert.equal(stats.accessName, c.mmap ? 'mmap' : 'rw');
          assert.equal(stats.formatName, c.format);
          assert.equal(stats.channels, c.channels);
        }),
      ),
    );
  });

  test('the JS checker agrees with the probe on captured data', async () => {
    const devices = [{ name: 'fast', paced: false }];
    const sc = vmic.scenario({ devices });
    try {
      for (const c of [
        { format: 'int16', channels: 32 },
        { format: 'float32', channels: 3 },
      ]) {
        const out = path.join(sc.dir, `${c.format}.raw`);
        const r = await sc.runC([
          '--device-name',
          'fast',
          '--channels',
          String(c.channels),
          '--format',
          c.format,
          '--frames',
          '1000',
          '--chunks',
          '20',
          '--output',
          out,
          '--check',
          'counter',
        ]);
        const data = fs.readFileSync(out);
        assert.equal(data.length, r.json.frames * c.channels * sampleBytes(c.format));
        const checker = vmic.counterChecker(c);
        // Odd slice sizes: frames split across pushes must be carried.
        for (let i = 0; i < data.length; i += 777) checker.push(data.subarray(i, i + 777));
        const res = checker.result();
        assert.equal(res.frames, r.json.frames);
        assert.deepEqual(res.gaps, []);
        assert.deepEqual(res.errors, []);
        assert.equal(res.first, 0);
        assert.equal(res.last, (r.json.frames - 1) % vmic.counterPeriod(c));
      }
    } finally {
      sc.cleanup();
    }
  });
});

describe('counter helpers', () => {
  // Builds counter data for absolute frames `from` (inclusive) to `to`.
  function counter({ format, channels }, from, to) {
    const P = vmic.counterPeriod({ format, channels });
    const sb = sampleBytes(format);
    const buf = Buffer.alloc((to - from) * channels * sb);
    for (let f = from; f < to; f++) {
      for (let c = 0; c < channels; c++) {
        const v = (f % P) * channels + c;
        const off = ((f - from) * channels + c) * sb;
        if (sb === 4) buf.writeFloatLE(v / 2 ** 24, off);
        else buf.writeUInt16LE(v, off);
      }
    }
    return buf;
  }
  const fmt = { format: 'int16', channels: 2 };
  const cases = [
    {
      title: 'continuous data across the wrap',
      chunks: [
        [0, 32760],
        [32760, 32800],
      ],
      gaps: [],
      errors: 0,
    },
    {
      title: 'lost frames',
      chunks: [
        [0, 100],
        [150, 200],
      ],
      gaps: [{ at: 100, missing: 50 }],
      errors: 0,
    },
    {
      title: 'a repeated frame',
      chunks: [
        [0, 100],
        [99, 120],
      ],
      gaps: [{ at: 100, missing: 32767 }],
      errors: 0,
    },
    { title: 'swapped channels', chunks: [[0, 10]], swap: true, gaps: [], errors: 10 },
  ];
  for (const c of cases) {
    test(c.title, () => {
      const checker = vmic.counterChecker(fmt);
      for (const [from, to] of c.chunks) {
        const buf = counter(fmt, from, to);
        // Reversing each 4-byte frame, then each sample's 2 bytes, swaps L and R.
        if (c.swap) buf.swap32().swap16();
        checker.push(buf);
      }
      const res = checker.result();
      assert.deepEqual(res.gaps, c.gaps);
      assert.equal(res.errors.length, c.errors);
    });
  }
  test('float32 decoding is exact at 2^24 - 1', () => {
    const f = { format: 'float32', channels: 1 };
    const d = vmic.decodeCounter(counter(f, 2 ** 24 - 2, 2 ** 24 + 1), f);
    assert.deepEqual(d.frames, [2 ** 24 - 2, 2 ** 24 - 1, 0]);
    assert.deepEqual(d.errors, []);
  });
});

describe('unpaced mode', () => {
  const cases = [
    { channels: 2, format: 'int16', frames: 1024 },
    { channels: 32, format: 'float32', frames: 16384 },
  ];
  for (const c of cases) {
    // How far ahead (dozens of times on an idle machine) is the machine's
    // business, for the record only: unpaced is any speed the clock would not
    // allow, and a second of capture holds more than a second of audio.
    test(`ahead of the clock: ${c.channels} ch ${c.format} x${c.frames}`, async (t) => {
      const { json } = await capture(
        [{ name: 'fast', paced: false }],
        [
          '--device-name',
          'fast',
          '--rate',
          '48000',
          '--channels',
          String(c.channels),
          '--format',
          c.format,
          '--frames',
          String(c.frames),
          '--seconds',
          '1',
          '--empty',
        ],
      );
      t.diagnostic(`${Math.round(json.framesPerSecond)} frames/s, ${Math.round(json.callbacksPerSecond)} callbacks/s`);
      assert.ok(json.framesPerSecond > 48000, `${json.framesPerSecond} frames/s`);
    });
  }
});

describe('faults', () => {
  const cases = [
    { title: 'paced', paced: true, seconds: '1.6' },
    { title: 'unpaced', paced: false, seconds: '0.5' },
  ];
  test('fail_after_frames stops the data like an unplugged device', { concurrency: true }, async (t) => {
    await Promise.all(
      cases.map((c) =>
        t.test(c.title, async () => {
          const devices = [{ name: 'broken', failAfterFrames: 16000, paced: c.paced }];
          const args = [
            '--device-name',
            'broken',
            '--rate',
            '16000',
            '--frames',
            '1600',
            '--seconds',
            c.seconds,
            '--check',
            'counter',
          ];
          const { sc, json, stats } = await capture(devices, args, { keep: true });
          try {
            // Every frame before the fault arrives, none after it, the stream
            // ends by itself (our PortAudio, patches/portaudio/0004) and
            // Pa_StopStream still returns.
            assert.equal(json.frames, 16000);
            assert.equal(json.counter.gapCount, 0);
            assert.equal(json.counter.errorCount, 0);
            assert.equal(json.finished, true);
            assert.equal(json.finishedCallbacks, 1);
            assert.equal(stats.faults, 1);
            assert.equal(stats.framesProduced, 16000);
            assert.equal(stats.framesTransferred, 16000);
            assert.equal(stats.stateName, 'closed');
            // The fault belongs to one open: the next process gets a working
            // device again, and the counters add up in the same file.
            const again = await sc.runC(args);
            assert.equal(again.json.frames, 16000);
            assert.equal(sc.stats('broken').faults, 2);
          } finally {
            sc.cleanup();
          }
        }),
      ),
    );
  });

  const xruns = [
    { title: 'paced', paced: true, args: ['--seconds', '1.75'] },
    { title: 'unpaced', paced: false, args: ['--chunks', '62'] },
  ];
  test('xrun_every_periods: counted overruns, each a gap of the dropped frames', { concurrency: true }, async (t) => {
    await Promise.all(
      xruns.map((c) =>
        t.test(c.title, async () => {
          const { json, stats } = await capture(
            [{ name: 'flaky', xrunEveryPeriods: 5, paced: c.paced }],
            ['--device-name', 'flaky', '--rate', '16000', '--frames', '1600', '--check', 'counter', ...c.args],
          );
          const gaps = json.counter.gaps;
          assert.ok(gaps.length >= 3, `${gaps.length} gaps`);
          // Four periods arrive, the fifth is dropped, and so on.
          for (const [index, gap] of gaps.entries())
            assert.deepEqual(gap, { at: (index + 1) * 4 * 1600, missing: 1600 });
          assert.equal(json.counter.errorCount, 0);
          assert.equal(stats.overrunsReal, 0);
          // An overrun just before the stop has no frames after it to show a gap.
          assert.ok(
            stats.overrunsInjected - gaps.length <= 1,
            `${stats.overrunsInjected} overruns, ${gaps.length} gaps`,
          );
          assert.equal(stats.framesDropped, stats.overrunsInjected * 1600);
          assert.equal(json.counter.missingTotal, gaps.length * 1600);
          assert.equal(json.inputOverflows, gaps.length, 'PortAudio flags the callback after each overrun');
          assert.equal(stats.starts, stats.overrunsInjected + 1, 'PortAudio restarts after each overrun');
        }),
      ),
    );
  });

  test('fail_start: every start is refused, counted as a fault and not as a start', async () => {
    const { json, stats } = await capture(
      [{ name: 'nostart', failStart: true }],
      ['--device-name', 'nostart', '--rate', '16000', '--frames', '1600', '--seconds', '0.5'],
    );
    assert.equal(json.stage, 'start');
    assert.equal(json.error, 'Unanticipated host error');
    assert.equal(json.finishedCallbacks, 0, 'a stream that never started does not finish');
    assert.equal(stats.faults, 1);
    assert.equal(stats.starts, 0);
  });

  // Without mmap PortAudio tries snd_pcm_recover first, then a restart: two
  // refused prepares.
  const stuck = [
    { title: 'mmap', mmap: true, faults: 1 },
    { title: 'rw', mmap: false, faults: 2 },
  ];
  test('fail_prepare_after_xrun: the first overrun cannot be recovered from, and the stream ends', {
    concurrency: true,
  }, async (t) => {
    await Promise.all(
      stuck.map((c) =>
        t.test(c.title, async () => {
          const { json, stats } = await capture(
            [{ name: 'stuck', xrunEveryPeriods: 3, failPrepareAfterXrun: true, mmap: c.mmap }],
            ['--device-name', 'stuck', '--rate', '16000', '--frames', '1600', '--seconds', '1.5', '--check', 'counter'],
          );
          // Two periods arrive, the third overruns, the prepare after it fails
          // and the stream ends (our PortAudio, patches/portaudio/0003).
          assert.equal(json.frames, 2 * 1600);
          assert.equal(json.counter.gapCount, 0);
          assert.equal(stats.overrunsInjected, 1);
          assert.equal(stats.faults, c.faults);
          assert.equal(stats.starts, 1);
          assert.equal(json.finished, true);
          assert.equal(json.finishedCallbacks, 1);
        }),
      ),
    );
  });

  test('a client later than the buffer gets a real overrun', async () => {
    const { json, stats } = await capture(
      [{ name: 'mic' }],
      [
        '--device-name',
        'mic',
        '--rate',
        '16000',
        '--frames',
        '1600',
        '--seconds',
        '1.2',
        '--stall',
        '3:500',
        '--check',
        'counter',
      ],
    );
    assert.equal(stats.overrunsReal, 1);
    assert.equal(stats.overrunsInjected, 0);
    assert.ok(stats.framesDropped > stats.bufferSize - stats.periodSize, `${stats.framesDropped} dropped`);
    assert.equal(json.counter.gapCount, 1);
    assert.equal(json.counter.gaps[0].at, 3 * 1600);
    assert.equal(json.counter.gaps[0].missing, stats.framesDropped);
    assert.equal(json.inputOverflows, 1);
  });
});

describe('refused formats', () => {
  const picky = { name: 'picky', rates: [16000, 48000], channels: [1, 2] };
  const int16Only = { name: 'mono16', formats: ['int16'] };
  const mic = { name: 'mic' };
  const speaker = { name: 'speaker', outputOnly: true };
  const cases = [
    { device: picky, args: ['--rate', '44100'], error: 'Invalid sample rate' },
    { device: picky, args: ['--rate', '16000', '--channels', '3'], error: 'Invalid number of channels' },
    { device: picky, args: ['--rate', '16000', '--channels', '2'] },
    { device: picky, args: ['--rate', '48000'] },
    { device: mic, args: ['--rate', '500'], error: 'Invalid sample rate' },
    { device: mic, args: ['--rate', '400000'], error: 'Invalid sample rate' },
    { device: mic, args: ['--channels', '33'], error: 'Invalid number of channels' },
    { device: mic, args: ['--rate', '1000', '--frames', '100'] },
    { device: mic, args: ['--rate', '384000', '--channels', '32', '--format', 'float32', '--frames', '65536'] },
    { device: speaker, args: [], error: 'Invalid number of channels' },
    // PortAudio converts: the device runs in int16 under a float32 stream.
    { device: int16Only, args: ['--format', 'float32'], format: 'int16' },
  ];
  test('PortAudio reports its own error texts', { concurrency: true }, async (t) => {
    await Promise.all(
      cases.map((c) =>
        t.test(`${c.device.name} ${c.args.join(' ')}`, async () => {
          const { r, json, stats } = await capture(
            [c.device],
            ['--device-name', c.device.name, '--seconds', '0.5', ...c.args],
          );
          if (c.error) {
            assert.equal(r.code, 2);
            assert.deepEqual({ error: json.error, stage: json.stage }, { error: c.error, stage: 'open' });
            // Refused by ALSA's negotiation, never by a configured stream.
            if (stats) assert.equal(stats.hwParams, 0);
          } else {
            assert.equal(r.code, 0, JSON.stringify(json));
            assert.ok(json.frames > 0);
            assert.equal(stats.hwParams, 1);
            if (c.format) assert.equal(stats.formatName, c.format);
          }
        }),
      ),
    );
  });
});

describe('stats', () => {
  test('live during a capture and complete after it', async (t) => {
    const sc = vmic.scenario({ devices: [{ name: 'mic' }] });
    try {
      const t0 = process.hrtime.bigint();
      const run = sc.runC([
        '--device-name',
        'mic',
        '--rate',
        '48000',
        '--channels',
        '2',
        '--frames',
        '480',
        '--seconds',
        '1.5',
      ]);
      let done = false;
      run.then(
        () => {
          done = true;
        },
        () => {
          done = true;
        },
      );
      // Read while the device runs: its count of frames grows.
      const seen = [];
      while (!done) {
        const s = sc.stats('mic');
        if (s && s.stateName === 'running' && s.framesProduced !== seen.at(-1)) seen.push(s.framesProduced);
        if (seen.length >= 3) break;
        await new Promise((res) => setTimeout(res, 10));
      }
      const { json } = await run;
      const s = sc.stats('mic');
      assert.ok(seen.length >= 3 && seen[2] > seen[0], `live frames ${seen}`);
      assert.equal(s.raw.magic, 0x5441545343494d56n);
      assert.equal(s.version, 2);
      assert.equal(s.opens, 2); // the probe in Pa_Initialize, then the stream
      assert.equal(s.closes, s.opens);
      // PortAudio restarts the stream after an overrun of a busy machine's making.
      assert.equal(s.starts, 1 + s.overrunsReal);
      assert.ok(s.stops >= 1);
      assert.equal(s.periodsProduced * s.periodSize, s.framesProduced);
      assert.ok(
        s.framesTransferred >= json.frames && s.framesTransferred <= json.frames + s.periodSize,
        `${s.framesTransferred} transferred, ${json.frames} delivered`,
      );
      assert.equal(s.framesProduced, s.framesTransferred + s.framesDiscarded + s.framesDropped);
      assert.ok(s.raw.startNs > t0 && s.raw.startNs < process.hrtime.bigint());
      assert.deepEqual(
        {
          rate: s.rate,
          channels: s.channels,
          format: s.formatName,
          period: s.periodSize,
          access: s.accessName,
          paced: s.paced,
          state: s.stateName,
        },
        { rate: 48000, channels: 2, format: 'int16', period: 480, access: 'mmap', paced: 1, state: 'closed' },
      );
      assert.ok(s.bufferSize >= 2 * s.periodSize && s.bufferSize % s.periodSize === 0, `buffer ${s.bufferSize}`);
      assert.equal(s.overrunsInjected + s.faults, 0);
      if (deviceOverran(t, null, s)) return;
      assert.equal(s.overrunsReal + s.framesDropped, 0);
    } finally {
      sc.cleanup();
    }
  });

  const periods = [
    { rate: 16000, frames: 1600 },
    { rate: 44100, frames: 1024 },
    { rate: 48000, frames: 480 },
    { rate: 48000, frames: 4096 },
    { rate: 8000, frames: 256 },
  ];
  test('PortAudio negotiates its buffer size as the ALSA period', { concurrency: true }, async (t) => {
    await Promise.all(
      periods.map((c) =>
        t.test(`${c.rate} Hz x${c.frames}`, async () => {
          const { stats } = await capture(
            [{ name: 'fast', paced: false }],
            ['--device-name', 'fast', '--rate', String(c.rate), '--frames', String(c.frames), '--chunks', '4'],
          );
          assert.equal(stats.periodSize, c.frames);
          assert.equal(stats.accessName, 'mmap');
        }),
      ),
    );
  });
});

describe('signals', () => {
  test('sine, file, timestamp and silence', { concurrency: true }, async (t) => {
    const wavDir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'vmic-wav-'));
    const wav = path.join(wavDir, 'clip.wav');
    const clip = [];
    for (let i = 0; i < 5000; i++) clip.push(((i % 200) - 100) / 128, (100 - (i % 200)) / 128);
    vmic.writeWav(wav, { rate: 16000, channels: 2, format: 'int16', samples: clip });

    async function record(device, args) {
      const sc = vmic.scenario({ devices: [device] });
      try {
        const out = path.join(sc.dir, 'out.raw');
        const r = await sc.runC(['--device-name', device.name, '--rate', '16000', '--output', out, ...args]);
        assert.equal(r.code, 0, r.stdout);
        return { data: fs.readFileSync(out), stats: sc.stats(device.name) };
      } finally {
        sc.cleanup();
      }
    }

    const cases = {
      async sine() {
        const { data } = await record(
          { name: 'tone', signal: 'sine', frequency: 1000, amplitude: 0.25, paced: false },
          ['--format', 'float32', '--channels', '2', '--chunks', '16'],
        );
        let peak = 0;
        let crossings = 0;
        const n = data.length / 8;
        for (let i = 0; i < n; i++) {
          const x = data.readFloatLE(i * 8);
          assert.equal(data.readFloatLE(i * 8 + 4), x, 'same value in every channel');
          peak = Math.max(peak, Math.abs(x));
          if (i && data.readFloatLE(i * 8 - 8) < 0 !== x < 0) crossings++;
        }
        assert.ok(Math.abs(peak - 0.25) < 1e-3, `peak ${peak}`);
        assert.ok(Math.abs((crossings / 2) * (16000 / n) - 1000) < 5, `${crossings} crossings in ${n} frames`);
      },
      async file() {
        // The file's own rate and channels, sample for sample; silence after
        // its end without loop.
        const { data } = await record({ name: 'clip', signal: 'file', file: wav, loop: false, paced: false }, [
          '--format',
          'int16',
          '--channels',
          '2',
          '--frames',
          '1000',
          '--chunks',
          '8',
        ]);
        assert.equal(data.length, 8 * 1000 * 4);
        for (let f = 0; f < data.length / 4; f++) {
          for (let c = 0; c < 2; c++) {
            const expected = f < 5000 ? Math.round(clip[f * 2 + c] * 32768) : 0;
            assert.equal(data.readInt16LE((f * 2 + c) * 2), expected, `frame ${f} channel ${c}`);
          }
        }
      },
      async 'file: only its own rate and channel count'() {
        for (const [args, error] of [
          [['--channels', '3'], 'Invalid number of channels'],
          [['--channels', '2', '--rate', '48000'], 'Invalid sample rate'],
        ]) {
          const sc = vmic.scenario({ devices: [{ name: 'clip', signal: 'file', file: wav }] });
          try {
            const r = await sc.runC(['--device-name', 'clip', '--rate', '16000', '--chunks', '1', ...args]);
            assert.deepEqual([r.json?.error, r.json?.stage], [error, 'open'], r.stdout);
          } finally {
            sc.cleanup();
          }
        }
      },
      async timestamp() {
        const { data, stats } = await record({ name: 'ts', signal: 'timestamp' }, ['--frames', '800', '--chunks', '5']);
        for (let k = 0; k < 5; k++) {
          const h = vmic.readTimestampHeader(data, k * 1600);
          // Exactly the nominal deadline: start + (k + 1) * period / rate.
          const deadline = stats.raw.startNs + (BigInt((k + 1) * 800) * 1000000000n + 15999n) / 16000n;
          assert.deepEqual(h, { ns: deadline, period: BigInt(k) });
          assert.ok(data.subarray(k * 1600 + 16, (k + 1) * 1600).every((b) => b === 0));
        }
      },
      async silence() {
        const { data } = await record({ name: 'quiet', signal: 'silence', paced: false }, [
          '--format',
          'float32',
          '--chunks',
          '4',
        ]);
        assert.ok(data.length > 0 && data.every((b) => b === 0));
      },
    };
    try {
      await Promise.all(Object.entries(cases).map(([name, fn]) => t.test(name, fn)));
    } finally {
      fs.rmSync(wavDir, { recursive: true, force: true });
    }
  });
});
