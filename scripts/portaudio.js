'use strict';
// Builds the PortAudio that vantelo links: Debian's source package, fetched
// with apt through a private configuration made from this machine's own apt
// sources, checked against the checksum pinned below, patched with
// patches/portaudio/*.patch and built as a static, position-independent
// library with hidden symbols and only the ALSA host API (on Windows: WASAPI
// and WMME).
//
//   node scripts/portaudio.js [--target linux-x64] [--print]
//   require('./portaudio').build({ target }) -> { target, prefix, include, lib, library }
//
// The downloaded source stays in deps/, the library in
// build-portaudio/<target>/{include,lib}; both are gitignored. A second run
// with nothing changed only compares a stamp.

const { spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

// The one place the PortAudio version is pinned. bookworm and trixie both
// carry this source package; the checksum is the orig tarball's, as the .dsc
// lists it.
const SOURCE = {
  package: 'portaudio19',
  version: '19.6.0-1.2',
  orig: 'portaudio19_19.6.0.orig.tar.gz',
  sha256: 'f5a21d7dcd6ee84397446fa1fa1a0675bb2e8a4a6dceb4305a8404698d8d1513',
};

// Configure arguments every target shares: a static PIC library, ALSA only
// (no JACK, OSS or ASIHPI: their probing costs start-up time and prints), and
// hidden symbols, so that the addon exports nothing of PortAudio's.
const COMMON_CONFIGURE = [
  '--disable-shared',
  '--enable-static',
  '--with-pic',
  '--without-jack',
  '--without-oss',
  '--without-asihpi',
];
const COMMON_CFLAGS = '-O2 -g -fvisibility=hidden';

// The patches (patches/portaudio/NNNN-*.patch) come in series by number:
// 0020-0029 mend the Windows host APIs, which only the Windows build compiles
// and patches, so that the other builds stay as they are; every other number
// mends what every build has (the ALSA host API and the shared code).
const PATCH_SERIES = {
  common: /^00(?!2\d)\d\d-/,
  windows: /^002\d-/,
};

// Per-target configure arguments, environment and patch series.
const TARGETS = {
  'linux-x64': { configure: ['--with-alsa'], env: {} },
  // Debian's cross compiler and the multiarch ALSA (libasound2-dev:arm64).
  'linux-arm64': {
    configure: ['--host=aarch64-linux-gnu', '--with-alsa'],
    env: { PKG_CONFIG_LIBDIR: '/usr/lib/aarch64-linux-gnu/pkgconfig' },
  },
  // 32-bit arm (armv7 hard-float, the Raspberry Pi OS 32-bit ABI):
  // libasound2-dev:armhf.
  'linux-arm': {
    configure: ['--host=arm-linux-gnueabihf', '--with-alsa'],
    env: { PKG_CONFIG_LIBDIR: '/usr/lib/arm-linux-gnueabihf/pkgconfig' },
  },
  // mingw-w64: WASAPI (the default, in shared mode) and WMME, which every
  // Windows has.
  'win32-x64': {
    configure: ['--host=x86_64-w64-mingw32', '--with-winapi=wmme,wasapi'],
    env: {},
    patches: ['common', 'windows'],
  },
};

const depsDir = path.join(root, 'deps', SOURCE.package);
const patchDir = path.join(root, 'patches', 'portaudio');

function say(message) {
  process.stderr.write(`vantelo portaudio: ${message}\n`);
}

function run(command, args, { cwd, env = process.env, quiet = false } = {}) {
  const result = spawnSync(command, args, {
    cwd,
    env,
    encoding: 'utf8',
    stdio: ['ignore', quiet ? 'pipe' : 'inherit', quiet ? 'pipe' : 'inherit'],
    maxBuffer: 64 << 20,
  });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) {
    const output = quiet ? `\n${result.stdout}${result.stderr}`.trimEnd() : '';
    throw new Error(`${command} ${args.join(' ')} exited with ${result.status}${output}`);
  }
  return result;
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

function hostTarget() {
  return `${process.platform}-${process.arch}`;
}

// ---- fetching ----

// deb-src lines for every deb entry of the machine's apt sources, one-line
// and deb822 formats both.
function debSrcLines() {
  const lines = [];
  const etc = '/etc/apt';
  const listFiles = [path.join(etc, 'sources.list')];
  const sourceFiles = [];
  const partsDir = path.join(etc, 'sources.list.d');
  if (fs.existsSync(partsDir)) {
    for (const name of fs.readdirSync(partsDir).sort()) {
      if (name.endsWith('.list')) listFiles.push(path.join(partsDir, name));
      else if (name.endsWith('.sources')) sourceFiles.push(path.join(partsDir, name));
    }
  }
  for (const file of listFiles) {
    if (!fs.existsSync(file)) continue;
    for (const raw of fs.readFileSync(file, 'utf8').split('\n')) {
      const line = raw.replace(/#.*/, '').trim();
      if (/^deb\s/.test(line)) lines.push(line.replace(/^deb\s/, 'deb-src '));
    }
  }
  for (const file of sourceFiles) {
    const text = fs.readFileSync(file, 'utf8').replace(/^#.*(\n|$)/gm, '');
    for (const stanza of text.split(/\n\s*\n/)) {
      const fields = {};
      let last = null;
      for (const line of stanza.split('\n')) {
        const field = line.match(/^([A-Za-z-]+):\s*(.*)$/);
        if (field) {
          last = field[1].toLowerCase();
          fields[last] = field[2].trim();
        } else if (last && /^\s/.test(line)) {
          fields[last] += ` ${line.trim()}`;
        }
      }
      if (!(fields.types || '').split(/\s+/).includes('deb')) continue;
      if ((fields.enabled || 'yes').toLowerCase() === 'no') continue;
      const options = fields['signed-by'] ? ` [signed-by=${fields['signed-by']}]` : '';
      for (const uri of (fields.uris || '').split(/\s+/).filter(Boolean)) {
        for (const suite of (fields.suites || '').split(/\s+/).filter(Boolean)) {
          const components = suite.endsWith('/') ? '' : ` ${fields.components || ''}`;
          lines.push(`deb-src${options} ${uri} ${suite}${components}`.trimEnd());
        }
      }
    }
  }
  return [...new Set(lines)];
}

function aptOptions(aptDir) {
  const options = [
    `Dir::Etc::sourcelist=${path.join(aptDir, 'sources.list')}`,
    'Dir::Etc::sourceparts=/dev/null',
    `Dir::State::Lists=${path.join(aptDir, 'lists')}`,
    `Dir::Cache=${path.join(aptDir, 'cache')}`,
    'Acquire::Languages=none',
  ];
  // As root apt hands downloads to its _apt user, who may not be able to write
  // into this checkout; the result is checked against our own checksum anyway.
  if (process.getuid?.() === 0) options.push('APT::Sandbox::User=root');
  return options.flatMap((option) => ['-o', option]);
}

function fetchSource() {
  const orig = path.join(depsDir, SOURCE.orig);
  if (fs.existsSync(orig) && sha256(orig) === SOURCE.sha256) return orig;
  const lines = debSrcLines();
  if (lines.length === 0) throw new Error("no apt sources found in /etc/apt to fetch PortAudio's source package from");
  const aptDir = path.join(depsDir, 'apt');
  for (const dir of ['lists/partial', 'cache/archives/partial'])
    fs.mkdirSync(path.join(aptDir, dir), { recursive: true });
  fs.writeFileSync(path.join(aptDir, 'sources.list'), `${lines.join('\n')}\n`);
  const options = aptOptions(aptDir);
  say(`fetching the source package ${SOURCE.package} ${SOURCE.version} with apt`);
  // One failing third-party repository must not stop the fetch: whether the
  // source package came is what counts.
  const update = spawnSync('apt-get', [...options, '-q', 'update'], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (update.error)
    throw new Error(`apt-get: ${update.error.message} (PortAudio's source comes from Debian's archive)`);
  const download = spawnSync(
    'apt-get',
    [...options, '-q', 'source', '--download-only', `${SOURCE.package}=${SOURCE.version}`],
    { cwd: depsDir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] },
  );
  if (download.status !== 0 || !fs.existsSync(orig)) {
    throw new Error(
      `apt-get source ${SOURCE.package}=${SOURCE.version} failed:\n${update.stdout}${update.stderr}${download.stdout}${download.stderr}`.trimEnd(),
    );
  }
  const actual = sha256(orig);
  if (actual !== SOURCE.sha256) {
    fs.rmSync(orig, { force: true });
    throw new Error(`${SOURCE.orig}: sha256 ${actual}, expected ${SOURCE.sha256}`);
  }
  return orig;
}

// ---- building ----

// The patches a target applies, in order.
function patches(spec) {
  if (!fs.existsSync(patchDir)) return [];
  const series = (spec.patches ?? ['common']).map((name) => PATCH_SERIES[name]);
  const names = fs
    .readdirSync(patchDir)
    .filter((name) => name.endsWith('.patch'))
    .sort();
  const unsorted = names.filter((name) => !Object.values(PATCH_SERIES).some((pattern) => pattern.test(name)));
  if (unsorted.length > 0) throw new Error(`patches outside every series (see PATCH_SERIES): ${unsorted.join(', ')}`);
  return names.filter((name) => series.some((pattern) => pattern.test(name))).map((name) => path.join(patchDir, name));
}

function stampFor(target, spec) {
  const hash = crypto.createHash('sha256');
  hash.update(JSON.stringify({ SOURCE, COMMON_CONFIGURE, COMMON_CFLAGS, target, spec }));
  for (const file of patches(spec)) hash.update(path.basename(file)).update(fs.readFileSync(file));
  return hash.digest('hex');
}

function result(target, prefix) {
  return {
    target,
    prefix,
    include: path.join(prefix, 'include'),
    lib: path.join(prefix, 'lib'),
    library: path.join(prefix, 'lib', 'libportaudio.a'),
  };
}

function build({ target = hostTarget(), quiet = false } = {}) {
  const spec = TARGETS[target];
  if (!spec) throw new Error(`no PortAudio build for ${target}; known targets: ${Object.keys(TARGETS).join(', ')}`);
  const prefix = path.join(root, 'build-portaudio', target);
  const out = result(target, prefix);
  const stampFile = path.join(prefix, 'stamp');
  const stamp = stampFor(target, spec);
  if (fs.existsSync(out.library) && fs.existsSync(stampFile) && fs.readFileSync(stampFile, 'utf8') === stamp)
    return out;

  const orig = fetchSource();
  const started = Date.now();
  say(`building PortAudio for ${target}`);
  // A fresh tree every time, in a temporary folder renamed into place at the
  // end, so that an interrupted or concurrent build never leaves half a library.
  fs.mkdirSync(path.dirname(prefix), { recursive: true });
  const work = fs.mkdtempSync(path.join(path.dirname(prefix), `.${target}-`));
  try {
    run('tar', ['-xzf', orig, '-C', work]);
    const src = path.join(work, 'portaudio');
    for (const file of patches(spec))
      run('patch', ['-p1', '--quiet', '--batch', '-i', file], { cwd: src, quiet: true });
    const stage = path.join(work, 'prefix');
    const env = { ...process.env, ...spec.env, CFLAGS: `${COMMON_CFLAGS} ${spec.env.CFLAGS || ''}`.trim() };
    run('./configure', [`--prefix=${stage}`, ...COMMON_CONFIGURE, ...spec.configure], { cwd: src, env, quiet: true });
    const jobs = String(Math.max(1, Math.min(os.availableParallelism?.() ?? os.cpus().length, 8)));
    run('make', ['-j', jobs], { cwd: src, env, quiet: true });
    run('make', ['install'], { cwd: src, env, quiet: true });
    // Only what the addon uses; the pkg-config file and libtool archive name
    // the temporary prefix.
    fs.mkdirSync(path.join(stage, 'out', 'lib'), { recursive: true });
    fs.cpSync(path.join(stage, 'include'), path.join(stage, 'out', 'include'), { recursive: true });
    fs.copyFileSync(path.join(stage, 'lib', 'libportaudio.a'), path.join(stage, 'out', 'lib', 'libportaudio.a'));
    fs.writeFileSync(path.join(stage, 'out', 'stamp'), stamp);
    fs.rmSync(prefix, { recursive: true, force: true });
    fs.renameSync(path.join(stage, 'out'), prefix);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  if (!quiet) say(`built ${path.relative(root, out.library)} in ${((Date.now() - started) / 1000).toFixed(1)} s`);
  return out;
}

module.exports = { build, SOURCE, TARGETS, hostTarget };

if (require.main === module) {
  const args = process.argv.slice(2);
  const at = args.indexOf('--target');
  const target = at >= 0 ? args[at + 1] : hostTarget();
  try {
    const out = build({ target });
    if (args.includes('--print')) process.stdout.write(`${JSON.stringify(out)}\n`);
  } catch (error) {
    say(`failed: ${error.message}`);
    process.exit(1);
  }
}
