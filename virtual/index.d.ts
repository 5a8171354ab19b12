// Types of require('vantelo/virtual') (virtual/index.js).

/// <reference types="node" />

import type { ChildProcess, SpawnOptions } from 'node:child_process';

/** A generated signal: a tone, silence, white noise, the counter (for exactness checks) or timestamps (latency). */
export type VirtualSignal = 'sine' | 'silence' | 'noise' | 'counter' | 'timestamp';

/** How raw samples are encoded: little-endian integers (24-bit as 3 bytes) or IEEE floats, interleaved. */
export type SampleEncoding = 'uint8' | 'int16' | 'int24' | 'int32' | 'float32' | 'float64';

/** A sample format a virtual device offers to the program that records: ALSA's S16_LE, S32_LE, FLOAT_LE, U8. */
export type DeviceFormat = 'int16' | 'int32' | 'float32' | 'uint8';

/** One value, a list of them, or a range (either end may be left open). */
export type Offered = number | number[] | { min?: number; max?: number };

/** One virtual device: what it plays, how, and the faults it shows on cue. */
export interface VirtualDeviceOptions {
  /**
   * The device's ALSA name, as programs list it: a letter, then letters, digits or `_`; not
   * `default`, `null` or `vmic_absent`. Default `'virtual'` for a single device; each of
   * several needs one.
   */
  name?: string;

  /**
   * A WAV file to play (8, 16, 24 or 32-bit PCM, 32 or 64-bit float; RIFF or RF64,
   * WAVE_FORMAT_EXTENSIBLE too). The device offers the file's own rate and channel count, as
   * real hardware offers its own, and plays its samples exactly: a 16-bit file recorded as
   * int16 comes back bit for bit, any integer file as int32, up to 24 bits as float32. With
   * `format`, the file is raw samples instead (then give `sampleRate` and `channels`).
   */
  play?: string;
  /** Raw interleaved samples to play (a Buffer, any typed array), encoded as `format` says, at `sampleRate` with `channels`. */
  data?: ArrayBufferView | ArrayBuffer;
  /** A generated signal to play (the default is `'sine'`). Signals never end. */
  signal?: VirtualSignal;
  /** `'sine'`: its frequency in Hz. Default 440. */
  frequency?: number;
  /** `'sine'` and `'noise'`: peak level, 0 to 1. Default 0.5. */
  amplitude?: number;
  /** `'noise'`: the seed of its pseudo-random sequence (the same seed, the same noise). Default 1. */
  seed?: number;

  /**
   * Raw `data` (or a raw `play` file): its sample rate. A generated signal: the rates the device
   * offers (by default 1000 to 384000 Hz); a program asking for another is refused, as real
   * hardware refuses ("Invalid sample rate" in PortAudio).
   */
  sampleRate?: Offered;
  /** Raw `data` (or a raw `play` file): its channel count. A generated signal: the counts offered (by default 1 to 32). */
  channels?: Offered;
  /** Raw `data` (or a raw `play` file): the encoding of its samples. Default `'int16'` for `data`. */
  format?: SampleEncoding;
  /** The sample formats the device offers. Default all four (uint8 is arecord's default); fewer make a format fault. */
  formats?: DeviceFormat[];

  /** Real time: a period becomes available when its last frame is due. `false`: as fast as the program reads. Default true. */
  paced?: boolean;
  /** `play` and `data`: start again after the last frame. Default false: silence follows, as from a microphone left on. */
  loop?: boolean;
  /** Offer memory-mapped access besides read/write access. Default true. */
  mmap?: boolean;

  /** Fault: unplugged once this many frames were produced (in whole periods), like a USB microphone pulled out. */
  unplugAfterFrames?: number;
  /** Fault: unplugged after this many seconds of audio (at the rate the program chose). */
  unplugAfterSeconds?: number;
  /** Fault, `play` and `data`: unplugged after the period that holds the last frame. */
  unplugAtEnd?: boolean;
  /** Fault: listed, but every open fails ("Device unavailable"). */
  refuseOpen?: boolean;
  /** Fault: every start fails. */
  refuseStart?: boolean;
  /** Fault: after the first overrun, the device cannot be prepared again. */
  refuseRecovery?: boolean;
  /** Fault: every Nth period of each run is dropped with an overrun, which the program must recover from. */
  overrunEveryPeriods?: number;

