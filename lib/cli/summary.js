'use strict';
// The line printed when a capture ends, on a terminal or not: what was
// captured, how loud it was overall, and whether anything was lost: to the
// device's overruns, or dropped because the output fell behind.
const { formatDbfs } = require('./render');

function dbfsText(value) {
  return `${formatDbfs(value).trim()} dBFS`;
}

/** Peak and RMS over all channels: the loudest peak, and the RMS of all samples together. */
function overall(totals) {
  const { channels } = totals;
  const peak = Math.max(0, ...channels.map((level) => level.peak));
  const power = channels.reduce((sum, level) => sum + level.rms * level.rms, 0) / channels.length;
  const clipped = channels.reduce((sum, level) => sum + level.clipped, 0);
  return { peak, rms: Math.sqrt(power), clipped };
}

/**
 * @param {import('./recorder').Capture} capture
 * @param {string} verb e.g. 'Recorded'
 * @param {string} [destination] e.g. 'to demo.wav'
 */
function summaryLine(capture, verb, destination) {
  const totals = capture.meter.total();
  const { peak, rms, clipped } = overall(totals);
  const shape = `${capture.sampleRate} Hz, ${capture.channels} ch, ${capture.format}`;
  const parts = [
    `${totals.frames} frames`,
    `peak ${dbfsText(20 * Math.log10(peak))}`,
    `RMS ${dbfsText(20 * Math.log10(rms))}`,
  ];
  if (clipped > 0) parts.push(`${clipped} samples clipped`);
  if (capture.overruns > 0) {
    parts.push(`${capture.overruns} overrun${capture.overruns === 1 ? '' : 's'} (${capture.framesLost} frames lost)`);
  }
  parts.push(`${capture.framesDropped} frames dropped`);
  const where = destination ? ` ${destination}` : '';
  return `${verb} ${capture.secondsRecorded.toFixed(2)} s${where} (${shape}): ${parts.join(', ')}\n`;
}

module.exports = { summaryLine, overall };
