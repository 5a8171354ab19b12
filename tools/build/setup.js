'use strict';
// Sets up whatever a checkout needs before the tests or the demo run, in this
// order: Debian packages, npm dependencies, the addon build, the virtual
// microphone and PipeWire's ALSA plugin. Each step says what it installs or
// builds and is skipped when its result is already there, so running it again
// does nothing and a ready checkout costs a fraction of a second. `npm test`
// runs it first (pretest).
//
//   node tools/build/setup.js [test|demo|bench|ci] set up for that job (default: test)
//   node tools/build/setup.js ci --print-packages  print the Debian packages CI installs
//   node tools/build/setup.js ci --packages-only   install the missing ones, nothing else

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { runNodeGyp, withLocalNodeDir } = require('./node-gyp');
const { sayer, run } = require('../shell');

const root = path.resolve(__dirname, '..', '..');

const PACKAGES = {
  // Our PortAudio (tools/build/portaudio.js) needs apt, patch and the ALSA headers;
  // the system PortAudio's headers serve the system-PortAudio check and pa-capture.
  build: ['g++', 'make', 'python3', 'pkg-config', 'patch', 'libasound2-dev', 'portaudio19-dev'],
  vmic: ['libasound2-dev'],
  // arecord and espeak-ng: the command line is held to what arecord does, and the virtual
  // microphone's tests record speech with another ALSA program; ffprobe reads RF64 files quickly.
  test: ['pulseaudio', 'pulseaudio-utils', 'libasound2-plugins', 'sox', 'tmux', 'alsa-utils', 'espeak-ng', 'ffmpeg'],
  // A private PipeWire for the tests; its ALSA plugin is unpacked, not installed (see below).
  pipewire: ['pipewire', 'pipewire-bin', 'wireplumber', 'pipewire-pulse', 'dbus', 'pulseaudio-utils', 'sox'],
  demo: ['espeak-ng'],
  bench: ['alsa-utils', 'sox', 'cmake', 'pulseaudio', 'libasound2-plugins'],
  // debootstrap: the install check in a bare Debian 12.
  ci: ['clang-tidy', 'valgrind', 'debootstrap'],
  // Cross builds and their test runs (tools/build/cross.js, tools/check/cross.js): arm64 and 32-bit arm
  // (armv7 hard-float) under qemu-user with multiarch libraries (libc6 of the
  // foreign architecture held at the host's libc6 version, or apt would
  // upgrade the host's along with it), Windows x64 with mingw-w64 (its posix
  // thread model has std::mutex) under wine.
  arm64: [
    'qemu-user-static',
    'g++-aarch64-linux-gnu',
    'libc6:arm64',
    'libasound2-dev:arm64',
    'libasound2-plugins:arm64',
  ],
  armhf: [
    'qemu-user-static',
    'g++-arm-linux-gnueabihf',
    'libc6:armhf',
    'libasound2-dev:armhf',
    'libasound2-plugins:armhf',
    // armv7l Node.js itself needs it.
    'libatomic1:armhf',
    // Kept out (apt's trailing "-"): wine64 recommends wine32, which apt
    // would otherwise take from armhf, with a hundred libraries of its own.
    'wine32:armhf-',
  ],
  windows: ['mingw-w64', 'g++-mingw-w64-x86-64-posix', 'wine', 'wine64'],
};
const PROFILES = {
  test: ['build', 'vmic', 'test', 'pipewire'],
  demo: ['build', 'vmic', 'demo'],
  bench: ['build', 'vmic', 'bench', 'pipewire'],
  ci: ['build', 'vmic', 'test', 'pipewire', 'demo', 'ci', 'arm64', 'armhf', 'windows'],
  platforms: ['build', 'vmic', 'test', 'pipewire', 'arm64', 'armhf', 'windows'],
};

// Foreign-architecture packages that must stay at the host's version.
const PINNED_TO_HOST = ['libc6'];

// Another apt on the machine (a second CI run, an engineer's install) holds
// its locks for as long as its downloads and installs take: wait for them.
const APT_LOCK_WAIT_SECONDS = 1200;

const say = sayer('setup');

function missingDebianPackages(packages) {
  const query = spawnSync('dpkg-query', ['-W', '-f=${Package} ${binary:Package} ${db:Status-Abbrev}\n', ...packages], {
    encoding: 'utf8',
  });
  if (query.error) return null; // not a Debian system
  // Host packages by their plain name, foreign ones as name:arch.
  const installed = new Set(
    query.stdout
      .split('\n')
      .filter((line) => /^\S+ \S+ ii/.test(line))
      .flatMap((line) => {
        const [name, binary] = line.split(' ');
        return binary.includes(':') && !binary.endsWith(`:${hostArchitecture()}`) ? [binary] : [name];
      }),
  );
  return packages.filter((name) => !installed.has(name));
}

