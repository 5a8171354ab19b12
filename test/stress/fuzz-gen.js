'use strict';
// Seeded generator of constructor arguments for the fuzz run. Case `index`
// of seed `seed` is the same on every call and every machine: everything is
// decided while building (no randomness is drawn while the options are
// read), and every call builds fresh closures and state, so that an options
// object whose getters or traps lie statefully behaves the same for lib/options.js
// and for the addon, read for read.
//
//   const { args, text } = makeCase(seed, index, { Vantelo });

const { isProxy } = require('node:util').types;

const OPTION_NAMES = ['sampleRate', 'channels', 'framesPerBuffer', 'device', 'format'];
const RANGES = { sampleRate: [1000, 384000], channels: [1, 32], framesPerBuffer: [64, 65536] };
const TYPICAL = {
  sampleRate: [1000, 384000, 8000, 16000, 22050, 44100, 48000, 96000, 192000, 11025],
  channels: [1, 2, 32, 3, 4, 6, 8, 16],
  framesPerBuffer: [64, 65536, 128, 256, 480, 512, 1024, 4096, 1600, 100],
  // Distinguishable outcomes when started: see fuzz.js.
  device: [-1, -2, -100, 0, 1, 1, 2, 2, 3, 3, 4, 5, 2 ** 31 - 1],
};
const EDGES = [
  0,
  -0,
  NaN,
  Infinity,
  -Infinity,
  2 ** 31,
  -(2 ** 31),
  2 ** 31 - 1,
  -(2 ** 31) - 1,
  2 ** 32,
  -(2 ** 32),
  2 ** 32 - 1,
  2 ** 53,
  -(2 ** 53),
  2 ** 53 + 2,
  Number.MAX_VALUE,
  -Number.MAX_VALUE,
  Number.MIN_VALUE,
  -Number.MIN_VALUE,
  Number.EPSILON,
  1e21,
  -1e21,
  1e300,
  0.5,
  -0.5,
  0.9999999999,
  -0.9999999999,
];
const STRINGS = [
  'int16',
  'float32',
  'Float32',
  'INT16',
  'float64',
  'int24',
  'int32',
  'uint8',
  '',
  ' int16',
  'float32 ',
  'int16\0',
  'float32\0x',
  'flo\u0430t32',
  '\ud800',
  'float32\ud800',
  'f'.repeat(4096),
  '48000',
  '2',
  ' 2 ',
  '0x10',
  '1e3',
  '-1',
  'NaN',
  'Infinity',
  '\u{1F3A4}',
  'in\u200bt16',
  'int16'.padEnd(64, '\t'),
];
const DECOYS = [
  'rate',
  'samplerate',
  'SampleRate',
  'sample_rate',
  'channel',
  'frames',
  'fmt',
  'Format',
  'deviceIndex',
  'length',
  '0',
  'constructor',
];

// mulberry32: small, fast, and the same everywhere.
function random(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) | 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    chance: (p) => next() < p,
    pick: (list) => list[Math.floor(next() * list.length)],
    between: (lo, hi) => lo + Math.floor(next() * (hi - lo + 1)),
  };
}

// Each case has a generator of its own, seeded from (seed, index).
function caseSeed(seed, index) {
  let h = Math.imul((seed >>> 0) ^ 0x9e3779b9, 0x85ebca6b) ^ Math.imul(index + 1, 0xc2b2ae35);
  h ^= h >>> 16;
  h = Math.imul(h, 0x7feb352d);
  h ^= h >>> 15;
  h = Math.imul(h, 0x846ca68b);
  h ^= h >>> 16;
  return h >>> 0;
}

