'use strict';
// The package's error codes. Every error that lib/ and the command line throw
// or emit carries one of these as `code`, so that callers (the command line
// among them) decide by code, never by message; the README lists them in one
// table. The class's own errors keep their messages and no code: the package
// gives them one when it passes them on (lib/options.js recognises them).

const CODES = Object.freeze({
  /** An option, or an option of the class passed on, with a value the package refuses. */
  INVALID_OPTION: 'ERR_VANTELO_INVALID_OPTION',
  /** An argument of a function of the package (a chunk, a path, a size) that it refuses. */
  INVALID_ARGUMENT: 'ERR_VANTELO_INVALID_ARGUMENT',
  /** No build of the addon and no prebuilt binary fits this system. */
  NO_BINARY: 'ERR_VANTELO_NO_BINARY',
  /** The binary fits, but ALSA's library (libasound.so.2) is not installed. */
  LIBASOUND_MISSING: 'ERR_VANTELO_LIBASOUND_MISSING',
  /** PortAudio could not be initialised. */
  PORTAUDIO_INIT: 'ERR_VANTELO_PORTAUDIO_INIT',
  /** start() on an object that is capturing. */
  ALREADY_RUNNING: 'ERR_VANTELO_ALREADY_RUNNING',
  /** start() without a callback, or with an end callback that is not a function. */
  CALLBACK_REQUIRED: 'ERR_VANTELO_CALLBACK_REQUIRED',
  /** No input device at all. */
  NO_DEVICE: 'ERR_VANTELO_NO_DEVICE',
  /** A device index past the device list. */
  DEVICE_OUT_OF_RANGE: 'ERR_VANTELO_DEVICE_OUT_OF_RANGE',
  /** A `device` string that names no device (the class's own code). */
  DEVICE_NOT_FOUND: 'ERR_VANTELO_DEVICE_NOT_FOUND',
  /** A `device` string that names more than one device (the class's own code). */
  DEVICE_AMBIGUOUS: 'ERR_VANTELO_DEVICE_AMBIGUOUS',
  /** A device that cannot capture. */
  NOT_AN_INPUT: 'ERR_VANTELO_NOT_AN_INPUT',
  /** PortAudio refused to open the stream (the device refused the settings, or is busy). */
  OPEN_FAILED: 'ERR_VANTELO_OPEN_FAILED',
  /** PortAudio opened the stream but could not start it. */
  START_FAILED: 'ERR_VANTELO_START_FAILED',
  /** A capture whose device stopped delivering audio (unplugged, its sound server gone). */
  DEVICE_STOPPED: 'ERR_VANTELO_DEVICE_STOPPED',
  /** The platform cannot do what was asked (samples() on a big-endian machine). */
  UNSUPPORTED_PLATFORM: 'ERR_VANTELO_UNSUPPORTED_PLATFORM',
  /** A WAV file writer told never to write RF64, given more than a RIFF file can hold. */
  WAV_TOO_LARGE: 'ERR_VANTELO_WAV_TOO_LARGE',
  /** vantelo/virtual: an option it does not know. */
  VIRTUAL_UNKNOWN_OPTION: 'ERR_VANTELO_VIRTUAL_UNKNOWN_OPTION',
  /** vantelo/virtual: an option value it cannot take. */
  VIRTUAL_INVALID_OPTION: 'ERR_VANTELO_VIRTUAL_INVALID_OPTION',
  /** vantelo/virtual: a file that cannot be read (`path`, and the system's error as `cause`). */
  VIRTUAL_FILE: 'ERR_VANTELO_VIRTUAL_FILE',
  /** vantelo/virtual: a file that is not a WAV file it can play (`path`). */
  VIRTUAL_BAD_WAV: 'ERR_VANTELO_VIRTUAL_BAD_WAV',
  /** vantelo/virtual: no build of its ALSA plugin for this platform. */
  VIRTUAL_NO_PLUGIN: 'ERR_VANTELO_VIRTUAL_NO_PLUGIN',
  /** vantelo/virtual: the counters of a device the microphone does not have. */
  VIRTUAL_UNKNOWN_DEVICE: 'ERR_VANTELO_VIRTUAL_UNKNOWN_DEVICE',
  /** vantelo/virtual: a microphone used after close(). */
  VIRTUAL_CLOSED: 'ERR_VANTELO_VIRTUAL_CLOSED',
  /** The command line: a mistake in its arguments. */
  USAGE: 'ERR_VANTELO_USAGE',
  /** The command line: a sample format it cannot capture (-f S24_LE). */
  FORMAT_UNSUPPORTED: 'ERR_VANTELO_FORMAT_UNSUPPORTED',
  /** The command line: a file type it cannot write (-t au, -t voc). */
  FILE_TYPE_UNSUPPORTED: 'ERR_VANTELO_FILE_TYPE_UNSUPPORTED',
  /** The command line: its output cannot be written (a closed stdout, a full disk). */
  OUTPUT_FAILED: 'ERR_VANTELO_OUTPUT_FAILED',
});

/**
 * Gives `error` its code and any further properties, and returns it.
 * @template {Error} E
 * @param {E} error
 * @param {string} code one of CODES
 * @param {object} [properties]
 * @returns {E}
 */
function withCode(error, code, properties = {}) {
  error.code = code;
  Object.assign(error, properties);
  return error;
}

// PortAudio 19.6's error numbers, by the texts Pa_GetErrorText gives them: the class puts the
// text into its messages, and the package gives the number back.
const PORTAUDIO_ERRORS = new Map(
  [
    'PortAudio not initialized',
    'Unanticipated host error',
    'Invalid number of channels',
    'Invalid sample rate',
    'Invalid device',
    'Invalid flag',
    'Sample format not supported',
    'Illegal combination of I/O devices',
    'Insufficient memory',
    'Buffer too big',
    'Buffer too small',
    'No callback routine specified',
    'Invalid stream pointer',
    'Wait timed out',
    'Internal PortAudio error',
    'Device unavailable',
    'Incompatible host API specific stream info',
    'Stream is stopped',
    'Stream is not stopped',
    'Input overflowed',
    'Output underflowed',
    'Host API not found',
    'Invalid host API',
    "Can't read from a callback stream",
    "Can't write to a callback stream",
    "Can't read from an output only stream",
    "Can't write to an input only stream",
    'Incompatible stream host API',
    'Bad buffer pointer',
  ].map((text, index) => [text, -10000 + index]),
);

/**
 * PortAudio's error number for one of its error texts, or undefined for a text it does not give.
 * @param {string} text
 * @returns {number | undefined}
 */
function portaudioErrorNumber(text) {
  return PORTAUDIO_ERRORS.get(text);
}

module.exports = { CODES, withCode, portaudioErrorNumber, PORTAUDIO_ERRORS };
