'use strict';
// Typed-array views of the addon's chunks, so callers can read samples
// without decoding them byte by byte.
const os = require('node:os');
const { CODES, withCode } = require('./errors');

/** @typedef {'int16' | 'float32'} SampleFormat */

const ARRAY_TYPES = {
  int16: Int16Array,
  float32: Float32Array,
};

function arrayType(format) {
  if (!Object.hasOwn(ARRAY_TYPES, format)) {
    throw withCode(new TypeError("format must be 'int16' or 'float32'"), CODES.INVALID_ARGUMENT);
  }
  return ARRAY_TYPES[format];
}

/**
 * The size of one sample of `format`, in bytes.
 * @param {SampleFormat} format
 * @returns {2 | 4}
 * @throws {TypeError} for a format other than 'int16' or 'float32'.
 */
function bytesPerSample(format) {
  return /** @type {2 | 4} */ (arrayType(format).BYTES_PER_ELEMENT);
}

/**
 * @overload
 * @param {Uint8Array} chunk
 * @param {'int16'} format
 * @returns {Int16Array}
 */
/**
 * @overload
 * @param {Uint8Array} chunk
 * @param {'float32'} format
 * @returns {Float32Array}
 */
/**
 * The samples of a chunk as a typed array: `Int16Array` for 'int16', `Float32Array` for 'float32'.
 *
 * When `chunk.byteOffset` is a multiple of the sample size (always so for the addon's Buffers),
 * the array shares the chunk's memory: no copy is made, and writing one changes the other. When it
 * is not (e.g. `buffer.subarray(1)`), typed arrays cannot view it, so the result is a copy.
 *
 * Samples are read in the platform's byte order, which matches the little-endian chunks only on
 * little-endian machines; on a big-endian one this throws rather than return wrong numbers.
 *
 * @param {Uint8Array} chunk interleaved little-endian samples; a `Buffer` is a `Uint8Array`
 * @param {SampleFormat} format
 * @returns {Int16Array | Float32Array}
 * @throws {TypeError} if `chunk` is not a Uint8Array or `format` is unknown.
 * @throws {RangeError} if the chunk's length is not a multiple of the sample size.
 * @throws {Error} on a big-endian platform.
 */
function samples(chunk, format) {
  if (!(chunk instanceof Uint8Array)) {
    throw withCode(new TypeError('chunk must be a Buffer or Uint8Array'), CODES.INVALID_ARGUMENT);
  }
  const ArrayType = arrayType(format);
  const size = ArrayType.BYTES_PER_ELEMENT;
  if (chunk.byteLength % size !== 0) {
    throw withCode(
      new RangeError(`chunk length ${chunk.byteLength} is not a multiple of ${size} bytes (${format} samples)`),
      CODES.INVALID_ARGUMENT,
    );
  }
  if (os.endianness() !== 'LE') {
    throw withCode(new Error('samples() needs a little-endian platform'), CODES.UNSUPPORTED_PLATFORM);
  }
  if (chunk.byteOffset % size === 0) {
    return new ArrayType(chunk.buffer, chunk.byteOffset, chunk.byteLength / size);
  }
  return new ArrayType(chunk.buffer.slice(chunk.byteOffset, chunk.byteOffset + chunk.byteLength));
}

module.exports = { samples, bytesPerSample };
