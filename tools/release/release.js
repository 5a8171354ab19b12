'use strict';
// Makes what a release publishes: the main package `vantelo` (JavaScript,
// types, the command line, the sources to build from) and one package per
// system with a prebuilt binary (the addon, on Linux the virtual
// microphone's ALSA plugin beside it, and the licences), which the main
// package lists as optional dependencies at exactly its own version, so that
// each package manager installs only the one whose os, cpu and libc fit and
// no install script is needed anywhere. Every package is checked before
// anything is written: a set that lacks any system's binary, a plugin, a
// licence or a type file is refused, and the refusal says what is missing.
//
//   node tools/release/release.js             set up, build every prebuild, then pack (npm run release:pack)
//   node tools/release/release.js prebuilds   build every prebuild into prebuilds/ (npm run prebuilds)
//   node tools/release/release.js pack [--from DIR] [--dist DIR]
//       only check and pack: the binaries of DIR/prebuilds/<system>/ and the
//       licence DIR/LICENSES/portaudio.txt (DIR: this checkout), into
//       DIR/dist/ (or --dist), which is replaced whole, or left as it was on a refusal

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { PREBUILT, platformPackage } = require('../../lib/native');
const { PLUGIN_FILE } = require('../../virtual/plugin');

const root = path.resolve(__dirname, '..', '..');
const pkg = require('../../package.json');

// What the main package ships, by its path in this repository (a folder whole), and where, when
// elsewhere: the sources' build file goes beside them into src/, since a binding.gyp at the top
// makes npm and yarn build at every install (and yarn fetch node-gyp).
const MAIN_FILES = [
  'index.js',
  'index.mjs',
  'index.d.ts',
  'index.d.mts',
  'lib',
  'bin',
  ...fs
    .readdirSync(path.join(root, 'virtual'))
    .filter((name) => name.endsWith('.js'))
    .map((name) => `virtual/${name}`),
  'virtual/index.d.ts',
  'virtual/plugin/vmic.c',
  'src',
  ['binding.gyp', 'src/binding.gyp'],
  'tools/build/build-from-source.js',
  'tools/build/node-gyp.js',
  'tools/build/portaudio-flags.js',
  'LICENSE',
  'README.md',
];
// The licence notices every platform package carries: ours, and that of the PortAudio linked in.
const LICENCES = [
  { file: 'LICENSE', what: "vantelo's licence", source: () => path.join(root, 'LICENSE') },
  {
    file: 'LICENSES/portaudio.txt',
    what: "PortAudio's licence",
    source: (from) => path.join(from, 'LICENSES', 'portaudio.txt'),
  },
];
// What each system's binaries are: ELF machine numbers, or the PE machine of Windows.
const MACHINES = {
  x64: { elf: 62, elfClass: 2, pe: 0x8664, name: 'x86-64' },
  arm64: { elf: 183, elfClass: 2, name: 'arm64' },
  arm: { elf: 40, elfClass: 1, name: '32-bit arm' },
};

