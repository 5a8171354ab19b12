'use strict';
// Writing the commands' text to stdout, where a failure (a full disk, /dev/full, a closed
// descriptor) becomes one line and status 1 rather than an uncaught stream error.
const fs = require('node:fs');
const { CODES, withCode } = require('../errors');

/** The reason in an fs error's message: "ENOSPC: no space left on device, write" → "no space left on device". */
function reason(error) {
  return /^[A-Z]+: ([^,]*)/.exec(error?.message ?? '')?.[1] ?? error?.code ?? String(error);
}

/**
 * Writes `text` and resolves once it is written. A reader that went away (EPIPE) is not an error:
 * `vantelo devices | head -1` ends quietly.
 * @param {NodeJS.WritableStream} stream
 * @param {string} text
 * @returns {Promise<void>}
 * @throws {Error} "cannot write to stdout: REASON"
 */
function writeOut(stream, text) {
  return new Promise((resolve, reject) => {
    const fail = (error) => {
      stream.off?.('error', fail);
      if (error.code === 'EPIPE') resolve();
      else reject(withCode(new Error(`cannot write to stdout: ${reason(error)}`), CODES.OUTPUT_FAILED));
    };
    stream.once?.('error', fail);
    try {
      stream.write(text, (error) => {
        stream.off?.('error', fail);
        if (error) fail(error);
        else resolve();
      });
    } catch (error) {
      fail(error);
    }
  });
}

/**
 * Whether fd 1 was closed when the process started. Node gives a closed stdio descriptor
 * /dev/null, opened read-write, so the writes would vanish; a redirection to /dev/null opens it
 * write-only. (Linux: read from /proc.)
 */
function stdoutWasClosed() {
  try {
    const stat = fs.fstatSync(1);
    if (!stat.isCharacterDevice() || stat.rdev !== fs.statSync('/dev/null').rdev) return false;
    const flags = /^flags:\s*([0-7]+)$/m.exec(fs.readFileSync('/proc/self/fdinfo/1', 'utf8'))?.[1];
    return flags !== undefined && (parseInt(flags, 8) & 3) === fs.constants.O_RDWR;
  } catch {
    return false;
  }
}

module.exports = { writeOut, stdoutWasClosed, reason };
