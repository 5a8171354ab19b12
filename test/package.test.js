'use strict';
// The package as users get it: module formats, type declarations, and what each package of a release ships.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { sameOnEveryCpu } = require('./helpers/timing');

const root = path.resolve(__dirname, '..');
const release = require('../tools/release/release');
const { releaseTree } = require('./fixtures/release-tree');

test('ES modules import the same class and subpath modules by name, and the exports object as the default', () => {
  const output = execFileSync(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      `import vantelo, { Vantelo } from 'vantelo';
       import * as main from 'vantelo';
       import { MicrophoneStream, samples } from 'vantelo/stream';
       import { createWavFileWriter, createWavStream } from 'vantelo/wav';
       import { createLevelMeter } from 'vantelo/levels';
       import { createVirtualMicrophone } from 'vantelo/virtual';
       import { createRequire } from 'node:module';
       const require = createRequire(import.meta.url);
       console.log(JSON.stringify({
         keys: Object.keys(main).sort(),
         same: Vantelo === require('vantelo').Vantelo,
         defaultIsExports: vantelo === require('vantelo'),
         types: [MicrophoneStream, samples, createWavFileWriter, createWavStream, createLevelMeter, createVirtualMicrophone].map(
           (f) => typeof f,
         ),
       }));`,
    ],
    { cwd: root, encoding: 'utf8' },
  );
  // The default export is what Node.js gives for any CommonJS package, so that
  // `import vantelo from 'vantelo'` works as the types say it does.
  assert.deepEqual(JSON.parse(output), {
    keys: ['Vantelo', 'default'],
    same: true,
    defaultIsExports: true,
    types: Array(6).fill('function'),
  });
});

test('the type declarations cover the public surface (tsc --noEmit on a usage file)', {
  skip: sameOnEveryCpu('TypeScript on the declarations'),
}, () => {
  const tsc = require.resolve('typescript/bin/tsc');
  // A type error prints its location; an empty output means the usage file compiled.
  const output = (() => {
    try {
      return execFileSync(process.execPath, [tsc, '-p', path.join(__dirname, 'fixtures', 'types')], {
        cwd: root,
        encoding: 'utf8',
      });
    } catch (error) {
      return error.stdout + error.stderr;
    }
  })();
  assert.equal(output, '');
});

test('every entry point has declarations of its own that name exactly the values it exports at run time', {
  skip: sameOnEveryCpu('TypeScript on the declarations'),
}, async () => {
  const ts = require('typescript');
  const pkg = require('../package.json');
  // Each entry and condition as package.json wires it: [entry, condition, declarations, runtime file].
  const entries = [];
  for (const [entry, target] of Object.entries(pkg.exports)) {
    if (typeof target === 'string') continue;
    const conditions = target.types ? { default: target } : target;
    for (const [condition, files] of Object.entries(conditions))
      entries.push([entry, condition, files.types, files.default]);
  }
  assert.ok(entries.length >= 6, `${entries.length} entries`);
  const program = ts.createProgram(
    entries.map(([, , types]) => path.join(root, types)),
    {
      strict: true,
      noEmit: true,
      module: ts.ModuleKind.Node16,
      moduleResolution: ts.ModuleResolutionKind.Node16,
      target: ts.ScriptTarget.ES2022,
    },
  );
  const checker = program.getTypeChecker();
  for (const [entry, condition, types, runtime] of entries) {
    assert.ok(
      types.replace(/\.d\.(m?)ts$/, '.$1js') === runtime,
      `${entry} (${condition}): ${types} sits beside ${runtime}`,
    );
    const file = program.getSourceFile(path.join(root, types));
    const declared = checker
      .getExportsOfModule(checker.getSymbolAtLocation(file))
      .filter(
        (symbol) =>
          (symbol.flags & ts.SymbolFlags.Alias ? checker.getAliasedSymbol(symbol) : symbol).flags &
          ts.SymbolFlags.Value,
      )
      .map((symbol) => symbol.name)
      .sort();
    const target = path.join(root, runtime);
    const actual = runtime.endsWith('.mjs') ? Object.keys(await import(target)) : Object.keys(require(target));
    assert.deepEqual(declared, actual.sort(), `${entry} (${condition}): ${types} against ${runtime}`);
  }
});

test('the release ships, per package, only what it is for: the main package the JavaScript, types, docs and the sources to build; each platform package its binaries and licences', (t) => {
  const from = releaseTree(t);
  const dist = path.join(from, 'dist');
  const { problems, reports } = release.pack({ from, dist });
  assert.deepEqual(problems, []);
  const shipped = Object.fromEntries(
    reports.map((report) => [report.name, report.files.map((file) => file.path).sort()]),
  );
  const main = shipped.vantelo;
  const allowed = [
    /^LICENSE$/,
    /^README\.md$/,
    /^package\.json$/,
    /^index\.(js|mjs|d\.ts|d\.mts)$/,
    /^lib\/\w+\.d\.ts$/,
    /^lib\/[\w/.-]+\.js$/,
    /^bin\/[\w.-]+\.js$/,
    /^virtual\/\w+\.js$/,
    /^virtual\/index\.d\.ts$/,
    /^virtual\/plugin\/vmic\.c$/,
    /^src\/[\w.]+\.(cc|h)$/,
    /^src\/binding\.gyp$/,
    /^tools\/build\/(build-from-source|node-gyp|portaudio-flags)\.js$/,
    /^tools\/build\/build-from-source\.json$/,
  ];
  for (const file of main)
    assert.ok(
      allowed.some((pattern) => pattern.test(file)),
      `${file} should not be shipped`,
    );
  for (const needed of [
    'index.js',
    'index.mjs',
    'index.d.ts',
    'index.d.mts',
    'src/vantelo.cc',
    'src/binding.gyp',
    'lib/native.js',
    'lib/stream.js',
    'lib/stream.d.ts',
    'virtual/index.js',
    'virtual/index.d.ts',
    'virtual/plugin/vmic.c',
    'tools/build/build-from-source.js',
    'LICENSE',
    'README.md',
  ])
    assert.ok(main.includes(needed), `${needed} is shipped`);
  // A binding.gyp at the top would make npm and yarn build at install, and yarn fetch node-gyp.
  assert.ok(!main.includes('binding.gyp'));
  for (const platform of release.platforms())
    assert.deepEqual(
      shipped[platform.name],
      [...platform.binaries, 'LICENSE', 'LICENSES/portaudio.txt', 'README.md', 'package.json'].sort(),
      platform.name,
    );
});

test("the package's version is written in package.json only: the addon, the types and the docs take it from there", () => {
  const { version } = require('../package.json');
  const literal = new RegExp(`(?<![\\w.])${version.replace(/\./g, '\\.')}(?![\\w.])`);
  // Lock files pin other packages' versions; measured results record the
  // version they measured.
  const own = (file) => !/(^|\/)package(-lock)?\.json$|^bench\/results\//.test(file);
  const files = execFileSync('git', ['ls-files'], { cwd: root, encoding: 'utf8' })
    .split('\n')
    .filter((file) => file && own(file));
  const holding = files.filter((file) => {
    const full = path.join(root, file);
    return fs.existsSync(full) && literal.test(fs.readFileSync(full, 'latin1'));
  });
  assert.deepEqual(holding, []);
});
