'use strict';
// Cross-builds the addon for another platform on a Linux x64 machine and
// writes it where the package's loader (lib/native.js) looks for it:
//
//   node scripts/cross/build.js linux-arm64   prebuilds/linux-arm64/node.napi.glibc.node
//   node scripts/cross/build.js linux-arm     prebuilds/linux-arm/node.napi.glibc.node
//   node scripts/cross/build.js win32-x64     prebuilds/win32-x64/node.napi.node
//
// On Linux the same node-gyp build makes the virtual microphone's ALSA
// plugin, which goes beside the addon (prebuilds/<target>/libasound_module_pcm_vmic.so),
// checked by the target's row of CHECKS like the addon.
//
// The Linux targets go through node-gyp (in a copy of the sources, so the
// host's build/ stays as it is) with Debian's cross compilers and the headers
// of that architecture's Node.js. node-gyp cannot drive mingw-w64, so win32-x64 is
// compiled here directly: each source listed in binding.gyp, with a
// `<name>_windows.cc` beside it taking its place, and the Windows-only
// `_windows.cc` files, linked against a delay-import library for node.exe
// made from node-api-headers' definition file.

const fs = require('node:fs');
const path = require('node:path');

const { root, crossDir, say, run, npmPackage, LINUX_CROSS } = require('./tools');
const portaudio = require('../portaudio');
const { runNodeGyp } = require('../node-gyp');

const { readGypFile, expandCommands } = require('../gyp-file');
const { PLUGIN_FILE, PLUGIN_NEEDS, PLUGIN_ENTRY } = require('../../virtual/plugin');

const gyp = readGypFile().targets[0];

function prebuildPath(target) {
  const name = target.startsWith('linux-') ? 'node.napi.glibc.node' : 'node.napi.node';
  return path.join(root, 'prebuilds', target, name);
}

const { spawnSync } = require('node:child_process');

