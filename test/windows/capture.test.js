'use strict';
// Options, errors and capture under wine: the counter signal of the virtual
// microphone through winealsa must arrive byte for byte, through WASAPI (the
// default) and through WMME, chosen by device index.
const { test } = require('node:test');
const assert = require('node:assert/strict');

const cases = require('../fixtures/option-cases');
const { bytesPerSample } = require('../../lib/samples');
const { inputName, runInScenario } = require('./helpers');

const mic = [{ name: 'vmic_a', signal: 'counter' }];
const captureHelpers = require.resolve('../helpers/capture');

test('every rejected option case throws its own error, before any device is touched', async () => {
  const rejected = cases.filter((c) => typeof c.expect.message === 'string');
  assert.ok(rejected.length > 5);
  const { value, code, stderr, stats } = await runInScenario(
    mic,
    (Vantelo, file) =>
      require(file)
        .filter((c) => typeof c.expect.message === 'string')
        .map(({ args }) => {
          try {
            new Vantelo(...args);
            return null;
          } catch (error) {
            return { name: error.name, message: error.message };
          }
        }),
    { args: [require.resolve('../fixtures/option-cases')] },
  );
  assert.equal(code, 0, stderr);
  assert.deepEqual(
    value,
    rejected.map((c) => ({ name: c.expect.name, message: c.expect.message })),
  );
  assert.equal(stats('vmic_a'), null, 'the device was never opened');
});

test('start() checks its callback and the device with the exact messages, and opens a device by id', async () => {
  const { value, code, stderr } = await runInScenario(mic, (Vantelo) => {
    const attempt = (options, callback) => {
      const capture = new Vantelo(options);
      try {
        capture.start(callback);
        capture.stop();
        return 'started';
      } catch (error) {
        return `${error.name}: ${error.message.split(';')[0]}`;
      }
    };
    return [
      attempt({}, undefined),
      attempt({ device: Vantelo.devices().length + 7 }, () => {}),
      attempt({ device: 'nothing by this name' }, () => {}),
      attempt({ device: Vantelo.devices()[0].id }, () => {}),
    ];
  });
  assert.equal(code, 0, stderr);
  assert.deepEqual(value, [
    'TypeError: start(callback): callback function required',
    'RangeError: device index out of range \u2014 call Vantelo.devices() to list available devices',
    'Error: no input device matches "nothing by this name"',
    'started',
  ]);
});

// Each case on each host API. Wine's WASAPI opens the PCM in the format
// asked for; its WMME opens it as 16-bit and converts to float, so there each
// float sample arrives as the int16 counter value / 32768, which is checked
// instead.
const settings = [
  { title: '16 kHz mono int16', options: { sampleRate: 16000, channels: 1, framesPerBuffer: 160, format: 'int16' } },
  { title: '48 kHz stereo int16', options: { sampleRate: 48000, channels: 2, framesPerBuffer: 480, format: 'int16' } },
  {
    title: '48 kHz stereo float32',
    options: { sampleRate: 48000, channels: 2, framesPerBuffer: 480, format: 'float32' },
  },
];
const captures = ['wasapi', 'wmme'].flatMap((host) =>
  settings.map(({ title, options }) => ({
    title: `${host === 'wasapi' ? 'WASAPI' : 'WMME'}: ${title}`,
    host,
    options,
    converted: host === 'wmme' && options.format === 'float32',
  })),
);

// The counter as the device produced it: float32 samples back to int16.
function asDeviceSamples(buffer) {
  const out = Buffer.alloc(buffer.length / 2);
  for (let i = 0; i < out.length / 2; i++) out.writeInt16LE(Math.round(buffer.readFloatLE(i * 4) * 32768), i * 2);
  return out;
}

