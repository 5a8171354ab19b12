#!/usr/bin/env node
'use strict';
// The type declarations as users meet them: the packed package, installed in a
// consumer project, compiled by TypeScript 5.0 and the newest 5.x against
// @types/node 18, 20, 22 and the newest, under every module mode and several
// targets, with `strict` and `skipLibCheck: false`; and the packed package
// checked by @arethetypeswrong/cli under node10, node16 and bundler resolution.
//
// The tools are pinned in test/fixtures/types/matrix/package-lock.json and
// installed into build-types/ on the first run (the only step that needs the
// network).
//
//   node tools/check/types.js [--jobs N] [--filter TEXT]

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..', '..');
const fixtures = path.join(root, 'test', 'fixtures', 'types');
// The pinned manifest and lock file; the tools are installed from them into
// build-types/ (ignored by git, like every build-* folder).
const manifest = path.join(fixtures, 'matrix');
const tools = path.join(root, 'build-types');
const toolModules = path.join(tools, 'node_modules');

const TYPESCRIPT = ['5.0', '5.9'];
const TYPES_NODE = ['18', '20', '22', '26'];
const TARGETS = ['es2020', 'es2022', 'esnext'];

// The usage files: CommonJS ones use `import x = require()` (cjs/*.cts) and
// require() in JavaScript (cjs/require.cjs), ES module ones import statements;
// usage.ts (CommonJS here, in ES syntax) and usage.mts are the whole surface in
// one file each.
const COMMON = ['usage.ts', 'usage.mts'];
const cjs = () => fs.readdirSync(path.join(fixtures, 'cjs')).map((name) => `cjs/${name}`);
const esm = () => fs.readdirSync(path.join(fixtures, 'esm')).map((name) => `esm/${name}`);

const MODULES = {
  nodenext: {
    options: { module: 'nodenext', moduleResolution: 'nodenext' },
    files: () => [...COMMON, ...cjs(), ...esm()],
  },
  node16: { options: { module: 'node16', moduleResolution: 'node16' }, files: () => [...COMMON, ...cjs(), ...esm()] },
  bundler: { options: { module: 'esnext', moduleResolution: 'bundler' }, files: () => [...COMMON, ...esm()] },
  preserve: {
    options: { module: 'preserve', moduleResolution: 'bundler' },
    files: () => [...COMMON, ...cjs(), ...esm()],
  },
  commonjs: {
    options: { module: 'commonjs' },
    files: () => [...COMMON, ...cjs(), ...esm().filter((file) => file !== 'esm/default.mts')],
  },
};

// Files a module mode cannot compile, by TypeScript's own rules.
const LEFT_OUT = [
  [
    'bundler',
    'cjs/*',
    'module esnext (which bundler resolution needs, short of preserve) forbids `import x = require()` (TS1202) and leaves require() in JavaScript untyped; preserve checks CommonJS with bundler resolution',
  ],
  [
    'commonjs',
    'esm/default.mts',
    'node10 resolution (module commonjs) gives every importer the CommonJS types, which have no default export without esModuleInterop (TS1192)',
  ],
];

// Combinations TypeScript itself refuses.
function invalid(ts, module) {
  if (module === 'preserve' && ts === '5.0') return 'module preserve needs TypeScript 5.4 or later (TS6046 in 5.0)';
  return null;
}

