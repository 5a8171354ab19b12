'use strict';
// The stress runs of test/stress/ in their short form: each prints its
// figures (a readable line and a JSON line) as test diagnostics. The long forms: `node test/stress/run.js` and `--soak`.
// VANTELO_STRESS_SEED replays a fuzz seed printed by an earlier run.
const { test } = require('node:test');

const common = require('./stress/common');

const seed =
  process.env.VANTELO_STRESS_SEED !== undefined ? Number(process.env.VANTELO_STRESS_SEED) >>> 0 : common.randomSeed();

async function shortRun(t, mod) {
  const started = process.hrtime.bigint();
  const outcome = await mod.run(mod.sizes.short, { seed, log: (line) => t.diagnostic(`${mod.name}: ${line}`) });
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  const { json, text } = common.formatFigures(mod.name, 'short', seconds, outcome.figures, outcome.summary);
  t.diagnostic(text);
  t.diagnostic(json);
}

test(`fuzz seed ${seed} (VANTELO_STRESS_SEED=${seed} replays it)`, (t) => {
  t.diagnostic(`stress seed ${seed}`);
});

for (const [title, file] of [
  ['start/stop and construct/collect cycles leave nothing behind', './stress/cycles'],
  ['workers terminated and processes exited mid-capture, with chunks queued, end cleanly', './stress/workers'],
  ['workers and the main thread use PortAudio at once', './stress/concurrency'],
  ['fuzzed construction throws exactly what lib/options.js predicts', './stress/fuzz'],
  [
    'methods called on foreign receivers, as constructors or with bad arguments throw a clear Error',
    './stress/bad-this',
  ],
]) {
  test(title, { timeout: 180000 }, (t) => shortRun(t, require(file)));
}

test('a 20 s soak delivers every frame in order, keeps pace and keeps memory flat', { timeout: 120000 }, (t) =>
  shortRun(t, require('./stress/soak').vmic),
);
