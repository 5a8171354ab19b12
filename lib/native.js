'use strict';
// Finds and loads the compiled addon, from the package's own folders only: a build made here
// (build/Release, then build/Debug), or the prebuilt binary for this system
// (prebuilds/<platform>-<arch>/, chosen by the tags in its name as prebuildify writes them:
// node.napi.glibc.node). Nothing outside the package is ever loaded, and nothing in the
// environment changes which file is: the loader most packages use (node-gyp-build) also loads
// from any folder an environment variable names (<NAME>_PREBUILD) and from beside the Node.js
// binary, and takes the platform, architecture and libc from environment variables.

const fs = require('node:fs');
const path = require('node:path');
const { CODES } = require('./errors');

const root = path.resolve(__dirname, '..');
const BUILDS = ['build/Release/vantelo.node', 'build/Debug/vantelo.node'];

const LIBASOUND_MISSING = 'libasound.so.2 is missing: install libasound2 (Debian, Ubuntu) or alsa-lib (Fedora)';

/** The system a binary must fit: what Node.js itself says, and no environment variable. */
function system() {
  const variables = process.config?.variables ?? {};
  return {
    platform: process.platform,
    arch: process.arch,
    runtime: process.versions.electron ? 'electron' : 'node',
    abi: process.versions.modules,
    uv: (process.versions.uv ?? '').split('.')[0],
    armv: process.arch === 'arm64' ? '8' : String(variables.arm_version ?? ''),
    libc: process.platform === 'linux' ? libcFamily() : '',
  };
}

// glibc or musl, as detect-libc tells them: from ldd, which says which it belongs to, and
// otherwise from Node.js's report (which takes milliseconds), where musl's Node.js has no glibc version.
function libcFamily() {
  try {
    const ldd = fs.readFileSync('/usr/bin/ldd', 'latin1');
    if (ldd.includes('musl')) return 'musl';
    if (ldd.includes('GNU C Library')) return 'glibc';
  } catch {
    // no ldd: ask Node.js
  }
  return process.report?.getReport?.().header?.glibcVersionRuntime ? 'glibc' : 'musl';
}

// The tags of a prebuilt file's name ("node.napi.glibc.node"), as prebuildify writes them.
function tagsOf(file) {
  const parts = file.split('.');
  if (parts.pop() !== 'node') return null;
  const tags = { file, specificity: 0 };
  for (const tag of parts) {
    if (tag === 'node' || tag === 'electron') tags.runtime = tag;
    else if (tag === 'napi') tags.napi = true;
    else if (tag.startsWith('abi')) tags.abi = tag.slice(3);
    else if (tag.startsWith('uv')) tags.uv = tag.slice(2);
    else if (tag.startsWith('armv')) tags.armv = tag.slice(4);
    else if (tag === 'glibc' || tag === 'musl') tags.libc = tag;
    else continue;
    tags.specificity += 1;
  }
  return tags;
}

function fits(tags, target) {
  if (tags === null) return false;
  // A Node-API build for Node.js runs in every runtime that has Node-API (Electron too).
  if (tags.runtime && tags.runtime !== target.runtime && !(tags.runtime === 'node' && tags.napi)) return false;
  if (tags.abi && tags.abi !== target.abi && !tags.napi) return false;
  if (tags.uv && tags.uv !== target.uv) return false;
  if (tags.armv && tags.armv !== target.armv) return false;
  if (tags.libc && tags.libc !== target.libc) return false;
  return true;
}

// The runtime's own build first, then one for an ABI over Node-API, then the most specific.
function better(target) {
  return (a, b) => {
    if (a.runtime !== b.runtime) return a.runtime === target.runtime ? -1 : 1;
    if (a.abi !== b.abi) return a.abi ? -1 : 1;
    return b.specificity - a.specificity;
  };
}

function listing(dir) {
  try {
    return fs.readdirSync(dir);
  } catch {
    return [];
  }
}

/**
 * The addon file this system loads, inside the package.
 * @param {string} [packageRoot] the package's folder
 * @returns {string}
 * @throws {Error} `code: 'ERR_VANTELO_NO_BINARY'` when no build and no prebuilt binary fits
 */
function resolve(packageRoot = root) {
  for (const build of BUILDS) {
    const file = path.join(packageRoot, build);
    if (fs.existsSync(file)) return file;
  }
  const target = system();
  const folder = path.join(packageRoot, 'prebuilds', `${target.platform}-${target.arch}`);
  const [best] = listing(folder)
    .map(tagsOf)
    .filter((tags) => fits(tags, target))
    .sort(better(target));
  if (best) return path.join(folder, best.file);
  const what = [`${target.platform}-${target.arch}`, target.libc, `Node.js ${process.versions.node}`].filter(Boolean);
  const error = new Error(
    `No native build of vantelo fits this system (${what.join(', ')}): none in ${path.join(packageRoot, 'build')} ` +
      `and no prebuilt binary in ${folder}; build it from source with: npm rebuild vantelo --build-from-source`,
  );
  error.code = CODES.NO_BINARY;
  throw error;
}

/**
 * Loads the addon. A binary that cannot be loaded because ALSA's library is not installed says
 * so, with the packages that bring it.
 * @param {string} [packageRoot]
 * @param {(file: string) => unknown} [loadFile] how a file is loaded (require)
 * @returns {unknown} the addon's exports
 * @throws {Error} `code: 'ERR_VANTELO_LIBASOUND_MISSING'` without libasound.so.2, and the errors of resolve()
 */
function load(packageRoot = root, loadFile = require) {
  const file = resolve(packageRoot);
  try {
    return loadFile(file);
  } catch (cause) {
    if (/libasound\.so\.2: cannot open shared object file/.test(cause?.message ?? '')) {
      const error = new Error(LIBASOUND_MISSING, { cause });
      error.code = CODES.LIBASOUND_MISSING;
      throw error;
    }
    throw cause;
  }
}

module.exports = { load, resolve, LIBASOUND_MISSING };
