'use strict';
// Cross-builds the addon for another platform on a Linux x64 machine and
// writes it where the package's loader (lib/native.js) looks for it, for
// tools/build/prebuild.js:
//
//   linux-arm64   prebuilds/linux-arm64/node.napi.glibc.node
//   linux-arm     prebuilds/linux-arm/node.napi.glibc.node
//   win32-x64     prebuilds/win32-x64/node.napi.node
//
// On Linux the same node-gyp build makes the virtual microphone's ALSA
// plugin, which goes beside the addon (prebuilds/<target>/libasound_module_pcm_vmic.so),
// checked by the target's row of CHECKS like the addon.
//
// The Linux targets go through node-gyp (in a copy of the sources, so the
// host's build/ stays as it is) with Debian's cross compilers and the headers
// of that architecture's Node.js. node-gyp cannot drive mingw-w64, so for
// win32-x64 gyp itself evaluates binding.gyp with OS=win (its gypd output:
// the target with its conditions applied and commands run) and the target's
// sources, defines, include folders, flags and libraries are compiled and
// linked here, against a delay-import library for node.exe made from
// node-api-headers' definition file.

const fs = require('node:fs');
const path = require('node:path');

const { root, crossDir, say, run, npmPackage, LINUX_CROSS } = require('./cross-tools');
const portaudio = require('./portaudio');
const { runNodeGyp, gypMainPath } = require('./node-gyp');
const { stagePackage } = require('./package-files');

const { PLUGIN_FILE, PLUGIN_NEEDS, PLUGIN_ENTRY } = require('../../virtual/plugin');

function prebuildPath(target) {
  const name = target.startsWith('linux-') ? 'node.napi.glibc.node' : 'node.napi.node';
  return path.join(root, 'prebuilds', target, name);
}

function output(command, args) {
  return run(command, args, { capture: true });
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
  'linux-x64': linuxChecks('x86_64-linux-gnu'),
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

// The addon, and on Linux the plugin beside it, by the target's rules.
function checkPrebuild(target, addon) {
  check(target, addon);
  if (target.startsWith('linux-')) checkPlugin(target, path.join(path.dirname(addon), PLUGIN_FILE));
}

function install(target, built) {
  checkPrebuild(target, built);
  const dest = prebuildPath(target);
  if (target.startsWith('linux-'))
    copyInto(path.join(path.dirname(built), PLUGIN_FILE), path.join(path.dirname(dest), PLUGIN_FILE));
  copyInto(built, dest);
  return dest;
}

function buildLinux(target) {
  const { triplet, arch, nodePackage, nodeMajor } = LINUX_CROSS[target];
  const nodeDir = npmPackage(`${nodePackage}@${nodeMajor}`);
  const pa = portaudio.build({ target });
  const dir = path.join(crossDir, target, 'addon');
  // In a copy of the package's sources, so that node-gyp's build/ lands there.
  stagePackage(dir);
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

// The addon's target as gyp makes it of the package's binding.gyp in `dir`
// for Windows: conditions applied, commands run (PortAudio's flags those of
// the build at `portaudioPrefix`), paths relative to `dir`.
function windowsTarget(dir, portaudioPrefix) {
  run('python3', [gypMainPath(), '-f', 'gypd', '--depth=.', '-DOS=win', '-Dportaudio=own', 'binding.gyp'], {
    cwd: dir,
    env: { ...process.env, VANTELO_PORTAUDIO: portaudioPrefix },
  });
  // gypd writes the evaluated file as a Python literal.
  const json = output('python3', [
    '-c',
    'import ast, json, sys; print(json.dumps(ast.literal_eval(open(sys.argv[1]).read())))',
    path.join(dir, 'binding.gypd'),
  ]);
  const target = JSON.parse(json).targets.find((t) => t.target_name === 'vantelo');
  const config = target.configurations[target.default_configuration];
  return {
    sources: target.sources.map((source) => path.resolve(dir, source)),
    defines: config.defines ?? [],
    includeDirs: (config.include_dirs ?? []).map((include) => path.resolve(dir, include)),
    cflags: config.cflags_cc ?? [],
    ldflags: config.ldflags ?? [],
    libraries: target.libraries ?? [],
  };
}

function buildWin32X64() {
  const target = 'win32-x64';
  const headers = npmPackage('node-api-headers');
  const pa = portaudio.build({ target });
  const dir = path.join(crossDir, target, 'addon');
  stagePackage(dir);
  const gyp = windowsTarget(dir, pa.prefix);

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

  // -O2 and the Node-API headers: what node-gyp's own configuration would add.
  const flags = [
    ...gyp.cflags,
    '-O2',
    ...(process.env.CXXFLAGS ?? '').split(/\s+/).filter(Boolean),
    ...gyp.defines.map((define) => `-D${define}`),
    ...[path.join(headers, 'include'), ...gyp.includeDirs].map((include) => `-I${include}`),
  ];
  const objects = gyp.sources.map((source) => {
    const object = path.join(dir, `${path.basename(source, '.cc')}.o`);
    run(MINGW.CXX, [...flags, '-c', source, '-o', object]);
    return object;
  });
  const built = path.join(dir, 'vantelo.node');
  run(MINGW.CXX, ['-shared', ...gyp.ldflags, '-o', built, ...objects, ...gyp.libraries, importLibrary]);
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

module.exports = { TARGETS, prebuildPath, checkPrebuild };
