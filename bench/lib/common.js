'use strict';
// What the measurements share: the capture configurations, statistics and
// table formatting.

const CONFIGS = [
  {
    key: '16k-mono-int16-1600',
    title: '16 kHz mono int16, 1600 frames (100 ms)',
    rate: 16000,
    channels: 1,
    format: 'int16',
    frames: 1600,
  },
  {
    key: '48k-stereo-float32-480',
    title: '48 kHz stereo float32, 480 frames (10 ms)',
    rate: 48000,
    channels: 2,
    format: 'float32',
    frames: 480,
  },
  // The floor's timer runs at the 128-frame period PortAudio's ALSA host picks for 64-frame buffers.
  {
    key: '48k-stereo-int16-64',
    title: '48 kHz stereo int16, 64 frames (1.33 ms)',
    rate: 48000,
    channels: 2,
    format: 'int16',
    frames: 64,
    floorPeriod: 128,
  },
];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Nearest-rank percentile of an ascending array.
function percentile(sorted, p) {
  if (!sorted.length) return null;
  return sorted[Math.min(sorted.length - 1, Math.max(0, Math.ceil(p * sorted.length) - 1))];
}

function median(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x)).sort((a, b) => a - b);
  if (!v.length) return null;
  const mid = v.length >> 1;
  return v.length % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The median over rounds of a library's figure divided by vantelo's figure
// of the same round.
function ratio(values, reference) {
  return median(values.map((v, i) => (typeof v === 'number' && reference[i] > 0 ? v / reference[i] : null)));
}

function range(values) {
  const v = values.filter((x) => typeof x === 'number' && Number.isFinite(x));
  if (!v.length) return null;
  return [Math.min(...v), Math.max(...v)];
}

// "median (min–max)" of the figures over rounds.
function spread(values, digits) {
  const m = median(values);
  const r = range(values);
  if (m === null) return '–';
  if (values.filter((x) => typeof x === 'number').length < 2) return num(m, digits);
  return `${num(m, digits)} (${num(r[0], digits)}–${num(r[1], digits)})`;
}

function num(x, digits) {
  if (x === null || x === undefined || Number.isNaN(x)) return '–';
  if (digits !== undefined) return x.toFixed(digits);
  const a = Math.abs(x);
  if (a >= 100) return String(Math.round(x));
  if (a >= 10) return x.toFixed(1);
  if (a >= 0.1 || a === 0) return x.toFixed(2);
  return x.toPrecision(2);
}

const fmtRatio = (r) => (r === null || r === undefined ? '–' : `${r.toFixed(2)}×`);

function bytes(n) {
  if (n === null || n === undefined) return '–';
  if (n >= 1 << 30) return `${(n / (1 << 30)).toFixed(2)} GiB`;
  if (n >= 1 << 20) return `${(n / (1 << 20)).toFixed(1)} MiB`;
  return `${(n / 1024).toFixed(0)} KiB`;
}

// A note when the library opened the device in another format than asked
// and converted (sox reads in its own default format).
function deviceNote(stats, cfg) {
  if (!stats || (stats.rate === cfg.rate && stats.channels === cfg.channels && stats.formatName === cfg.format))
    return '';
  return `reads the device as ${stats.rate / 1000} kHz ${stats.channels} ch ${stats.formatName} and converts`;
}

// A section: { title, note, columns: [...], rows: [[...]] } as Markdown.
function markdown(section) {
  const lines = [`### ${section.title}`, ''];
  if (section.note) lines.push(section.note, '');
  lines.push(`| ${section.columns.join(' | ')} |`);
  // Names and notes to the left, figures to the right.
  lines.push(
    `|${section.columns.map((c, i) => (i && !['notes', 'library', 'source'].includes(c) ? '---:' : ':---')).join('|')}|`,
  );
  for (const row of section.rows) lines.push(`| ${row.join(' | ')} |`);
  if (section.footnotes?.length) lines.push('', ...section.footnotes.map((f) => `- ${f}`));
  return `${lines.join('\n')}\n`;
}

module.exports = {
  CONFIGS,
  deviceNote,
  sleep,
  percentile,
  median,
  range,
  spread,
  ratio,
  num,
  fmtRatio,
  bytes,
  markdown,
};
