'use strict';
// Fuzzed construction: seeded option objects (see fuzz-gen.js), each built
// twice, once for lib/options.js (the package's reading of the options) and
// once for the addon. Every case must construct when lib/options.js says so, or throw exactly
// what it predicts. A sample of the constructions is started on an unpaced
// virtual microphone, to see that the settings reached the stream and the
// device index picked the device it names.

const os = require('node:os');
const path = require('node:path');

const common = require('./common');

const sizes = {
  long: { cases: 1000000, sampleEvery: 500 },
  short: { cases: 20000, sampleEvery: 40 },
};

// Device 0 is output-only; 1 and 2 are unpaced microphones; 3 is `default`,
// a device of its own (appended to the configuration below), so that every
// index from -2^31 to 2^31 - 1 has one of five outcomes that tell each other
// apart: the default device, device 1, device 2, "not a valid input device",
// or "out of range".
const DEVICES = [
  { name: 'speaker', outputOnly: true },
  { name: 'fastA', paced: false },
  { name: 'fastB', paced: false },
];

function fuzzScenario() {
  const sc = common.scenario(DEVICES);
  const defaultStats = path.join(sc.dir, 'default.stats');
  require('node:fs').appendFileSync(
    sc.alsaConfig,
    `pcm.!default {\n  type vmic\n  paced false\n  stats "${defaultStats}"\n}\n`,
  );
  return { sc, stats: { fastA: sc.statsPath('fastA'), fastB: sc.statsPath('fastB'), default: defaultStats } };
}

