// Types of require('vantelo/errors') (lib/codes.js).

import type { DeviceStoppedError, VanteloError, VanteloErrorCode } from '../index.js';

export type { DeviceStoppedError, VanteloError, VanteloErrorCode };

/** The package's error codes, by name: the `code` of every error lib/ and the command line throw or emit. */
export declare const CODES: Readonly<{
  INVALID_OPTION: 'ERR_VANTELO_INVALID_OPTION';
  INVALID_ARGUMENT: 'ERR_VANTELO_INVALID_ARGUMENT';
  NO_BINARY: 'ERR_VANTELO_NO_BINARY';
  LIBASOUND_MISSING: 'ERR_VANTELO_LIBASOUND_MISSING';
  PORTAUDIO_INIT: 'ERR_VANTELO_PORTAUDIO_INIT';
  ALREADY_RUNNING: 'ERR_VANTELO_ALREADY_RUNNING';
  CALLBACK_REQUIRED: 'ERR_VANTELO_CALLBACK_REQUIRED';
  NO_DEVICE: 'ERR_VANTELO_NO_DEVICE';
  DEVICE_OUT_OF_RANGE: 'ERR_VANTELO_DEVICE_OUT_OF_RANGE';
  DEVICE_NOT_FOUND: 'ERR_VANTELO_DEVICE_NOT_FOUND';
  DEVICE_AMBIGUOUS: 'ERR_VANTELO_DEVICE_AMBIGUOUS';
  NOT_AN_INPUT: 'ERR_VANTELO_NOT_AN_INPUT';
  OPEN_FAILED: 'ERR_VANTELO_OPEN_FAILED';
  START_FAILED: 'ERR_VANTELO_START_FAILED';
  DEVICE_STOPPED: 'ERR_VANTELO_DEVICE_STOPPED';
  UNSUPPORTED_PLATFORM: 'ERR_VANTELO_UNSUPPORTED_PLATFORM';
  WAV_TOO_LARGE: 'ERR_VANTELO_WAV_TOO_LARGE';
  VIRTUAL_UNKNOWN_OPTION: 'ERR_VANTELO_VIRTUAL_UNKNOWN_OPTION';
  VIRTUAL_INVALID_OPTION: 'ERR_VANTELO_VIRTUAL_INVALID_OPTION';
  VIRTUAL_FILE: 'ERR_VANTELO_VIRTUAL_FILE';
  VIRTUAL_BAD_WAV: 'ERR_VANTELO_VIRTUAL_BAD_WAV';
  VIRTUAL_NO_PLUGIN: 'ERR_VANTELO_VIRTUAL_NO_PLUGIN';
  VIRTUAL_UNKNOWN_DEVICE: 'ERR_VANTELO_VIRTUAL_UNKNOWN_DEVICE';
  VIRTUAL_CLOSED: 'ERR_VANTELO_VIRTUAL_CLOSED';
  USAGE: 'ERR_VANTELO_USAGE';
  FORMAT_UNSUPPORTED: 'ERR_VANTELO_FORMAT_UNSUPPORTED';
  FILE_TYPE_UNSUPPORTED: 'ERR_VANTELO_FILE_TYPE_UNSUPPORTED';
  OUTPUT_FAILED: 'ERR_VANTELO_OUTPUT_FAILED';
}>;

/**
 * Whether `error` is an error of this package: an Error whose `code` is one of {@link CODES}, or,
 * with `code`, that one; the device-stopped code narrows to {@link DeviceStoppedError}, with
 * PortAudio's error. The class's own errors have no code until the package passes them on (or
 * `addErrorCode()` of `vantelo/options` gives them theirs), but for the two of a `device` string.
 * @throws {TypeError} with `code` `'ERR_VANTELO_INVALID_ARGUMENT'` for a `code` that is not one of CODES.
 * @example
 * mic.on('error', (error) => {
 *   if (isVanteloError(error, CODES.DEVICE_STOPPED)) console.log(error.portaudioErrorText);
 * });
 */
export declare function isVanteloError<C extends VanteloErrorCode>(
  error: unknown,
  code: C,
): error is C extends 'ERR_VANTELO_DEVICE_STOPPED' ? DeviceStoppedError : VanteloError<C>;
export declare function isVanteloError(error: unknown): error is VanteloError;
