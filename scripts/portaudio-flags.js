'use strict';
// Prints PortAudio's compiler or linker flags for binding.gyp. When PortAudio's
// development files are missing, the build stops here with one line that says
// what to install, instead of a page of compiler errors.
const { execFileSync } = require('node:child_process');

const wanted = process.argv[2];
const pkgConfigArgs = { '--include-dirs': ['--cflags-only-I'], '--libs': ['--libs'] }[wanted];
if (!pkgConfigArgs) {
  process.stderr.write(`usage: portaudio-flags.js --include-dirs|--libs\n`);
  process.exit(2);
}

let flags;
try {
  flags = execFileSync('pkg-config', [...pkgConfigArgs, 'portaudio-2.0'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'ignore'],
  });
} catch {
  process.stderr.write(
    'vantelo: PortAudio development files not found (pkg-config portaudio-2.0); ' +
      'install them with: sudo apt-get install pkg-config portaudio19-dev\n',
  );
  process.exit(1);
}

const words = flags.split(/\s+/).filter(Boolean);
process.stdout.write(
  (wanted === '--include-dirs' ? words.map((w) => w.replace(/^-I/, '')) : words).join(' ') + '\n',
);
