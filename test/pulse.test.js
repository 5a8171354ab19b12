'use strict';
// Capture through a real PulseAudio server behind ALSA's default device, as on
// most desktops, and the test server itself: nothing of it outlives its test.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');

const pulse = require('./helpers/pulse');
const { runChild } = require('./helpers/child');
const { HANG_GUARD_MS } = require('./helpers/vmic');

// This file run as `node test/pulse.test.js orphan exit|sigkill`: the child
// that starts a server, reports it and then ends without stopping it.
if (process.argv[2] === 'orphan') {
  pulse.start({ keepBusy: true }).then((srv) => {
    process.stdout.write(`${JSON.stringify({ pid: srv.pid, busy: srv.keepBusyPid, dir: srv.dir })}\n`);
    if (process.argv[3] === 'exit') process.exit(0);
    setInterval(() => {}, 1000);
  });
} else {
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

    test('a capture at the defaults delivers 3200-byte chunks of the tone', async (t) => {
      const { value, stderr } = await inServer(async (Vantelo) => {
        const mic = new Vantelo();
        const chunks = [];
        const times = [];
        const started = process.hrtime.bigint();
        mic.start((error, chunk) => {
          chunks.push(chunk);
          times.push(Number(process.hrtime.bigint() - started) / 1e6);
        });
        // Two seconds of audio (the child's own timeout guards the wait).
        while (chunks.length < 20) await new Promise((resolve) => setTimeout(resolve, 10));
        mic.stop();
        const samples = Buffer.concat(chunks);
        let peak = 0;
        for (let i = 0; i < samples.length; i += 2) peak = Math.max(peak, Math.abs(samples.readInt16LE(i)));
        const span = (times.at(-1) - times[0]) / 1000;
        return {
          lengths: [...new Set(chunks.map((c) => c.length))],
          count: chunks.length,
          perSecond: (chunks.length - 1) / span,
          peak,
        };
      });
      assert.ok(value, stderr);
      t.diagnostic(`${value.count} chunks, ${value.perSecond.toFixed(1)} a second`);
      assert.deepEqual(value.lengths, [3200]);
      assert.ok(value.peak > 8000, `peak ${value.peak}: the tone is there`);
    });

    test('killing the server mid-capture ends the capture by itself; stop() afterwards returns', async () => {
      const run = inServer(async (Vantelo) => {
        const mic = new Vantelo({ sampleRate: 48000, framesPerBuffer: 480 });
        let chunks = 0;
        mic.start(() => chunks++);
        await new Promise((resolve) => setTimeout(resolve, 300));
        // The capture ends when the server dies, and then holds the process
        // no more: wait for the signal with a timer of our own, listening
        // before the parent is told to kill the server and signal.
        const keep = setInterval(() => {}, 1000);
        const signalled = new Promise((resolve) => process.once('SIGUSR2', resolve));
        process.stdout.write('capturing\n');
        await signalled;
        clearInterval(keep);
        // The capture ends by itself once the server is gone, after its last
        // chunk (the child's own timeout guards the wait); nothing comes later.
        while (mic.isOpen()) await new Promise((resolve) => setTimeout(resolve, 10));
        const atKill = chunks;
        await new Promise((resolve) => setTimeout(resolve, 300));
        const isOpen = mic.isOpen();
        const before = process.hrtime.bigint();
        mic.stop();
        const stopMs = Number(process.hrtime.bigint() - before) / 1e6;
        return { atKill, later: chunks, isOpen, stopMs, isOpenAfter: mic.isOpen() };
      });
      const child = run.child;
      await new Promise((resolve) =>
        child.stdout.on('data', (data) => String(data).includes('capturing') && resolve()),
      );
      await server.kill();
      child.kill('SIGUSR2');
      const { value, stderr } = await run;
      assert.ok(value, stderr);
      assert.equal(value.later, value.atKill, 'no chunk after the server died');
      assert.equal(value.isOpen, false, 'the capture ended when the server died');
      assert.equal(value.isOpenAfter, false);
    });
  });

  describe('the PulseAudio test server', { skip: pulse.why() || false }, () => {
    // A zombie still answers signal 0.
    const alive = (pid) => {
      try {
        process.kill(pid, 0);
      } catch (error) {
        return error.code === 'EPERM';
      }
      try {
        return !/^\d+ \(.*\) Z/.test(fs.readFileSync(`/proc/${pid}/stat`, 'utf8'));
      } catch {
        return false;
      }
    };
    const gone = async (pids) => {
      const deadline = Date.now() + HANG_GUARD_MS;
      while (pids.some(alive) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 10));
      return !pids.some(alive);
    };

    test('a server is private to its test: its own home, runtime directory (0700) and ALSA default', async () => {
      const srv = await pulse.start({ keepBusy: false });
      try {
        assert.equal(fs.statSync(srv.env.XDG_RUNTIME_DIR).mode & 0o777, 0o700);
        assert.ok(fs.readFileSync(srv.asoundrc, 'utf8').includes('pcm.!default'));
        assert.equal(srv.env.PULSE_SERVER, `unix:${srv.socket}`);
        assert.ok(srv.env.HOME.startsWith(srv.dir));
      } finally {
        await srv.stop();
      }
      assert.ok(!fs.existsSync(srv.dir), 'stop() removes the directory');
    });

    test('kill() ends the server and its reader; stop() afterwards removes the directory, twice over', async () => {
      const srv = await pulse.start({ keepBusy: true });
      await srv.kill();
      assert.ok(!srv.running);
      await srv.stop();
      await srv.stop();
      assert.ok(!fs.existsSync(srv.dir));
      assert.ok(await gone([srv.pid, srv.keepBusyPid]), 'server and keep-busy reader are gone');
    });

    for (const [mode, ending] of [
      ['exit', 'exits without stop()'],
      ['sigkill', 'is SIGKILLed'],
    ]) {
      test(`a process that ${ending} leaves no server or reader behind`, async () => {
        const child = spawn(process.execPath, [__filename, 'orphan', mode], { stdio: ['ignore', 'pipe', 'inherit'] });
        let out = '';
        child.stdout.on('data', (data) => {
          out += data;
          if (mode === 'sigkill' && out.includes('\n')) child.kill('SIGKILL');
        });
        await new Promise((resolve) => child.on('close', resolve));
        const orphan = JSON.parse(out);
        assert.ok(await gone([orphan.pid, orphan.busy]));
        // The exit hook removes the directory; after SIGKILL nothing can.
        if (mode === 'exit') assert.ok(!fs.existsSync(orphan.dir), 'the exit hook removes the directory');
        else fs.rmSync(orphan.dir, { recursive: true, force: true });
      });
    }
  });
}
