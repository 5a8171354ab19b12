'use strict';
// The PortAudio the addon links: our own static build, and the faults of
// PortAudio 19.6 that patches/portaudio fixes, each reproduced on the virtual
// microphone. Every case runs in a child process of its own, so that a crash,
// an abort or a hang shows as that and not as a broken test runner, and every
// case checks that nothing was printed.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const vmic = require('./helpers/vmic');
const { childRoles, root } = require('./helpers/child');
const { choice } = require('../tools/build/portaudio-flags');

// The addon the tests load: build/Release in a checkout, else the prebuild.
const addon = require('../lib/native').resolve(root);
const own = choice() === 'own';

// The threads of this process: those a start() adds are the stream's.
const tids = () => new Set(fs.readdirSync('/proc/self/task'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const indexOf = (Vantelo, name) => Vantelo.devices().find((device) => device.name === name).index;

// What the child processes run: this file, with a role (see helpers/child.js).
const child = childRoles(__filename, {
  refusedStarts: async (Vantelo, tries) => {
    // Busy audio threads (6000 callbacks a second each) widen the window in
    // which one thread's error code is overwritten by another's.
    const running = ['mic', 'other', 'third'].map((name) => {
      const mic = new Vantelo({ device: indexOf(Vantelo, name), sampleRate: 384000, framesPerBuffer: 64 });
      mic.start(() => {});
      return mic;
    });
    const picky = indexOf(Vantelo, 'picky');
    const cases = [
      { sampleRate: 16000, channels: 1 },
      { sampleRate: 48000, channels: 2 },
    ];
    const outcome = { refused: 0, succeeded: 0, messages: {} };
    for (let i = 0; i < tries; i++) {
      const mic = new Vantelo({ device: picky, framesPerBuffer: 480, ...cases[i % cases.length] });
      try {
        mic.start(() => {});
        outcome.succeeded++;
        mic.stop();
      } catch (error) {
        outcome.refused++;
        outcome.messages[error.message] = (outcome.messages[error.message] || 0) + 1;
      }
      // Let the capture threads run between tries, as an application's would.
      if (i % 50 === 0) await sleep(1);
    }
    for (const mic of running) mic.stop();
    return outcome;
  },
  failingStart: async (Vantelo) => {
    const background = new Vantelo({ device: indexOf(Vantelo, 'mic'), sampleRate: 48000, framesPerBuffer: 480 });
    let chunks = 0;
    background.start(() => chunks++);
    const mic = new Vantelo({ device: indexOf(Vantelo, 'nostart'), sampleRate: 48000, framesPerBuffer: 480 });
    const messages = [];
    for (let i = 0; i < 200; i++) {
      try {
        mic.start(() => {});
        messages.push('started');
        mic.stop();
      } catch (error) {
        messages.push(error.message);
      }
    }
    const open = mic.isOpen();
    // The capture beside the failures goes on, and the device captures again
    // after them (the child's own timeout guards the waits).
    while (chunks === 0) await sleep(10);
    background.stop();
    const again = new Vantelo({ device: indexOf(Vantelo, 'mic'), sampleRate: 48000, framesPerBuffer: 480 });
    let later = 0;
    again.start(() => later++);
    while (later === 0) await sleep(10);
    again.stop();
    return { messages: [...new Set(messages)], count: messages.length, open, chunks, later };
  },
  deadDevice: async (Vantelo) => {
    const mic = new Vantelo({ device: indexOf(Vantelo, 'dead'), sampleRate: 48000, framesPerBuffer: 480 });
    const before = tids();
    let chunks = 0;
    let ended = false;
    mic.start(
      () => chunks++,
      () => {
        ended = true;
      },
    );
    const added = [...tids()].filter((tid) => !before.has(tid));
    // The device fails after its first periods; the threads start() added end
    // then, before any stop(), and the capture tells its end. A thread that
    // loops instead keeps this child waiting until its timeout: it hangs. (A
    // machine too busy to read the first periods in time may see the fault
    // before any chunk: the end, not a chunk, is what to wait for.)
    const alive = () => added.filter((tid) => fs.existsSync(`/proc/self/task/${tid}`));
    while (alive().length > 0 || !ended) await sleep(10);
    mic.stop();
    return { added: added.length, chunks };
  },
  listNames: (Vantelo) => {
    const devices = Vantelo.devices().map((d) => d.name);
    return { devices, again: Vantelo.devices().length };
  },
  portaudioVersion: (Vantelo) => Vantelo.version().portaudio,
});

async function inScenario(options, role, { args = [], env, timeout = 60000 } = {}) {
  const scenario = vmic.scenario(options);
  try {
    return await child.run(scenario, role, { args, env, timeout });
  } finally {
    scenario.cleanup();
  }
}

function assertClean(result) {
  assert.equal(result.timedOut, false, 'the child hung');
  assert.equal(result.signal, null, `the child died of ${result.signal}: ${result.stderr.slice(-2000)}`);
  assert.equal(
    result.code,
    0,
    `${JSON.stringify(result.error)} ${result.stdout.slice(-500)} ${result.stderr.slice(-2000)}`,
  );
  assert.equal(result.stderr, '');
}

if (!child.isChild) {
  vmic.build();

  test('the addon links our static PortAudio: no libportaudio, only the two Node-API entry points', {
    skip: !own && 'built against the system PortAudio',
  }, () => {
    const needed = execFileSync('readelf', ['-d', addon], { encoding: 'utf8' })
      .split('\n')
      .map((line) => line.match(/\(NEEDED\).*\[(.+)\]/))
      .filter(Boolean)
      .map((match) => match[1]);
    // (The sanitizer build, npm run test:asan, adds its runtimes.)
    const allowed =
      /^(libasound\.so\.2|libstdc\+\+\.so\.6|libm\.so\.6|libc\.so\.6|libgcc_s\.so\.1|libasan\.so\.\d+|libubsan\.so\.\d+)$/;
    assert.deepEqual(
      needed.filter((name) => !allowed.test(name)),
      [],
    );
    assert.ok(needed.includes('libasound.so.2'));
    // The sanitizer build leaves some standard-library instantiations visible.
    if (needed.some((name) => name.startsWith('libasan'))) return;
    const exported = execFileSync('nm', ['-D', '--defined-only', addon], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map((line) => line.split(' ').pop())
      .sort();
    assert.deepEqual(exported, ['napi_register_module_v1', 'node_api_module_get_api_version_v1']);
  });

  // PortAudio's ALSA host reads PA_ALSA_INITIALIZE_BLOCK, PA_ALSA_PLUGHW and PA_ALSA_PERIODSIZE;
  // patch 0030 drops them, so that the module reads no environment variable of its own. (ALSA
  // and its plugins, in libasound, read their own.)
  test('the addon and its PortAudio read no environment variable: they call no getenv', {
    skip: !own && 'built against the system PortAudio',
  }, () => {
    const imported = execFileSync('nm', ['-D', '--undefined-only', addon], { encoding: 'utf8' })
      .split('\n')
      .map((line) => line.trim().split(/\s+/).pop().replace(/@.*/, ''));
    assert.ok(imported.includes('snd_pcm_open'), "the list is the addon's imports");
    assert.deepEqual(
      imported.filter((name) => /getenv|^environ$|^__environ$/.test(name)),
      [],
    );
  });

  // 0001: PA_ENSURE's error code was a static shared by every thread.
  test('thousands of refused starts beside running captures: every one throws, none crashes or succeeds', async () => {
    const devices = [
      { name: 'mic' },
      { name: 'other' },
      { name: 'third' },
      { name: 'picky', rates: [48000], channels: [1] },
    ];
    const result = await inScenario({ devices }, 'refusedStarts', { args: [10000] });
    assertClean(result);
    assert.equal(result.value.succeeded, 0);
    assert.equal(result.value.refused, 10000);
    assert.deepEqual(result.value.messages, {
      'Failed to open audio stream: Invalid sample rate': 5000,
      'Failed to open audio stream: Invalid number of channels': 5000,
    });
  });

  // 0002: the callback thread died holding the lock Pa_StartStream waits on.
  test('a device whose start fails: start() throws at once, beside a running capture, and the object starts again elsewhere', async () => {
    const devices = [{ name: 'mic' }, { name: 'nostart', failStart: true }];
    const result = await inScenario({ devices }, 'failingStart');
    assertClean(result);
    assert.equal(result.value.count, 200);
    assert.deepEqual(result.value.messages, ['Failed to start audio stream: Unanticipated host error']);
    assert.equal(result.value.open, false);
    assert.ok(result.value.chunks > 0 && result.value.later > 0);
  });

  // 0003 and 0004: a stream the device ended must end its thread: the threads
  // start() added end by themselves after the fault, and stop() returns.
  const deadDevices = [
    {
      title: 'a prepare that fails after an overrun',
      device: { name: 'dead', xrunEveryPeriods: 3, failPrepareAfterXrun: true },
    },
    {
      title: 'the same on a device without mmap',
      device: { name: 'dead', xrunEveryPeriods: 3, failPrepareAfterXrun: true, mmap: false },
    },
    { title: 'an unplugged device', device: { name: 'dead', failAfterFrames: 4800 } },
  ];
  for (const { title, device } of deadDevices) {
    test(`${title}: the callback thread ends instead of looping, and stop() returns`, async () => {
      const result = await inScenario({ devices: [device] }, 'deadDevice');
      assertClean(result);
      assert.ok(result.value.added >= 1, 'start() made a callback thread');
    });
  }

  // 0005: BuildDeviceList asserted that some PCM failed to open.
  const configurations = [
    // PortAudio leaves out `null` by name, but it opens too.
    {
      title: 'every PCM of the configuration opens',
      pcms: ['mic'],
      text: (plugin) => `pcm_type.vmic { lib "${plugin}" }\npcm.mic { type vmic }\npcm.null { type null }\n`,
    },
    { title: 'the configuration defines no PCM', pcms: [], text: () => '' },
    { title: 'the configuration file does not exist', pcms: [], text: null },
  ];
  for (const { title, pcms, text } of configurations) {
    test(`listing when ${title}: no abort`, async () => {
      const scenario = vmic.scenario({});
      try {
        const file = path.join(scenario.dir, 'only.conf');
        if (text) fs.writeFileSync(file, text(vmic.pluginPath));
        const result = await child.run(scenario, 'listNames', { env: { ALSA_CONFIG_PATH: file } });
        assertClean(result);
        assert.deepEqual(result.value.devices, pcms);
        assert.equal(result.value.again, pcms.length);
      } finally {
        scenario.cleanup();
      }
    });
  }

  test('version().portaudio is the PortAudio linked', {
    skip: !own && 'built against the system PortAudio',
  }, async () => {
    const scenario = vmic.scenario({});
    try {
      const result = await child.run(scenario, 'portaudioVersion');
      assertClean(result);
      const { resolve } = require('../tools/build/portaudio-flags');
      const library = fs.readFileSync(resolve().library).toString('latin1');
      const linked = library.match(/PortAudio V[^\0]*/)[0];
      assert.match(linked, /^PortAudio V19\.6\.0-devel, revision [0-9a-f]{40}$/);
      assert.equal(result.value, linked);
    } finally {
      scenario.cleanup();
    }
  });
}
