'use strict';
// Delivery latency of each chunk, from the vmic `timestamp` signal: every
// ALSA period starts with a 16-byte header (uint64 LE CLOCK_MONOTONIC ns at
// which the period became available, then uint64 LE period index) and is
// zero elsewhere. A chunk's last frame became available with the period it
// belongs to, whose header is either in the chunk or the latest one seen
// before it: PortAudio may use periods larger or smaller than its buffers,
// and a recorder's pipe reads end anywhere.
//
// Where period 0 starts in the stream is found once by scanning for a
// plausible header (a library may drop frames at the start, arecord puts a
// WAV header in front); after that only the expected positions are read, so
// the bookkeeping costs a few reads per chunk.

const { bytesPerSample } = require('../../lib/samples');

const SECOND = 1000000000n;

class Timeline {
  // periodFrames: the device's period, from the vmic stats once the stream runs.
  constructor({ frameBytes, periodFrames, startedNs }) {
    this.fb = frameBytes;
    this.period = periodFrames;
    this.low = startedNs - 60n * SECOND;
    this.high = startedNs + 3600n * SECOND;
    this.pending = Buffer.alloc(0); // bytes of a frame split across chunks
    this.split = null; // { frame, bytes } of a header split across chunks
    this.frames = 0; // whole frames seen
    this.skip = null; // bytes of a WAV header still to drop
    this.anchor = -1; // stream frame of some period start, once found
    this.last = null; // { frame, ns } of the latest header
    this.resyncs = 0;
    this.unknown = 0;
  }

  // The latency in ns of a chunk that arrived at `arrivedNs`, or null when
  // it cannot be told (no whole frame, no header seen yet).
  push(chunk, arrivedNs) {
    let data = chunk;
    if (this.skip === null) {
      this.skip = data.length >= 44 && data.toString('latin1', 0, 4) === 'RIFF' ? wavHeaderBytes(data) : 0;
    }
    if (this.skip > 0) {
      const n = Math.min(this.skip, data.length);
      this.skip -= n;
      data = data.subarray(n);
    }
    if (this.split) {
      const joined = Buffer.concat([this.split.bytes, data.subarray(0, 16)]);
      if (joined.length >= 16) {
        this.accept(joined, 0, this.split.frame);
        this.split = null;
      }
    }
    const buf = this.pending.length ? Buffer.concat([this.pending, data]) : data;
    const whole = Math.floor(buf.length / this.fb);
    this.pending = Buffer.from(buf.subarray(whole * this.fb));
    if (whole === 0) return null;
    const first = this.frames;
    this.frames += whole;
    const lastFrame = this.frames - 1;

    if (this.anchor >= 0) {
      for (let f = first + mod(this.anchor - first, this.period); f <= lastFrame; f += this.period) {
        if (!this.read(buf, first, f)) {
          this.resyncs++;
          this.anchor = -1;
          break;
        }
      }
    }
    if (this.anchor < 0) {
      for (let f = first; (f - first) * this.fb + 16 <= buf.length; f++) {
        if (this.read(buf, first, f)) {
          this.anchor = f;
          for (f += this.period; f <= lastFrame; f += this.period) this.read(buf, first, f);
          break;
        }
      }
    }
    if (!this.last || lastFrame - this.last.frame >= this.period || this.split) {
      this.unknown++;
      return null;
    }
    return arrivedNs - this.last.ns;
  }

  read(buf, first, frame) {
    const off = (frame - first) * this.fb;
    if (off + 16 > buf.length) {
      this.split = { frame, bytes: Buffer.from(buf.subarray(off)) };
      return true;
    }
    return this.accept(buf, off, frame);
  }

  accept(buf, off, frame) {
    const ns = buf.readBigUInt64LE(off);
    const index = buf.readBigUInt64LE(off + 8);
    if (ns < this.low || ns > this.high || index > 1n << 40n) return false;
    this.last = { frame, ns };
    return true;
  }
}

function mod(a, n) {
  return ((a % n) + n) % n;
}

// Bytes up to the samples of a WAV stream.
function wavHeaderBytes(buf) {
  let pos = 12;
  while (pos + 8 <= buf.length) {
    const size = buf.readUInt32LE(pos + 4);
    if (buf.toString('latin1', pos, pos + 4) === 'data') return pos + 8;
    pos += 8 + size + (size & 1);
  }
  return 44;
}

// For a recorder that converts what it reads (sox opens the device in its
// own default format and resamples), the headers do not survive; then the
// exact pacing of the device says when each frame became available: period
// k of the run at start + (k + 1) * period / rate. Output frame n stands for
// device time n / outRate, which assumes the recorder drops nothing.
class PacedTimeline {
  constructor({ frameBytes, outRate, device }) {
    this.fb = frameBytes;
    this.outRate = outRate;
    this.rate = device.rate;
    this.period = device.periodSize;
    this.start = device.raw.startNs;
    this.pending = 0;
    this.frames = 0;
    this.unknown = 0;
    this.resyncs = 0;
  }

  push(chunk, arrivedNs) {
    const total = this.pending + chunk.length;
    const whole = Math.floor(total / this.fb);
    this.pending = total - whole * this.fb;
    if (whole === 0) return null;
    this.frames += whole;
    const deviceFrame = Math.ceil((this.frames * this.rate) / this.outRate) - 1;
    const k = BigInt(Math.floor(deviceFrame / this.period) + 1) * BigInt(this.period);
    const rate = BigInt(this.rate);
    const available = this.start + (k * 1000000000n + rate - 1n) / rate;
    return arrivedNs - available;
  }
}

// The timeline for a capture of cfg, given the device's stats once it runs.
function timelineFor(cfg, device, startedNs) {
  const frameBytes = cfg.channels * bytesPerSample(cfg.format);
  const converted = device.rate !== cfg.rate || device.channels !== cfg.channels || device.formatName !== cfg.format;
  if (converted) return new PacedTimeline({ frameBytes, outRate: cfg.rate, device });
  return new Timeline({ frameBytes, periodFrames: device.periodSize, startedNs });
}

module.exports = { Timeline, PacedTimeline, timelineFor };
