'use strict';
// The errors of vantelo/virtual: each has a stable `code`, one of the
// package's CODES (lib/errors.js, VIRTUAL_*), so that callers and the command
// line decide by it, never by the message.

function virtualError(Type, code, message, properties = {}) {
  return Object.assign(new Type(message), { code, ...properties });
}

module.exports = { virtualError };
