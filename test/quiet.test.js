'use strict';
// The module prints nothing, and ALSA and JACK print nothing on its behalf
// while it probes devices and captures.
const { test } = require('node:test');
const assert = require('node:assert/strict');

const vmic = require('./helpers/vmic');
const pulse = require('./helpers/pulse');
const { runChild } = require('./helpers/child');

const everything = async (Vantelo) => {
  const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
  const devices = Vantelo.devices();
  let chunks = 0;
  mic.start(() => chunks++);
  // Ten chunks (the child's own timeout guards the wait).
  while (chunks < 10) await new Promise((resolve) => setTimeout(resolve, 10));
  mic.stop();
  try {
    new Vantelo({ device: 99 }).start(() => {});
  } catch {
    // an error is reported by exception, never printed
  }
  return { devices: devices.length, chunks };
};

test('construction, listing, capture and a failed start leave stderr empty', async () => {
  vmic.build();
  // The machine's own ALSA configuration is read too: its card, PulseAudio and
  // JACK devices are what normally floods stderr.
  const scenario = vmic.scenario({ devices: [{ name: 'mic' }] });
  try {
    const result = await runChild(scenario, everything);
    assert.equal(result.code, 0);
    assert.equal(result.stderr, '');
    assert.equal(result.stdout.trim(), JSON.stringify({ value: result.value }));
  } finally {
    scenario.cleanup();
  }
});

test('the same through a PulseAudio server', { skip: pulse.why() || false }, async () => {
  const server = await pulse.start();
  try {
    const result = await runChild(server, everything);
    assert.equal(result.code, 0);
    assert.equal(result.stderr, '');
  } finally {
    await server.stop();
  }
});
