'use strict';
// Four workers and the main thread construct, list devices, start, stop and
// fail on purpose at the same time, each on a device of its own, all through
// the one process-wide PortAudio lock.

const common = require('./common');

const RSS_LIMIT = 24 * 2 ** 20;
const WORKERS = 4;

const sizes = {
  long: { seconds: 60 },
  short: { seconds: 5 },
};

// Device 0 is output-only: listing skips it, starting on it fails.
const DEVICES = [
  { name: 'speaker', outputOnly: true },
  { name: 'mic1' },
  { name: 'mic2' },
  { name: 'mic3' },
  { name: 'mic4' },
  { name: 'fast', paced: false },
];

async function child(Vantelo, stressDir, root, { ms, names, configFile, workers }) {
  const { Worker } = require('node:worker_threads');
  const { resources, settle, portAudioReleased } = require(`${stressDir}/inside.js`);
  const threadFile = `${stressDir}/concurrency-thread.js`;
  const { loop } = require(threadFile);
  // Thread t captures from device t + 1; the last one from the unpaced device.
  const params = (thread, duration) => ({
    concurrencyThread: true,
    thread,
    device: thread + 1,
    framesPerBuffer: thread === workers ? 8192 : 240 + 16 * thread,
    ms: duration,
    names,
    root,
  });
  const inWorkers = (duration) =>
    Array.from({ length: workers }, (_, i) => {
      const worker = new Worker(threadFile, { workerData: params(i + 1, duration) });
      // Settled once the worker has exited, not when it reports: until then
      // its event loop and objects still hold descriptors and threads, which
      // the count after the run must not see (emulated, the exit takes a while).
      return new Promise((resolve) => {
        let report;
        worker.once('message', (message) => {
          report = message;
        });
        worker.once('error', (error) => {
          report = { thread: i + 1, counts: {}, problems: [`worker ${i + 1}: error event ${error?.stack}`] };
        });
        worker.once('exit', (code) =>
          resolve(
            report ?? { thread: i + 1, counts: {}, problems: [`worker ${i + 1} exited with ${code} before reporting`] },
          ),
        );
      });
    });
  const all = (duration) => Promise.all([loop(Vantelo, params(0, duration)), ...inWorkers(duration)]);

  await all(300); // warm-up
  await settle();
  const before = resources();
  const started = Date.now();
  const threads = await all(ms);
  const elapsed = (Date.now() - started) / 1000;
  await settle();
  const after = resources();
  return { threads, before, after, elapsed, released: portAudioReleased(Vantelo, configFile) };
}

async function run(size) {
  const sc = common.scenario(DEVICES);
  const names = DEVICES.filter((d) => !d.outputOnly).map((d) => d.name);
  try {
    const result = await common.inChild(sc, child, {
      args: [{ ms: size.seconds * 1000, names, configFile: sc.alsaConfig, workers: WORKERS }],
      gc: true,
      timeout: 60000 + size.seconds * 3000,
    });
    const value = common.expectClean(result, 'concurrency');
    const problems = value.threads.flatMap((t) => t.problems);
    if (problems.length) common.fail(`concurrency: ${problems.slice(0, 20).join('\n')}\n${common.stderrOf(result)}`);
    for (const t of value.threads) {
      if (!(t.counts.captures > 0 && t.counts.listings > 0))
        common.fail(`concurrency: thread ${t.thread} made no progress: ${JSON.stringify(t.counts)}`);
    }
    common.expectResources(`${size.seconds} s of concurrent use`, value.before, value.after, RSS_LIMIT);
    if (!value.released) common.fail('concurrency: PortAudio still holds a reference after every thread ended');
    common.expectClosed(
      sc,
      names.filter((n) => n !== 'default'),
      'concurrency',
    );
    const perThread = value.threads.map(({ thread, device, counts }) => ({
      thread: thread === 0 ? 'main' : `worker ${thread}`,
      device,
      ...counts,
    }));
    const total = (key) => perThread.reduce((sum, t) => sum + t[key], 0);
    const resources = common.resourceFigures(value.before, value.after, RSS_LIMIT);
    const figures = {
      threads: perThread.length,
      seconds: common.round(value.elapsed, 1),
      perThread,
      operations: ['listings', 'constructions', 'captures', 'quickStarts', 'expectedErrors', 'versions'].reduce(
        (sum, key) => sum + total(key),
        0,
      ),
      chunks: total('chunks'),
      resources,
    };
    const rows = perThread.map(
      (t) =>
        `${t.thread} (device ${t.device}): ${t.captures} captures, ${t.quickStarts} quick starts, ${t.listings} listings, ${t.constructions} constructions, ${t.expectedErrors} exact errors`,
    );
    return {
      figures,
      summary: `${perThread.length} threads for ${figures.seconds} s — ${rows.join('; ')}; ${common.resourceText(resources)}`,
    };
  } finally {
    sc.cleanup();
  }
}

module.exports = { name: 'concurrency', sizes, run };
