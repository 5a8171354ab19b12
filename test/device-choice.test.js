'use strict';
// Choosing a device by what it is: ids that outlive index changes, ALSA PCM
// names opened directly, names; a list that is fresh while captures run; and
// listing and stopping that a stuck device or a frozen sound server cannot
// hold up. Each scenario runs in a process of its own.
const { test, describe } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

const vmic = require('./helpers/vmic');
const pulse = require('./helpers/pulse');
const { childRoles, root } = require('./helpers/child');

// Opens `device`, takes `chunks` chunks, stops; what reached JavaScript and what the error was.
async function captureFrom(Vantelo, options, chunks = 2) {
  const mic = new Vantelo(options);
  const sizes = [];
  try {
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no audio within 10 s')), 10000);
      mic.start((error, chunk) => {
        sizes.push(chunk.length);
        if (sizes.length === chunks) {
          clearTimeout(timer);
          resolve();
        }
      });
    });
  } catch (error) {
    return { error: { type: error.constructor.name, message: error.message, code: error.code ?? null } };
  } finally {
    mic.stop();
  }
  return { sizes, isOpen: mic.isOpen() };
}

const child = childRoles(__filename, {
  ids: (Vantelo) => Vantelo.devices().map(({ index, id, name }) => ({ index, id, name })),
  // Opens each given device, by whatever it is given as.
  open: async (Vantelo, devices, options = {}) => {
    const results = [];
    for (const device of devices) results.push(await captureFrom(Vantelo, { ...options, device }));
    return results;
  },
  // Errors of strings that name no device, or several: nothing opens, nothing is left open.
  refuse: (Vantelo, devices) =>
    devices.map((device) => {
      const mic = new Vantelo({ device });
      try {
        mic.start(() => {});
      } catch (error) {
        return { type: error.constructor.name, code: error.code ?? null, message: error.message, isOpen: mic.isOpen() };
      }
      mic.stop();
      return { opened: true };
    }),
  // A capture runs while a device is added to the configuration; the next list has it, and it
  // opens by id beside the running capture.
  plugInWhileCapturing: async (Vantelo, asoundrc, addition) => {
    const running = new Vantelo({ device: 'mic' });
    let runningChunks = 0;
    running.start(() => runningChunks++);
    const before = Vantelo.devices().map((device) => device.id);
    fs.appendFileSync(asoundrc, addition);
    const after = Vantelo.devices();
    const late = after.find((device) => device.id === 'late');
    const opened = await captureFrom(Vantelo, { device: 'late' });
    const chunksBefore = runningChunks;
    // Another chunk of the running capture, or its end (the child's own
    // timeout guards the wait).
    while (runningChunks === chunksBefore && running.isOpen()) await new Promise((resolve) => setTimeout(resolve, 10));
    const stillRunning = running.isOpen() && runningChunks > chunksBefore;
    running.stop();
    return { before, after: after.map((device) => device.id), lateIndex: late?.index, opened, stillRunning };
  },
  // Lists and constructs beside a PCM whose open blocks until someone writes to its FIFO.
  listBesideBlockingPcm: async (Vantelo) => {
    const first = Vantelo.devices().map((device) => device.id);
    const mic = new Vantelo({ device: 'mic' });
    const second = Vantelo.devices().map((device) => device.id);
    const captured = await captureFrom(Vantelo, { device: 'mic' });
    return { first, second, captured, constructed: mic.isOpen() === false };
  },
});

const fixture = (dir, name) => path.join(dir, name);

