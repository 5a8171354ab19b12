#!/usr/bin/env node
'use strict';
// The `vantelo` command; see lib/cli/main.js.
const { main } = require('../lib/cli/main');

// A reader that goes away (`vantelo devices | head -1`) is not an error worth a stack trace.
for (const stream of [process.stdout, process.stderr]) {
  stream.on('error', (error) => {
    if (error.code !== 'EPIPE' && error.code !== 'EIO') throw error;
  });
}

main(process.argv.slice(2)).then((status) => {
  process.exitCode = status;
  // The capture is stopped and released by now, so the loop ends by itself; this only guards
  // against a handle someone else left behind keeping a finished recording alive.
  setTimeout(() => process.exit(status), 2000).unref();
});