function say(message) {
  process.stderr.write(`vantelo release: ${message}\n`);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw new Error(`${command}: ${result.error.message}`);
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} exited with ${result.status}`);
  return result;
}

/** Each platform package: its name, system, and the files it holds beside its licences. */
function platforms() {
  return PREBUILT.map((system) => {
    const target = `${system.platform}-${system.arch}`;
    const addon = `node.napi${system.libc ? `.${system.libc}` : ''}.node`;
    return {
      ...system,
      target,
      name: platformPackage(system),
      addon,
      binaries: system.platform === 'linux' ? [addon, PLUGIN_FILE] : [addon],
    };
  });
}

// ---- building ----

function buildPrebuilds() {
  for (const { target } of platforms()) {
    say(`building the ${target} prebuild`);
    run(process.execPath, [path.join(root, 'tools', 'build', 'prebuild.js'), target]);
  }
}

// ---- staging ----

function copy(from, to) {
  fs.mkdirSync(path.dirname(to), { recursive: true });
  fs.cpSync(from, to, { recursive: true });
}

function writeJson(file, value) {
  fs.writeFileSync(file, `${JSON.stringify(value, null, 2)}\n`);
}

/** The main package's manifest: this repository's, less what only a checkout uses. */
function mainManifest() {
  const { scripts, devDependencies, private: _private, gypfile, files, ...published } = pkg;
  return {
    ...published,
    optionalDependencies: Object.fromEntries(platforms().map(({ name }) => [name, pkg.version])),
  };
}

/** Lays out the main package in `dir`; files missing here are left out (the check names them). */
function stageMain(dir) {
  fs.mkdirSync(dir, { recursive: true });
  for (const entry of MAIN_FILES) {
    const [from, to] = Array.isArray(entry) ? entry : [entry, entry];
    if (fs.existsSync(path.join(root, from))) copy(path.join(root, from), path.join(dir, to));
  }
  writeJson(path.join(dir, 'package.json'), mainManifest());
  // The node-addon-api a build from source fetches: the version this checkout builds with.
  const lock = require('../../package-lock.json').packages['node_modules/node-addon-api'];
  writeJson(path.join(dir, 'tools', 'build', 'build-from-source.json'), {
    'node-addon-api': { version: lock.version, integrity: lock.integrity },
  });
  return dir;
}

function systemName(platform) {
  const machine = MACHINES[platform.arch].name;
  return platform.platform === 'linux' ? `Linux on ${machine} with ${platform.libc}` : `Windows on ${machine}`;
}

function stagePlatform(dir, platform, from) {
  fs.mkdirSync(dir, { recursive: true });
  for (const file of platform.binaries) {
    const binary = path.join(from, 'prebuilds', platform.target, file);
    if (fs.existsSync(binary)) fs.copyFileSync(binary, path.join(dir, file));
  }
  for (const licence of LICENCES) {
    const source = licence.source(from);
    if (fs.existsSync(source)) copy(source, path.join(dir, licence.file));
  }
  const plugin = platform.platform === 'linux' ? ` and the virtual microphone's ALSA plugin (\`${PLUGIN_FILE}\`)` : '';
  fs.writeFileSync(
    path.join(dir, 'README.md'),
    `# ${platform.name}\n\nThe prebuilt binaries of [vantelo](https://www.npmjs.com/package/vantelo) ${pkg.version} for ${systemName(platform)}: ` +
      `the addon (\`${platform.addon}\`)${plugin}. vantelo lists this package as an optional dependency and loads it ` +
      'where it fits: install `vantelo`, not this package. PortAudio is linked into the addon; its licence is in `LICENSES/portaudio.txt`.\n',
  );
  writeJson(path.join(dir, 'package.json'), {
    name: platform.name,
    version: pkg.version,
    description: `vantelo's prebuilt binaries for ${systemName(platform)}`,
    license: pkg.license,
    os: [platform.platform],
    cpu: [platform.arch],
    ...(platform.libc ? { libc: [platform.libc] } : {}),
    // Yarn's Plug'n'Play then keeps the files out of its zip archives: a binary is loaded
    // (the plugin by ALSA) from a real file.
    preferUnplugged: true,
  });
  return dir;
}

/** Every package of the release, laid out under `dir`: [{ name, dir, platform? }]. */
function stage(dir, from = root) {
  const main = { name: pkg.name, dir: stageMain(path.join(dir, 'main')) };
  return [
    ...platforms().map((platform) => ({
      name: platform.name,
      platform,
      dir: stagePlatform(path.join(dir, platform.target), platform, from),
    })),
    main,
  ];
}

// ---- checking ----

// The machine a binary is for, from its ELF or PE header: { format, name }, format null for a
// file that is neither.
function machineOf(file) {
  const header = Buffer.alloc(0x200);
  const fd = fs.openSync(file, 'r');
  let length;
  try {
    length = fs.readSync(fd, header, 0, header.length, 0);
  } finally {
    fs.closeSync(fd);
  }
  if (length >= 20 && header.readUInt32BE(0) === 0x7f454c46) {
    const elfClass = header[4];
    const machine = header.readUInt16LE(18);
    const known = Object.values(MACHINES).find((m) => m.elf === machine && m.elfClass === elfClass);
    return { format: 'ELF', name: known?.name ?? `machine ${machine}` };
  }
  if (length >= 0x40 && header.toString('latin1', 0, 2) === 'MZ') {
    const at = header.readUInt32LE(0x3c);
    if (at + 6 <= length && header.toString('latin1', at, at + 4) === 'PE\0\0') {
      const machine = header.readUInt16LE(at + 4);
      const known = Object.values(MACHINES).find((m) => m.pe === machine);
      return { format: 'PE', name: known?.name ?? `machine 0x${machine.toString(16)}` };
    }
  }
  return { format: null, name: 'no binary' };
}

