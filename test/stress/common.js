'use strict';
// What the stress runs share on the parent side: scenarios, child processes
// whose crash shows as a signal, failure messages that carry the child's
// stderr, and the figures every run prints.

const vmic = require('../helpers/vmic');
const { runChild, root } = require('../helpers/child');

const stressDir = __dirname;

// Under the sanitizer run (LD_PRELOAD of libasan) memory figures mean
// nothing: the allocator keeps a quarantine of freed blocks.
const sanitized = /libasan/.test(process.env.LD_PRELOAD || '');

class StressFailure extends Error {
  constructor(message) {
    super(message);
    this.name = 'StressFailure';
  }
}

function fail(message) {
  throw new StressFailure(message);
}

// The last part of a child's stderr, enough to see an assertion or a trace.
function stderrOf(result, limit = 8000) {
  const text = result.stderr || '';
  if (!text) return '(stderr empty)';
  return `--- stderr${text.length > limit ? ` (last ${limit} of ${text.length} characters)` : ''} ---\n${text.slice(-limit)}`;
}

// Why a child's end is not the one wanted, or null. `code` is the exit code
// expected; stderr must be empty unless `allowStderr`.
function childProblem(result, { code = 0, allowStderr = false } = {}) {
  if (result.timedOut) return `hung: killed after the timeout (${result.elapsed.toFixed(1)} s)`;
  if (result.signal) return `killed by ${result.signal}`;
  if (result.error) return `threw ${result.error.name}: ${result.error.message}`;
  if (result.code !== code) return `exit code ${result.code}, expected ${code}`;
  if (!allowStderr && result.stderr) return 'wrote to stderr';
  return null;
}

function expectClean(result, what, options) {
  const problem = childProblem(result, options) || (result.value == null ? 'ended without reporting a result' : null);
  if (problem) fail(`${what}: ${problem}\n${stderrOf(result)}`);
  return result.value;
}

// Runs fn (self-contained, see helpers/child.js) in a fresh Node process; its
// first arguments after the class are the stress directory and the addon.
function inChild(target, fn, { args = [], gc = false, timeout = 60000, env } = {}) {
  return runChild(target, fn, {
    args: [stressDir, root, ...args],
    execArgv: gc ? ['--expose-gc'] : [],
    timeout,
    env,
  });
}

// A virtual-microphone scenario with only its own devices: no probing of the
// system's ALSA configuration, nothing on stderr, a fast Pa_Initialize.
function scenario(devices, extra = {}) {
  vmic.build();
  return vmic.scenario({ isolated: true, devices, ...extra });
}

// Every stream a device opened was closed again.
function expectClosed(sc, names, what) {
  for (const name of names) {
    const stats = sc.stats(name);
    if (stats === null) continue;
    if (stats.opens !== stats.closes || stats.stateName !== 'closed') {
      fail(
        `${what}: device ${name} opened ${stats.opens} times and closed ${stats.closes} times, now ${stats.stateName}`,
      );
    }
  }
}

// fds and threads back at their baseline exactly; RSS within `rssLimit` bytes.
function expectResources(what, before, after, rssLimit) {
  if (after.fds !== before.fds) fail(`${what}: ${before.fds} file descriptors before, ${after.fds} after`);
  if (after.threads !== before.threads) fail(`${what}: ${before.threads} threads before, ${after.threads} after`);
  const growth = after.rss - before.rss;
  if (!sanitized && growth > rssLimit) fail(`${what}: RSS grew by ${mb(growth)} (limit ${mb(rssLimit)})`);
}

function resourceFigures(before, after, rssLimit) {
  return {
    fds: [before.fds, after.fds],
    threads: [before.threads, after.threads],
    rssBeforeMB: round(before.rss / 2 ** 20),
    rssAfterMB: round(after.rss / 2 ** 20),
    rssGrowthMB: round((after.rss - before.rss) / 2 ** 20),
    rssLimitMB: sanitized ? null : round(rssLimit / 2 ** 20),
  };
}

const round = (x, digits = 2) => Math.round(x * 10 ** digits) / 10 ** digits;
const mb = (bytes) => `${round(bytes / 2 ** 20)} MB`;

function resourceText({ fds, threads, rssGrowthMB, rssLimitMB }) {
  const rss = `RSS ${rssGrowthMB >= 0 ? '+' : ''}${rssGrowthMB} MB${rssLimitMB === null ? ' (not checked under sanitizers)' : ` (limit ${rssLimitMB} MB)`}`;
  return `fds ${fds[0]}→${fds[1]}, threads ${threads[0]}→${threads[1]}, ${rss}`;
}

// Runs fn over items with at most `width` at a time, in order of start.
async function pool(items, width, fn) {
  const results = new Array(items.length);
  let next = 0;
  const lane = async () => {
    while (next < items.length) {
      const index = next++;
      results[index] = await fn(items[index], index);
    }
  };
  await Promise.all(Array.from({ length: Math.min(width, items.length) }, lane));
  return results;
}

// The two lines a finished run prints: JSON for the report, and text.
function formatFigures(name, mode, seconds, figures, summary) {
  const json = JSON.stringify({ run: name, mode, ok: true, seconds: round(seconds, 1), ...figures });
  return { json, text: `${name} (${mode}, ${round(seconds, 1)} s): ${summary}` };
}

function randomSeed() {
  return Math.floor(Math.random() * 2 ** 32);
}

module.exports = {
  root,
  stressDir,
  sanitized,
  StressFailure,
  fail,
  stderrOf,
  childProblem,
  expectClean,
  inChild,
  scenario,
  expectClosed,
  expectResources,
  resourceFigures,
  resourceText,
  pool,
  formatFigures,
  randomSeed,
  round,
  mb,
};
