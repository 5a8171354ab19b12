// Types of require('vantelo/levels') (lib/levels.js).

import type { VanteloOptions } from '../index.js';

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
 * A level meter for chunks as vantelo delivers them. The options are read exactly as
 * `new Vantelo()` reads them (only channels and format matter here), so a microphone's options
 * can be passed as they are.
 * @example
 * const meter = createLevelMeter({ channels: 2 });
 * meter.push(chunk);
 * console.log(meter.read()[0].rmsDbfs);
 */
export declare function createLevelMeter(options?: VanteloOptions | null): LevelMeter;
