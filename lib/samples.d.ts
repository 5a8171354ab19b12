// Types of require('vantelo/samples') (lib/samples.js).

import type { SampleFormat } from '../index.js';

/** The typed array of a sample format's samples: Int16Array for int16, Float32Array for float32. */
export type SampleArray<F extends SampleFormat = SampleFormat> = F extends 'float32' ? Float32Array : Int16Array;

/**
 * The samples of a chunk as a typed array over the same memory, without copying (chunks from
 * vantelo are always aligned; an unaligned Buffer gets a copy).
 * @example
 * const view = samples(chunk, 'int16');
 * const first = view[0];
 */
export declare function samples(chunk: Uint8Array, format: 'int16'): Int16Array;
export declare function samples(chunk: Uint8Array, format: 'float32'): Float32Array;
export declare function samples(chunk: Uint8Array, format: SampleFormat): Int16Array | Float32Array;

/** Bytes of one sample: 2 for int16, 4 for float32. */
export declare function bytesPerSample(format: SampleFormat): 2 | 4;