if (!child.isChild) {
  vmic.build();

  test('ids are the PCM names, the same whatever the order of the configuration, and open the device they name', async () => {
    const runs = [];
    for (const order of [
      ['speaker', 'alpha', 'beta', 'gamma'],
      ['gamma', 'beta', 'speaker', 'alpha'],
    ]) {
      const devices = order.map((name) => (name === 'speaker' ? { name, outputOnly: true } : { name }));
      const sc = vmic.scenario({ devices, default: 'beta', isolated: true });
      try {
        const listed = await child.run(sc, 'ids');
        assert.equal(listed.code, 0, listed.stderr);
        const opened = await child.run(sc, 'open', { args: [['beta']] });
        assert.equal(opened.code, 0, opened.stderr);
        assert.deepEqual(opened.value[0].sizes, [3200, 3200]);
        runs.push({
          listed: listed.value,
          betaStarts: sc.stats('beta').starts,
          alphaStarts: sc.stats('alpha')?.starts ?? 0,
        });
      } finally {
        sc.cleanup();
      }
    }
    const [first, reordered] = runs;
    const id = (list, name) => list.find((device) => device.name === name).id;
    for (const name of ['alpha', 'beta', 'gamma', 'default']) {
      assert.equal(id(first.listed, name), name);
      assert.equal(id(reordered.listed, name), name);
    }
    // The indices moved; the id still opened beta, and nothing else.
    assert.notEqual(
      first.listed.find((device) => device.id === 'beta').index,
      reordered.listed.find((device) => device.id === 'beta').index,
    );
    for (const run of runs) assert.deepEqual([run.betaStarts, run.alphaStarts], [1, 0]);
  });

  test('strings choose by id, then ALSA PCM name, then name ignoring case; numbers as before', async () => {
    const sc = vmic.scenario({
      devices: [
        { name: 'mic' },
        { name: 'mic2' },
        { name: 'usbArray', channels: [2] },
        { name: 'hidden', stats: true },
      ],
      default: 'mic',
      // A PCM with arguments, as plughw: has them; opened directly by name, never listed as such.
      extraConfig: 'pcm.pick { @args [ DEV ] @args.DEV { type string default "mic" } type plug slave.pcm $DEV }',
      isolated: true,
    });
    try {
      const devices = ['MIC', 'usbarr', 'pick:DEV=hidden', 'pick:hidden', 'mic2', 0, -1];
      const r = await child.run(sc, 'open', { args: [devices, { channels: 2 }] });
      assert.equal(r.code, 0, r.stderr);
      r.value.forEach((result, i) => {
        assert.deepEqual(result.sizes, [6400, 6400], `${devices[i]}: ${JSON.stringify(result)}`);
      });
      // MIC: the device named mic exactly (not mic2); usbarr: the one name holding it; the PCM
      // names opened hidden through the plug, twice; mic2 by id; 0 and -1 (default): mic.
      assert.deepEqual(
        ['mic', 'mic2', 'usbArray', 'hidden'].map((name) => sc.stats(name).starts),
        [3, 1, 1, 2],
      );
      // A PCM of the configuration that ALSA cannot open (its slave is no PCM) says so.
      const failed = await child.run(sc, 'open', { args: [['pick:DEV=nosuch']] });
      assert.deepEqual(failed.value, [
        {
          error: {
            type: 'Error',
            message: 'Failed to open audio stream: ALSA could not open "pick:DEV=nosuch"',
            code: null,
          },
        },
      ]);
    } finally {
      sc.cleanup();
    }
  });

  test('a string that names no device, or several, is an error listing the devices; the default is never taken', async () => {
    const sc = vmic.scenario({ devices: [{ name: 'mic' }, { name: 'mic2' }], default: 'mic', isolated: true });
    try {
      const r = await child.run(sc, 'refuse', { args: [['headset', '', 'mi', 'hw:CARD=Absent,DEV=0', 'Mic ']] });
      assert.equal(r.code, 0, r.stderr);
      const listing = 'input devices: "mic", "mic2", "default"';
      const notFound = (text) => ({
        type: 'Error',
        code: 'ERR_VANTELO_DEVICE_NOT_FOUND',
        message: `no input device matches "${text}"; ${listing}`,
        isOpen: false,
      });
      assert.deepEqual(r.value, [
        notFound('headset'),
        notFound(''),
        {
          type: 'Error',
          code: 'ERR_VANTELO_DEVICE_AMBIGUOUS',
          message: '"mi" matches 2 input devices: "mic", "mic2"; give the id of one',
          isOpen: false,
        },
        // hw is no PCM of this configuration (an isolated one), and no name holds this text.
        notFound('hw:CARD=Absent,DEV=0'),
        // The exact name is compared whole, spaces and all; no name holds "mic ".
        notFound('Mic '),
      ]);
      assert.equal(sc.stats('mic')?.starts ?? 0, 0, 'nothing was started');
    } finally {
      sc.cleanup();
    }
  });

  test('a plug PCM over a device that takes only 48 kHz gives 16 kHz; the device itself refuses 16 kHz', async () => {
    // The machine's own configuration defines plug:SLAVE, as it defines plughw:CARD.
    const sc = vmic.scenario({ devices: [{ name: 'mic48', rates: [48000] }], default: 'mic48' });
    try {
      const r = await child.run(sc, 'open', {
        args: [['plug:mic48', 'plug:SLAVE=mic48', 'mic48'], { sampleRate: 16000 }],
      });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.value[0], { sizes: [3200, 3200], isOpen: false });
      assert.deepEqual(r.value[1], { sizes: [3200, 3200], isOpen: false });
      assert.deepEqual(r.value[2], {
        error: { type: 'Error', message: 'Failed to open audio stream: Invalid sample rate', code: null },
      });
      assert.equal(sc.stats('mic48').rate, 48000, 'the device ran at its own rate');
    } finally {
      sc.cleanup();
    }
  });

  test('a device added to the configuration while a capture runs is listed next time and opens by id beside it', async () => {
    const sc = vmic.scenario({ devices: [{ name: 'mic' }], default: 'mic', isolated: true });
    try {
      const late = fixture(sc.dir, 'late.stats');
      const addition = `pcm.late {\n  type vmic\n  stats "${late}"\n}\n`;
      const r = await child.run(sc, 'plugInWhileCapturing', { args: [sc.alsaConfig, addition] });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.value.before, ['mic', 'default']);
      assert.deepEqual(r.value.after, ['mic', 'late', 'default']);
      assert.equal(r.value.lateIndex, 1);
      assert.deepEqual(r.value.opened, { sizes: [3200, 3200], isOpen: false });
      assert.equal(r.value.stillRunning, true);
      assert.equal(vmic.readStats(late).starts, 1);
    } finally {
      sc.cleanup();
    }
  });

  test('a PCM whose open blocks (a file PCM reading an unopened FIFO) is left out; listing and construction go on', async () => {
    const sc = vmic.scenario({ devices: [{ name: 'mic' }], default: 'mic', isolated: true });
    const fifo = fixture(sc.dir, 'never-written.fifo');
    execFileSync('mkfifo', [fifo]);
    fs.appendFileSync(
      sc.alsaConfig,
      `pcm.stuck {\n  type file\n  slave.pcm "null"\n  file "/dev/null"\n  infile "${fifo}"\n  format "raw"\n}\n`,
    );
    try {
      // Without the bound, the first listing waits in open(2) for ever.
      const r = await child.run(sc, 'listBesideBlockingPcm', { timeout: 20000 });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.value.first, ['mic', 'default']);
      assert.deepEqual(r.value.second, ['mic', 'default']);
      assert.deepEqual(r.value.captured, { sizes: [3200, 3200], isOpen: false });
      assert.equal(r.stderr, '');
    } finally {
      sc.cleanup();
    }
  });

  test('the command line takes the same strings and lists ids', async () => {
    const sc = vmic.scenario({ devices: [{ name: 'mic' }, { name: 'mic48', rates: [48000] }], default: 'mic' });
    const cli = (args) =>
      vmic.runProcess(process.execPath, [path.join(root, 'bin', 'vantelo.js'), ...args], {
        env: sc.env,
        timeout: 30000,
      });
    try {
      const listed = await cli(['devices']);
      assert.equal(listed.code, 0, listed.stderr);
      assert.match(listed.stdout, /^\s+INDEX\s+ID\s+NAME/);
      assert.match(listed.stdout, /\n\s+\d+\s+mic48\s+mic48\s+/);
      const wav = fixture(sc.dir, 'plug.wav');
      const recorded = await cli(['record', wav, '-D', 'plug:mic48', '-r', '16000', '-d', '0.5', '-q']);
      assert.equal(recorded.code, 0, recorded.stderr);
      const header = fs.readFileSync(wav);
      assert.equal(header.readUInt32LE(24), 16000);
      assert.equal(header.readUInt32LE(40), 8000 * 2, 'half a second at 16 kHz');
      const refused = await cli(['record', wav, '-D', 'mic9', '-d', '0.5']);
      assert.equal(refused.code, 1, 'a usage error, status 1 as in arecord');
      assert.equal(
        refused.stderr,
        `vantelo: no input device matches "mic9"; input devices: "mic", "mic48", "default" (see 'vantelo record --help')\n`,
      );
    } finally {
      sc.cleanup();
    }
  });

  test('a sound server source opens by its name through the pulse PCM', { skip: pulse.why() || false }, async () => {
    const server = await pulse.start({ frequency: 440, keepBusy: true });
    try {
      const r = await child.run(server, 'open', {
        args: [['pulse:nul.monitor', 'pulse:no.such.source'], { sampleRate: 48000, framesPerBuffer: 4800 }],
      });
      assert.equal(r.code, 0, r.stderr);
      assert.deepEqual(r.value[0], { sizes: [9600, 9600], isOpen: false });
      assert.match(r.value[1].error.message, /^Failed to open audio stream: /);
      assert.equal(r.stderr, '');
    } finally {
      await server.stop();
    }
  });

  describe('a frozen (SIGSTOP) PulseAudio server', { skip: pulse.why() || false }, () => {
    test('stop() and devices() return; the stream is let go once the server answers again', async () => {
      const server = await pulse.start({ frequency: 440, keepBusy: true });
      const script = `
      const { Vantelo } = require(${JSON.stringify(root)});
      const mic = new Vantelo({ device: 'pulse' });
      let chunks = 0;
      mic.start(() => chunks++);
      process.stdout.write('capturing\\n');
      process.stdin.once('data', () => {
        mic.stop();
        const listed = Vantelo.devices().map((device) => device.id);
        process.stdout.write(JSON.stringify({ chunks, isOpen: mic.isOpen(), listed }) + '\\n');
        process.stdin.once('data', () => process.exit(0));
      });`;
      const capture = spawn(process.execPath, ['-e', script], { env: server.env, stdio: ['pipe', 'pipe', 'pipe'] });
      const lines = [];
      let stderr = '';
      capture.stderr.on('data', (data) => {
        stderr += data;
      });
      const line = () =>
        new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no answer within 15 s; ${stderr}`)), 15000);
          const take = () => {
            if (lines.length > 0) {
              clearTimeout(timer);
              resolve(lines.shift());
            } else
              capture.stdout.once('data', (data) => {
                lines.push(...String(data).trim().split('\n'));
                take();
              });
          };
          take();
        });
      const outputs = async () => {
        const r = await vmic.runProcess('pactl', ['list', 'short', 'source-outputs'], {
          env: server.env,
          timeout: 5000,
        });
        return r.stdout.trim().split('\n').filter(Boolean).length;
      };
      try {
        assert.equal(await line(), 'capturing');
        await new Promise((resolve) => setTimeout(resolve, 500));
        const withCapture = await outputs();
        process.kill(server.pid, 'SIGSTOP');
        let result;
        try {
          capture.stdin.write('stop\n');
          // Without the closer, stop() waits for the server for a minute.
          result = JSON.parse(await line());
        } finally {
          process.kill(server.pid, 'SIGCONT');
        }
        assert.equal(result.isOpen, false);
        assert.ok(result.chunks > 0);
        // Neither pulse nor default answered while the server was stopped: both are left out.
        assert.deepEqual(result.listed, []);
        // Once the server runs again, the closer finishes: the capture's connection goes.
        let left = withCapture;
        for (let i = 0; i < 100 && left >= withCapture; i++) {
          await new Promise((resolve) => setTimeout(resolve, 100));
          left = await outputs();
        }
        assert.equal(left, withCapture - 1);
        capture.stdin.write('exit\n');
        await new Promise((resolve) => capture.on('exit', resolve));
        assert.equal(stderr, '');
      } finally {
        capture.kill('SIGKILL');
        await server.stop();
      }
    });
  });
}
