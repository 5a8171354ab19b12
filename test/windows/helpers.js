'use strict';
// Scenarios for the tests under wine. winealsa offers the ALSA PCMs named in
// the prefix's registry: inputs vmic_a and vmic_b, as "In: vmic_a" and
// "In: vmic_b", and the output "speaker" ("Out: speaker"), which every
// scenario defines as a playback-only PCM. PortAudio lists them twice:
// WASAPI's first (the default host API), then WMME's, which start with
// "Wine Sound Mapper - Input" and "In: default". A wine child process reads
// the ALSA configuration that ALSA_CONFIG_PATH named when wine started
// (changes to its Windows environment do not reach ALSA), so each scenario's
// configuration is written to that one file before its child runs; the
// files of test/windows therefore run one at a time (scripts/cross/test.js).

const fs = require('node:fs');
const vmic = require('../helpers/vmic');
const { runChild } = require('../helpers/child');

const WINE_INPUTS = ['vmic_a', 'vmic_b'];
const WINE_OUTPUTS = ['speaker'];
const inputName = (pcm) => `In: ${pcm}`;
// WMME's part of the list starts with wine's sound mapper.
const WMME_FIRST = 'Wine Sound Mapper - Input';
const LOOPBACK = `Out: ${WINE_OUTPUTS[0]} [Loopback]`;

function sharedConfig() {
  const unix = process.env.ALSA_CONFIG_PATH;
  if (!unix?.startsWith('/')) throw new Error('ALSA_CONFIG_PATH must name the file wine was started with');
  return `Z:${unix.replace(/\//g, '\\')}`;
}

// Splits Vantelo.devices() under wine into its host APIs' parts.
function byHostApi(devices) {
  return {
    wasapi: devices.filter((device) => device.hostApi === 'Windows WASAPI'),
    wmme: devices.filter((device) => device.hostApi === 'MME'),
  };
}

// Runs fn in a child that sees the given vmic devices (each named after one
// of WINE_INPUTS), the speaker, and nothing else.
async function runInScenario(devices, fn, options = {}) {
  for (const device of devices) {
    if (!WINE_INPUTS.includes(device.name)) throw new Error(`${device.name} is not one of ${WINE_INPUTS.join(', ')}`);
  }
  const scenario = vmic.scenario({
    isolated: true,
    devices: [...devices, ...WINE_OUTPUTS.map((name) => ({ name, outputOnly: true }))],
    default: devices[0]?.name,
  });
  try {
    fs.writeFileSync(sharedConfig(), fs.readFileSync(scenario.alsaConfig));
    const result = await runChild(scenario, fn, options);
    // Read now: the scenario's folder goes with it.
    const stats = Object.fromEntries(devices.map((device) => [device.name, scenario.stats(device.name)]));
    return { ...result, stats: (name) => stats[name] };
  } finally {
    scenario.cleanup();
  }
}

module.exports = { WINE_INPUTS, WINE_OUTPUTS, WMME_FIRST, LOOPBACK, inputName, byHostApi, runInScenario };