function dpkgOutput(args) {
  const result = spawnSync('dpkg', args, { encoding: 'utf8' });
  return result.status === 0 ? result.stdout.trim() : '';
}

function hostArchitecture() {
  return dpkgOutput(['--print-architecture']);
}

function hostVersion(name) {
  const result = spawnSync('dpkg-query', ['-W', '-f=${Version}', `${name}:${hostArchitecture()}`], {
    encoding: 'utf8',
  });
  return result.status === 0 ? result.stdout.trim() : '';
}

// name:arch=version for the foreign packages held at the host's version.
function pinned(name) {
  const [plain, arch] = name.split(':');
  const version = arch && PINNED_TO_HOST.includes(plain) ? hostVersion(plain) : '';
  return version ? `${name}=${version}` : name;
}

function installDebianPackages(wanted) {
  // Names ending in "-" are packages apt must not install; they go to every
  // install call as they are.
  const keepOut = wanted.filter((name) => name.endsWith('-'));
  const packages = wanted.filter((name) => !name.endsWith('-'));
  const missing = missingDebianPackages(packages);
  if (missing === null) {
    say(`not a Debian system; make sure these (or your system's equivalents) are installed: ${packages.join(' ')}`);
    return;
  }
  if (missing.length === 0) return;
  const asRoot = process.getuid?.() === 0;
  say(`installing Debian packages${asRoot ? '' : ' with sudo'}: ${missing.join(' ')}`);
  const apt = (args, options) =>
    asRoot
      ? run('apt-get', args, { env: { ...process.env, DEBIAN_FRONTEND: 'noninteractive' }, ...options })
      : run('sudo', ['DEBIAN_FRONTEND=noninteractive', 'apt-get', ...args], options);
  const foreign = [...new Set(missing.filter((name) => name.includes(':')).map((name) => name.split(':')[1]))];
  for (const arch of foreign) {
    if (dpkgOutput(['--print-foreign-architectures']).split('\n').includes(arch)) continue;
    say(`adding the ${arch} architecture to dpkg`);
    const command = asRoot ? ['dpkg', ['--add-architecture', arch]] : ['sudo', ['dpkg', '--add-architecture', arch]];
    waitingForLock(`dpkg --add-architecture ${arch}`, (options) => run(...command, options));
  }
  waitingForLock('apt-get update', (options) => apt(['update'], options));
  apt(['-o', `DPkg::Lock::Timeout=${APT_LOCK_WAIT_SECONDS}`, 'install', '-y', ...missing.map(pinned), ...keepOut]);
}

