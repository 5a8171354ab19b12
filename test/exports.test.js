'use strict';
// The module's shape as Node sees it: the exported symbols of the shared
// object, the exports object, the class and its members.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const root = path.resolve(__dirname, '..');
const addonPath = require('../lib/native').resolve(root);

test('the shared object exports exactly the Node-API entry points', () => {
  const exported = execFileSync('nm', ['-D', '--defined-only', addonPath], { encoding: 'utf8' })
    .split('\n')
    .filter((line) => / T /.test(line))
    .map((line) => line.split(' ').pop())
    .sort();
  assert.deepEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
});

// Python loads the object into its own process, which only works when both
// are built for the same machine; not so when the tests run an arm64 Node.js
// under qemu on an x64 machine.
const pythonMachine = execFileSync('python3', ['-c', 'import platform; print(platform.machine())'], {
  encoding: 'utf8',
}).trim();
const addonMachine = { x64: 'x86_64', arm64: 'aarch64', arm: 'armv7l' }[process.arch] ?? process.arch;
const otherMachine =
  pythonMachine !== addonMachine && `the addon is built for ${addonMachine}, python3 runs on ${pythonMachine}`;

test('the shared object reports Node-API version 6', { skip: otherMachine }, () => {
  // Lazy binding lets the version function run outside Node: it needs no Node-API symbol.
  const version = execFileSync(
    'python3',
    [
      '-c',
      'import ctypes, os, sys; lib = ctypes.CDLL(sys.argv[1], mode=os.RTLD_LAZY | os.RTLD_LOCAL); ' +
        'print(lib.node_api_module_get_api_version_v1())',
      addonPath,
    ],
    { encoding: 'utf8' },
  );
  assert.equal(version.trim(), '6');
});

test('the main export has one own property, the Vantelo class', () => {
  const exports = require(root);
  assert.deepEqual(Reflect.ownKeys(exports), ['Vantelo']);
  assert.equal(typeof exports.Vantelo, 'function');
  assert.equal(exports.Vantelo.name, 'Vantelo');
  assert.equal(exports, require(addonPath), 'index.js hands out the addon itself');
});

test('the class has three prototype methods and two static ones, none writable, enumerable or configurable', () => {
  const { Vantelo } = require(root);
  const members = [
    [Vantelo.prototype, 'start'],
    [Vantelo.prototype, 'stop'],
    [Vantelo.prototype, 'isOpen'],
    [Vantelo, 'devices'],
    [Vantelo, 'version'],
  ];
  for (const [holder, name] of members) {
    const descriptor = Object.getOwnPropertyDescriptor(holder, name);
    assert.ok(descriptor, `${name} is an own property`);
    assert.equal(typeof descriptor.value, 'function', name);
    assert.equal(descriptor.writable, false, `${name} is not writable`);
    assert.equal(descriptor.enumerable, false, `${name} is not enumerable`);
    assert.equal(descriptor.configurable, false, `${name} is not configurable`);
  }
  assert.deepEqual(Reflect.ownKeys(Vantelo.prototype).sort(), ['constructor', 'isOpen', 'start', 'stop']);
  // What every function made by a function template carries.
  const plainFunctionKeys = ['length', 'name', 'arguments', 'caller', 'prototype'];
  assert.deepEqual(
    Reflect.ownKeys(Vantelo)
      .filter((key) => !plainFunctionKeys.includes(key))
      .sort(),
    ['devices', 'version'],
  );
});

test('calling the class without new raises a TypeError', () => {
  const { Vantelo } = require(root);
  assert.throws(
    () => Vantelo(),
    (error) =>
      error instanceof TypeError &&
      error.message === "Class constructors cannot be invoked without 'new'" &&
      !('code' in error),
  );
});

test('a worker thread that loads the module gets its own class, which outlives neither side', async () => {
  const { Vantelo } = require(root);
  const script = `const { parentPort } = require('node:worker_threads');
    const exports = require(${JSON.stringify(root)});
    const { Vantelo } = exports;
    parentPort.postMessage({
      keys: Reflect.ownKeys(exports),
      version: Vantelo.version(),
      sameAsGlobal: globalThis.mainThreadVantelo === Vantelo,
      constructed: typeof new Vantelo().isOpen === 'function',
    });`;
  globalThis.mainThreadVantelo = Vantelo;
  for (let round = 0; round < 2; round++) {
    const worker = new Worker(script, { eval: true });
    const reply = await new Promise((resolve, reject) => {
      worker.once('message', resolve);
      worker.once('error', reject);
    });
    await worker.terminate();
    assert.deepEqual(reply, { keys: ['Vantelo'], version: Vantelo.version(), sameAsGlobal: false, constructed: true });
  }
  // The main thread's class is untouched by the workers' teardown.
  assert.equal(new Vantelo().isOpen(), false);
});
