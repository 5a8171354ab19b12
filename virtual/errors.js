'use strict';
// The errors of vantelo/virtual: each has a stable `code`, so that callers and
// the command line decide by it, never by the message.
//
//   ERR_VANTELO_VIRTUAL_UNKNOWN_OPTION  an option the module does not know (TypeError)
//   ERR_VANTELO_VIRTUAL_INVALID_OPTION  a value it cannot take (TypeError or RangeError)
//   ERR_VANTELO_VIRTUAL_FILE            a file that cannot be read (`path`; the system's error as `cause`)
//   ERR_VANTELO_VIRTUAL_BAD_WAV         a file that is not a playable WAV file (`path`)
//   ERR_VANTELO_VIRTUAL_NO_PLUGIN       no build of the ALSA plugin for this platform
//   ERR_VANTELO_VIRTUAL_CLOSED          a microphone used after close()

function virtualError(Type, code, message, properties = {}) {
  return Object.assign(new Type(message), { code, ...properties });
}

module.exports = { virtualError };