// The files a manifest names: main, types, bin, every target of exports and typesVersions.
function namedFiles(manifest) {
  const named = [];
  const add = (file, what) => named.push({ file: path.posix.normalize(file), what });
  if (manifest.main) add(manifest.main, 'main');
  if (manifest.types) add(manifest.types, 'types');
  for (const [name, file] of Object.entries(manifest.bin ?? {})) add(file, `the ${name} command`);
  const walk = (target, where) => {
    if (typeof target === 'string') add(target, `exports${where}`);
    else for (const [key, value] of Object.entries(target ?? {})) walk(value, `${where}[${JSON.stringify(key)}]`);
  };
  walk(manifest.exports, '');
  for (const [entry, files] of Object.entries(manifest.typesVersions?.['*'] ?? {}))
    for (const file of files) add(file, `typesVersions "${entry}"`);
  return named;
}

/**
 * What keeps the packages from being a complete release, each as one line naming the package and
 * what it lacks; an empty list when nothing does.
 * @param {{ name: string, dir: string, platform?: object }[]} packages
 * @param {string[][]} [shipped] per package, the files its tarball holds (default: those in its folder)
 */
function check(packages, shipped = packages.map(({ dir }) => listFiles(dir))) {
  const problems = [];
  const wanted = platforms();
  packages.forEach(({ name, dir, platform }, i) => {
    const files = new Set(shipped[i]);
    const lacks = (file, what) => {
      if (files.has(file)) return false;
      problems.push(`${name}: ${file} (${what}) is missing`);
      return true;
    };
    const manifest = JSON.parse(fs.readFileSync(path.join(dir, 'package.json'), 'utf8'));
    if (manifest.version !== pkg.version) problems.push(`${name}: version ${manifest.version}, not ${pkg.version}`);
    for (const script of ['preinstall', 'install', 'postinstall'])
      if (manifest.scripts?.[script]) problems.push(`${name}: has an ${script} script`);
    if (files.has('binding.gyp'))
      problems.push(`${name}: has a binding.gyp at its top, which makes npm and yarn build`);
    if (platform) {
      for (const file of platform.binaries) {
        const what = file === PLUGIN_FILE ? "the virtual microphone's ALSA plugin" : 'the addon';
        if (lacks(file, what)) continue;
        const machine = machineOf(path.join(dir, file));
        const expected = MACHINES[platform.arch].name;
        const format = platform.platform === 'win32' ? 'PE' : 'ELF';
        if (machine.format !== format || machine.name !== expected)
          problems.push(
            `${name}: ${file} is ${machine.format ? `${machine.format} for ${machine.name}` : 'no binary'}, not ${format} for ${expected}`,
          );
      }
      for (const licence of LICENCES) lacks(licence.file, licence.what);
      const system = {
        os: [platform.platform],
        cpu: [platform.arch],
        libc: platform.libc ? [platform.libc] : undefined,
      };
      for (const [field, value] of Object.entries(system))
        if (JSON.stringify(manifest[field]) !== JSON.stringify(value))
          problems.push(`${name}: "${field}" is ${JSON.stringify(manifest[field])}, not ${JSON.stringify(value)}`);
    } else {
      lacks('LICENSE', "vantelo's licence");
      lacks('tools/build/build-from-source.json', 'the node-addon-api a build from source fetches');
      // Only its platform package is installed with it: no install fetches more, and Yarn gives a
      // dependency on node-gyp to every package whose scripts name it.
      if (Object.keys(manifest.dependencies ?? {}).length > 0)
        problems.push(`${name}: has dependencies (${Object.keys(manifest.dependencies).join(', ')})`);
      if (!manifest.types) problems.push(`${name}: names no "types"`);
      for (const [entry, target] of Object.entries(manifest.exports ?? {}))
        if (typeof target === 'object' && !JSON.stringify(target).includes('"types"') && !entry.endsWith('.json'))
          problems.push(`${name}: exports["${entry}"] names no types`);
      const naming = new Map();
      for (const { file, what } of namedFiles(manifest)) naming.set(file, [...(naming.get(file) ?? []), what]);
      for (const [file, whats] of naming) lacks(file, `named by ${whats.join(', ')}`);
      const optional = manifest.optionalDependencies ?? {};
      for (const { name: platformName } of wanted)
        if (optional[platformName] !== pkg.version)
          problems.push(
            `${name}: optionalDependencies has ${platformName} at ${optional[platformName] ?? 'no version'}, not exactly ${pkg.version}`,
          );
    }
  });
  for (const { name } of wanted)
    if (!packages.some((p) => p.name === name)) problems.push(`${name}: the package is missing from the set`);
  return [...new Set(problems)];
}

