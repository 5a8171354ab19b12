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

/** An integer option's default and inclusive range (null where the class checks none). */
export interface IntegerLimit {
  readonly default: number;
  readonly min: number | null;
  readonly max: number | null;
}

/** The integer options' defaults and ranges, as the class keeps them. */
export declare const LIMITS: Readonly<{
  sampleRate: IntegerLimit & { readonly min: number; readonly max: number };
  channels: IntegerLimit & { readonly min: number; readonly max: number };
  framesPerBuffer: IntegerLimit & { readonly min: number; readonly max: number };
  /** Checked against the device list only when a capture starts. */
  device: IntegerLimit & { readonly min: null; readonly max: null };
}>;

/** The sample formats, the default first. */
export declare const FORMATS: readonly ['int16', 'float32'];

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
 * @throws {RangeError | TypeError} where `new Vantelo(options)` throws, with the same message, and
 *   `code` `'ERR_VANTELO_INVALID_OPTION'` with `option` naming the option.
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

/** What {@link addErrorCode} adds to an error of the class. */
export interface PackageErrorFields {
  /** One of the package's `ERR_VANTELO_…` codes. */
  code?: string;
  /** For an option error: the option's name. */
  option?: string;
  /** For a PortAudio failure: PortAudio's error number, e.g. -9997 for "Invalid sample rate". */
  portaudioError?: number;
  /** For a PortAudio failure: PortAudio's error text. */
  portaudioErrorText?: string;
}

/**
 * Gives an error that `Vantelo` threw (recognised by its fixed message) the `code` the package
 * gives it when it passes it on, with `option`, or `portaudioError` and `portaudioErrorText`, where
 * they apply; the class itself throws its errors with a message only. Returns the same value; any
 * other value, and an error that has a code already, is left as it is.
 * @example
 * try { mic.start(onChunk); } catch (error) { throw addErrorCode(error); } // e.g. code ERR_VANTELO_OPEN_FAILED
 */
export declare function addErrorCode<T>(error: T): T & PackageErrorFields;
