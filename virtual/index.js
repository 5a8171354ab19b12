'use strict';
// vantelo/virtual: virtual microphones for the programs this process runs.
// Each is an ALSA capture device (the plugin in plugin/vmic.c) defined in a
// configuration of its own, in a private temporary folder; a child process
// started with the microphone's `env` sees it, as does any ALSA program it
// starts (vantelo, arecord, a Python app). This process's own ALSA never
// does, so nothing here changes the process that calls it.
//
//   const mic = createVirtualMicrophone({ play: 'speech.wav' });
//   await mic.run('node', ['app.js']);
//   mic.stats().framesDelivered;
//   mic.close();

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { CODES } = require('../lib/errors');

const { configText, alsaPath } = require('./config');
const { normalizeDevice, unknownOption, invalidOption, show, OPTION_NAMES } = require('./devices');
const { virtualError } = require('./errors');
const { pluginPath } = require('./plugin');
const { readStats } = require('./stats');
const { counterPeriod, decodeCounter, createCounterChecker, readTimestampHeader } = require('./signals');

const SET_OPTIONS = ['devices', 'default', 'system', 'extraConfig'];

// Where ALSA keeps its own top-level configuration (alsa-lib's data directory).
const SYSTEM_CONFIGS = ['/usr/share/alsa/alsa.conf', '/usr/local/share/alsa/alsa.conf'];

// Microphones not closed yet: their folders go when the process exits.
const open = new Set();
let exitHook = false;

function removeOnExit(mic) {
  open.add(mic);
  if (exitHook) return;
  exitHook = true;
  process.on('exit', () => {
    for (const each of open) each.close();
  });
}

function closedError(what) {
  return virtualError(Error, CODES.VIRTUAL_CLOSED, `the virtual microphone is closed: ${what}`);
}

class VirtualMicrophone {
  #dir;
  #names;
  #statsFiles;
  #defaultDevice;
  #final = null;

  constructor({ dir, names, statsFiles, defaultDevice, configFile, variables }) {
    this.#dir = dir;
    this.#names = names;
    this.#statsFiles = statsFiles;
    this.#defaultDevice = defaultDevice;
    /** The ALSA configuration file that defines the devices. */
    this.configFile = configFile;
    /** The environment variables that make a process see the devices. */
    this.variables = Object.freeze({ ...variables });
    /** This process's environment with those variables: the `env` for a child. */
    this.env = { ...process.env, ...variables };
    Object.freeze(this);
  }

  /** The folder of the microphone's files, removed by close(). */
  get dir() {
    return this.#dir;
  }

  /** The devices' names, in the order a program lists them. */
  get devices() {
    return [...this.#names];
  }

  /** The device that ALSA's `default` opens, or null. */
  get defaultDevice() {
    return this.#defaultDevice;
  }

  get closed() {
    return this.#final !== null;
  }

  #known(name) {
    if (typeof name !== 'string' || !this.#names.includes(name)) {
      throw virtualError(
        RangeError,
        CODES.VIRTUAL_UNKNOWN_DEVICE,
        `no virtual device named ${show(name)}; the devices are ${this.#names.join(', ') || 'none'}`,
      );
    }
    return name;
  }