for (const { title, host, options, converted } of captures) {
  test(`${title} from vmic_a arrives whole and in order, and a restart captures again`, async () => {
    const { value, code, stderr, stats } = await runInScenario(
      mic,
      async (Vantelo, helpers, windows, host, name, settings, toDevice) => {
        const { capture, checkCounter } = require(helpers);
        // The conversion travels as source text, like the function it runs in.
        // biome-ignore lint/security/noGlobalEval: the test's own function, sent as text
        const asDevice = toDevice && eval(`(${toDevice})`);
        const device = require(windows)
          .byHostApi(Vantelo.devices())
          [host].find((d) => d.name === name).index;
        const m = new Vantelo({ ...settings, device });
        const runs = [];
        for (let i = 0; i < 2; i++) {
          const before = m.isOpen();
          const calls = await capture(m, { chunks: 40 });
          const buffers = calls.map(({ args }) => (asDevice ? asDevice(args[1]) : args[1]));
          runs.push({
            before,
            after: m.isOpen(),
            chunks: calls.length,
            argsOk: calls.every(
              ({ args }) =>
                args.length === 3 && args[0] === null && Buffer.isBuffer(args[1]) && typeof args[2].time === 'bigint',
            ),
            // Where each chunk sits: after the frames before it, and any reported lost.
            placedOk: calls.every(
              ({ args }, i) =>
                args[2].frame ===
                i * settings.framesPerBuffer +
                  calls.slice(0, i + 1).reduce((sum, call) => sum + call.args[2].framesLost, 0),
            ),
            sizes: [...new Set(calls.map(({ args }) => args[1].length))],
            counter: (({ frames, gaps, errors }) => ({
              frames,
              // A few are enough to see what went wrong; pages of them through a
              // pipe under wine could take the test process down with them.
              gaps: gaps.slice(0, 5),
              gapCount: gaps.length,
              errors: errors.slice(0, 5),
              errorCount: errors.length,
            }))(
              checkCounter(buffers, {
                channels: settings.channels,
                format: asDevice ? 'int16' : settings.format,
              }),
            ),
          });
        }
        return runs;
      },
      {
        args: [
          captureHelpers,
          require.resolve('./helpers'),
          host,
          inputName('vmic_a'),
          options,
          converted ? asDeviceSamples.toString() : null,
        ],
      },
    );
    assert.equal(code, 0, stderr);
    const frameBytes = options.channels * bytesPerSample(options.format);
    for (const run of value) {
      assert.equal(run.before, false);
      assert.equal(run.after, false);
      assert.ok(run.chunks >= 40);
      assert.ok(run.argsOk, 'every call is (null, Buffer, info)');
      assert.ok(run.placedOk, "every chunk's info names its first frame");
      assert.deepEqual(run.sizes, [options.framesPerBuffer * frameBytes]);
      assert.equal(run.counter.frames, run.chunks * options.framesPerBuffer);
      assert.deepEqual(run.counter.gaps, [], `no frame lost, repeated or reordered (${run.counter.gapCount} jumps)`);
      assert.deepEqual(run.counter.errors, [], `every channel in its place (${run.counter.errorCount} wrong samples)`);
    }
    const s = stats('vmic_a');
    // winealsa opens the PCM many times to learn its formats; each open is
    // closed again, and nothing captures once the child is done.
    assert.ok(s.starts >= 2, `${s.starts} starts`);
    assert.equal(s.opens, s.closes);
    assert.notEqual(s.stateName, 'running');
  });
}

// A device that runs at 48 kHz in stereo only. WASAPI's shared mode asks the
// audio engine to convert (19.6 refused the stream: "Invalid sample rate").
// Wine 8 accepts the stream on both host APIs but hands on the device's 48 kHz
// frames as they come, at 48 kHz: under wine only the open and the buffers'
// sizes say anything, not the pace or the samples.
test('16 kHz and 44.1 kHz captures open on a device that runs only at 48 kHz, through both host APIs', async () => {
  const { value, error, code, stderr } = await runInScenario(
    [{ name: 'vmic_a', signal: 'counter', rates: [48000], channels: [2] }],
    async (Vantelo, windows, name) => {
      const parts = require(windows).byHostApi(Vantelo.devices());
      const results = [];
      for (const host of ['wasapi', 'wmme']) {
        const device = parts[host].find((d) => d.name === name).index;
        for (const settings of [
          { sampleRate: 16000, channels: 2, framesPerBuffer: 160, format: 'int16' },
          { sampleRate: 44100, channels: 2, framesPerBuffer: 441, format: 'float32' },
        ]) {
          const m = new Vantelo({ ...settings, device });
          const sizes = await new Promise((resolve) => {
            const seen = [];
            m.start((error, buffer) => {
              seen.push(buffer.length);
              if (seen.length === 20) {
                m.stop();
                resolve(seen);
              }
            });
          });
          results.push({ host, settings, sizes: [...new Set(sizes)] });
        }
      }
      return results;
    },
    { args: [require.resolve('./helpers'), inputName('vmic_a')] },
  );
  assert.equal(code, 0, `${error ? `${error.name}: ${error.message}` : ''} ${stderr}`);
  assert.equal(value.length, 4);
  for (const { host, settings, sizes } of value) {
    const what = `${host} at ${settings.sampleRate} Hz`;
    assert.deepEqual(sizes, [settings.framesPerBuffer * settings.channels * bytesPerSample(settings.format)], what);
  }
});

test('workers terminated mid-capture end cleanly, and the process exits', async () => {
  const { value, code, signal, stderr } = await runInScenario(
    mic,
    async (Vantelo) => {
      const { Worker } = require('node:worker_threads');
      const addon = require.resolve(process.cwd());
      const script = `
      const { parentPort, workerData } = require('node:worker_threads');
      const { Vantelo } = require(workerData.addon);
      const mic = new Vantelo({ sampleRate: 16000, channels: 1, framesPerBuffer: 160 });
      let chunks = 0;
      mic.start(() => { if (++chunks === 3) parentPort.postMessage(chunks); });
    `;
      let terminated = 0;
      for (let i = 0; i < 5; i++) {
        const worker = new Worker(script, { eval: true, workerData: { addon } });
        await new Promise((resolve, reject) => {
          worker.once('message', resolve);
          worker.once('error', reject);
        });
        await worker.terminate();
        terminated++;
      }
      // The main thread still captures after its workers went away.
      const mic = new Vantelo({ sampleRate: 16000, channels: 1, framesPerBuffer: 160 });
      const chunks = await new Promise((resolve) => {
        let n = 0;
        mic.start(() => {
          if (++n === 3) {
            mic.stop();
            resolve(n);
          }
        });
      });
      return { terminated, chunks };
    },
    { timeout: 120000 },
  );
  assert.equal(code, 0, stderr);
  assert.equal(signal, null);
  assert.deepEqual(value, { terminated: 5, chunks: 3 });
});
