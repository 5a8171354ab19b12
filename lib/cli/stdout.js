'use strict';
// A Writable for the WAV stream on stdout (fd 1), written through the thread
// pool. Not process.stdout: writes to a blocking pipe through it are
// synchronous, so a reader that stops reading would freeze the whole process,
// Ctrl-C included. Not fs.createWriteStream either: when the parent gave us a
// non-blocking pipe (a Node parent does), a full pipe answers EAGAIN and that
// stream fails after five quick retries; here a full pipe is waited out.
const fs = require('node:fs');
const { Writable } = require('node:stream');

const RETRY_MS = 5;

class FdWriter extends Writable {
  #fd;

  constructor(fd) {
    super({ highWaterMark: 64 * 1024 });
    this.#fd = fd;
  }

  _write(chunk, encoding, callback) {
    this.#writeAll(chunk, callback);
  }

  #writeAll(buffer, callback) {
    fs.write(this.#fd, buffer, 0, buffer.length, null, (error, written) => {
      if (this.destroyed) {
        callback();
      } else if (error?.code === 'EAGAIN') {
        setTimeout(() => this.#writeAll(buffer, callback), RETRY_MS);
      } else if (error) {
        callback(error);
      } else if (written < buffer.length) {
        this.#writeAll(buffer.subarray(written), callback);
      } else {
        callback();
      }
    });
  }
}

/** A Writable onto stdout that leaves fd 1 open when it ends. */
function createStdoutWriter() {
  return new FdWriter(1);
}

module.exports = { createStdoutWriter };
