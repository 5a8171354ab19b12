#!/usr/bin/env node
'use strict';
// Runs the stress runs in their long form (or, with --short, the form that
// `npm test` runs) and prints the figures of each: one JSON line and one
// readable line.
//
//   node test/stress/run.js                       cycles, workers, concurrency, fuzz, bad-this
//   node test/stress/run.js --soak                the soaks: vmic (60 min) and PulseAudio (10 min)
//   node test/stress/run.js --only fuzz --seed 42 one run, a given seed
//   node test/stress/run.js --only fuzz --seed 42 --case 1234   one fuzz case, with its options shown
//   node test/stress/run.js --soak --minutes 10   a shorter vmic soak
//
// Options: --only NAME[,NAME]  --seed N  --minutes N (vmic soak, concurrency)
//   --pulse-minutes N  --cases N --from N (fuzz)  --case N (one fuzz case)  --short
// Exits 1 when any run failed; the failing run's message names the seed or
// iteration and carries the child's stderr.

const common = require('./common');

const RUNS = {
  cycles: () => require('./cycles'),
  workers: () => require('./workers'),
  concurrency: () => require('./concurrency'),
  fuzz: () => require('./fuzz'),
  'bad-this': () => require('./bad-this'),
  'vmic-soak': () => require('./soak').vmic,
  'pulse-soak': () => require('./soak').pulse,
};
const STRESS = ['cycles', 'workers', 'concurrency', 'fuzz', 'bad-this'];
const SOAK = ['vmic-soak', 'pulse-soak'];

function usage(message) {
  process.stderr.write(
    `${message}\nusage: node test/stress/run.js [--soak] [--short] [--only NAME[,NAME]] [--seed N] [--minutes N] [--pulse-minutes N] [--cases N] [--from N] [--case N]\nruns: ${Object.keys(RUNS).join(', ')}\n`,
  );
  process.exit(2);
}

function parse(argv) {
  const options = {
    soak: false,
    short: false,
    only: null,
    seed: null,
    minutes: null,
    pulseMinutes: null,
    cases: null,
    from: null,
    case: null,
  };
  const number = (name, text, integer = true) => {
    const value = Number(text);
    if (text === undefined || !Number.isFinite(value) || value < 0 || (integer && !Number.isInteger(value)))
      usage(`${name} needs a non-negative ${integer ? 'integer' : 'number'}`);
    return value;
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    switch (arg) {
      case '--soak':
        options.soak = true;
        break;
      case '--short':
        options.short = true;
        break;
      case '--only':
        options.only = (argv[++i] || '').split(',').filter(Boolean);
        break;
      case '--seed':
        options.seed = number(arg, argv[++i]);
        break;
      case '--minutes':
        options.minutes = number(arg, argv[++i], false);
        break;
      case '--pulse-minutes':
        options.pulseMinutes = number(arg, argv[++i], false);
        break;
      case '--cases':
        options.cases = number(arg, argv[++i]);
        break;
      case '--case':
        options.case = number(arg, argv[++i]);
        break;
      case '--from':
        options.from = number(arg, argv[++i]);
        break;
      case '--help':
      case '-h':
        usage('Stress and soak runs of the addon on the virtual microphone.');
        break;
      default:
        usage(`unknown argument ${arg}`);
    }
  }
  if (options.only) for (const name of options.only) if (!RUNS[name]) usage(`no run named ${name}`);
  if (options.seed !== null && options.seed >= 2 ** 32) usage('--seed takes a 32-bit number');
  return options;
}

async function main() {
  const options = parse(process.argv.slice(2));
  const mode = options.short ? 'short' : 'long';
  const names = options.only || (options.soak ? SOAK : STRESS);
  const seed = options.seed ?? common.randomSeed();
  if (options.case !== null) {
    console.log(`stress: fuzz case ${options.case} of seed ${seed}`);
    console.log(await require('./fuzz').replay(seed, options.case));
    return;
  }
  console.log(`stress: seed ${seed} (replay with --seed ${seed}); runs: ${names.join(', ')}; ${mode} form`);
  let failed = 0;
  for (const name of names) {
    const mod = RUNS[name]();
    const size = { ...mod.sizes[mode] };
    if (name === 'vmic-soak' && options.minutes !== null) size.minutes = options.minutes;
    if (name === 'concurrency' && options.minutes !== null) size.seconds = options.minutes * 60;
    if (name === 'pulse-soak' && options.pulseMinutes !== null) size.minutes = options.pulseMinutes;
    if (name === 'fuzz' && options.cases !== null) size.cases = options.cases;
    if (name === 'fuzz' && options.from !== null) size.from = options.from;
    const started = process.hrtime.bigint();
    const log = (line) => console.log(`  ${name}: ${line}`);
    try {
      const outcome = await mod.run(size, { seed, log });
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      if (outcome.skipped) {
        console.log(JSON.stringify({ run: name, mode, ok: true, skipped: outcome.skipped }));
        console.log(`${name}: skipped — ${outcome.skipped}`);
        continue;
      }
      const { json, text } = common.formatFigures(name, mode, seconds, outcome.figures, outcome.summary);
      console.log(json);
      console.log(text);
    } catch (error) {
      failed++;
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      console.log(
        JSON.stringify({
          run: name,
          mode,
          ok: false,
          seconds: common.round(seconds, 1),
          seed,
          error: String(error?.message).split('\n')[0],
        }),
      );
      console.log(`${name}: FAILED (seed ${seed})\n${error?.stack}`);
    }
  }
  if (failed) {
    console.log(`stress: ${failed} of ${names.length} runs failed (seed ${seed})`);
    process.exitCode = 1;
  } else {
    console.log(`stress: ${names.length} runs passed (seed ${seed})`);
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
