'use strict';
// Cuts a run of Buffers into pieces of exactly `size` bytes, in linear time:
// the input is kept as a list of pieces and each output chunk is copied once,
// when it is complete. A piece that already holds a whole output chunk is
// handed on as a view, without a copy.

class Rechunker {
  /** @param {number} size bytes per output chunk, a positive integer */
  constructor(size) {
    this.size = size;
    /** @type {Buffer[]} */
    this.pieces = [];
    /** Bytes held in `pieces`, always less than `size` between calls. */
    this.bytes = 0;
  }

  /**
   * Adds `chunk` and calls `emit` with every output chunk it completes, in order.
   * @param {Buffer} chunk
   * @param {(chunk: Buffer) => void} emit
   */
  push(chunk, emit) {
    const { size } = this;
    let rest = chunk;
    if (this.bytes > 0) {
      const missing = size - this.bytes;
      if (rest.length < missing) {
        this.pieces.push(rest);
        this.bytes += rest.length;
        return;
      }
      const whole = Buffer.allocUnsafeSlow(size);
      let offset = 0;
      for (const piece of this.pieces) {
        whole.set(piece, offset);
        offset += piece.length;
      }
      whole.set(rest.subarray(0, missing), offset);
      this.pieces = [];
      this.bytes = 0;
      rest = rest.subarray(missing);
      emit(whole);
    }
    while (rest.length >= size) {
      emit(rest.subarray(0, size));
      rest = rest.subarray(size);
    }
    if (rest.length > 0) {
      // Kept as a view: the capture's Buffers are not reused, so nothing overwrites it.
      this.pieces.push(rest);
      this.bytes = rest.length;
    }
  }

  /**
   * Takes what is left, shorter than `size`, as one Buffer (or null when nothing is), and empties
   * the rechunker.
   * @returns {Buffer | null}
   */
  takeRest() {
    if (this.bytes === 0) return null;
    const rest = this.pieces.length === 1 ? this.pieces[0] : Buffer.concat(this.pieces, this.bytes);
    this.clear();
    return rest;
  }

  clear() {
    this.pieces = [];
    this.bytes = 0;
  }
}

module.exports = { Rechunker };