  #chosen(name) {
    if (name !== undefined) return this.#known(name);
    const first = this.#defaultDevice ?? this.#names.find((n) => this.#statsFiles[n]) ?? this.#names[0];
    return this.#known(first);
  }

  /** The file that holds a device's live counters (readStats reads it from any process), or null. */
  statsPath(name) {
    return this.#statsFiles[this.#chosen(name)] ?? null;
  }

  /**
   * A device's counters (by default the default device's): live while programs use it, final
   * once closed. Null for a device no program has opened yet, or one without counters.
   */
  stats(name) {
    const chosen = this.#chosen(name);
    if (this.#final) return this.#final[chosen];
    const file = this.#statsFiles[chosen];
    return file ? readStats(file) : null;
  }

  /** Starts a command that sees the devices (child_process.spawn; stdio inherited unless given). */
  spawn(command, args = [], options = {}) {
    if (this.closed) throw closedError(`cannot run ${command}`);
    if (!Array.isArray(args)) {
      options = args ?? {};
      args = [];
    }
    return spawn(command, args, { stdio: 'inherit', ...options, env: { ...this.env, ...options.env } });
  }

  /** Runs a command that sees the devices, to its end: { code, signal }. */
  run(command, args, options) {
    return new Promise((resolve, reject) => {
      const child = this.spawn(command, args, options);
      child.on('error', reject);
      child.on('close', (code, signal) => resolve({ code, signal }));
    });
  }

  /** Keeps the final counters and removes the devices' files. Programs still running lose the devices. */
  close() {
    if (this.#final) return;
    const final = {};
    for (const name of this.#names) {
      try {
        final[name] = this.#statsFiles[name] ? readStats(this.#statsFiles[name]) : null;
      } catch {
        final[name] = null;
      }
    }
    this.#final = final;
    open.delete(this);
    fs.rmSync(this.#dir, { recursive: true, force: true });
  }
}

function setOptions(options) {
  if (options === null || typeof options !== 'object' || Array.isArray(options)) {
    throw invalidOption(TypeError, 'options', `the options must be an object, not ${show(options)}`);
  }
  const several = options.devices !== undefined;
  const own = {};
  for (const key of Object.keys(options)) {
    if (SET_OPTIONS.includes(key)) continue;
    if (!several) own[key] = options[key];
    else if (OPTION_NAMES.includes(key)) {
      throw invalidOption(TypeError, key, `${key} belongs to each device of devices, not beside them`);
    } else throw unknownOption(key, [...SET_OPTIONS, ...OPTION_NAMES], '');
  }
  if (several && !Array.isArray(options.devices)) {
    throw invalidOption(TypeError, 'devices', `devices must be an array, not ${show(options.devices)}`);
  }
  for (const key of ['system']) {
    if (options[key] !== undefined && typeof options[key] !== 'boolean') {
      throw invalidOption(TypeError, key, `${key} must be true or false, not ${show(options[key])}`);
    }
  }
  if (options.extraConfig !== undefined && typeof options.extraConfig !== 'string') {
    throw invalidOption(TypeError, 'extraConfig', `extraConfig must be a string, not ${show(options.extraConfig)}`);
  }
  const chosen = options.default;
  if (chosen !== undefined && chosen !== null && chosen !== false && typeof chosen !== 'string') {
    throw invalidOption(TypeError, 'default', `default must be a device's name or false, not ${show(chosen)}`);
  }
  return { deviceOptions: several ? options.devices : [own], several };
}

/**
 * Makes virtual microphones: one device from a device's options, or several from
 * `{ devices: [...], default }`. See virtual/index.d.ts and the README.
 */
function createVirtualMicrophone(options = {}) {
  const { deviceOptions, several } = setOptions(options);
  const system = options.system === true;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-virtual-'));
  try {
    const devices = deviceOptions.map((device) => normalizeDevice(device, { dir, single: !several }));
    const names = devices.map((device) => device.name);
    const twice = names.find((name, i) => names.indexOf(name) !== i);
    if (twice) throw invalidOption(TypeError, 'devices', `two devices are named '${twice}'`);
    let defaultDevice = options.default ?? (options.default === undefined ? (names[0] ?? null) : null);
    if (defaultDevice === false) defaultDevice = null;
    if (defaultDevice !== null && !names.includes(defaultDevice)) {
      throw invalidOption(RangeError, 'default', `default names no device: ${show(defaultDevice)}`);
    }
    const plugin = pluginPath();
    for (const { file, data } of devices.flatMap((device) => device.writes)) fs.writeFileSync(file, data);
    const statsFiles = {};
    for (const device of devices) {
      if (device.kind === 'vmic' && device.stats) statsFiles[device.name] = path.join(dir, `${device.name}.stats`);
    }
    // Not this process's ALSA_CONFIG_PATH, which may be another microphone's.
    const systemFile = system ? SYSTEM_CONFIGS.find((f) => fs.existsSync(f)) : null;
    const configFile = path.join(dir, 'alsa.conf');
    fs.writeFileSync(
      configFile,
      configText({
        plugin,
        devices,
        statsFiles,
        defaultName: defaultDevice,
        isolated: !systemFile,
        extraConfig: options.extraConfig,
      }),
    );
    // The machine's configuration first, so that ours can replace its `default`.
    const variables = {
      ALSA_CONFIG_PATH: systemFile ? `${systemFile}:${alsaPath(configFile)}` : alsaPath(configFile),
      // Programs whose PortAudio has a JACK host API would otherwise try to start a JACK server.
      JACK_NO_START_SERVER: '1',
    };
    const mic = new VirtualMicrophone({ dir, names, statsFiles, defaultDevice, configFile, variables });
    removeOnExit(mic);
    return mic;
  } catch (error) {
    fs.rmSync(dir, { recursive: true, force: true });
    throw error;
  }
}

/**
 * Runs a command with virtual microphones (its default input among them), to its end, and
 * removes them: { code, signal, stats } with the default device's counters, and `devices`,
 * every device's counters by name.
 */
async function runWithVirtualMicrophone(options, command, args = [], spawnOptions = {}) {
  const mic = createVirtualMicrophone(options);
  let outcome;
  try {
    outcome = await mic.run(command, args, spawnOptions);
  } finally {
    mic.close();
  }
  const devices = Object.fromEntries(mic.devices.map((name) => [name, mic.stats(name)]));
  return { ...outcome, stats: mic.stats(), devices };
}

module.exports = {
  createVirtualMicrophone,
  runWithVirtualMicrophone,
  readStats,
  counterPeriod,
  decodeCounter,
  createCounterChecker,
  readTimestampHeader,
};
