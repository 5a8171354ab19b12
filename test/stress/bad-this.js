'use strict';
// Every method called with a receiver that is not a Vantelo, as a
// constructor, or with arguments it does not take; and the static methods
// with odd receivers and arguments. Each call must end in a clear Error or a
// normal result, never a crash, and leave real objects working. Runs in a
// child process, so that a crash shows as its signal.

const common = require('./common');

const ILLEGAL = { name: 'TypeError', message: 'Illegal invocation' };
const CONSTRUCTED = { name: 'Error', message: 'Invalid argument' };
const NO_CALLBACK = { name: 'TypeError', message: 'start(callback): callback function required' };
const NO_END_CALLBACK = { name: 'TypeError', message: 'start(callback, onEnd): onEnd must be a function' };
const NOT_NEW = { name: 'TypeError', message: "Class constructors cannot be invoked without 'new'" };

async function child(Vantelo, stressDir) {
  const vm = require('node:vm');
  const { describe } = require(`${stressDir}/inside.js`);
  const results = [];
  const outcome = (fn) => {
    try {
      const value = fn();
      if (value && typeof value.stop === 'function' && value instanceof Vantelo) value.stop();
      return { returned: value === undefined ? 'undefined' : Array.isArray(value) ? 'array' : typeof value };
    } catch (error) {
      return error instanceof Error
        ? { name: error.constructor.name, message: error.message, code: error.code }
        : { thrownNonError: describe(error) };
    }
  };
  const record = (group, call, fn) => results.push({ group, call, ...outcome(fn) });

  const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
  class Other {
    start() {}
  }
  class Sub extends Vantelo {}
  const receivers = {
    'a plain object': {},
    'an array': [],
    'a Buffer': Buffer.alloc(8),
    'Object.create(Vantelo.prototype)': Object.create(Vantelo.prototype),
    'a function': function f() {},
    'a class instance': new Other(),
    'an object inheriting from a Vantelo': Object.create(mic),
    'a proxy of a Vantelo': new Proxy(mic, {}),
    'the class itself': Vantelo,
    'Vantelo.prototype': Vantelo.prototype,
    'a Map': new Map(),
    'a Promise': Promise.resolve(),
    'an object of another realm': vm.runInNewContext('({})'),
    'a frozen object': Object.freeze({}),
    'an Error': new Error('x'),
    0: 0,
    "'a string'": 'a string',
    'a Symbol': Symbol('s'),
    '1n': 1n,
    true: true,
    'undefined (a detached method)': undefined,
    null: null,
  };
  const argumentLists = {
    start: [[() => {}], [], ['callback'], [null]],
    stop: [[], [1, 'x', {}]],
    isOpen: [[], ['x']],
  };
  for (const method of ['start', 'stop', 'isOpen']) {
    const fn = Vantelo.prototype[method];
    for (const [label, receiver] of Object.entries(receivers)) {
      for (const args of argumentLists[method]) {
        record(
          'foreign this',
          `${method}.call(${label}${args.length ? `, ${args.map(describe).join(', ')}` : ''})`,
          () => fn.call(receiver, ...args),
        );
      }
    }
    const detached = mic[method];
    record('foreign this', `a detached ${method}()`, () => detached(() => {}));
    record('foreign this', `Reflect.apply(${method}, a revoked proxy)`, () => {
      const { proxy, revoke } = Proxy.revocable({}, {});
      revoke();
      return Reflect.apply(fn, proxy, [() => {}]);
    });
    record('as a constructor', `new Vantelo.prototype.${method}(() => {})`, () => new fn(() => {}));
    record('as a constructor', `Reflect.construct(${method}, [() => {}], Vantelo)`, () =>
      Reflect.construct(fn, [() => {}], Vantelo),
    );
  }

  // Bad arguments on a real object: start's exact error, the others ignore them.
  const badCallbacks = {
    'no argument': [],
    undefined: [undefined],
    null: [null],
    'a number': [1],
    'a string': ['onChunk'],
    'an object with call()': [{ call() {} }],
    'an array': [[() => {}]],
    'a Symbol': [Symbol('cb')],
    'a BigInt': [1n],
    'a non-callable proxy': [new Proxy({}, {})],
    'a Promise': [Promise.resolve()],
  };
  for (const [label, args] of Object.entries(badCallbacks)) {
    record('bad arguments', `mic.start(${label})`, () => mic.start(...args));
    record('bad arguments', `mic.isOpen() after start(${label})`, () => {
      if (mic.isOpen()) throw new Error('open after a rejected start');
    });
    // As the end callback: undefined (or nothing) means none.
    if (args.length === 0 || args[0] === undefined) continue;
    record('bad end callbacks', `mic.start(a function, ${label})`, () => mic.start(() => {}, ...args));
    record('bad arguments', `mic.isOpen() after start(a function, ${label})`, () => {
      if (mic.isOpen()) throw new Error('open after a rejected start');
    });
  }
  record('bad arguments', 'mic.stop(1, 2, 3) while idle', () => mic.stop(1, 2, 3));
  record('bad arguments', "mic.isOpen('x', {})", () => mic.isOpen('x', {}));

  // Callables the addon accepts; each must capture and stop.
  const callables = {
    'a bound function': function f() {}.bind(null),
    'an async function': async () => {},
    'a generator function': function* g() {},
    'a callable proxy': new Proxy(() => {}, {}),
    'a function with extra arguments after it': () => {},
  };
  for (const [label, callback] of Object.entries(callables)) {
    for (const [call, args] of [
      [`mic.start(${label}, undefined, 'extra', {})`, [callback, undefined, 'extra', {}]],
      [`mic.start(a function, ${label}, 'extra', {})`, [() => {}, callback, 'extra', {}]],
    ]) {
      record('accepted callbacks', call, () => {
        mic.start(...args);
        const open = mic.isOpen();
        mic.stop();
        if (!open) throw new Error('not open after start');
      });
    }
  }

  // The class and its static methods.
  record('the class', 'Vantelo()', () => Vantelo());
  record('the class', 'Vantelo.call({})', () => Vantelo.call({}));
  record('the class', 'Vantelo.apply(mic, [])', () => Vantelo.apply(mic, []));
  record('the class', 'Reflect.construct(Vantelo, [], Other) then isOpen()', () =>
    Vantelo.prototype.isOpen.call(Reflect.construct(Vantelo, [], Other)),
  );
  record('the class', 'new Sub().start() and stop()', () => {
    const sub = new Sub({ sampleRate: 48000, framesPerBuffer: 480 });
    sub.start(() => {});
    sub.stop();
  });
  for (const method of ['devices', 'version']) {
    const fn = Vantelo[method];
    for (const [label, receiver] of Object.entries(receivers)) {
      record('static methods', `Vantelo.${method}.call(${label}, 1, 'x', {}, Symbol())`, () =>
        fn.call(receiver, 1, 'x', {}, Symbol('x')),
      );
    }
    record('static methods', `new Vantelo.${method}()`, () => new fn());
    record('static methods', `mic.constructor.${method}()`, () => mic.constructor[method]());
  }

  // After all of that, a real object still captures.
  const chunk = await new Promise((resolve) => {
    mic.start((error, data) => {
      mic.stop();
      resolve(data);
    });
  });
  return { results, chunkBytes: chunk.length };
}

