'use strict';
// vantelo/errors: the package's error codes, and a guard that tells its errors
// apart by code, so that callers never match messages. The codes themselves
// live in ./errors.
const { types } = require('node:util');
const { CODES, withCode } = require('./errors');

const KNOWN = new Set(Object.values(CODES));

/**
 * Whether `error` is an error of this package: an Error whose `code` is one of CODES, or, when
 * `code` is given, that one. Errors from another realm or a worker count (no instanceof).
 * @param {unknown} error
 * @param {string} [code]
 * @returns {boolean}
 */
function isVanteloError(error, code) {
  if (code !== undefined && !KNOWN.has(code)) {
    // A misspelt code would make every check false without a word.
    throw withCode(
      new TypeError(`isVanteloError(error, code): code must be one of the package's codes, not ${String(code)}`),
      CODES.INVALID_ARGUMENT,
    );
  }
  if (!(types.isNativeError(error) || error instanceof Error)) return false;
  const actual = /** @type {{ code?: unknown }} */ (error).code;
  return code === undefined ? KNOWN.has(/** @type {string} */ (actual)) : actual === code;
}

module.exports = { CODES, isVanteloError };
