'use strict';
// Runs clang-tidy over the native sources with the same defines and include
// paths as binding.gyp; any warning fails.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const target = JSON.parse(fs.readFileSync(path.join(root, 'binding.gyp'), 'utf8')).targets[0];

function nodeHeaders() {
  const candidates = [
    path.join(path.dirname(process.execPath), '..', 'include', 'node'),
    path.join(require('node:os').homedir(), '.cache', 'node-gyp', process.versions.node, 'include', 'node'),
  ];
  const found = candidates.find((dir) => fs.existsSync(path.join(dir, 'node_api.h')));
  if (!found) throw new Error(`Node.js headers not found in ${candidates.join(' or ')}`);
  return found;
}

const portaudio = spawnSync(process.execPath, [path.join(__dirname, 'portaudio-flags.js'), '--include-dirs'], {
  encoding: 'utf8',
  stdio: ['ignore', 'pipe', 'inherit'],
});
if (portaudio.status !== 0) process.exit(1);

const which = spawnSync(process.execPath, [path.join(__dirname, 'portaudio-flags.js'), '--which'], { encoding: 'utf8' });
const defines = [...target.defines, ...(which.stdout.trim() === 'own' ? ['VANTELO_OWN_PORTAUDIO'] : [])];

const compilerArgs = [
  '-std=c++17',
  '-xc++',
  ...defines.map((define) => `-D${define}`),
  `-isystem${nodeHeaders()}`,
  `-isystem${require('node-addon-api').include_dir}`,
  ...portaudio.stdout.split(/\s+/).filter(Boolean).map((dir) => `-I${dir}`),
];
// The Windows forms of sources (<name>_windows.cc, built by scripts/cross)
// use nothing of Windows' own, so they are checked here too.
const windowsForms = fs.readdirSync(path.join(root, 'src')).filter((name) => name.endsWith('_windows.cc')).map((name) => `src/${name}`);
const sources = [...target.sources, ...windowsForms].map((source) => path.join(root, source));
const result = spawnSync('clang-tidy', ['--quiet', ...sources, '--', ...compilerArgs], {
  cwd: root,
  stdio: 'inherit',
});
if (result.error) {
  process.stderr.write(`clang-tidy: ${result.error.message} (install it with: sudo apt-get install clang-tidy)\n`);
  process.exit(1);
}
process.exit(result.status);