function output(command, args) {
  const result = spawnSync(command, args, { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`${command} ${args.join(' ')} failed: ${result.stderr}`);
  return result.stdout;
}

// What a Linux binary may need: ALSA, the C and C++ runtimes, and glibc no
// newer than Debian 12's 2.34 symbols.
function linuxChecks(triplet) {
  return {
    needed: ['libasound.so.2', 'libstdc++.so.6', 'libm.so.6', 'libc.so.6', 'libgcc_s.so.1'],
    glibc: [2, 34],
    inspect(file) {
      const dynamic = output(`${triplet}-readelf`, ['-dW', '--dyn-syms', file]);
      return {
        needed: [...dynamic.matchAll(/\(NEEDED\).*\[(.+)\]/g)].map((m) => m[1]),
        exported: [...dynamic.matchAll(/^\s*\d+: [0-9a-f]+\s+\d+ FUNC\s+GLOBAL DEFAULT\s+\d+ (\S+)$/gm)].map(
          (m) => m[1],
        ),
        glibc: [...dynamic.matchAll(/GLIBC_(\d+)\.(\d+)/g)].map((m) => [Number(m[1]), Number(m[2])]),
      };
    },
  };
}

// What each binary may need from the machine it lands on, and what it may
// export: anything more would be a missing library or a leaked symbol there.
const CHECKS = {
  ...Object.fromEntries(Object.entries(LINUX_CROSS).map(([target, { triplet }]) => [target, linuxChecks(triplet)])),
  'win32-x64': {
    needed: ['KERNEL32.dll', 'msvcrt.dll', 'WINMM.dll', 'ole32.dll'],
    inspect(file) {
      const dump = output('x86_64-w64-mingw32-objdump', ['-p', file]);
      const exports = dump.slice(dump.indexOf('[Ordinal/Name Pointer] Table'));
      return {
        needed: [...dump.matchAll(/DLL Name: (\S+)/g)].map((m) => m[1]),
        exported: [...exports.matchAll(/^\s+\[\s*\d+\] (\S+)$/gm)].map((m) => m[1]),
        glibc: [],
      };
    },
  },
};

function check(target, file) {
  const rules = CHECKS[target];
  const found = rules.inspect(file);
  const extra = found.needed.filter((name) => !rules.needed.includes(name));
  if (extra.length > 0) throw new Error(`${target}: the binary needs ${extra.join(', ')}`);
  const exported = [...new Set(found.exported)].sort();
  const expected = ['napi_register_module_v1', 'node_api_module_get_api_version_v1'];
  if (JSON.stringify(exported) !== JSON.stringify(expected))
    throw new Error(`${target}: the binary exports ${exported.join(', ')}`);
  const newest = found.glibc.reduce((a, b) => (b[0] > a[0] || (b[0] === a[0] && b[1] > a[1]) ? b : a), [0, 0]);
  if (rules.glibc && (newest[0] > rules.glibc[0] || (newest[0] === rules.glibc[0] && newest[1] > rules.glibc[1]))) {
    throw new Error(`${target}: the binary needs glibc ${newest.join('.')}`);
  }
  say(
    `${target}: needs ${found.needed.join(', ')}${rules.glibc ? ` (glibc ${newest.join('.')})` : ''}; exports ${exported.join(', ')}`,
  );
}

// The plugin by the same rules, but for what it may need and export.
function checkPlugin(target, file) {
  const rules = CHECKS[target];
  const found = rules.inspect(file);
  const extra = found.needed.filter((name) => !PLUGIN_NEEDS.includes(name));
  if (extra.length > 0) throw new Error(`${target}: the plugin needs ${extra.join(', ')}`);
  if (!found.exported.includes(PLUGIN_ENTRY)) throw new Error(`${target}: the plugin does not export ${PLUGIN_ENTRY}`);
  const newest = found.glibc.reduce((a, b) => (b[0] > a[0] || (b[0] === a[0] && b[1] > a[1]) ? b : a), [0, 0]);
  if (newest[0] > rules.glibc[0] || (newest[0] === rules.glibc[0] && newest[1] > rules.glibc[1])) {
    throw new Error(`${target}: the plugin needs glibc ${newest.join('.')}`);
  }
  say(`${target}: the plugin needs ${found.needed.join(', ')} (glibc ${newest.join('.')}); exports ${PLUGIN_ENTRY}`);
}

function copyInto(built, dest) {
  fs.mkdirSync(path.dirname(dest), { recursive: true });
  fs.copyFileSync(built, `${dest}.tmp`);
  fs.renameSync(`${dest}.tmp`, dest);
  say(`${path.relative(root, dest)} (${fs.statSync(dest).size} bytes)`);
}

// The addon, and on Linux the plugin built beside it.
function install(target, built) {
  check(target, built);
  const dest = prebuildPath(target);
  if (target.startsWith('linux-')) {
    const plugin = path.join(path.dirname(built), PLUGIN_FILE);
    checkPlugin(target, plugin);
    copyInto(plugin, path.join(path.dirname(dest), PLUGIN_FILE));
  }
  copyInto(built, dest);
  return dest;
}

// The files binding.gyp's commands read, copied so that node-gyp's build/
// lands in the copy.
function stageSources(dir) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  for (const entry of ['binding.gyp', 'src', 'scripts', 'virtual', 'package.json']) {
    fs.cpSync(path.join(root, entry), path.join(dir, entry), {
      recursive: true,
      filter: (p) => !p.includes('build-cross'),
    });
  }
  fs.symlinkSync(path.join(root, 'node_modules'), path.join(dir, 'node_modules'));
}

function buildLinux(target) {
  const { triplet, arch, nodePackage, nodeMajor } = LINUX_CROSS[target];
  const nodeDir = npmPackage(`${nodePackage}@${nodeMajor}`);
  const pa = portaudio.build({ target });
  const dir = path.join(crossDir, target, 'addon');
  stageSources(dir);
  const toolchain = {
    CC: `${triplet}-gcc`,
    CXX: `${triplet}-g++`,
    LINK: `${triplet}-g++`,
    AR: `${triplet}-ar`,
  };
  const env = {
    ...process.env,
    ...toolchain,
    VANTELO_PORTAUDIO: pa.prefix,
    npm_config_nodedir: nodeDir,
    npm_config_arch: arch,
  };
  runNodeGyp(['rebuild', `--arch=${arch}`], { cwd: dir, env });
  const built = path.join(dir, 'build', 'Release', 'vantelo.node');
  run(`${triplet}-strip`, ['--strip-unneeded', built, path.join(path.dirname(built), PLUGIN_FILE)]);
  return install(target, built);
}

