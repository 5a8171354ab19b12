'use strict';
// vantelo's benchmarks, side by side with other capture libraries, all on the
// virtual microphone (vantelo/virtual). They measure and report; they
// never fail on a figure. See bench/README.md.
//
//   node bench/run.js [--quick] [--only steady,servers,virtual,startup,fault,stop,realtime,throughput]
//                     [--libs vantelo,naudiodon2,audify,pvrecorder,mic,lpcm16-arecord,lpcm16-sox]
//                     [--runs N] [--cpu-seconds S] [--warmup-seconds S] [--throughput-runs N] [--throughput-seconds S]
//                     [--realtime-seconds S] [--fault-seconds S] [--stop-limit S] [--samples N]
//                     [--baseline DIR] [--update-readme] [--no-install]
//
// Prints a table per measurement and configuration and writes them, with
// the machine's description, to bench/results/latest.md (raw figures in
// latest.json).

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

// The PortAudio probe some measurements compare with is built by the tests' helper.
const { build: buildProbe } = require('../test/helpers/vmic');
const adapters = require('./adapters');
const peers = require('./lib/peers');
const { runChild, runProbe, stopPulse } = require('./lib/child');
const { markdown, num } = require('./lib/common');
const summary = require('./lib/summary');

const MEASUREMENTS = ['steady', 'servers', 'virtual', 'startup', 'fault', 'stop', 'realtime', 'throughput'];
// CPU and latency come from the same runs.
const ALIASES = { cpu: 'steady', latency: 'steady' };
const FULL = {
  runs: 3,
  cpuSeconds: 8,
  throughputRuns: 1,
  throughputSeconds: 2,
  realtimeSeconds: 10,
  startSamples: 5,
  warmupSeconds: 1.5,
  serverRuns: 1,
  serverSeconds: 5,
  faultSeconds: 3,
  stopLimitSeconds: 70,
};
const QUICK = {
  runs: 1,
  cpuSeconds: 2,
  throughputRuns: 1,
  throughputSeconds: 1,
  realtimeSeconds: 4,
  startSamples: 1,
  warmupSeconds: 0.5,
  serverRuns: 1,
  serverSeconds: 2,
  faultSeconds: 1,
  stopLimitSeconds: 5,
};

function parseArgs(argv) {
  const flags = { quick: false, install: true, only: MEASUREMENTS, libs: null, baseline: null };
  const numeric = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--quick') flags.quick = true;
    else if (a === '--no-install') flags.install = false;
    else if (a === '--update-readme') flags.updateReadme = true;
    else if (a === '--only')
      flags.only = [
        ...new Set(
          value()
            .split(',')
            .map((m) => ALIASES[m] || m),
        ),
      ];
    else if (a === '--baseline') flags.baseline = path.resolve(value());
    else if (a === '--libs') flags.libs = value().split(',');
    else if (a === '--runs') numeric.runs = Number(value());
    else if (a === '--throughput-runs') numeric.throughputRuns = Number(value());
    else if (a === '--stop-limit') numeric.stopLimitSeconds = Number(value());
    else if (a === '--samples') numeric.startSamples = Number(value());
    else if (a === '--server-runs') numeric.serverRuns = Number(value());
    else if (/^--(cpu|throughput|realtime|warmup|fault|server)-seconds$/.test(a)) {
      numeric[`${a.slice(2).split('-')[0]}Seconds`] = Number(value());
    } else throw new Error(`unknown option ${a}`);
  }
  for (const m of flags.only) if (!MEASUREMENTS.includes(m)) throw new Error(`unknown measurement ${m}`);
  for (const [k, v] of Object.entries(numeric)) if (!(v > 0)) throw new Error(`${k} must be a positive number`);
  if (flags.baseline && !fs.existsSync(path.join(flags.baseline, 'package.json')))
    throw new Error(`--baseline ${flags.baseline}: no checkout there`);
  return { ...flags, opts: { ...(flags.quick ? QUICK : FULL), ...numeric } };
}

const log = (message) => process.stderr.write(`bench: ${message}\n`);

function sh(cmd, args) {
  try {
    return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  } catch {
    return 'unknown';
  }
}

