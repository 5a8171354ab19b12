// Types of require('vantelo') (index.js, CommonJS). The ES module entry,
// index.mjs, has its own declarations in index.d.mts.

/// <reference types="node" />

/** The encoding of each sample: 16-bit signed integers or 32-bit IEEE floats, little-endian. */
export type SampleFormat = 'int16' | 'float32';

/**
 * Capture settings, all optional. Numbers are truncated to 32-bit integers; a value of
 * another type is ignored and the default stays. Inherited properties count.
 */
export interface VanteloOptions {
  /** Frames per second, 1000 to 384000. Default 16000. */
  sampleRate?: number;
  /** Channels per frame, 1 to 32. Default 1. */
  channels?: number;
  /** Frames in every chunk, 64 to 65536. Default 1600 (100 ms at 16 kHz). */
  framesPerBuffer?: number;
  /**
   * The device: the `index` of a device from {@link Vantelo.devices} (any negative number means
   * the default input device), or a string: a device's `id` (which stays the same when devices
   * come and go), then any ALSA PCM name (opened directly, such as `'plughw:CARD=Device'` or
   * `'dsnoop:0'`), then a device's name, ignoring case (the device whose name it is, or else the
   * one whose name holds it). Default -1. Checked when a capture starts: a string that names no
   * device, or more than one, throws an Error with `code` `'ERR_VANTELO_DEVICE_NOT_FOUND'` or
   * `'ERR_VANTELO_DEVICE_AMBIGUOUS'` listing the devices, never capturing from another one.
   */
  device?: number | string;
  /** Sample encoding. Default `'int16'`. */
  format?: SampleFormat;
}

/**
 * Where a chunk sits in its capture, and what the device lost just before it. A fresh object for
 * every chunk: it may be kept.
 */
export interface ChunkInfo {
  /**
   * The position of the chunk's first frame since the capture's first frame (0), counting the
   * frames lost before it: a chunk follows its predecessor at `frame + frames`, less any
   * `framesLost` between them.
   */
  frame: number;
  /**
   * When the chunk's first frame was captured, in nanoseconds on the clock of
   * `process.hrtime.bigint()` (as PortAudio's host tells it; the callback's own time where it
   * tells nothing).
   */
  time: bigint;
  /** Device overruns since the previous chunk (0 almost always): audio lost before this chunk. */
  overruns: number;
  /** Frames lost since the previous chunk, to those overruns (or to memory running out). */
  framesLost: number;
}

/**
 * Receives every captured chunk, on the JavaScript thread, in capture order.
 * @param error always `null`: a capture's end, and its error, go to the end callback.
 * @param chunk `framesPerBuffer` frames of interleaved samples (channel 0 first) in the
 *   object's format: `framesPerBuffer × channels × (2 or 4)` bytes.
 * @param info where the chunk sits in the capture, and what was lost before it.
 */
export type ChunkCallback = (this: undefined, error: null, chunk: Buffer, info: ChunkInfo) => void;

/** What a whole capture delivered and lost, given to the end callback. */
export interface CaptureTotals {
  /** Frames delivered to the chunk callback. */
  frames: number;
  /** Frames lost to device overruns (or to memory running out), including any after the last chunk. */
  framesLost: number;
  /** Device overruns: those PortAudio's host counted, or one per chunk it flagged. */
  overruns: number;
  /** Callbacks PortAudio flagged with an input overflow. */
  inputOverflows: number;
}

/** The error of a capture whose device stopped delivering audio (unplugged, its server gone). */
export interface DeviceStoppedError extends Error {
  code: 'ERR_VANTELO_DEVICE_STOPPED';
  /** PortAudio's error number, where its host tells it (e.g. -9985, "Device unavailable"). */
  portaudioError?: number;
  /** PortAudio's text for that error. */
  portaudioErrorText?: string;
}

/**
 * Called once per capture, after its last chunk: with `null` when it ended by `stop()`, with a
 * {@link DeviceStoppedError} when its device stopped delivering audio. Never called for a start
 * that threw, nor once the object's environment (a worker, the process) is going away.
 */
export type EndCallback = (this: undefined, error: DeviceStoppedError | null, totals: CaptureTotals) => void;

