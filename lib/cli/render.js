'use strict';
// Levels drawn as terminal text, for the meter and the recording summary.
const { CODES, withCode } = require('../errors');

const invalid = (Kind, message) => withCode(new Kind(message), CODES.INVALID_ARGUMENT);

/**
 * A dBFS value as 5 columns of text for a meter: one decimal ("-12.3", " -3.0", "  0.0"), whole
 * decibels when one decimal does not fit (" -120"), " -inf" for silence.
 * @param {number} value
 * @returns {string}
 * @throws {TypeError} if `value` is not a number.
 */
function formatDbfs(value) {
  if (typeof value !== 'number') throw invalid(TypeError, 'value must be a number');
  if (value === -Infinity) return ' -inf';
  if (Number.isNaN(value)) return '  nan';
  const text = value.toFixed(1);
  return (text.length <= 5 ? text : value.toFixed(0)).padStart(5);
}

/**
 * A bar of exactly `width` columns for a level in dBFS: empty at or below `floor`, full at 0 dBFS
 * or above, linear in decibels in between (rounded to the nearest column).
 * @param {number} dbfs the level; -Infinity and NaN give an empty bar
 * @param {number} width columns, a non-negative integer
 * @param {object} [options]
 * @param {number} [options.floor=-60] the level of an empty bar, a finite negative number
 * @param {boolean} [options.ascii=false] draw with '#' and '-' instead of '█' and '·'
 * @returns {string}
 * @throws {TypeError | RangeError} for a `dbfs` that is not a number, or an invalid width or floor.
 */
function meterBar(dbfs, width, { floor = -60, ascii = false } = {}) {
  if (typeof dbfs !== 'number') throw invalid(TypeError, 'dbfs must be a number');
  if (typeof width !== 'number' || !Number.isInteger(width)) throw invalid(TypeError, 'width must be an integer');
  if (width < 0) throw invalid(RangeError, 'width must not be negative');
  if (typeof floor !== 'number' || !Number.isFinite(floor) || floor >= 0) {
    throw invalid(RangeError, 'floor must be a finite negative number of dBFS');
  }
  const fraction = Number.isNaN(dbfs) ? 0 : Math.min(Math.max((dbfs - floor) / -floor, 0), 1);
  const filled = Math.round(fraction * width);
  const [full, empty] = ascii ? ['#', '-'] : ['█', '·'];
  return full.repeat(filled) + empty.repeat(width - filled);
}

module.exports = { formatDbfs, meterBar };