function machine(libs, baseline) {
  const cpuinfo = fs.readFileSync('/proc/cpuinfo', 'utf8');
  const model = (cpuinfo.match(/^model name\s*:\s*(.*)$/m) || [])[1] || os.cpus()[0].model;
  const { Vantelo } = require('..');
  return [
    ['CPU', model],
    [
      'cores',
      `${os.availableParallelism ? os.availableParallelism() : os.cpus().length} available (${os.cpus().length} online)`,
    ],
    ['memory', `${(os.totalmem() / 2 ** 30).toFixed(1)} GiB`],
    ['kernel', `${os.type()} ${os.release()}`],
    ['Node.js', process.version],
    ['PortAudio (vantelo, pa-capture)', Vantelo.version().portaudio],
    [
      'vantelo build',
      `${sh('git', ['-C', path.resolve(__dirname, '..'), 'log', '-1', '--format=%h %s'])} (${sh('git', ['-C', path.resolve(__dirname, '..'), 'rev-parse', '--abbrev-ref', 'HEAD'])})`,
    ],
    ...(baseline
      ? [['baseline build (--baseline)', `${baseline}: ${sh('git', ['-C', baseline, 'log', '-1', '--format=%h %s'])}`]]
      : []),
    ['alsa-lib', sh('dpkg-query', ['-W', '-f=${Version}', 'libasound2'])],
    ...libs.map((lib) => [lib.label, lib.version()]),
  ];
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const started = Date.now();
  const loadBefore = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  buildProbe();
  try {
    require('..');
  } catch (error) {
    throw new Error(`vantelo is not built (${error.message.split('\n')[0]}); run npm run setup first`);
  }
  if (args.install) peers.install(log);

  const libs = [];
  const skipped = [];
  for (const lib of adapters.all) {
    if (args.libs && !args.libs.includes(lib.id)) continue;
    const ok = peers.loadable(lib);
    if (ok === true) libs.push(lib);
    else {
      skipped.push([lib.label, ok]);
      log(`skipping ${lib.label}: ${ok}`);
    }
  }

  const ctx = {
    opts: { ...args.opts, quick: args.quick },
    baseline: args.baseline,
    libs,
    log,
    async child(label, params) {
      log(label);
      try {
        const r = await runChild(params);
        if (r.error) log(`  ${params.lib}: ${r.error}`);
        return r;
      } catch (error) {
        log(`  ${params.lib}: ${error.message}`);
        return { error: error.message };
      }
    },
    probe: (probeArgs, options) => runProbe(probeArgs, options).catch((error) => ({ error: error.message })),
  };

  const sections = [];
  try {
    for (const id of args.only) {
      const measurement = require(`./${id}`);
      for (const section of await measurement.run(ctx)) {
        sections.push(section);
        process.stdout.write(`\n${markdown(section)}`);
      }
    }
  } finally {
    await stopPulse();
  }

  const minutes = (Date.now() - started) / 60000;
  const loadAfter = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
  const description = machine(libs, args.baseline);
  const targets = require('./lib/targets').evaluate(sections);
  const text = [
    '# vantelo benchmark results',
    '',
    `${args.quick ? 'Quick smoke run (too short for conclusions)' : 'Full run'} of ${new Date(started).toISOString()}, ${num(minutes, 1)} minutes: \`node bench/run.js ${process.argv.slice(2).join(' ')}\`.`,
    `Settings: ${Object.entries(args.opts)
      .map(([k, v]) => `${k} ${v}`)
      .join(', ')}.`,
    `Load average (1, 5, 15 min) at the start: ${loadBefore}; at the end: ${loadAfter} (the machine has ${os.cpus().length} cores and may be shared).`,
    '',
    '## Summary',
    '',
    summary.table(sections, { started, minutes, load: `${loadBefore} at the start, ${loadAfter} at the end` }),
    '',
    '## Machine',
    '',
    '| | |',
    '|:---|:---|',
    ...description.map(([k, v]) => `| ${k} | ${v} |`),
    ...skipped.map(([k, why]) => `| ${k} | skipped: ${why} |`),
    '',
    '## Goals',
    '',
    ...targets.map((t) => `- ${t}`),
    '',
    '## Figures',
    '',
    ...sections.map(markdown),
  ].join('\n');
  const dir = path.join(__dirname, 'results');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'latest.md'), text);
  fs.writeFileSync(
    path.join(dir, 'latest.json'),
    JSON.stringify({ started, opts: args.opts, machine: description, sections }, null, 1),
  );
  if (args.updateReadme) {
    summary.updateReadme(
      summary.table(sections, { started, minutes, load: `${loadBefore} at the start, ${loadAfter} at the end` }),
    );
    log('rewrote the summary table in README.md');
  }
  process.stdout.write(
    `\n## Goals\n\n${targets.map((t) => `- ${t}`).join('\n')}\n\nbench: wrote bench/results/latest.md (${num(minutes, 1)} min)\n`,
  );
}

main().catch((error) => {
  log(error.stack || String(error));
  process.exitCode = 1;
});