  /** Count the CPU time the device's own code takes in the program, as `cpuNs` in the stats (two clock reads per call). */
  measureCpu?: boolean;
  /** Keep counters (the stats). Default true. */
  stats?: boolean;
  /** Instead of a microphone: a playback-only device (listed with 0 input channels), to test device choice. */
  outputOnly?: boolean;
  /** Instead of a microphone: any ALSA PCM, given as the body of its definition, e.g. `'type null'`. */
  pcm?: string;
}

/** Several devices at once. */
export interface VirtualDeviceSetOptions {
  /** The devices, in the order programs list them. */
  devices: VirtualDeviceOptions[];
  /** The device that ALSA's `default` opens (the default input): a name, or false for none. Default: the first. */
  default?: string | false | null;
  /**
   * Read the machine's own ALSA configuration too, so that its devices (and the user's
   * ~/.asoundrc) are listed beside the virtual ones. Default false: the virtual devices alone.
   */
  system?: boolean;
  /** ALSA configuration text to add after the devices. */
  extraConfig?: string;
}

/** A device's options, or several devices. */
export type VirtualMicrophoneOptions =
  | (VirtualDeviceOptions & Omit<VirtualDeviceSetOptions, 'devices'> & { devices?: undefined })
  | VirtualDeviceSetOptions;

/** A virtual device's counters, kept over every open of it in any process. */
export interface VirtualDeviceStats {
  /** Opens and closes (listing a device opens and closes it too). */
  opens: number;
  closes: number;
  /** Runs started, and stopped. */
  starts: number;
  stops: number;
  /** Frames the device made available, and frames the program read: the audio delivered. */
  framesProduced: number;
  framesDelivered: number;
  /** Frames lost to overruns, and frames produced but left unread when a run stopped. */
  framesDropped: number;
  framesDiscarded: number;
  /** Overruns made on cue (`overrunEveryPeriods`), and real ones (a program more than a buffer behind). */
  overrunsInjected: number;
  overrunsReal: number;
  /** Faults shown: unplugs, refused starts, refused recoveries. */
  faults: number;
  /** What the program chose, at its latest configuration. */
  rate: number;
  channels: number;
  formatName: DeviceFormat;
  periodSize: number;
  bufferSize: number;
  accessName: 'mmap' | 'rw';
  /** 1 when paced. */
  paced: number;
  /** The device's state now. */
  stateName: 'closed' | 'open' | 'prepared' | 'running' | 'xrun' | 'failed' | 'stopped';
  /** CLOCK_MONOTONIC ns (as process.hrtime.bigint()) of the latest start and of the latest update. */
  startNs: number;
  updateNs: number;
  /** With `measureCpu`: CPU ns the device's own code took. */
  cpuNs: number;
  /** The id of the process that opened the device last. */
  pid: number;
  /** Further counters of the device's calls. */
  playbackRefused: number;
  hwParams: number;
  prepares: number;
  periodsProduced: number;
  transferCalls: number;
  pollRevents: number;
  /** The numbers behind formatName, accessName and stateName, and the layout's. */
  format: number;
  access: number;
  state: number;
  version: number;
  words: number;
  /** Every counter as a BigInt (exact for the timestamps). */
  raw: Record<string, bigint>;
}

