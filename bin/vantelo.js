#!/usr/bin/env node
'use strict';
// The `vantelo` command; see lib/cli/main.js. `vantelo build-from-source` builds the addon
// where no prebuilt binary fits, so it is taken before anything loads the addon.
if (process.argv[2] === 'build-from-source') {
  process.exitCode = require('../tools/build/build-from-source').main(process.argv.slice(3));
} else {
  const { main } = require('../lib/cli/main');

  // Write errors on stdout are reported by the command that awaited the write, as one line; a
  // reader that goes away (`vantelo devices | head -1`) is no error at all; and with stderr itself
  // gone there is nowhere left to say anything.
  for (const stream of [process.stdout, process.stderr]) {
    stream.on('error', (error) => {
      if (stream === process.stdout && error.code !== 'EPIPE') process.exitCode = 1;
    });
  }

  main(process.argv.slice(2)).then((status) => {
    process.exitCode = status;
    // The capture is stopped and released by now, so the loop ends by itself; this only guards
    // against a handle someone else left behind keeping a finished recording alive.
    setTimeout(() => process.exit(status), 2000).unref();
  });
}