function show(value) {
  switch (typeof value) {
    case 'number':
      return Object.is(value, -0) ? '-0' : String(value);
    case 'string':
      return JSON.stringify(value.length > 40 ? `${value.slice(0, 20)}…(${value.length})` : value);
    case 'bigint':
      return `${value}n`;
    case 'symbol':
      return value.toString();
    case 'function':
      return isProxy(value) ? 'proxy' : 'function';
    case 'undefined':
      return 'undefined';
    default:
      if (value === null) return 'null';
      if (isProxy(value)) return 'proxy';
      if (value instanceof Error) return `${value.constructor.name}(${JSON.stringify(value.message)})`;
      return Array.isArray(value)
        ? `array(${value.length})`
        : Object.getPrototypeOf(value) === null
          ? 'bare object'
          : `${value.constructor?.name} object`;
  }
}

class OptionsError extends Error {}

// Own data properties are defined, not assigned, so that no setter or proxy
// trap up the prototype chain runs while a case is built.
function define(object, name, value) {
  Object.defineProperty(object, name, { value, writable: true, enumerable: true, configurable: true });
}

function makeCase(seed, index, { Vantelo } = {}) {
  const r = random(caseSeed(seed, index));
  const notes = [];

  const numberFor = (name) => {
    const typical = TYPICAL[name];
    switch (r.int(14)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
        return r.pick(typical);
      case 5:
        return RANGES[name] ? r.between(...RANGES[name]) : r.between(-8, 8);
      case 6:
        return r.pick(typical) + r.pick([0.5, 0.999, -0.5, -0.999, 1e-9, 0.25]);
      case 7:
        return r.pick(EDGES);
      case 8:
        return 2 ** 32 * r.pick([1, -1, 2, -2, 1000, 2 ** 20]) + r.pick(typical);
      case 9:
        return 2 ** 31 * r.pick([1, -1, 3, -3]) + r.pick(typical);
      case 10:
        return (r.next() - 0.5) * 2 ** r.int(70);
      case 11:
        return r.between(-(2 ** 31), 2 ** 31 - 1);
      case 12:
        return -r.pick(typical);
      default:
        return RANGES[name] ? r.pick([RANGES[name][0] - 1, RANGES[name][1] + 1]) : r.pick(typical);
    }
  };

  // Values that are neither numbers nor strings: each must be ignored, and
  // none may be converted (a valueOf or toString that throws would show it).
  const oddValue = () => {
    switch (r.int(16)) {
      case 0:
        return null;
      case 1:
        return undefined;
      case 2:
        return r.chance(0.5);
      case 3:
        return r.pick([48000n, -1n, 0n, 2n ** 64n, 2n]);
      case 4:
        return Symbol(r.pick(['sampleRate', '', 'x']));
      case 5:
        return {};
      case 6:
        return [r.pick(TYPICAL.channels)];
      case 7:
        return () => 2;
      case 8:
        return new Number(r.pick(TYPICAL.sampleRate));
      case 9:
        return new String(r.pick(['float32', 'int16']));
      case 10:
        return {
          valueOf() {
            throw new Error('valueOf must not be called');
          },
          toString() {
            throw new Error('toString must not be called');
          },
        };
      case 11:
        return { [Symbol.toPrimitive]: () => 48000 };
      case 12:
        return new Date(0);
      case 13:
        return Object.create(null);
      case 14:
        return new Proxy({}, trapsThatThrow('a value'));
      default:
        return [];
    }
  };

  const valueFor = (name) => {
    if (name === 'format') {
      const roll = r.int(10);
      if (roll < 6) return r.pick(['int16', 'float32']);
      if (roll < 8) return r.pick(STRINGS);
      if (roll < 9) return numberFor('channels');
      return oddValue();
    }
    const roll = r.int(20);
    if (roll < 13) return r.chance(0.8) ? r.pick(TYPICAL[name]) : numberFor(name);
    if (roll < 16) return numberFor(name);
    if (roll < 17) return r.pick(STRINGS);
    return oddValue();
  };

  const thrownValue = () => {
    const message = `thrown ${r.int(1000)}`;
    switch (r.int(18)) {
      case 0:
        return new Error(message);
      case 1:
        return new TypeError(message);
      case 2:
        return new RangeError(message);
      case 3:
        return new OptionsError(message);
      case 4:
        return new SyntaxError(message);
      case 5:
        return message;
      case 6:
        return r.pick([0, -0, 42, NaN, -1.5]);
      case 7:
        return r.pick([1n, -7n]);
      case 8:
        return Symbol(message);
      case 9:
        return null;
      case 10:
        return undefined;
      case 11:
        return r.chance(0.5);
      case 12:
        return { message };
      case 13:
        return Object.create(null);
      case 14:
        return [message];
      case 15:
        return function thrownFunction() {};
      case 16:
        return new AggregateError([], message);
      default:
        return new Error('');
    }
  };

  // Any trap that the constructor has no business calling throws.
  function trapsThatThrow(what) {
    const handler = {};
    for (const trap of [
      'has',
      'get',
      'set',
      'ownKeys',
      'getOwnPropertyDescriptor',
      'defineProperty',
      'deleteProperty',
      'getPrototypeOf',
      'setPrototypeOf',
      'isExtensible',
      'preventExtensions',
      'apply',
      'construct',
    ]) {
      handler[trap] = () => {
        throw new Error(`${what}: the ${trap} trap was called`);
      };
    }
    return handler;
  }

  // Values handed out one per read, shared by all the changing getters and
  // traps of this case, so that the order of reads decides what each sees.
  const sequence = Array.from({ length: 6 }, () =>
    r.chance(0.5) ? valueFor(r.pick(OPTION_NAMES)) : r.pick(TYPICAL.channels),
  );
  const state = { reads: 0, toggles: 0 };
  const nextInSequence = () => sequence[state.reads++ % sequence.length];

  // A getter that calls back into the module before it answers.
  const reentry = (value) => {
    const kind = r.int(4);
    const inner = r.chance(0.7)
      ? { channels: r.pick([1, 2, 2, 0]), format: r.pick(['int16', 'float32', 'float32', 'mp3']) }
      : undefined;
    notes.push(
      `reenters (${['new Vantelo', 'devices()', 'version()', 'new Vantelo, caught'][kind]}${inner ? ` ${JSON.stringify(inner)}` : ''})`,
    );
    return function reentrant() {
      if (kind === 0) new Vantelo(inner);
      else if (kind === 1) Vantelo.devices();
      else if (kind === 2) Vantelo.version();
      else {
        try {
          new Vantelo(inner);
        } catch {
          // only the side effect counts
        }
      }
      return value;
    };
  };

  // Puts one option on `holder` (or somewhere up its prototype chain).
  const placeOption = (holder, name, protoChain) => {
    const roll = r.int(40);
    const value = valueFor(name);
    if (roll < 24) {
      define(holder, name, value);
      notes.push(`${name}: ${show(value)}`);
    } else if (roll < 28) {
      Object.defineProperty(holder, name, { get: () => value, enumerable: true, configurable: r.chance(0.5) });
      notes.push(`${name}: getter → ${show(value)}`);
    } else if (roll < 32 && protoChain.length) {
      const proto = r.pick(protoChain);
      if (r.chance(0.5)) define(proto, name, value);
      else Object.defineProperty(proto, name, { get: () => value, configurable: true });
      notes.push(`${name}: inherited ${show(value)}`);
    } else if (roll < 33) {
      const thrown = thrownValue();
      Object.defineProperty(holder, name, {
        get() {
          throw thrown;
        },
        configurable: true,
      });
      notes.push(`${name}: getter throws ${show(thrown)}`);
    } else if (roll < 35) {
      Object.defineProperty(holder, name, { get: nextInSequence, configurable: true });
      notes.push(`${name}: getter gives the next of [${sequence.map(show).join(', ')}]`);
    } else if (roll < 36) {
      Object.defineProperty(holder, name, { value, enumerable: false, writable: false, configurable: false });
      notes.push(`${name}: non-enumerable ${show(value)}`);
    } else if (roll < 38 && Vantelo) {
      Object.defineProperty(holder, name, { get: reentry(value), configurable: true });
      notes.push(`${name}: → ${show(value)}`);
    } else if (roll < 39) {
      Object.defineProperty(holder, name, { set() {}, configurable: true });
      notes.push(`${name}: setter only`);
    } else {
      define(holder, name, undefined);
      notes.push(`${name}: undefined`);
    }
  };

  const makeTarget = () => {
    const shape = r.int(20);
    let target;
    const protoChain = [];
    if (shape < 9) {
      target = {};
    } else if (shape < 11) {
      target = Object.create(null);
      notes.push('prototype-less');
    } else if (shape < 14) {
      let proto = r.chance(0.3) ? Object.create(null) : {};
      protoChain.push(proto);
      for (let depth = r.int(3); depth > 0; depth--) {
        proto = Object.create(proto);
        protoChain.push(proto);
      }
      target = Object.create(proto);
      notes.push(`${protoChain.length} prototype(s)`);
    } else if (shape < 15) {
      target = [];
      notes.push('array');
    } else if (shape < 16) {
      target = function optionsFunction() {};
      notes.push('function');
    } else if (shape < 17) {
      class Settings {}
      protoChain.push(Settings.prototype);
      target = new Settings();
      notes.push('class instance');
    } else if (shape < 18) {
      // Its prototype is a proxy: `in` and reads pass through its traps.
      const inner = {};
      const proxied = new Proxy(inner, proxyHandler(inner));
      protoChain.push(inner);
      target = Object.create(proxied);
      notes.push('a proxy as prototype');
    } else if (shape < 19) {
      target = Buffer.alloc(2);
      notes.push('Buffer');
    } else {
      target = new Map();
      notes.push('Map');
    }
    for (const name of OPTION_NAMES)
      if (r.chance(name === 'device' ? 0.7 : 0.55)) placeOption(target, name, protoChain);
    if (r.chance(0.2)) {
      const decoy = r.pick(DECOYS);
      const value = valueFor('sampleRate');
      try {
        define(target, decoy, value);
        notes.push(`decoy ${decoy}: ${show(value)}`);
      } catch {
        // a non-configurable property of the shape, such as an array's length
      }
    }
    const seal = r.int(12);
    try {
      if (seal === 0) {
        Object.freeze(target);
        notes.push('frozen');
      } else if (seal === 1) {
        Object.seal(target);
        notes.push('sealed');
      } else if (seal === 2) {
        Object.preventExtensions(target);
        notes.push('not extensible');
      }
    } catch {
      // a Buffer with elements cannot be frozen or sealed
    }
    return target;
  };

  // Traps that tell the truth, lie (statefully or not), or throw.
  function proxyHandler(target) {
    const handler = r.chance(0.4) ? trapsThatThrow('options proxy') : {};
    delete handler.has;
    delete handler.get;
    const perName = Object.fromEntries(OPTION_NAMES.map((name) => [name, r.chance(0.5)]));
    const replacement = Object.fromEntries(OPTION_NAMES.map((name) => [name, valueFor(name)]));
    const hasKind = r.int(10);
    const hasThrown = thrownValue();
    const hasThrowsOn = r.pick(OPTION_NAMES);
    const truthy = r.pick([1, 'yes', {}, -1, 1n]);
    const falsy = r.pick([0, '', null, undefined, NaN, 0n]);
    switch (hasKind) {
      case 0:
        break; // no trap: [[HasProperty]] of the target
      case 1:
        handler.has = (t, key) => Reflect.has(t, key);
        break;
      case 2:
        handler.has = () => true;
        break;
      case 3:
        handler.has = () => false;
        break;
      case 4:
        handler.has = (t, key) => (OPTION_NAMES.includes(key) ? perName[key] : Reflect.has(t, key));
        break;
      case 5:
        handler.has = (t, key) => {
          if (key === hasThrowsOn) throw hasThrown;
          return Reflect.has(t, key);
        };
        break;
      case 6:
        handler.has = () => state.toggles++ % 2 === 0;
        break;
      case 7:
        handler.has = () => truthy;
        break;
      case 8:
        handler.has = () => falsy;
        break;
      default:
        handler.has = () => {
          throw hasThrown;
        };
    }
    const getKind = r.int(8);
    const getThrown = thrownValue();
    const getThrowsOn = r.pick(OPTION_NAMES);
    switch (getKind) {
      case 0:
        break;
      case 1:
        handler.get = (t, key, receiver) => Reflect.get(t, key, receiver);
        break;
      case 2:
        handler.get = () => undefined;
        break;
      case 3:
        handler.get = (t, key, receiver) =>
          OPTION_NAMES.includes(key) ? replacement[key] : Reflect.get(t, key, receiver);
        break;
      case 4:
        handler.get = (t, key, receiver) => {
          if (key === getThrowsOn) throw getThrown;
          return Reflect.get(t, key, receiver);
        };
        break;
      case 5:
        handler.get = nextInSequence;
        break;
      case 6:
        handler.get = () => {
          throw getThrown;
        };
        break;
      default:
        handler.get = (t, key) => (typeof key === 'string' && OPTION_NAMES.includes(key) ? fixedValue(key) : undefined);
    }
    const hasText = [
      'none',
      'truthful',
      'always yes',
      'always no',
      'per name',
      `throws ${show(hasThrown)} on ${hasThrowsOn}`,
      'alternates',
      `returns ${show(truthy)}`,
      `returns ${show(falsy)}`,
      `throws ${show(hasThrown)}`,
    ][hasKind];
    const getText = [
      'none',
      'truthful',
      'undefined',
      'replaced',
      `throws ${show(getThrown)} on ${getThrowsOn}`,
      'next of the sequence',
      `throws ${show(getThrown)}`,
      'fixed per name',
    ][getKind];
    notes.push(`proxy (has: ${hasText}; get: ${getText}${handler.ownKeys ? '; other traps throw' : ''})`);
    return handler;
  }
  // A fixed value per option name, chosen now.
  const fixed = Object.fromEntries(OPTION_NAMES.map((name) => [name, valueFor(name)]));
  function fixedValue(key) {
    return fixed[key];
  }

  const makeOptions = () => {
    const roll = r.int(40);
    if (roll < 4) {
      const value = r.pick([
        undefined,
        null,
        0,
        48000,
        -1,
        NaN,
        '',
        'float32',
        '{"channels":2}',
        true,
        false,
        1n,
        Symbol('options'),
        2 ** 32,
      ]);
      notes.push(`not an object: ${show(value)}`);
      return value;
    }
    const target = makeTarget();
    if (roll < 11) return new Proxy(target, proxyHandler(target));
    if (roll < 12) {
      const { proxy, revoke } = Proxy.revocable(target, {});
      revoke();
      notes.push('revoked proxy');
      return proxy;
    }
    if (roll < 13) {
      notes.push('proxy of a proxy');
      return new Proxy(new Proxy(target, proxyHandler(target)), proxyHandler(target));
    }
    return target;
  };

  const arity = r.int(20);
  let args;
  if (arity === 0) {
    notes.push('no arguments');
    args = [];
  } else {
    args = [makeOptions()];
    if (arity >= 17) {
      // Later arguments are never looked at.
      args.push(new Proxy({}, trapsThatThrow('second argument')));
      if (arity === 19) args.push({ sampleRate: 1 });
      notes.push(`${args.length} arguments`);
    }
  }
  return { args, text: notes.join('; ') };
}

module.exports = { makeCase, caseSeed, random, show, OPTION_NAMES };