function listFiles(dir, prefix = '') {
  return fs.readdirSync(path.join(dir, prefix), { withFileTypes: true }).flatMap((entry) => {
    const file = prefix ? `${prefix}/${entry.name}` : entry.name;
    return entry.isDirectory() ? listFiles(dir, file) : [file];
  });
}

// ---- packing ----

// npm pack of the staged packages into `into`, in one run of npm: their reports (filename,
// size, files...), in order.
function npmPack(dirs, into) {
  const result = spawnSync('npm', ['pack', '--json', '--ignore-scripts', '--pack-destination', into, ...dirs], {
    cwd: into,
    encoding: 'utf8',
  });
  if (result.status !== 0) throw new Error(`npm pack exited with ${result.status}\n${result.stderr}`);
  return JSON.parse(result.stdout);
}

/**
 * Stages, checks and packs the release into `dist` (replaced whole), or refuses.
 * @returns {{ problems: string[], reports?: object[] }}
 */
function pack({ from = root, dist = path.join(from, 'dist') } = {}) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-release-'));
  const partial = `${dist}.partial-${process.pid}`;
  try {
    const packages = stage(path.join(work, 'stage'), from);
    let problems = check(packages);
    if (problems.length > 0) return { problems };
    fs.rmSync(partial, { recursive: true, force: true });
    fs.mkdirSync(partial, { recursive: true });
    const reports = npmPack(
      packages.map(({ dir }) => dir),
      partial,
    );
    // What the tarballs hold, which npm decides: checked again.
    problems = check(
      packages,
      reports.map((report) => report.files.map((file) => file.path)),
    );
    if (problems.length > 0) return { problems };
    fs.rmSync(dist, { recursive: true, force: true });
    fs.renameSync(partial, dist);
    return { problems, reports: reports.map((report, i) => ({ ...report, name: packages[i].name })) };
  } finally {
    fs.rmSync(partial, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function option(args, name) {
  const at = args.indexOf(name);
  return at >= 0 ? path.resolve(args[at + 1]) : undefined;
}

// A path as short as it is clear: relative to the working folder when inside it.
function shown(file) {
  const relative = path.relative(process.cwd(), file);
  return relative && !relative.startsWith('..') ? relative : file;
}

function packCommand(args) {
  const from = option(args, '--from') ?? root;
  const dist = option(args, '--dist') ?? path.join(from, 'dist');
  const { problems, reports } = pack({ from, dist });
  if (problems.length > 0) {
    say(`refused: the release would be incomplete (nothing written to ${shown(dist)}):`);
    for (const problem of problems) process.stderr.write(`  ${problem}\n`);
    return 1;
  }
  for (const report of reports)
    say(
      `${shown(path.join(dist, report.filename))}: ${report.size} bytes packed, ${report.unpackedSize} unpacked, ${report.entryCount} files`,
    );
  return 0;
}

function main(args) {
  const [command = 'release', ...rest] = args;
  if (command === 'prebuilds') {
    buildPrebuilds();
    return 0;
  }
  if (command === 'pack') return packCommand(rest);
  if (command === 'release') {
    run(process.execPath, [path.join(root, 'tools', 'build', 'setup.js'), 'platforms']);
    buildPrebuilds();
    return packCommand(rest);
  }
  say('usage: node tools/release/release.js [prebuilds | pack [--from DIR] [--dist DIR]]');
  return 2;
}

module.exports = { platforms, stage, stageMain, check, pack, MAIN_FILES };

if (require.main === module) {
  try {
    process.exitCode = main(process.argv.slice(2));
  } catch (error) {
    say(`failed: ${error.message}`);
    process.exitCode = 1;
  }
}
