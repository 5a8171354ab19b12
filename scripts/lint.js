'use strict';
// The project's lint: Biome over the JavaScript and TypeScript (lint rules and
// formatting, biome.jsonc), then clang-tidy over the native sources with the
// flags the build uses: the compile commands node-gyp generates from
// binding.gyp (gyp's own reading of it, so the file may hold whatever gyp
// accepts). Any warning of either fails.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { runNodeGyp } = require('./node-gyp');

const root = path.resolve(__dirname, '..');

function biome() {
  const result = spawnSync(
    process.execPath,
    [require.resolve('@biomejs/biome/bin/biome'), 'check', '--error-on-warnings', '.'],
    {
      cwd: root,
      stdio: 'inherit',
    },
  );
  if (result.error) throw result.error;
  return result.status;
}

// node-gyp writes the commands to build/Release and rewrites build/config.gypi
// on the way; the build's own config.gypi is put back as it was, so that the
// next build does not see a changed configuration.
function compileCommands() {
  const config = path.join(root, 'build', 'config.gypi');
  const kept = fs.existsSync(config) ? { bytes: fs.readFileSync(config), stat: fs.statSync(config) } : null;
  try {
    runNodeGyp(['configure', '--loglevel=warn', '--', '-f', 'compile_commands_json'], { cwd: root });
  } finally {
    if (kept) {
      fs.writeFileSync(config, kept.bytes);
      fs.utimesSync(config, kept.stat.atime, kept.stat.mtime);
    }
  }
  return JSON.parse(fs.readFileSync(path.join(root, 'build', 'Release', 'compile_commands.json'), 'utf8'));
}

// Every include directory is someone else's headers (Node's, node-addon-api's,
// PortAudio's; ours sit beside the sources): as system headers, their own
// warnings stay theirs.
const biomeStatus = biome();

const commands = compileCommands().map((entry) => ({
  ...entry,
  command: entry.command.replace(/(^|\s)-I/g, '$1-isystem'),
}));
// The Windows forms of sources (<name>_windows.cc, built by scripts/cross)
// that use nothing of Windows' own are checked too, with the flags of the
// Linux form they stand in for; those that include <windows.h> are checked by
// the cross build's warnings only.
for (const name of fs.readdirSync(path.join(root, 'src')).filter((file) => file.endsWith('_windows.cc'))) {
  const file = path.join(root, 'src', name);
  if (/^#include <windows\.h>/m.test(fs.readFileSync(file, 'utf8'))) continue;
  const linux = commands.find(
    (entry) => path.resolve(entry.directory, entry.file) === file.replace(/_windows\.cc$/, '.cc'),
  );
  if (linux) commands.push({ ...linux, file, command: linux.command.split(linux.file).join(file) });
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-lint-'));
let result;
try {
  fs.writeFileSync(path.join(dir, 'compile_commands.json'), JSON.stringify(commands));
  const sources = commands.map((entry) => path.resolve(entry.directory, entry.file));
  result = spawnSync('clang-tidy', ['--quiet', '-p', dir, ...sources], { cwd: root, stdio: 'inherit' });
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
if (result.error) {
  process.stderr.write(`clang-tidy: ${result.error.message} (install it with: sudo apt-get install clang-tidy)\n`);
  process.exit(1);
}
process.exit(result.status || biomeStatus);
