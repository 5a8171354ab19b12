'use strict';
// Tells binding.gyp which PortAudio the addon links, and its flags.
//
//   portaudio-flags.js --which                  "own" or "system"
//   portaudio-flags.js --include-dirs|--libs [own|system] [OS]
//
// "own" is the static PortAudio that tools/build/portaudio.js builds from Debian's
// source with our patches (a checkout, and the prebuilt binaries, use it);
// "system" is the machine's PortAudio through pkg-config (what a source build
// from the published package uses, since the package does not carry the
// PortAudio recipe). VANTELO_PORTAUDIO=system|own chooses; it may also name a
// folder holding include/ and lib/libportaudio.a of an own build made
// elsewhere (the sanitizer build uses the checkout's, the win32-x64 cross
// build its own). OS is gyp's: on "win" PortAudio's own system libraries are
// binding.gyp's to name, and there is no ELF symbol table to hide it from.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');

function fail(message) {
  throw new Error(message);
}

function choice() {
  const asked = process.env.VANTELO_PORTAUDIO || process.env.npm_config_vantelo_portaudio || '';
  if (asked === 'system' || asked === 'own') return asked;
  if (asked && path.isAbsolute(asked)) return 'own';
  if (asked) fail(`VANTELO_PORTAUDIO must be "own", "system" or a folder, not "${asked}"`);
  const recipe =
    fs.existsSync(path.join(__dirname, 'portaudio.js')) && fs.existsSync(path.join(root, 'patches', 'portaudio'));
  return recipe ? 'own' : 'system';
}

function ownPrefix() {
  const asked = process.env.VANTELO_PORTAUDIO || process.env.npm_config_vantelo_portaudio || '';
  if (path.isAbsolute(asked)) {
    if (!fs.existsSync(path.join(asked, 'lib', 'libportaudio.a'))) fail(`${asked} holds no lib/libportaudio.a`);
    return { include: path.join(asked, 'include'), library: path.join(asked, 'lib', 'libportaudio.a') };
  }
  // Built (or found up to date) here, so that every build of a checkout links
  // it; its output goes to stderr, since gyp reads stdout.
  try {
    return require('./portaudio').build({ quiet: true });
  } catch (error) {
    return fail(
      `building PortAudio failed: ${error.message}\n(VANTELO_PORTAUDIO=system builds against the system's PortAudio instead)`,
    );
  }
}

function systemFlags(pkgConfigArgs) {
  try {
    return execFileSync('pkg-config', [...pkgConfigArgs, 'portaudio-2.0'], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
    });
  } catch {
    return fail(
      'PortAudio development files not found (pkg-config portaudio-2.0); ' +
        'install them with: sudo apt-get install pkg-config portaudio19-dev',
    );
  }
}

// The PortAudio to link: { which, includeDirs, libs } (used by the test
// fixtures too, so that the PortAudio probe links what the addon links).
function resolve(which = choice(), os = 'linux') {
  if (which === 'own') {
    const own = ownPrefix();
    if (os === 'win') return { which, includeDirs: [own.include], libs: [own.library], library: own.library };
    // --exclude-libs keeps PortAudio's symbols out of the addon's dynamic
    // symbol table, so it exports only the two Node-API entry points.
    return {
      which,
      includeDirs: [own.include],
      libs: [own.library, '-Wl,--exclude-libs,ALL', '-lasound', '-lm', '-lpthread'],
      library: own.library,
    };
  }
  if (which === 'system') {
    const includes = systemFlags(['--cflags-only-I']).split(/\s+/).filter(Boolean);
    return {
      which,
      includeDirs: includes.map((w) => w.replace(/^-I/, '')),
      libs: systemFlags(['--libs']).split(/\s+/).filter(Boolean),
      library: null,
    };
  }
  return fail(`unknown PortAudio choice "${which}" (own or system)`);
}

module.exports = { choice, resolve };

function main() {
  const [wanted, which, os] = process.argv.slice(2);
  if (wanted === '--which') {
    process.stdout.write(`${choice()}\n`);
  } else if (wanted === '--include-dirs' || wanted === '--libs') {
    const found = resolve(which || choice(), os);
    process.stdout.write(`${(wanted === '--include-dirs' ? found.includeDirs : found.libs).join(' ')}\n`);
  } else {
    process.stderr.write('usage: portaudio-flags.js --which | --include-dirs|--libs [own|system] [OS]\n');
    process.exit(2);
  }
}

if (require.main === module) {
  try {
    main();
  } catch (error) {
    process.stderr.write(`vantelo: ${error.message}\n`);
    process.exit(1);
  }
}