/** Virtual microphones: an ALSA configuration in a private folder, and the environment that makes a process use it. */
export interface VirtualMicrophone {
  /** This process's environment plus {@link variables}: the `env` for a child process. */
  readonly env: NodeJS.ProcessEnv;
  /** Only the variables that make a process see the devices (`ALSA_CONFIG_PATH`, `JACK_NO_START_SERVER`). */
  readonly variables: Readonly<Record<string, string>>;
  /** The ALSA configuration file that defines the devices. */
  readonly configFile: string;
  /** The folder of the microphone's files, removed by close(). */
  readonly dir: string;
  /** The devices' names, in the order programs list them. */
  readonly devices: string[];
  /** The device that ALSA's `default` opens, or null. */
  readonly defaultDevice: string | null;
  readonly closed: boolean;
  /**
   * A device's counters (by default the default device's): live while programs use it, final
   * after close(). Null for a device no program has opened, or one without counters.
   * @throws {RangeError} code ERR_VANTELO_VIRTUAL_UNKNOWN_DEVICE for a name it does not have.
   */
  stats(name?: string): VirtualDeviceStats | null;
  /** The file of a device's live counters, which {@link readStats} reads from any process; null without counters. */
  statsPath(name?: string): string | null;
  /** child_process.spawn with this environment (stdio inherited unless given). */
  spawn(command: string, args?: readonly string[], options?: SpawnOptions): ChildProcess;
  spawn(command: string, options: SpawnOptions): ChildProcess;
  /** Runs a command with this environment to its end (stdio inherited unless given). */
  run(
    command: string,
    args?: readonly string[],
    options?: SpawnOptions,
  ): Promise<{ code: number | null; signal: NodeJS.Signals | null }>;
  /** Keeps the final counters and removes the files; programs still running lose the devices. Also done at process exit. */
  close(): void;
}

/**
 * Makes virtual microphones for child processes: one device from a device's options, or
 * several from `{ devices, default }`. Any ALSA program started with the microphone's `env`
 * lists them (vantelo, arecord, PortAudio or sounddevice in Python), `default` among them.
 * @throws errors with `code` ERR_VANTELO_VIRTUAL_UNKNOWN_OPTION, ERR_VANTELO_VIRTUAL_INVALID_OPTION,
 *   ERR_VANTELO_VIRTUAL_FILE, ERR_VANTELO_VIRTUAL_BAD_WAV or ERR_VANTELO_VIRTUAL_NO_PLUGIN.
 */
export function createVirtualMicrophone(options?: VirtualMicrophoneOptions): VirtualMicrophone;

/**
 * Runs a command with virtual microphones to its end and removes them: its exit, the default
 * device's counters (`stats`) and every device's (`devices`, by name).
 */
export function runWithVirtualMicrophone(
  options: VirtualMicrophoneOptions,
  command: string,
  args?: readonly string[],
  spawnOptions?: SpawnOptions,
): Promise<{
  code: number | null;
  signal: NodeJS.Signals | null;
  stats: VirtualDeviceStats | null;
  devices: Record<string, VirtualDeviceStats | null>;
}>;

/** Reads a device's stats file (see {@link VirtualMicrophone.statsPath}); null before its first open. */
export function readStats(file: string): VirtualDeviceStats | null;

/** The counter signal's content, for the sample formats it is recorded in. */
export interface CounterFormat {
  format: DeviceFormat;
  channels: number;
}

/** How many frames the counter signal counts before it starts again at 0. */
export function counterPeriod(format: CounterFormat): number;

/**
 * Decodes the counter signal in a buffer of whole frames: each frame's number (modulo the
 * period; -1 where unreadable) and the samples that do not hold their channel's value.
 */
export function decodeCounter(
  buffer: Buffer,
  format: CounterFormat,
): { frames: number[]; errors: { frame: number; channel: number; value: number }[] };

/** Checks recorded chunks of the counter signal for anything lost, repeated, reordered or altered. */
export interface CounterChecker {
  /** Frames after which the counter starts again. */
  readonly period: number;
  /** The next chunk, in recording order (a partial frame is carried to the next). */
  push(chunk: Buffer): void;
  result(): {
    frames: number;
    first: number | null;
    last: number | null;
    /** Where frames went missing (`at`, in frames pushed) and how many (a repeat shows as nearly a period). */
    gaps: { at: number; missing: number }[];
    errors: { frame: number; channel: number; value: number }[];
    partialBytes: number;
  };
}

export function createCounterChecker(format: CounterFormat): CounterChecker;

/**
 * The header at the start of each period of the `'timestamp'` signal: when the period became
 * available (CLOCK_MONOTONIC ns, as process.hrtime.bigint()) and its index since the open.
 */
export function readTimestampHeader(buffer: Buffer, byteOffset?: number): { ns: bigint; period: bigint };
