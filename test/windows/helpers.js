'use strict';
// Scenarios for the tests under wine. winealsa offers the ALSA PCMs named in
// the prefix's registry (vmic_a, vmic_b) as "In: vmic_a", "In: vmic_b", after
// "Wine Sound Mapper - Input" (the default) and "In: default". A wine child
// process reads the ALSA configuration that ALSA_CONFIG_PATH named when wine
// started (changes to its Windows environment do not reach ALSA), so each
// scenario's configuration is written to that one file before its child
// runs; the files of test/windows therefore run one at a time
// (scripts/cross/test.js).

const fs = require('node:fs');
const vmic = require('../helpers/vmic');
const { runChild } = require('../helpers/child');

const WINE_INPUTS = ['vmic_a', 'vmic_b'];
const inputName = (pcm) => `In: ${pcm}`;

function sharedConfig() {
  const unix = process.env.ALSA_CONFIG_PATH;
  if (!unix || !unix.startsWith('/')) throw new Error('ALSA_CONFIG_PATH must name the file wine was started with');
  return `Z:${unix.replace(/\//g, '\\')}`;
}

// Runs fn in a child that sees the given vmic devices (each named after one
// of WINE_INPUTS) and nothing else.
async function runInScenario(devices, fn, options = {}) {
  for (const device of devices) {
    if (!WINE_INPUTS.includes(device.name)) throw new Error(`${device.name} is not one of ${WINE_INPUTS.join(', ')}`);
  }
  const scenario = vmic.scenario({ isolated: true, devices, default: devices[0]?.name });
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

module.exports = { WINE_INPUTS, inputName, runInScenario };