async function child(Vantelo, stressDir, root, { seed, from, to, sampleEvery, stats, checkpoint, verbose }) {
  const fs = require('node:fs');
  const { makeCase, caseSeed, show } = require(`${stressDir}/fuzz-gen.js`);
  const { readCaptureOptions } = require(`${root}/lib/options.js`);
  const { CODES } = require(`${root}/lib/errors.js`);
  const { bytesPerSample } = require(`${root}/lib/samples.js`);
  const bytesPerFrame = (settings) => settings.channels * bytesPerSample(settings.format);
  // The package's reading of the options predicts the class's: the settings,
  // the rule's error (which the package gives a code the class's lacks), or
  // whatever a getter or trap threw.
  const predict = (args) => {
    try {
      return { settings: { ...readCaptureOptions(args[0]).settings } };
    } catch (error) {
      if (error instanceof Error && error.code === CODES.INVALID_OPTION)
        return { error: { name: error.name, message: error.message } };
      return { thrown: error };
    }
  };
  const vmic = require(`${root}/test/helpers/vmic.js`);
  const { collect, turn, sleep, describe } = require(`${stressDir}/inside.js`);

  const OUT_OF_RANGE = 'device index out of range \u2014 call Vantelo.devices() to list available devices';
  const NOT_INPUT = 'Selected device is not a valid input device.';
  // None of the generator's strings is an id, a PCM name or part of a device's name.
  const NOT_FOUND = 'no input device matches ';
  const hooks = { Vantelo };
  const figures = {
    cases: 0,
    constructed: 0,
    rejected: {},
    thrownByOptions: 0,
    thrownByEngine: 0,
    sampled: 0,
    starts: { default: 0, fastA: 0, fastB: 0, notInput: 0, outOfRange: 0, notFound: 0 },
    biggestChunk: 0,
  };
  const problems = [];
  // The case being run, for a crash to be replayed from.
  const mark = fs.openSync(checkpoint, 'w');
  const note = (index) => fs.writeSync(mark, `${String(index).padStart(12)}\n`, 0);

  const sameThrown = (a, b) => {
    if (typeof a !== typeof b) return false;
    if (typeof a === 'symbol') return a.description === b.description;
    if (typeof a === 'function' || (typeof a === 'object' && a !== null)) {
      return b !== null && a.constructor === b.constructor && a.message === b.message;
    }
    return Object.is(a, b);
  };

  // What went wrong, or null.
  const judge = (prediction, outcome) => {
    if (prediction.settings) {
      if (outcome.threw) return `threw ${describe(outcome.error)}, expected a construction`;
      if (outcome.value.isOpen() !== false) return 'isOpen() is not false after construction';
      return null;
    }
    if (!outcome.threw)
      return `constructed, expected ${prediction.error ? `${prediction.error.name}: ${prediction.error.message}` : `the getter's ${show(prediction.thrown)}`}`;
    if (prediction.error) {
      const { error } = outcome;
      const kind = globalThis[prediction.error.name];
      if (
        !(error instanceof Error) ||
        error.constructor !== kind ||
        error.message !== prediction.error.message ||
        Object.hasOwn(error, 'code')
      ) {
        return `threw ${describe(error)}, expected ${prediction.error.name}: ${prediction.error.message}`;
      }
      return null;
    }
    if (!sameThrown(prediction.thrown, outcome.error))
      return `threw ${show(outcome.error)}, expected ${show(prediction.thrown)}`;
    return null;
  };

  const opens = () =>
    Object.fromEntries(
      Object.entries(stats).map(([name, file]) => [name, (vmic.readStats(file) || { opens: 0 }).opens]),
    );

  // Starts a constructed object and checks what reached the device.
  const checkSettings = async (mic, settings) => {
    const d = settings.device;
    if (typeof d === 'string') {
      try {
        mic.start(() => {});
      } catch (error) {
        if (error.code !== 'ERR_VANTELO_DEVICE_NOT_FOUND' || !error.message.startsWith(NOT_FOUND) || mic.isOpen())
          return `start threw ${describe(error)}, expected ${NOT_FOUND}${JSON.stringify(d)}`;
        figures.starts.notFound++;
        return null;
      }
      mic.stop();
      return `start succeeded on device ${JSON.stringify(d)}, expected ${NOT_FOUND}${JSON.stringify(d)}`;
    }
    const target = d < 0 || d === 3 ? 'default' : d === 1 ? 'fastA' : d === 2 ? 'fastB' : null;
    if (target === null) {
      const [kind, message, key] = d === 0 ? [Error, NOT_INPUT, 'notInput'] : [RangeError, OUT_OF_RANGE, 'outOfRange'];
      try {
        mic.start(() => {});
      } catch (error) {
        if (error.constructor !== kind || error.message !== message || mic.isOpen())
          return `start threw ${describe(error)}, expected ${kind.name}: ${message}`;
        figures.starts[key]++;
        return null;
      }
      mic.stop();
      return `start succeeded on device ${d}, expected ${kind.name}: ${message}`;
    }
    const before = opens();
    let first = null;
    try {
      await new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('no chunk within 10 s')), 10000);
        mic.start((error, chunk) => {
          if (first === null) {
            first = chunk;
            mic.stop();
            clearTimeout(timer);
            resolve();
          }
        });
      });
    } catch (error) {
      mic.stop();
      return `start on ${target}: ${describe(error)}`;
    }
    await turn();
    const after = opens();
    const device = vmic.readStats(stats[target]);
    const expectedBytes = settings.framesPerBuffer * bytesPerFrame(settings);
    figures.biggestChunk = Math.max(figures.biggestChunk, first.length);
    const wrong = [];
    if (first.length !== expectedBytes) wrong.push(`first chunk ${first.length} bytes, expected ${expectedBytes}`);
    for (const name of Object.keys(stats)) {
      const opened = after[name] - before[name];
      if (opened !== (name === target ? 1 : 0)) wrong.push(`${name} opened ${opened} times`);
    }
    const got = { rate: device.rate, channels: device.channels, format: device.formatName };
    const want = { rate: settings.sampleRate, channels: settings.channels, format: settings.format };
    if (JSON.stringify(got) !== JSON.stringify(want))
      wrong.push(`device ${target} has ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
    // The first frames hold the counter in the predicted layout.
    const frames = Math.min(settings.framesPerBuffer, 32);
    const checker = vmic.counterChecker(settings);
    checker.push(first.subarray(0, frames * bytesPerFrame(settings)));
    const counter = checker.result();
    if (counter.errors.length || counter.gaps.length)
      wrong.push(`counter ${JSON.stringify({ errors: counter.errors.slice(0, 2), gaps: counter.gaps.slice(0, 2) })}`);
    figures.starts[target]++;
    return wrong.length ? wrong.join('; ') : null;
  };

  // One object lives throughout, so that each construction's Pa_Initialize
  // only counts a reference instead of probing every device.
  const keeper = new Vantelo();
  for (let index = from; index < to && problems.length < 5; index++) {
    note(index);
    const forModel = makeCase(seed, index, hooks);
    const prediction = predict(forModel.args);
    const forAddon = makeCase(seed, index, hooks);
    let outcome;
    try {
      outcome = { threw: false, value: new Vantelo(...forAddon.args) };
    } catch (error) {
      outcome = { threw: true, error };
    }
    figures.cases++;
    let problem = judge(prediction, outcome);
    if (!problem) {
      if (prediction.settings) {
        figures.constructed++;
        if (verbose || caseSeed(seed ^ 0x5a5a5a5a, index) % sampleEvery === 0) {
          figures.sampled++;
          problem = await checkSettings(outcome.value, prediction.settings);
          if (problem) problem = `start of ${JSON.stringify(prediction.settings)}: ${problem}`;
        }
      } else if (prediction.error) {
        figures.rejected[prediction.error.message] = (figures.rejected[prediction.error.message] || 0) + 1;
      } else if (
        outcome.error instanceof TypeError &&
        /proxy/.test(outcome.error.message) &&
        !/thrown \d+/.test(outcome.error.message)
      ) {
        figures.thrownByEngine++;
      } else {
        figures.thrownByOptions++;
      }
    }
    if (problem)
      problems.push({
        index,
        problem,
        options: forModel.text,
        prediction: prediction.settings
          ? { settings: prediction.settings }
          : prediction.error
            ? { error: prediction.error }
            : { thrown: show(prediction.thrown) },
      });
    if (verbose)
      process.stdout.write(
        `${JSON.stringify({ index, options: forModel.text, prediction: prediction.settings || prediction.error || show(prediction.thrown), outcome: outcome.threw ? show(outcome.error) : 'constructed', problem })}\n`,
      );
    outcome = null;
    if (index % 2000 === 1999) {
      await collect(1);
      // Chunks of a sampled start that arrived after its stop are released.
      await sleep(0);
    }
  }
  keeper.stop();
  return { figures, problems };
}

function mergeFigures(parts) {
  const total = {
    cases: 0,
    constructed: 0,
    rejected: {},
    thrownByOptions: 0,
    thrownByEngine: 0,
    sampled: 0,
    starts: {},
    biggestChunk: 0,
  };
  for (const part of parts) {
    for (const key of ['cases', 'constructed', 'thrownByOptions', 'thrownByEngine', 'sampled']) total[key] += part[key];
    for (const [key, n] of Object.entries(part.rejected)) total.rejected[key] = (total.rejected[key] || 0) + n;
    for (const [key, n] of Object.entries(part.starts)) total.starts[key] = (total.starts[key] || 0) + n;
    total.biggestChunk = Math.max(total.biggestChunk, part.biggestChunk);
  }
  return total;
}

async function shard({ seed, from, to, sampleEvery, verbose = false, timeout }) {
  const { sc, stats } = fuzzScenario();
  const checkpoint = path.join(sc.dir, 'case');
  try {
    const result = await common.inChild(sc, child, {
      args: [{ seed, from, to, sampleEvery, stats, checkpoint, verbose }],
      gc: true,
      timeout,
    });
    let at = '';
    try {
      at = require('node:fs').readFileSync(checkpoint, 'utf8').trim();
    } catch {
      // never started
    }
    return { result, at };
  } finally {
    sc.cleanup();
  }
}

async function run(size, { seed, log = () => {} }) {
  // Cases from..from + cases - 1; --from replays a stretch of a run, with
  // whatever state its earlier cases built up in the process.
  const first = size.from || 0;
  // One process per core this run may use (the parent only waits), four at most.
  const width = size.cases >= 100000 ? Math.min(4, os.availableParallelism()) : 1;
  const per = Math.ceil(size.cases / width);
  log(
    `seed ${seed}: cases ${first}..${first + size.cases - 1} in ${width} process(es); a failing case replays with --seed ${seed} --case N`,
  );
  const ranges = Array.from({ length: width }, (_, i) => [
    first + i * per,
    first + Math.min(size.cases, (i + 1) * per),
  ]);
  const shards = await Promise.all(
    ranges.map(([from, to]) =>
      shard({ seed, from, to, sampleEvery: size.sampleEvery, timeout: 120000 + (to - from) * 2 }),
    ),
  );
  shards.forEach(({ result, at }, i) => {
    const [from, to] = ranges[i];
    const problem = common.childProblem(result);
    if (problem) {
      common.fail(
        `fuzz, seed ${seed}, cases ${from}..${to - 1}: ${problem} at case ${at || '?'} (replay: node test/stress/run.js --seed ${seed} --case ${at || from}, or the stretch before it: --only fuzz --seed ${seed} --from ${from} --cases ${(Number(at) || from) - from + 1})\n${common.stderrOf(result)}`,
      );
    }
    const { problems } = result.value;
    if (problems.length) {
      const lines = problems.map(
        (p) =>
          `case ${p.index} (replay: --seed ${seed} --case ${p.index}): ${p.problem}\n    options: ${p.options}\n    lib/options.js: ${JSON.stringify(p.prediction)}`,
      );
      common.fail(
        `fuzz, seed ${seed}: ${problems.length} case(s) differ from lib/options.js\n${lines.join('\n')}\n${common.stderrOf(result)}`,
      );
    }
  });
  const figures = { seed, ...mergeFigures(shards.map(({ result }) => result.value.figures)) };
  const rejected = Object.values(figures.rejected).reduce((a, b) => a + b, 0);
  const starts = Object.entries(figures.starts)
    .map(([k, n]) => `${k} ${n}`)
    .join(', ');
  return {
    figures,
    summary:
      `seed ${seed}: ${figures.cases} cases — ${figures.constructed} constructed, ${rejected} rejected with the predicted error, ` +
      `${figures.thrownByOptions} threw the options' own value, ${figures.thrownByEngine} threw the engine's proxy TypeError; ` +
      `${figures.sampled} started and checked (${starts}; largest chunk ${common.mb(figures.biggestChunk)})`,
  };
}

// One case, shown in full with lib/options.js's prediction and the addon's outcome.
async function replay(seed, index) {
  const { result } = await shard({ seed, from: index, to: index + 1, sampleEvery: 1, verbose: true, timeout: 60000 });
  const problem = common.childProblem(result);
  const lines = result.stdout.split('\n').filter((line) => line.startsWith('{"index"'));
  return `${lines.join('\n')}\n${problem ? `child: ${problem}\n${common.stderrOf(result)}` : result.value.problems.length ? 'differs from lib/options.js' : 'agrees with lib/options.js'}`;
}

module.exports = { name: 'fuzz', sizes, run, replay };
