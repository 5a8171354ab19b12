'use strict';

// The addon, from this package's own build or prebuilt binary (see lib/native.js).
module.exports = require('./lib/native').load();
