// Type declarations for vantelo and its subpath modules (vantelo/stream,
// vantelo/wav, vantelo/levels, vantelo/samples).

/// <reference types="node" />

declare module 'vantelo' {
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
     * The `index` of a device from {@link Vantelo.devices}; any negative number means the
     * default input device. Default -1. Checked when a capture starts.
     */
    device?: number;
    /** Sample encoding. Default `'int16'`. */
    format?: SampleFormat;
  }

  /**
   * Receives every captured chunk, on the JavaScript thread, in capture order.
   * @param error always `null`: problems during a capture are not reported through it.
   * @param chunk `framesPerBuffer` frames of interleaved samples (channel 0 first) in the
   *   object's format: `framesPerBuffer × channels × (2 or 4)` bytes.
   */
  export type ChunkCallback = (this: undefined, error: null, chunk: Buffer) => void;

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
  }

  /** The versions {@link Vantelo.version} reports. */
  export interface VersionInfo {
    /** PortAudio's own version text. */
    portaudio: string;
    /** This module's version, `'0.4.0'`. */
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
  export class Vantelo {
    /**
     * Validates the options and takes a reference on PortAudio.
     * @throws {RangeError} "sampleRate must be between 1000 and 384000", "channels must be between
     *   1 and 32" or "framesPerBuffer must be between 64 and 65536".
     * @throws {TypeError} "format must be 'int16' or 'float32'".
     * @throws {Error} "PortAudio init failed: " followed by PortAudio's error text.
     */
    constructor(options?: VanteloOptions | null);

    /**
     * Opens the device and starts capturing; `callback(null, chunk)` then runs for every
     * buffer. While it captures, the object stays alive and keeps the process alive, even when
     * nothing else references it, until {@link stop}.
     * @throws {Error} "Vantelo is already running. Call stop() first."
     * @throws {TypeError} "start(callback): callback function required"
     * @throws {Error} "No microphone found. Check system audio input settings."
     * @throws {RangeError} "device index out of range — call Vantelo.devices() to list available devices"
     * @throws {Error} "Selected device is not a valid input device."
     * @throws {Error} "Failed to open audio stream: " or "Failed to start audio stream: " followed
     *   by PortAudio's error text.
     */
    start(callback: ChunkCallback): void;

    /**
     * Ends the capture at once. Chunks captured before it are still delivered afterwards, to
     * the callback of the start() that captured them, and before any chunk of a later start().
     * Does nothing when not capturing.
     */
    stop(): void;

    /**
     * Whether a capture runs: true from a successful start() until stop(), or until the
     * capture ended by itself because its device failed (then false right after the last
     * chunk captured before the failure has been delivered).
     */
    isOpen(): boolean;

    /** The input devices, in index order, with the default marked. */
    static devices(): DeviceInfo[];

    /** The versions of vantelo and of PortAudio. */
    static version(): VersionInfo;
  }
}

declare module 'vantelo/stream' {
  import { Readable } from 'node:stream';
  import { SampleFormat, VanteloOptions } from 'vantelo';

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
  export class MicrophoneStream extends Readable {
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
    [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;
  }

  /** The same as `new MicrophoneStream(options)`. */
  export function createMicrophoneStream(options?: MicrophoneStreamOptions): MicrophoneStream;

  export { samples } from 'vantelo/samples';
}

declare module 'vantelo/wav' {
  import { Transform, Writable } from 'node:stream';
  import { SampleFormat } from 'vantelo';

  /** The audio a WAV file holds; the same names and defaults as `new Vantelo()`. */
  export interface WavOptions {
    /** Frames per second, 1000 to 384000. Default 16000. */
    sampleRate?: number;
    /** 1 to 32. Above two channels the file is WAVE_FORMAT_EXTENSIBLE with a channel mask. */
    channels?: number;
    /** `'int16'` (16-bit PCM, the default) or `'float32'` (32-bit IEEE float). */
    format?: SampleFormat;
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
  export function createWavFileWriter(path: string, options?: WavOptions): WavFileWriter;

  /** A Transform from raw samples to a WAV stream for pipes (sizes 0xFFFFFFFF: "until the end"). */
  export function createWavStream(options?: WavOptions): Transform;

  /** A WAV header for `dataBytes` bytes of samples (default 0; `UNKNOWN_SIZE` for a stream). */
  export function wavHeader(options?: WavOptions & { dataBytes?: number }): Buffer;

  /** The speaker mask of a WAVE_FORMAT_EXTENSIBLE file with that many channels. */
  export function channelMask(channels: number): number;

  export const WAVE_FORMAT_PCM: 0x0001;
  export const WAVE_FORMAT_IEEE_FLOAT: 0x0003;
  export const WAVE_FORMAT_EXTENSIBLE: 0xfffe;
  /** The size written into streaming headers: 0xFFFFFFFF. */
  export const UNKNOWN_SIZE: 0xffffffff;
}

declare module 'vantelo/levels' {
  import { SampleFormat } from 'vantelo';

  /** The level of one channel, as fractions of full scale and in dBFS. */
  export interface ChannelLevel {
    /** Largest absolute sample, 0 to 1. */
    peak: number;
    /** Root mean square, 0 to 1. */
    rms: number;
    /** `peak` in dBFS; -Infinity for silence. */
    peakDbfs: number;
    /** `rms` in dBFS; -Infinity for silence. */
    rmsDbfs: number;
    /** Samples at full scale (int16 -32768 or 32767, float32 |x| ≥ 1). */
    clipped: number;
  }

  export interface LevelTotals {
    /** Frames pushed since the meter was created. */
    frames: number;
    /** One entry per channel. */
    channels: ChannelLevel[];
  }

  export interface LevelMeter {
    /** Adds a chunk of interleaved samples (a whole number of frames). */
    push(chunk: Uint8Array): void;
    /** The levels since the last read(), per channel; starts a new period. */
    read(): ChannelLevel[];
    /** The levels of everything pushed since creation. */
    total(): LevelTotals;
  }

  /**
   * A level meter for chunks as vantelo delivers them.
   * @example
   * const meter = createLevelMeter({ channels: 2 });
   * meter.push(chunk);
   * console.log(meter.read()[0].rmsDbfs);
   */
  export function createLevelMeter(options?: { channels?: number; format?: SampleFormat }): LevelMeter;

  /** A dBFS value as fixed-width text, such as `"-12.3"` or `" -inf"`. */
  export function formatDbfs(value: number): string;

  /** A bar of `width` columns for a level in dBFS (`floor` dBFS and below is empty). */
  export function meterBar(dbfs: number, width: number, options?: { floor?: number; ascii?: boolean }): string;
}

declare module 'vantelo/samples' {
  import { SampleFormat } from 'vantelo';

  /**
   * The samples of a chunk as a typed array over the same memory, without copying (chunks from
   * vantelo are always aligned; an unaligned Buffer gets a copy).
   * @example
   * const view = samples(chunk, 'int16');
   * const first = view[0];
   */
  export function samples(chunk: Uint8Array, format: 'int16'): Int16Array;
  export function samples(chunk: Uint8Array, format: 'float32'): Float32Array;
  export function samples(chunk: Uint8Array, format: SampleFormat): Int16Array | Float32Array;

  /** Bytes of one sample: 2 for int16, 4 for float32. */
  export function bytesPerSample(format: SampleFormat): 2 | 4;
}