function expected({ group, call }) {
  if (group === 'foreign this') return ILLEGAL;
  if (group === 'as a constructor') return CONSTRUCTED;
  if (group === 'bad arguments')
    return call.startsWith('mic.start(')
      ? NO_CALLBACK
      : { returned: call.startsWith("mic.isOpen('x'") ? 'boolean' : 'undefined' };
  if (group === 'bad end callbacks') return NO_END_CALLBACK;
  if (group === 'accepted callbacks') return { returned: 'undefined' };
  if (group === 'the class')
    return /^Vantelo(\(|\.call|\.apply)/.test(call)
      ? NOT_NEW
      : { returned: call.includes('isOpen') ? 'boolean' : 'undefined' };
  return { returned: call.includes('devices') ? 'array' : 'object' };
}

async function probe() {
  const sc = common.scenario([{ name: 'mic' }]);
  try {
    const result = await common.inChild(sc, child, { timeout: 60000 });
    const value = common.expectClean(result, 'bad this');
    const wrong = [];
    for (const row of value.results) {
      const want = expected(row);
      const got =
        row.returned !== undefined
          ? { returned: row.returned }
          : row.thrownNonError !== undefined
            ? { thrownNonError: row.thrownNonError }
            : { name: row.name, message: row.message };
      if (row.code !== undefined) wrong.push(`${row.call}: an error with code ${row.code}`);
      if (JSON.stringify(got) !== JSON.stringify(want))
        wrong.push(`${row.call}: ${JSON.stringify(got)}, expected ${JSON.stringify(want)}`);
    }
    if (value.chunkBytes !== 960) wrong.push(`a real object's chunk after the bad calls has ${value.chunkBytes} bytes`);
    const messages = {};
    for (const row of value.results) {
      if (row.message === undefined) continue;
      const key = `${row.name}: ${row.message}`;
      messages[key] = (messages[key] || 0) + 1;
    }
    return { rows: value.results, wrong, messages, result };
  } finally {
    sc.cleanup();
  }
}

async function run() {
  const { rows, wrong, messages, result } = await probe();
  if (wrong.length)
    common.fail(
      `bad this: ${wrong.length} calls ended otherwise than expected\n${wrong.join('\n')}\n${common.stderrOf(result)}`,
    );
  // Fewer would mean the table of calls lost most of its rows.
  if (rows.length <= 200) common.fail(`bad this: only ${rows.length} calls were made\n${common.stderrOf(result)}`);
  const figures = { calls: rows.length, errors: rows.filter((row) => row.message !== undefined).length, messages };
  const text = Object.entries(messages)
    .map(([message, n]) => `${n}× ${message}`)
    .join('; ');
  return { figures, summary: `${rows.length} calls, no crash; errors seen: ${text}` };
}

const sizes = { long: {}, short: {} };

module.exports = { name: 'bad-this', sizes, run, probe, expected };
