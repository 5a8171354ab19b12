'use strict';
// The same prebuild in hosts that are not called node.exe: Electron's main
// process is electron.exe, and an application may ship Node.js under its own
// name. The Node-API functions must resolve in whichever executable loaded
// the addon, not in a DLL called node.exe.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { inputName, runInScenario } = require('./helpers');

let dir;
before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-hosts-'));
});
after(() => fs.rmSync(dir, { recursive: true, force: true }));

// A copy of this node.exe under another name (not a hard link: Windows
// refuses to delete a link to a running program's image).
function hostNamed(name) {
  const host = path.join(dir, name);
  fs.copyFileSync(process.execPath, host);
  return host;
}

for (const name of ['electron.exe', 'Voice Notes.exe']) {
  test(`in a host named ${name}: the addon loads, lists the devices and captures the counter exactly`, async () => {
    const execPath = hostNamed(name);
    const { value, code, signal, stderr } = await runInScenario(
      [{ name: 'vmic_a', signal: 'counter' }],
      async (Vantelo, helpers, windows, mic) => {
        const { capture, checkCounter } = require(helpers);
        const devices = Vantelo.devices();
        const device = require(windows)
          .byHostApi(devices)
          .wasapi.find((d) => d.name === mic).index;
        const settings = { sampleRate: 16000, channels: 1, framesPerBuffer: 160 };
        const calls = await capture(new Vantelo({ ...settings, device }), { chunks: 30 });
        const { frames, gaps, errors } = checkCounter(
          calls.map(({ args }) => args[1]),
          settings,
        );
        return {
          host: require('node:path').basename(process.execPath),
          devices: devices.length,
          chunks: calls.length,
          frames,
          gaps: gaps.length,
          errors: errors.length,
        };
      },
      { execPath, args: [require.resolve('../helpers/capture'), require.resolve('./helpers'), inputName('vmic_a')] },
    );
    assert.equal(signal, null);
    assert.equal(code, 0, stderr);
    assert.equal(value.host, name);
    assert.ok(value.devices >= 4, `${value.devices} devices`);
    assert.ok(value.chunks >= 30);
    assert.equal(value.frames, value.chunks * 160);
    assert.deepEqual([value.gaps, value.errors], [0, 0], 'every frame in order, every sample exact');
  });
}
