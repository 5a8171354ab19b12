// Types of require('vantelo/wav') (lib/wav.js).

/// <reference types="node" />

import { Transform, Writable } from 'node:stream';
import type { VanteloOptions } from '../index.js';

/**
 * The audio a WAV file holds: the capture options, read exactly as `new Vantelo()` reads them, so
 * that a microphone's options can be passed as they are (sampleRate, channels and format shape the
 * file; other keys are ignored).
 */
export interface WavOptions extends VanteloOptions {
  /** 1 to 32. Above two channels the file is WAVE_FORMAT_EXTENSIBLE with a channel mask. */
  channels?: number;
}

/** Options of {@link createWavFileWriter}: the audio's, and what happens past 4 GiB. */
export interface WavFileOptions extends WavOptions {
  /**
   * `'auto'` (the default): the header keeps room for RF64's 64-bit sizes (a 36-byte JUNK
   * chunk), and a file whose data passes 4 GiB becomes RF64 when its header is patched.
   * `'never'`: the plain RIFF header (44 bytes for int16 mono or stereo); a chunk that would
   * take the data past what it can describe is refused, with `code: 'ERR_VANTELO_WAV_TOO_LARGE'`.
   */
  rf64?: 'auto' | 'never';
}

/**
 * Writes raw samples into a WAV file and, when it finishes or is destroyed, patches the
 * header's sizes so that the file is exact.
 */
export interface WavFileWriter extends Writable {
  readonly path: string;
  /** Bytes of samples written so far (whole frames; the header not counted). */
  readonly bytesWritten: number;
  /** Frames written so far. */
  readonly framesWritten: number;
  /** Bytes of an incomplete last frame that were left out when the writer ended. */
  readonly droppedBytes: number;
}

/**
 * A Writable that records raw samples into the WAV file at `path`.
 * @example
 * mic.pipe(createWavFileWriter('out.wav', { sampleRate: 16000 }));
 */
export declare function createWavFileWriter(path: string, options?: WavFileOptions): WavFileWriter;

/**
 * A Transform from raw samples to a WAV stream for pipes: sizes 0xFFFFFFFF ("until the end"), or
 * those of `dataBytes` when it says how many bytes of samples will follow.
 */
export declare function createWavStream(options?: WavOptions & { dataBytes?: number }): Transform;

/**
 * A WAV header for `dataBytes` bytes of samples (default 0; `UNKNOWN_SIZE` for a stream): RIFF,
 * or RF64 (36 bytes longer, with a ds64 chunk) for sizes a RIFF header cannot hold.
 */
export declare function wavHeader(options?: WavOptions & { dataBytes?: number }): Buffer;

/** The speaker mask of a WAVE_FORMAT_EXTENSIBLE file with that many channels. */
export declare function channelMask(channels: number): number;

export declare const WAVE_FORMAT_PCM: 0x0001;
export declare const WAVE_FORMAT_IEEE_FLOAT: 0x0003;
export declare const WAVE_FORMAT_EXTENSIBLE: 0xfffe;
/** The size written into streaming headers: 0xFFFFFFFF. */
export declare const UNKNOWN_SIZE: 0xffffffff;
