// Types of require('vantelo/stream') (lib/stream.js).

/// <reference types="node" />

import { Readable } from 'node:stream';
import type { DeviceStoppedError as ClassDeviceStoppedError, SampleFormat, VanteloOptions } from '../index.js';
import type { CaptureSettings } from './options.js';
import type { SampleArray } from './samples.js';

/** What happens, with `chunkDuration`, to a last chunk shorter than that when the capture ends. */
export type LastChunk = 'keep' | 'drop' | 'pad';

/**
 * Options of a {@link MicrophoneStream}: the capture's, read exactly as `new Vantelo()` reads
 * them, plus how the stream holds and cuts the audio.
 */
export interface MicrophoneStreamOptions<F extends SampleFormat = SampleFormat> extends VanteloOptions {
  /** Sample encoding; it types {@link MicrophoneStream.samples}. Default `'int16'`. */
  format?: F;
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
  /**
   * With `chunkDuration`, a last chunk shorter than that when the capture ends: delivered as it
   * is (`'keep'`, the default), dropped, or padded with silence to the full length.
   */
  lastChunk?: LastChunk;
  /** Chunks the Readable itself buffers ahead of the reader, a non-negative integer. Default 1. */
  highWaterMark?: number;
  /** Aborting it destroys the stream with an AbortError and releases the device. */
  signal?: AbortSignal;
  /** The stream is always in object mode: only `true` is accepted. */
  objectMode?: true;
}

/** What an `'overflow'` event reports; at most one is emitted per turn of the event loop. */
export interface OverflowInfo {
  /** Frames dropped since the last `'overflow'`. */
  framesDropped: number;
  /** Frames dropped since the stream started. */
  totalFramesDropped: number;
}

/**
 * What an `'overrun'` event reports: audio the device itself lost because the capture fell a
 * buffer behind (apart from `'overflow'`, audio this stream dropped for a slow reader). At most one
 * is emitted per turn of the event loop, and the last before the stream ends.
 */
export interface OverrunInfo {
  /** Device overruns since the last `'overrun'`. */
  overruns: number;
  /** Frames they lost. */
  framesLost: number;
  /** Device overruns since the stream started. */
  totalOverruns: number;
  /** Frames lost to them since the stream started. */
  totalFramesLost: number;
}

/** The `code` of the error a stream fails with when its device stops delivering audio. */
export declare const DEVICE_STOPPED: 'ERR_VANTELO_DEVICE_STOPPED';

/**
 * The error of a stream whose device stopped delivering audio (unplugged, its server gone): the
 * class's own, with PortAudio's error where its host tells it.
 */
export type DeviceStoppedError = ClassDeviceStoppedError;

/**
 * A Readable (object mode, one Buffer per chunk) over one capture: it starts capturing when
 * created and stops, releasing the device, on `destroy()`, at the end, or on an error.
 *
 * `F` is its sample format, as its options give it: `samples()` returns an `Int16Array` for
 * `'int16'` (also when no format is given) and a `Float32Array` for `'float32'`. A plain
 * `MicrophoneStream` is a stream of either format.
 *
 * @example
 * const mic = new MicrophoneStream({ sampleRate: 16000 });
 * for await (const chunk of mic) {
 *   const samples = mic.samples(chunk); // Int16Array over the same memory
 * }
 */
export interface MicrophoneStream<F extends SampleFormat = SampleFormat> extends Readable {
  /** The settings the capture runs with, resolved as the class resolves them (frozen). */
  readonly settings: CaptureSettings;
  readonly sampleRate: number;
  readonly channels: number;
  readonly format: F;
  /** Frames per chunk the class captures (with `chunkDuration`, that duration when it fits). */
  readonly framesPerBuffer: number;
  /** The device as given: an index (negative means the default input device), or an id or name. */
  readonly device: number | string;
  /** Bytes of one frame: channels × 2 (int16) or × 4 (float32). */
  readonly bytesPerFrame: number;
  /** Frames per chunk when `chunkDuration` is set, otherwise null. */
  readonly chunkFrames: number | null;
  readonly lastChunk: LastChunk;
  readonly maxBufferedSeconds: number;
  /** Frames dropped so far because the reader fell behind. */
  readonly framesDropped: number;
  /** Frames handed to the reader so far. */
  readonly framesRead: number;
  /** Device overruns so far (see `'overrun'`). */
  readonly overruns: number;
  /** Frames the device's overruns lost so far: never captured, unlike {@link framesDropped}. */
  readonly framesLost: number;
  /** Whether the device still captures. */
  readonly capturing: boolean;
  /** Stops capturing and ends the stream after the chunks already captured. */
  stop(): void;
  /** The chunk's samples, without copying: an Int16Array for int16, a Float32Array for float32. */
  samples(chunk: Buffer): SampleArray<F>;
  /** One whole chunk, whatever `size` is (object mode), or null when none is waiting. */
  read(size?: number): Buffer | null;

  on(event: 'overflow', listener: (info: OverflowInfo) => void): this;
  on(event: 'overrun', listener: (info: OverrunInfo) => void): this;
  on(event: 'data', listener: (chunk: Buffer) => void): this;
  /** `error.code` is {@link DEVICE_STOPPED} when the device stopped delivering audio. */
  on(event: 'error', listener: (error: Error & { code?: string }) => void): this;
  on(event: string | symbol, listener: (...args: any[]) => void): this;
  once(event: 'overflow', listener: (info: OverflowInfo) => void): this;
  once(event: 'overrun', listener: (info: OverrunInfo) => void): this;
  once(event: 'data', listener: (chunk: Buffer) => void): this;
  once(event: 'error', listener: (error: Error & { code?: string }) => void): this;
  once(event: string | symbol, listener: (...args: any[]) => void): this;
  /**
   * `for await` yields Buffers. Readable's own iterator type, with the chunk type filled in, so
   * that it stays assignable to Readable's whatever lib the program uses (with
   * `esnext.disposable` it must also have `Symbol.asyncDispose`).
   */
  [Symbol.asyncIterator](): NodeJS.AsyncIterator<Buffer>;
}

/** The class of {@link MicrophoneStream}: `new` infers the sample format from the options. */
export interface MicrophoneStreamConstructor {
  /**
   * @throws {RangeError | TypeError} for invalid options, the capture's with the class's own
   *   messages.
   */
  new <F extends SampleFormat = 'int16'>(options?: MicrophoneStreamOptions<F> | null): MicrophoneStream<F>;
  readonly prototype: MicrophoneStream;
}

export declare const MicrophoneStream: MicrophoneStreamConstructor;

/** The same as `new MicrophoneStream(options)`. */
export declare function createMicrophoneStream<F extends SampleFormat = 'int16'>(
  options?: MicrophoneStreamOptions<F> | null,
): MicrophoneStream<F>;

export { samples } from './samples.js';
