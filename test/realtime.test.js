'use strict';
// What the audio thread does per chunk: in steady state it allocates nothing
// of its own, the chunk memory being recycled from the JavaScript thread. A
// capture's pool starts with 200 ms of chunks; only a JavaScript thread that
// falls further behind than that (a loaded machine) makes it grow.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const vmic = require('./helpers/vmic');
const { runChild } = require('./helpers/child');
const { underEmulation } = require('./helpers/emulation');

const shimDir = path.join(__dirname, 'fixtures', 'alloc-count');
const shim = path.join(shimDir, 'out', 'alloc_count.so');

// Node's thread-safe function queues each call in a std::deque<void*>, which
// takes a 512-byte block every 64 calls on the calling thread: the one
// allocation left on the audio thread, and not ours.
const QUEUE_BLOCK_BYTES = 512;
const CALLS_PER_QUEUE_BLOCK = 64;
// What a capture's pool holds from its start at 48 kHz with 480 frames: 200 ms of chunks.
const INITIAL_POOL_CHUNKS = 20;

// Under a sanitizer's runtime, which replaces malloc itself, the counter sees
// nothing.
const sanitized = /lib(a|ub|t)san/.test(process.env.LD_PRELOAD || '');

test("after its first second a capture allocates nothing on the audio thread but the queue's own blocks", {
  skip:
    (sanitized && 'allocations cannot be counted under a sanitizer runtime') ||
    underEmulation(
      'the pool grows whenever the JavaScript thread falls further behind than in the first second, ' +
        'and emulated, its pauses (start-up work, collections) are ten times as long',
    ),
}, async () => {
  vmic.build();
  execFileSync('make', ['-s', '-C', shimDir], { stdio: 'pipe' });
  const scenario = vmic.scenario({ devices: [{ name: 'mic' }] });
  try {
    const { value, error, stderr } = await runChild(
      scenario,
      async (Vantelo) => {
        const fs = require('node:fs');
        const os = require('node:os');
        const path = require('node:path');
        const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
        const control = (what) => {
          try {
            fs.accessSync(`/alloc-count/${what}`);
          } catch {
            /* the shim answers ENOENT */
          }
        };
        const tasks = () => new Set(fs.readdirSync('/proc/self/task'));
        const before = tasks();
        const mic = new Vantelo({ sampleRate: 48000, channels: 2, format: 'float32', framesPerBuffer: 480 });
        let chunks = 0;
        let counting = false;
        // How many chunks were captured and not yet delivered, at most, while counting: from
        // each chunk's capture time to its delivery.
        let maxOutstanding = 0;
        const chunkNs = (480 / 48000) * 1e9;
        mic.start((error, chunk, info) => {
          chunks++;
          if (counting)
            maxOutstanding = Math.max(maxOutstanding, Number(process.hrtime.bigint() - info.time) / chunkNs);
        });
        await sleep(1000);
        // PortAudio's callback thread is the one that start() added.
        const audio = [...tasks()].filter((tid) => !before.has(tid));
        control('mark');
        counting = true;
        const atMark = chunks;
        await sleep(2000);
        const out = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'alloc-count-')), 'counts');
        control(`dump${out}`);
        const counted = chunks - atMark;
        mic.stop();
        const threads = fs
          .readFileSync(out, 'utf8')
          .trim()
          .split('\n')
          .map((line) => {
            const [tid, count, bytes, ...sizes] = line.split(' ');
            return {
              tid,
              count: Number(count),
              bytes: Number(bytes),
              sizes: Object.fromEntries(sizes.map((s) => s.split(':').map(Number))),
            };
          });
        fs.rmSync(path.dirname(out), { recursive: true });
        return {
          audio,
          maxOutstanding,
          chunks: counted,
          audioThreads: threads.filter((thread) => audio.includes(thread.tid)),
          mainThread: threads.find((thread) => thread.tid === String(process.pid)),
        };
      },
      { env: { LD_PRELOAD: shim } },
    );
    assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
    assert.equal(value.audio.length, 1, `threads started by start(): ${value.audio}`);
    assert.ok(value.mainThread, 'the shim counted the JavaScript thread');
    assert.ok(value.mainThread.count > 0, 'the shim counts');
    assert.ok(value.chunks >= 150, `${value.chunks} chunks in the counted two seconds`);
    const [thread = { count: 0, sizes: {} }] = value.audioThreads;
    const others = Object.entries(thread.sizes).filter(([size]) => Number(size) !== QUEUE_BLOCK_BYTES);
    // The pool's first 200 ms of chunks (20 of them) cover any lag short of that; beyond, the
    // pool grows by a chunk for each chunk of further backlog, and by nothing else.
    if (value.maxOutstanding <= INITIAL_POOL_CHUNKS) {
      assert.deepEqual(others, [], "no allocation of the module's own on the audio thread");
    } else {
      // A chunk: its 3840 bytes of samples and a small header.
      assert.ok(
        others.every(([size]) => Number(size) > 3840 && Number(size) < 3840 + 256),
        JSON.stringify(others),
      );
      const grown = others.reduce((sum, [, count]) => sum + count, 0);
      assert.ok(
        grown <= Math.ceil(value.maxOutstanding) - INITIAL_POOL_CHUNKS,
        `${JSON.stringify(others)} with ${value.maxOutstanding.toFixed(1)} chunks outstanding at most`,
      );
    }
    const blocks = thread.sizes[QUEUE_BLOCK_BYTES] || 0;
    assert.ok(
      blocks <= Math.ceil(value.chunks / CALLS_PER_QUEUE_BLOCK) + 1,
      `${blocks} queue blocks for ${value.chunks} chunks`,
    );
  } finally {
    scenario.cleanup();
  }
});
