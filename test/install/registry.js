'use strict';
// A private npm registry for the install checks: verdaccio (pinned with its whole tree in
// registry/package-lock.json, installed once into the cache with npm ci, which checks every
// package against the lock's integrity), on a loopback address and port of its own, its storage
// in the run's folder, so that runs side by side on one machine never meet. vantelo and its
// platform packages exist only there, published by the run; every other package passes through
// to the machine's own registry (the npm configuration's).

const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');

const manifest = path.join(__dirname, 'registry');

// npm ci into the cache, again only when the lock file changed; returns verdaccio's command.
function install(cacheDir) {
  const dir = path.join(cacheDir, 'registry');
  const lock = fs.readFileSync(path.join(manifest, 'package-lock.json'));
  const hash = crypto.createHash('sha256').update(lock).digest('hex');
  const stamp = path.join(dir, '.installed-lock-sha256');
  if (!fs.existsSync(stamp) || fs.readFileSync(stamp, 'utf8') !== hash) {
    fs.rmSync(dir, { recursive: true, force: true });
    fs.mkdirSync(dir, { recursive: true });
    for (const file of ['package.json', 'package-lock.json'])
      fs.copyFileSync(path.join(manifest, file), path.join(dir, file));
    const result = spawnSync('npm', ['ci', '--ignore-scripts', '--no-audit', '--no-fund', '--loglevel=error'], {
      cwd: dir,
      encoding: 'utf8',
    });
    if (result.status !== 0) throw new Error(`npm ci of the registry failed:\n${result.stdout}${result.stderr}`);
    fs.writeFileSync(stamp, hash);
  }
  return path.join(dir, 'node_modules', 'verdaccio', 'bin', 'verdaccio');
}

// A loopback address of the run's own (127.x.y.z) and a port that is free on it.
function freeAddress() {
  const byte = () => 1 + crypto.randomInt(254);
  const host = `127.${byte()}.${byte()}.${byte()}`;
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve({ host, port }));
    });
  });
}

function quote(text) {
  return JSON.stringify(String(text));
}

// verdaccio's configuration (YAML; JSON strings are YAML strings).
function config({ dir, uplink, proxies }) {
  const local = { access: '$all', publish: '$authenticated' };
  const lines = [
    `storage: ${quote(path.join(dir, 'storage'))}`,
    'auth:',
    '  htpasswd:',
    `    file: ${quote(path.join(dir, 'htpasswd'))}`,
    '    max_users: 1',
    'uplinks:',
    '  machine:',
    `    url: ${quote(uplink)}`,
    '    timeout: 60s',
    'packages:',
    // Ours are never looked up anywhere else.
    ...['vantelo', '@vantelo/*'].flatMap((name) => [
      `  ${quote(name)}:`,
      `    access: ${local.access}`,
      `    publish: ${local.publish}`,
    ]),
    `  ${quote('**')}:`,
    '    access: $all',
    '    proxy: machine',
    'web:',
    '  enable: false',
    'log:',
    '  type: stdout',
    '  format: json',
    '  level: warn',
    ...Object.entries(proxies).map(([key, value]) => `${key}: ${quote(value)}`),
  ];
  return `${lines.join('\n')}\n`;
}

async function waitFor(url, child, log) {
  const until = Date.now() + 60e3;
  while (Date.now() < until) {
    if (child.exitCode !== null)
      throw new Error(`verdaccio exited with ${child.exitCode}: ${fs.readFileSync(log, 'utf8')}`);
    try {
      const response = await fetch(`${url}-/ping`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error(`verdaccio did not answer at ${url} within 60 s: ${fs.readFileSync(log, 'utf8')}`);
}

/**
 * Starts the registry. `node` runs it (verdaccio 6 needs Node.js 22 or newer); `uplink` is the
 * machine's registry; `env` what reaching it needs (proxies, CA certificates).
 * @returns {Promise<{ url: string, host: string, token: string, close(): Promise<void>, log: string }>}
 */
async function start({ cacheDir, dir, node, uplink, env = {} }) {
  const verdaccio = install(cacheDir);
  fs.mkdirSync(path.join(dir, 'storage'), { recursive: true });
  const proxies = {};
  for (const key of ['http_proxy', 'https_proxy', 'no_proxy']) {
    const value = env[key] ?? env[key.toUpperCase()];
    if (value) proxies[key] = value;
  }
  const file = path.join(dir, 'config.yaml');
  fs.writeFileSync(file, config({ dir, uplink, proxies }));
  const log = path.join(dir, 'verdaccio.log');
  const { host, port } = await freeAddress();
  const url = `http://${host}:${port}/`;
  const out = fs.openSync(log, 'w');
  // Killed with this process, whatever ends it.
  const child = spawn(
    'setpriv',
    ['--pdeathsig', 'KILL', '--', node, verdaccio, '--config', file, '--listen', `${host}:${port}`],
    {
      stdio: ['ignore', out, out],
      env: { ...env, PATH: process.env.PATH, HOME: dir },
    },
  );
  fs.closeSync(out);
  const exited = new Promise((resolve) => child.once('exit', resolve));
  const close = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await exited;
  };
  try {
    await waitFor(url, child, log);
    // The one user, who publishes.
    const response = await fetch(`${url}-/user/org.couchdb.user:release`, {
      method: 'PUT',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ name: 'release', password: crypto.randomBytes(18).toString('base64url') }),
    });
    const { token } = await response.json();
    if (!response.ok || !token) throw new Error(`verdaccio refused the user: ${response.status}`);
    return { url, host, token, close, log };
  } catch (error) {
    await close();
    throw error;
  }
}

module.exports = { start };