// @types/node supports the TypeScript versions of the last two years (its
// "typeScriptVersion"); below that it may not compile at all, with or without
// this package. Which of those pairs fail is found by compiling @types/node
// alone; the others are checked like every supported pair.
async function unsupported(projects) {
  const older = (a, b) => a.localeCompare(b, 'en', { numeric: true }) < 0;
  const pairs = [];
  for (const ts of TYPESCRIPT) {
    for (const typesNode of TYPES_NODE) {
      const wanted = JSON.parse(
        fs.readFileSync(path.join(toolModules, `types-node-${typesNode}`, 'package.json'), 'utf8'),
      ).typeScriptVersion;
      if (older(ts, wanted)) pairs.push({ ts, typesNode, wanted });
    }
  }
  const reasons = new Map();
  await Promise.all(
    pairs.map(async ({ ts, typesNode, wanted }) => {
      const project = projects[typesNode];
      const compilerOptions = {
        strict: true,
        noEmit: true,
        skipLibCheck: false,
        target: 'es2022',
        module: 'node16',
        moduleResolution: 'node16',
        types: ['node'],
      };
      const config = `tsconfig.alone-${ts}.json`;
      fs.writeFileSync(path.join(project, 'alone.ts'), 'export {};\n');
      fs.writeFileSync(path.join(project, config), JSON.stringify({ compilerOptions, files: ['alone.ts'] }));
      const result = await runCollecting(
        process.execPath,
        [path.join(toolModules, `typescript-${ts}`, 'bin', 'tsc'), '-p', config],
        { cwd: project },
      );
      if (result.code === 0) return;
      const errors = result.output.split('\n').filter((line) => line.includes('error TS')).length;
      reasons.set(
        `${ts}/${typesNode}`,
        `@types/node ${typesNode} alone fails to compile with TypeScript ${ts} (${errors} errors; it supports TypeScript ${wanted} and later)`,
      );
    }),
  );
  return reasons;
}

function parseArgs(argv) {
  const args = { jobs: os.availableParallelism?.() ?? os.cpus().length, filter: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--jobs') args.jobs = Math.max(1, Number(argv[++i]) | 0);
    else if (argv[i] === '--filter') args.filter = argv[++i];
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  return args;
}

// npm ci into the tools' own folder, again only when the lock file changed.
function installTools() {
  const lock = fs.readFileSync(path.join(manifest, 'package-lock.json'));
  const hash = crypto.createHash('sha256').update(lock).digest('hex');
  const stamp = path.join(toolModules, '.installed-lock-sha256');
  if (fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === hash) return false;
  fs.mkdirSync(tools, { recursive: true });
  for (const file of ['package.json', 'package-lock.json'])
    fs.copyFileSync(path.join(manifest, file), path.join(tools, file));
  execFileSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], {
    cwd: tools,
    stdio: 'inherit',
  });
  fs.writeFileSync(stamp, hash);
  return true;
}

// The main package as a release publishes it (tools/release/release.js), unpacked once per
// @types/node version into a consumer project that has that version as its @types/node.
function makeProjects(work) {
  const staged = require('../release/release').stageMain(path.join(work, 'vantelo-package'));
  const packed = execFileSync('npm', ['pack', '--ignore-scripts', '--json', '--pack-destination', work], {
    cwd: staged,
    encoding: 'utf8',
  });
  const tarball = path.join(work, JSON.parse(packed)[0].filename);
  const projects = {};
  for (const version of TYPES_NODE) {
    const project = path.join(work, `types-node-${version}`);
    const modules = path.join(project, 'node_modules');
    fs.mkdirSync(path.join(modules, 'vantelo'), { recursive: true });
    execFileSync('tar', ['-xzf', tarball, '-C', path.join(modules, 'vantelo'), '--strip-components=1']);
    fs.mkdirSync(path.join(modules, '@types'));
    fs.symlinkSync(path.join(toolModules, `types-node-${version}`), path.join(modules, '@types', 'node'));
    // No "type" field: .ts files are CommonJS, as in most projects.
    fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'consumer', private: true }));
    for (const file of [...COMMON, 'cjs', 'esm'])
      fs.cpSync(path.join(fixtures, file), path.join(project, file), { recursive: true });
    projects[version] = project;
  }
  return { tarball, projects };
}

