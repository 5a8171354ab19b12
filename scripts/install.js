'use strict';
// The package's install step: use the binary that loads (a prebuilt one, or a
// build already made), and otherwise build from source against the system's
// PortAudio. Before building, one check names, in one line, every tool and
// header the build needs that is missing, with the packages that provide them,
// instead of a page of node-gyp and compiler errors. The build uses this
// Node.js's own headers when they are on the machine, so installing offline
// does not try to download them.
//
//   node scripts/install.js           install (what `npm install` runs)
//   node scripts/install.js --check   only the check: silent and status 0 when all is there

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// What a build needs, and the packages that provide it on Debian/Ubuntu,
// Fedora, Arch and Alpine.
const NEEDS = {
  compiler: { what: 'a C++ compiler', packages: ['g++', 'gcc-c++', 'gcc', 'g++'] },
  make: { what: 'make', packages: ['make', 'make', 'make', 'make'] },
  python: { what: 'python3', packages: ['python3', 'python3', 'python', 'python3'] },
  pkgConfig: { what: 'pkg-config', packages: ['pkg-config', 'pkgconf-pkg-config', 'pkgconf', 'pkgconf'] },
  portaudio: {
    what: 'the PortAudio headers',
    packages: ['portaudio19-dev', 'portaudio-devel', 'portaudio', 'portaudio-dev'],
  },
  alsa: { what: 'the ALSA headers', packages: ['libasound2-dev', 'alsa-lib-devel', 'alsa-lib', 'alsa-lib-dev'] },
  patch: { what: 'patch', packages: ['patch', 'patch', 'patch', 'patch'] },
};
const SYSTEMS = [
  ['Debian/Ubuntu', 'sudo apt-get install'],
  ['Fedora', 'sudo dnf install'],
  ['Arch', 'sudo pacman -S'],
  ['Alpine', 'apk add'],
];

function onPath(name) {
  if (name.includes('/')) return fs.existsSync(name) ? name : null;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    if (!dir) continue;
    const file = path.join(dir, name);
    try {
      fs.accessSync(file, fs.constants.X_OK);
      if (fs.statSync(file).isFile()) return file;
    } catch {
      // not here
    }
  }
  return null;
}

function firstWord(command) {
  return command ? command.trim().split(/\s+/)[0] : '';
}

function works(command, args) {
  const result = spawnSync(command, args, { stdio: 'ignore' });
  return !result.error && result.status === 0;
}

// The headers a compiler would find: pkg-config's flags, then the usual places.
function headerFound(pkgConfig, module, header) {
  const dirs = ['/usr/include', '/usr/local/include'];
  if (pkgConfig) {
    const flags = spawnSync(pkgConfig, ['--cflags-only-I', module], { encoding: 'utf8' });
    if (flags.status !== 0) return false;
    dirs.unshift(
      ...flags.stdout
        .split(/\s+/)
        .filter((w) => w.startsWith('-I'))
        .map((w) => w.slice(2)),
    );
  }
  return dirs.some((dir) => fs.existsSync(path.join(dir, header)));
}

// The names of what is missing, in NEEDS order.
function missing() {
  const which = require('./portaudio-flags').choice();
  const lacking = [];
  const compiler = [firstWord(process.env.CXX), 'g++', 'c++', 'clang++'].filter(Boolean).find(onPath);
  if (!compiler) lacking.push('compiler');
  if (!onPath(firstWord(process.env.MAKE) || 'make')) lacking.push('make');
  const python = [process.env.npm_config_python, process.env.PYTHON, 'python3'].filter(Boolean).find(onPath);
  if (!python || !works(python, ['--version'])) lacking.push('python');
  const pkgConfig = onPath(firstWord(process.env.PKG_CONFIG) || 'pkg-config');
  if (which === 'system') {
    if (!pkgConfig) lacking.push('pkgConfig');
    if (!headerFound(pkgConfig, 'portaudio-2.0', 'portaudio.h')) lacking.push('portaudio');
  }
  // The virtual microphone's plugin (and our own PortAudio) build against the
  // ALSA headers, which binding.gyp expects where the compiler looks first.
  const alsaHeader = path.join('alsa', 'asoundlib.h');
  if (
    process.platform === 'linux' &&
    !headerFound(pkgConfig, 'alsa', alsaHeader) &&
    !headerFound(null, 'alsa', alsaHeader)
  )
    lacking.push('alsa');
  // Our own PortAudio is built from source, with our patches.
  if (which !== 'system' && !onPath('patch')) lacking.push('patch');
  return lacking;
}

function message(lacking) {
  const names = lacking.map((key) => NEEDS[key].what);
  const per = SYSTEMS.map(
    ([system, command], i) =>
      `${system}: ${command} ${[...new Set(lacking.map((key) => NEEDS[key].packages[i]))].join(' ')}`,
  );
  return `vantelo: building from source needs ${names.join(', ')}, not found; install ${lacking.length > 1 ? 'them' : 'it'} with ${per.join(' | ')}`;
}

// Resolves to the failure text, or null when the build can go ahead.
function preflight() {
  const lacking = missing();
  return lacking.length === 0 ? null : message(lacking);
}

// Why the binary the package would load does not load (lib/native.js: build/Release first,
// then prebuilds/<platform>-<arch>/), as { code, message }; null when it loads.
function loadFailure() {
  const probe = `try { require(${JSON.stringify(path.join(root, 'lib', 'native.js'))}).load(); } catch (error) {
    process.stderr.write(JSON.stringify({ code: error.code ?? null, message: String(error.message) }));
    process.exitCode = 1;
  }`;
  const result = spawnSync(process.execPath, ['-e', probe], { encoding: 'utf8' });
  if (result.status === 0) return null;
  try {
    return JSON.parse(result.stderr);
  } catch {
    return { code: null, message: result.stderr };
  }
}

function main() {
  const checkOnly = process.argv.includes('--check');
  const fromSource = process.env.npm_config_build_from_source === 'true';
  if (!checkOnly && !fromSource) {
    const failure = loadFailure();
    if (failure === null) return 0;
    // A prebuilt binary fits but ALSA's library is not installed: a build from source would
    // need it as well, so say what to install instead of trying one.
    if (failure.code === 'ERR_VANTELO_LIBASOUND_MISSING') {
      process.stderr.write(`vantelo: ${failure.message}\n`);
      return 1;
    }
  }
  const failure = preflight();
  if (failure) {
    process.stderr.write(`${failure}\n`);
    return 1;
  }
  if (checkOnly) return 0;
  try {
    require('./node-gyp').runNodeGyp(['rebuild'], { cwd: root });
  } catch (error) {
    process.stderr.write(`vantelo: ${error.message}\n`);
    return 1;
  }
  return 0;
}

module.exports = { preflight, NEEDS, SYSTEMS };

if (require.main === module) process.exitCode = main();
