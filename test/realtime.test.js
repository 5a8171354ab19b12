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

const shimDir = path.join(__dirname, 'fixtures', 'alloc-count');
const shim = path.join(shimDir, 'out', 'alloc_count.so');

// Node's thread-safe function queues each call in a std::deque<void*>, which
// takes a 512-byte block every 64 calls on the calling thread: the one
// allocation left on the audio thread, and not ours.
const QUEUE_BLOCK_BYTES = 512;
const CALLS_PER_QUEUE_BLOCK = 64;
// What a capture's pool holds from its start at 48 kHz with 480 frames: 200 ms of chunks.
const INITIAL_POOL_CHUNKS = 20;

// The chunk memory is recycled once JavaScript has taken a chunk: the pool
// holds as many chunks as were ever queued at once (200 ms of them at least),
// and the audio thread allocates one only when more are queued than that (a
// busy machine delays the JavaScript thread now and then). Such chunks are
// the one allocation of its own it may make.
const CHUNK_BYTES = 480 * 2 * 4;

// Under a sanitizer's runtime, which replaces malloc itself, the counter sees
// nothing.
const sanitized = /lib(a|ub|t)san/.test(process.env.LD_PRELOAD || '');

test("after its first second a capture allocates nothing on the audio thread but the queue's own blocks, and chunks only for a queue deeper than before", {
  skip: sanitized && 'allocations cannot be counted under a sanitizer runtime',
}, async () => {
  vmic.build();
  execFileSync('make', ['-s', '-C', shimDir], { stdio: 'pipe' });
  const scenario = vmic.scenario({ devices: [{ name: 'mic' }] });
  try {
    const { value, error, stderr } = await runChild(
      scenario,
      async (Vantelo, helperPath, statsFile) => {
        const { readStats } = require(helperPath);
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
        // Chunks the audio thread had handed over and JavaScript not yet
        // taken, at most, before the counted stretch and in it.
        const deepest = { before: 0, counted: 0 };
        let stretch = 'before';
        mic.start(() => {
          chunks++;
          const queued = Math.floor(readStats(statsFile).framesTransferred / 480) - chunks;
          deepest[stretch] = Math.max(deepest[stretch], queued);
        });
        // A second of audio, then two more counted (the child's own timeout
        // guards the waits).
        while (chunks < 100) await sleep(10);
        // PortAudio's callback thread is the one that start() added.
        const audio = [...tasks()].filter((tid) => !before.has(tid));
        control('mark');
        stretch = 'counted';
        const atMark = chunks;
        while (chunks < atMark + 200) await sleep(10);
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
          deepest,
          chunks: counted,
          audioThreads: threads.filter((thread) => audio.includes(thread.tid)),
          mainThread: threads.find((thread) => thread.tid === String(process.pid)),
        };
      },
      { env: { LD_PRELOAD: shim }, args: [require.resolve('./helpers/vmic'), scenario.statsPath('mic')] },
    );
    assert.ok(value, `${JSON.stringify(error)} ${stderr}`);
    assert.equal(value.audio.length, 1, `threads started by start(): ${value.audio}`);
    assert.ok(value.mainThread, 'the shim counted the JavaScript thread');
    assert.ok(value.mainThread.count > 0, 'the shim counts');
    const [thread = { count: 0, sizes: {} }] = value.audioThreads;
    const others = Object.entries(thread.sizes).filter(([size]) => Number(size) !== QUEUE_BLOCK_BYTES);
    // Chunks for a queue deeper than the pool (its first 200 ms of chunks,
    // or as deep as the queue ever was before; one more for the chunk in
    // flight), and nothing else. A chunk: its samples and a small header.
    const pooled = Math.max(value.deepest.before, INITIAL_POOL_CHUNKS);
    const deeper = Math.max(0, value.deepest.counted - pooled) + 1;
    const chunkAllocations = others.filter(([size]) => Number(size) > CHUNK_BYTES && Number(size) < CHUNK_BYTES + 256);
    assert.deepEqual(
      others.filter((entry) => !chunkAllocations.includes(entry)),
      [],
      "no allocation of the module's own on the audio thread but chunk memory",
    );
    const allocated = chunkAllocations.reduce((sum, [, count]) => sum + count, 0);
    assert.ok(
      allocated <= deeper,
      `${allocated} chunks allocated on the audio thread, with at most ${value.deepest.counted} queued (${value.deepest.before} before, ${INITIAL_POOL_CHUNKS} pooled at the start)`,
    );
    const blocks = thread.sizes[QUEUE_BLOCK_BYTES] || 0;
    assert.ok(
      blocks <= Math.ceil(value.chunks / CALLS_PER_QUEUE_BLOCK) + 1,
      `${blocks} queue blocks for ${value.chunks} chunks`,
    );
  } finally {
    scenario.cleanup();
  }
});