function combinations(unsupportedPairs) {
  const list = [];
  for (const ts of TYPESCRIPT) {
    for (const typesNode of TYPES_NODE) {
      for (const module of Object.keys(MODULES)) {
        for (const target of TARGETS) {
          const name = `ts${ts} node${typesNode} ${module} ${target}`;
          list.push({
            name,
            ts,
            typesNode,
            module,
            target,
            skip: invalid(ts, module) ?? unsupportedPairs.get(`${ts}/${typesNode}`) ?? null,
          });
        }
      }
    }
  }
  return list;
}

// Runs a command without waiting for it (the compilers run many at once),
// keeping its output for the summary.
function runCollecting(command, args, options) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (data) => (output += data));
    child.stderr.on('data', (data) => (output += data));
    child.on('close', (code, signal) => resolve({ code: code ?? signal, output }));
  });
}

async function compile(combo, project) {
  const config = `tsconfig.${combo.name.replaceAll(' ', '-')}.json`;
  const compilerOptions = {
    strict: true,
    noEmit: true,
    skipLibCheck: false,
    allowJs: true,
    checkJs: true,
    target: combo.target,
    ...MODULES[combo.module].options,
  };
  fs.writeFileSync(
    path.join(project, config),
    JSON.stringify({ compilerOptions, files: MODULES[combo.module].files() }, null, 2),
  );
  const tsc = path.join(toolModules, `typescript-${combo.ts}`, 'bin', 'tsc');
  return runCollecting(process.execPath, [tsc, '-p', config], { cwd: project });
}

async function pool(items, jobs, work) {
  let next = 0;
  const workers = Array.from({ length: Math.min(jobs, items.length) }, async () => {
    while (next < items.length) await work(items[next++]);
  });
  await Promise.all(workers);
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const started = process.hrtime.bigint();
  const seconds = () => (Number(process.hrtime.bigint() - started) / 1e9).toFixed(1);
  if (installTools()) console.log(`tools installed (${seconds()} s)`);

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-types-'));
  let failed = 0;
  try {
    const { tarball, projects } = makeProjects(work);
    const all = combinations(await unsupported(projects)).filter(
      (combo) => !args.filter || combo.name.includes(args.filter),
    );
    const valid = all.filter((combo) => !combo.skip);

    const attw = runCollecting(
      process.execPath,
      [
        path.join(toolModules, '@arethetypeswrong', 'cli', 'dist', 'index.js'),
        tarball,
        '--no-definitely-typed',
        '--format',
        'table-flipped',
        '--no-color',
        '--no-emoji',
      ],
      { cwd: work },
    );
    const results = [];
    await pool(valid, args.jobs, async (combo) => {
      const result = await compile(combo, projects[combo.typesNode]);
      results.push({ combo, ...result });
      if (result.code !== 0) {
        failed++;
        console.log(`FAIL ${combo.name}\n${result.output.trimEnd().replace(/^/gm, '    ')}`);
      }
    });
    const checked = await attw;

    console.log(
      `\n@arethetypeswrong/cli (node10, node16 from CommonJS and from ES modules, bundler):\n${checked.output.trim()}`,
    );
    if (checked.code !== 0) failed++;

    console.log(
      `\nTypeScript ${TYPESCRIPT.join(', ')} × @types/node ${TYPES_NODE.join(', ')} × module ${Object.keys(MODULES).join(', ')} × target ${TARGETS.join(', ')}:`,
    );
    console.log(
      `${results.filter((result) => result.code === 0).length} of ${valid.length} combinations pass, ${all.length - valid.length} skipped:`,
    );
    const reasons = new Map();
    for (const combo of all.filter((item) => item.skip)) reasons.set(combo.skip, (reasons.get(combo.skip) ?? 0) + 1);
    for (const [reason, count] of reasons) console.log(`  ${count} skipped: ${reason}`);
    for (const [module, files, reason] of LEFT_OUT) console.log(`  ${module} leaves out ${files}: ${reason}`);
    console.log(`${args.jobs} compilers at a time; ${seconds()} s in all`);
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  process.exitCode = failed ? 1 : 0;
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
