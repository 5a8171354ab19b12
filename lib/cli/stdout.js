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
  #owned;

  constructor(fd, owned = false) {
    super({ highWaterMark: 64 * 1024 });
    this.#fd = fd;
    this.#owned = owned;
  }

  _destroy(error, callback) {
    if (!this.#owned) {
      callback(error);
      return;
    }
    fs.close(this.#fd, () => callback(error));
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

/**
 * Opens a FIFO for writing without blocking a thread of the pool in open(2): until a reader
 * opens the other end, a non-blocking open fails with ENXIO, so it is retried. A thread stuck in
 * open(2) would keep even process.exit() waiting, since the pool's threads are joined at exit.
 * @param {string} file
 * @param {Promise<unknown>} giveUp settles when waiting should end
 * @returns {Promise<import('node:stream').Writable | null>} a writer that closes the FIFO when it ends, or null
 */
async function openFifoWriter(file, giveUp) {
  let done = false;
  giveUp.then(() => {
    done = true;
  });
  while (!done) {
    try {
      const fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK);
      return new FdWriter(fd, true);
    } catch (error) {
      if (error.code !== 'ENXIO') throw error;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

module.exports = { createStdoutWriter, openFifoWriter };
