'use strict';
// Capture through a real PulseAudio server behind ALSA's default device, as on
// most desktops.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');

const pulse = require('./helpers/pulse');
const { runChild } = require('./helpers/child');

describe('through PulseAudio', { skip: pulse.why() || false }, () => {
  let server;
  before(async () => {
    server = await pulse.start({ frequency: 440, keepBusy: true });
  });
  after(() => server?.stop());

  const inServer = (fn, options) => runChild(server, fn, options);

  test('the pulse and default devices are listed, default marked', async () => {
    const { value, stderr } = await inServer((Vantelo) => Vantelo.devices());
    assert.ok(value, stderr);
    const names = value.map(({ name }) => name);
    assert.ok(names.includes('pulse'), names.join(', '));
    assert.equal(value.find(({ isDefault }) => isDefault)?.name, 'default');
  });

  test('a capture at the defaults delivers about ten 3200-byte chunks a second of the tone', async () => {
    const { value, stderr } = await inServer(async (Vantelo) => {
      const mic = new Vantelo();
      const chunks = [];
      const times = [];
      const started = process.hrtime.bigint();
      mic.start((error, chunk) => {
        chunks.push(chunk);
        times.push(Number(process.hrtime.bigint() - started) / 1e6);
      });
      await new Promise((resolve) => setTimeout(resolve, 2500));
      mic.stop();
      const samples = Buffer.concat(chunks);
      let peak = 0;
      for (let i = 0; i < samples.length; i += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(i)));
      const span = (times.at(-1) - times[0]) / 1000;
      return { lengths: [...new Set(chunks.map((c) => c.length))], count: chunks.length, perSecond: (chunks.length - 1) / span, peak };
    });
    assert.ok(value, stderr);
    assert.deepEqual(value.lengths, [3200]);
    assert.ok(value.count >= 15, `${value.count} chunks`);
    assert.ok(Math.abs(value.perSecond - 10) < 1.5, `${value.perSecond} chunks a second`);
    assert.ok(value.peak > 8000, `peak ${value.peak}: the tone is there`);
  });

  test('killing the server mid-capture ends the capture by itself; stop() afterwards returns', async () => {
    const run = inServer(async (Vantelo) => {
      const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
      let chunks = 0;
      mic.start(() => chunks++);
      await new Promise((resolve) => setTimeout(resolve, 300));
      process.stdout.write('capturing\n');
      // The capture ends when the server dies, and then holds the process
      // no more: wait for the signal with a timer of our own.
      const keep = setInterval(() => {}, 1000);
      await new Promise((resolve) => process.once('SIGUSR2', resolve));
      clearInterval(keep);
      await new Promise((resolve) => setTimeout(resolve, 300));
      const atKill = chunks;
      await new Promise((resolve) => setTimeout(resolve, 300));
      const isOpen = mic.isOpen();
      const before = process.hrtime.bigint();
      mic.stop();
      const stopMs = Number(process.hrtime.bigint() - before) / 1e6;
      return { atKill, later: chunks, isOpen, stopMs, isOpenAfter: mic.isOpen() };
    }, { timeout: 20000 });
    const child = run.child;
    await new Promise((resolve) => child.stdout.on('data', (data) => String(data).includes('capturing') && resolve()));
    await server.kill();
    child.kill('SIGUSR2');
    const { value, stderr } = await run;
    assert.ok(value, stderr);
    assert.equal(value.later, value.atKill, 'no chunk after the server died');
    assert.equal(value.isOpen, false, 'the capture ended when the server died');
    assert.equal(value.isOpenAfter, false);
  });
});
