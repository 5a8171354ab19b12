// Types of require('vantelo/stream') (lib/stream.js).

/// <reference types="node" />

import { Readable } from 'node:stream';
import type { SampleFormat, VanteloOptions } from '../index.js';

/** Options of a {@link MicrophoneStream}: the capture's, plus how much audio it may hold. */
export interface MicrophoneStreamOptions extends VanteloOptions {
  /**
   * The most audio, in seconds, held for a reader that falls behind; beyond it the oldest
   * chunks are dropped and reported through `'overflow'`. Default 10.
   */
  maxBufferedSeconds?: number;
  /**
   * Cut the audio into chunks of exactly this many milliseconds (for example 20 or 30 for
   * speech engines); it must come to a whole number of frames. Without it, chunks stay exactly
   * as captured.
   */
  chunkDuration?: number;
}

/** What an `'overflow'` event reports. */
export interface OverflowInfo {
  /** Frames dropped just now. */
  framesDropped: number;
  /** Frames dropped since the stream started. */
  totalFramesDropped: number;
}

/**
 * A Readable (object mode, one Buffer per chunk) over one capture: it starts capturing when
 * created and stops, releasing the device, on `destroy()`, at the end, or on an error.
 *
 * @example
 * const mic = new MicrophoneStream({ sampleRate: 16000 });
 * for await (const chunk of mic) {
 *   const samples = mic.samples(chunk); // Int16Array over the same memory
 * }
 */
export declare class MicrophoneStream extends Readable {
  constructor(options?: MicrophoneStreamOptions);
  readonly sampleRate: number;
  readonly channels: number;
  readonly format: SampleFormat;
  /** Bytes of one frame: channels × 2 (int16) or × 4 (float32). */
  readonly bytesPerFrame: number;
  /** Frames per chunk when `chunkDuration` is set, otherwise null. */
  readonly chunkFrames: number | null;
  /** Frames dropped so far because the reader fell behind. */
  readonly framesDropped: number;
  /** Frames handed to the reader so far. */
  readonly framesRead: number;
  /** Whether the device still captures. */
  readonly capturing: boolean;
  /** Stops capturing and ends the stream after the chunks already captured. */
  stop(): void;
  /** An Int16Array or Float32Array view of one of this stream's chunks, without copying. */
  samples(chunk: Buffer): Int16Array | Float32Array;

  on(event: 'overflow', listener: (info: OverflowInfo) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'overflow', listener: (info: OverflowInfo) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  /**
   * `for await` yields Buffers. Readable's own iterator type, with the chunk type filled in, so
   * that it stays assignable to Readable's whatever lib the program uses (with
   * `esnext.disposable` it must also have `Symbol.asyncDispose`).
   */
  [Symbol.asyncIterator](): NodeJS.AsyncIterator<Buffer>;
}

/** The same as `new MicrophoneStream(options)`. */
export declare function createMicrophoneStream(options?: MicrophoneStreamOptions): MicrophoneStream;

export { samples } from './samples.js';