// apt-get install waits for dpkg's lock when asked to (DPkg::Lock::Timeout),
// but `apt-get update` and dpkg itself fail at once when another apt holds a
// lock they need; that one failure is waited out here, any other is reported.
function waitingForLock(what, command) {
  const deadline = Date.now() + APT_LOCK_WAIT_SECONDS * 1000;
  for (;;) {
    try {
      command({ stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8' });
      return;
    } catch (error) {
      const locked = /Could not get lock|Unable to lock|lock was locked by another process/.test(error.stderr ?? '');
      if (!locked || Date.now() > deadline) {
        process.stderr.write(error.stderr ?? '');
        throw error;
      }
      say(`${what} is waiting for another apt or dpkg to release its lock`);
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 5000);
    }
  }
}

function mtime(file) {
  try {
    return fs.statSync(file).mtimeMs;
  } catch {
    return -Infinity;
  }
}

function newestSource() {
  const sources = ['binding.gyp', 'tools/build/portaudio.js', 'tools/build/portaudio-flags.js'].map((file) =>
    path.join(root, file),
  );
  for (const dir of ['src', 'patches/portaudio', 'virtual/plugin']) {
    for (const name of fs.readdirSync(path.join(root, dir))) sources.push(path.join(root, dir, name));
  }
  return Math.max(...sources.map(mtime));
}

function installNpmDependencies() {
  const lock = path.join(root, 'package-lock.json');
  const installed = path.join(root, 'node_modules', '.package-lock.json');
  if (mtime(installed) >= mtime(lock)) return;
  // Under `npm test` (pretest) npm itself is running from this package: a
  // node_modules it may be reading is not replaced under it, only made when
  // there is none.
  if (process.env.npm_lifecycle_event && fs.existsSync(path.join(root, 'node_modules'))) {
    say(
      'node_modules is older than package-lock.json; run npm ci to bring it up to date (left as it is while npm runs)',
    );
    return;
  }
  say('installing npm dependencies (npm ci)');
  // Scripts of dependencies stay off; buildAddon() below builds the addon.
  run('npm', ['ci', '--ignore-scripts'], { env: withLocalNodeDir() });
}

// The addon and the virtual microphone's ALSA plugin, one node-gyp build.
function buildAddon() {
  const files = process.platform === 'linux' ? ['vantelo.node', 'libasound_module_pcm_vmic.so'] : ['vantelo.node'];
  const built = files.map((name) => path.join(root, 'build', 'Release', name));
  if (Math.min(...built.map(mtime)) >= newestSource()) return;
  say('building the addon and the virtual microphone');
  runNodeGyp(['rebuild'], { cwd: root });
}

// The PortAudio probe of the virtual microphone's contract tests.
function buildVirtualMicrophone() {
  const helper = path.join(root, 'test', 'helpers', 'vmic.js');
  if (!fs.existsSync(helper)) return;
  // The helper links its PortAudio probe with the PortAudio the addon links.
  require(helper).build();
}

// Debian 12's pipewire-alsa conflicts with pulseaudio, which the tests also need:
// its ALSA plugin is unpacked from the package, of the installed pipewire's
// version, into deps/pipewire-alsa, and the PipeWire test server points alsa-lib
// at it. apt-get checks the download against the signed package index.
function unpackPipewireAlsa() {
  const dir = path.join(root, 'deps', 'pipewire-alsa');
  const query = (args) => spawnSync('dpkg-query', ['-W', ...args], { encoding: 'utf8' });
  const installed = query(['-f=${Version} ${Architecture}', 'pipewire']);
  // Elsewhere the tests use an installed pipewire-alsa, or say what they miss.
  if (installed.error) return;
  if (installed.status !== 0 || !installed.stdout.trim()) {
    say(
      "pipewire is not installed, so pipewire-alsa's ALSA plugin was not unpacked; the PipeWire tests will be skipped",
    );
    return;
  }
  const system = query(['-f=${db:Status-Abbrev}', 'pipewire-alsa']);
  if (system.status === 0 && system.stdout.startsWith('ii')) return;
  const [version, arch] = installed.stdout.trim().split(' ');
  const stamp = path.join(dir, 'version');
  const want = `pipewire-alsa ${version} ${arch}\n`;
  try {
    if (fs.readFileSync(stamp, 'utf8') === want) return;
  } catch {}
  say(`unpacking pipewire-alsa ${version} into deps/pipewire-alsa`);
  fs.mkdirSync(path.dirname(dir), { recursive: true });
  const work = fs.mkdtempSync(path.join(path.dirname(dir), '.pipewire-alsa-'));
  try {
    const options = { cwd: work };
    // As root, apt drops to its _apt user for downloads, which cannot write here.
    const sandbox = process.getuid?.() === 0 ? ['-o', 'APT::Sandbox::User=root'] : [];
    try {
      run('apt-get', [...sandbox, 'download', `pipewire-alsa:${arch}=${version}`], options);
    } catch (error) {
      // The archive keeps only the current version of a package.
      throw new Error(
        `${error.message}: pipewire-alsa ${version} could not be fetched; after apt-get update, upgrade pipewire to the version the archive has`,
      );
    }
    const deb = fs.readdirSync(work).find((name) => name.endsWith('.deb'));
    if (!deb) throw new Error('apt-get download left no pipewire-alsa package');
    run('dpkg-deb', ['-x', deb, 'tree'], options);
    fs.writeFileSync(path.join(work, 'tree', 'version'), want);
    fs.rmSync(dir, { recursive: true, force: true });
    fs.renameSync(path.join(work, 'tree'), dir);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function main() {
  const args = process.argv.slice(2);
  const profile = args.find((arg) => !arg.startsWith('-')) ?? 'test';
  if (!PROFILES[profile]) {
    say(`unknown job "${profile}"; use one of: ${Object.keys(PROFILES).join(', ')}`);
    process.exit(2);
  }
  const packages = [...new Set(PROFILES[profile].flatMap((group) => PACKAGES[group]))];
  if (args.includes('--print-packages')) {
    process.stdout.write(`${packages.map(pinned).join(' ')}\n`);
    return;
  }
  installDebianPackages(packages);
  if (args.includes('--packages-only')) return;
  installNpmDependencies();
  buildAddon();
  if (PROFILES[profile].includes('vmic')) buildVirtualMicrophone();
  if (PROFILES[profile].includes('pipewire')) unpackPipewireAlsa();
}

try {
  main();
} catch (error) {
  say(`failed: ${error.message}`);
  process.exit(1);
}