/** One input device, as {@link Vantelo.devices} lists it. */
export interface DeviceInfo {
  /** The value to pass as the `device` option. */
  index: number;
  /** The name PortAudio reports (for ALSA devices, the PCM's name, such as `default` or `pulse`). */
  name: string;
  /** The most input channels the device offers (at least 1). */
  maxInputChannels: number;
  /** The device's preferred sample rate in Hz. */
  defaultSampleRate: number;
  /** Whether this is the default input device (the one a negative `device` uses). */
  isDefault: boolean;
  /**
   * A name for the device that stays the same while it is plugged in and after a restart, for
   * the `device` option. On Linux the ALSA PCM name that opens it (`'default'`, `'pulse'`,
   * `'hw:CARD=Device,DEV=0'`); on Windows the host API's name and the device's.
   */
  id: string;
  /** The name of the PortAudio host API the device belongs to, such as `'ALSA'` or `'MME'`. */
  hostApi: string;
  /** The input latency PortAudio suggests for interactive use, in seconds. */
  defaultLowInputLatency: number;
  /** The input latency PortAudio suggests for robust non-interactive use, in seconds. */
  defaultHighInputLatency: number;
}

/** The versions {@link Vantelo.version} reports. */
export interface VersionInfo {
  /** PortAudio's own version text. */
  portaudio: string;
  /** This package's version, as its package.json gives it. */
  vantelo: string;
}

/**
 * A microphone capture.
 *
 * @example
 * const mic = new Vantelo({ sampleRate: 16000, channels: 1 });
 * mic.start((error, chunk) => console.log(chunk.length)); // 3200 bytes, ten times a second
 * setTimeout(() => mic.stop(), 5000);
 */
export declare class Vantelo {
  /**
   * Validates the options and takes a reference on PortAudio.
   * @throws {RangeError} "sampleRate must be between 1000 and 384000", "channels must be between
   *   1 and 32" or "framesPerBuffer must be between 64 and 65536".
   * @throws {TypeError} "format must be 'int16' or 'float32'".
   * @throws {Error} "PortAudio init failed: " followed by PortAudio's error text.
   */
  constructor(options?: VanteloOptions | null);

  /**
   * Opens the device and starts capturing; `callback(null, chunk, info)` then runs for every
   * buffer, and `onEnd(error, totals)`, when given, once after the last. While it captures, the
   * object stays alive and keeps the process alive, even when nothing else references it, until
   * {@link stop} (or the device's failure) and the delivery of the last chunk.
   * @throws {Error} "Vantelo is already running. Call stop() first."
   * @throws {TypeError} "start(callback): callback function required"
   * @throws {TypeError} "start(callback, onEnd): onEnd must be a function"
   * @throws {Error} "No microphone found. Check system audio input settings."
   * @throws {RangeError} "device index out of range — call Vantelo.devices() to list available devices"
   * @throws {Error} "Selected device is not a valid input device."
   * @throws {Error} with `code` `'ERR_VANTELO_DEVICE_NOT_FOUND'` or `'ERR_VANTELO_DEVICE_AMBIGUOUS'`
   *   when a `device` string names no input device, or more than one.
   * @throws {Error} "Failed to open audio stream: " or "Failed to start audio stream: " followed
   *   by PortAudio's error text.
   */
  start(callback: ChunkCallback, onEnd?: EndCallback): void;

  /**
   * Ends the capture at once. Chunks captured before it are still delivered afterwards, to the
   * callback of the start() that captured them, and before any chunk of a later start().
   * The device is closed when it returns, or, when the device or its sound server does not let
   * go within 50 ms, in the background as soon as it does. Does nothing when not capturing.
   */
  stop(): void;

  /**
   * Whether a capture runs: true from a successful start() until stop(), or until the capture
   * ended by itself because its device failed (then false right after the last chunk captured
   * before the failure has been delivered).
   */
  isOpen(): boolean;

  /**
   * The input devices present now, in index order, with the default marked: the list is read
   * again on every call, also while captures run. A device that does not answer within about a
   * second (a stopped sound server, a PCM whose open blocks) is left out.
   */
  static devices(): DeviceInfo[];

  /** The versions of vantelo and of PortAudio. */
  static version(): VersionInfo;
}
