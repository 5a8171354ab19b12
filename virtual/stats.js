'use strict';
// The counters a virtual device keeps in its stats file: 4096 bytes of
// little-endian uint64 words that the plugin updates in place from whichever
// process has the device open, so they can be read during a capture and after
// it. The layout is the ST_* enum of plugin/vmic.c.

const fs = require('node:fs');

// Words of the stats file, in order.
const STATS_FIELDS = [
  'magic',
  'version',
  'words',
  'pid',
  'opens',
  'closes',
  'playbackRefused',
  'hwParams',
  'prepares',
  'starts',
  'stops',
  'periodsProduced',
  'framesProduced',
  'framesDelivered',
  'transferCalls',
  'pollRevents',
  'overrunsInjected',
  'overrunsReal',
  'framesDropped',
  'framesDiscarded',
  'faults',
  'startNs',
  'updateNs',
  'rate',
  'channels',
  'format',
  'periodSize',
  'bufferSize',
  'access',
  'paced',
  'state',
  'cpuNs',
];
const STATS_MAGIC = 'VMICSTAT';
const STATS_VERSION = 2;
const FORMAT_NAMES = ['int16', 'float32', 'int32', 'uint8'];
const ACCESS_NAMES = ['mmap', 'rw'];
const STATE_NAMES = ['closed', 'open', 'prepared', 'running', 'xrun', 'failed', 'stopped'];

/**
 * Reads a stats file. Every field is a Number; the two CLOCK_MONOTONIC
 * timestamps (startNs, updateNs) stay exact only below 2^53 ns (104 days of
 * uptime), so `raw` has every field as a BigInt too. Returns null when the
 * device was never opened (no file yet).
 */
function readStats(file) {
  let buf;
  try {
    buf = fs.readFileSync(file);
  } catch (err) {
    if (err.code === 'ENOENT') return null;
    throw err;
  }
  if (buf.length < STATS_FIELDS.length * 8 || buf.toString('latin1', 0, 8) !== STATS_MAGIC) {
    throw new Error(`${file} is not a virtual microphone's stats file`);
  }
  const raw = {};
  STATS_FIELDS.forEach((name, i) => {
    raw[name] = buf.readBigUInt64LE(i * 8);
  });
  if (raw.version !== BigInt(STATS_VERSION)) {
    throw new Error(`${file}: stats layout version ${raw.version}, expected ${STATS_VERSION}`);
  }
  const out = {};
  for (const name of STATS_FIELDS) if (name !== 'magic') out[name] = Number(raw[name]);
  out.formatName = FORMAT_NAMES[out.format] ?? String(out.format);
  out.accessName = ACCESS_NAMES[out.access] ?? String(out.access);
  out.stateName = STATE_NAMES[out.state] ?? String(out.state);
  out.raw = raw;
  return out;
}

module.exports = { readStats, STATS_FIELDS, STATS_MAGIC, STATS_VERSION };
