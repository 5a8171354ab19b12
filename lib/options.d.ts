// Types of require('vantelo/options') (lib/options.js).

import type { SampleFormat, VanteloOptions } from '../index.js';

/** The settings a capture runs with: every option of `new Vantelo()`, resolved. */
export interface CaptureSettings {
  /** Frames per second. */
  readonly sampleRate: number;
  /** Channels per frame. */
  readonly channels: number;
  /** Frames in every chunk the class delivers. */
  readonly framesPerBuffer: number;
  /**
   * The device's index (negative means the default input device), or the id, ALSA PCM name or
   * name it was given by, resolved when the capture starts.
   */
  readonly device: number | string;
  readonly format: SampleFormat;
}

/** The defaults of `new Vantelo()`: 16000 Hz, 1 channel, 1600 frames, device -1, `'int16'`. */
export declare const DEFAULTS: Readonly<{
  sampleRate: 16000;
  channels: 1;
  framesPerBuffer: 1600;
  device: -1;
  format: 'int16';
}>;

/**
 * The settings `new Vantelo(options)` would capture with, as a frozen object: read exactly as the
 * class reads them (inherited properties and getters count, numbers truncated to 32-bit
 * integers, values of other types ignored, other keys ignored). Passing the result to
 * `new Vantelo()` captures the same way.
 * @throws {RangeError | TypeError} where `new Vantelo(options)` throws, with the same message.
 * @example
 * const settings = resolveCaptureOptions(Object.create({ sampleRate: 48000 }));
 * settings.sampleRate; // 48000, as the class reads it
 */
export declare function resolveCaptureOptions(options?: VanteloOptions | null): CaptureSettings;

/**
 * {@link resolveCaptureOptions}, with the names of the options that were given (present, with a
 * value of the type that counts).
 */
export declare function readCaptureOptions(options?: VanteloOptions | null): {
  settings: CaptureSettings;
  given: Set<keyof CaptureSettings>;
};