const MINGW = {
  CXX: 'x86_64-w64-mingw32-g++-posix',
  DLLTOOL: 'x86_64-w64-mingw32-dlltool',
  STRIP: 'x86_64-w64-mingw32-strip',
};

// The sources binding.gyp lists, each `<name>_windows.cc` in src/ taking its
// namesake's place, and the `_windows.cc` files without a namesake added
// (the Windows build's own: the delay-load hook).
function windowsSources() {
  const sources = gyp.sources.map((source) => {
    const windows = source.replace(/\.cc$/, '_windows.cc');
    return fs.existsSync(path.join(root, windows)) ? windows : source;
  });
  const own = fs
    .readdirSync(path.join(root, 'src'))
    .filter((name) => name.endsWith('_windows.cc'))
    .map((name) => `src/${name}`)
    .filter((source) => !sources.includes(source));
  return [...sources, ...own];
}

function buildWin32X64() {
  const target = 'win32-x64';
  const headers = npmPackage('node-api-headers');
  const pa = portaudio.build({ target });
  const dir = path.join(crossDir, target, 'addon');
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });

  // A delay-import library: each Node-API function is resolved on its first
  // call, through src/node_host_windows.cc's hook, in the executable that
  // loaded the addon, whatever its name.
  const importLibrary = path.join(dir, 'libnode_api_delay.a');
  run(
    MINGW.DLLTOOL,
    ['-d', path.join(headers, 'def', 'node_api.def'), '-y', path.basename(importLibrary), '-D', 'node.exe'],
    {
      cwd: dir,
    },
  );

  const includes = [path.join(headers, 'include'), require('node-addon-api').include_dir, pa.include];
  const flags = [
    '-std=c++17',
    '-O2',
    '-Wall',
    '-Wextra',
    ...(process.env.CXXFLAGS ?? '').split(/\s+/).filter(Boolean),
    ...gyp.defines.map((define) => `-D${expandCommands(define)}`),
    '-DVANTELO_OWN_PORTAUDIO',
    ...includes.map((include) => `-I${include}`),
  ];
  const objects = windowsSources().map((source) => {
    const object = path.join(dir, `${path.basename(source, '.cc')}.o`);
    run(MINGW.CXX, [...flags, '-c', path.join(root, source), '-o', object]);
    return object;
  });
  const built = path.join(dir, 'vantelo.node');
  // The C++ runtime and winpthreads linked in (-static): the DLL then needs
  // nothing beyond its host's Node-API and what every Windows has (WMME's
  // winmm, COM's ole32 for WASAPI).
  run(MINGW.CXX, [
    '-shared',
    '-static',
    '-static-libgcc',
    '-static-libstdc++',
    '-o',
    built,
    ...objects,
    pa.library,
    '-lwinmm',
    '-lole32',
    '-luuid',
    importLibrary,
  ]);
  checkDelayLoad(built);
  run(MINGW.STRIP, ['--strip-unneeded', built]);
  return install(target, built);
}

// Before stripping: node.exe must be delay-loaded through our hook. The
// import table check (CHECKS) then finds no import of node.exe at all.
function checkDelayLoad(file) {
  const symbols = output('x86_64-w64-mingw32-nm', [file]);
  // The hook as initialised data: ours, not the helper library's empty one.
  if (!/ D __pfnDliNotifyHook2$/m.test(symbols))
    throw new Error('win32-x64: the delay-load hook (src/node_host_windows.cc) is not linked in');
  if (!/ I __imp_napi_create_function$/m.test(symbols) || !/ T __delayLoadHelper2$/m.test(symbols))
    throw new Error('win32-x64: the Node-API functions are not delay-loaded');
}

const TARGETS = {
  ...Object.fromEntries(Object.keys(LINUX_CROSS).map((target) => [target, () => buildLinux(target)])),
  'win32-x64': buildWin32X64,
};

if (require.main === module) {
  const targets = process.argv.slice(2);
  const unknown = targets.filter((t) => !TARGETS[t]);
  if (targets.length === 0 || unknown.length > 0) {
    say(`usage: build.js ${Object.keys(TARGETS).join('|')} ...`);
    process.exit(2);
  }
  try {
    for (const target of targets) TARGETS[target]();
  } catch (error) {
    say(`failed: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { TARGETS, prebuildPath };
