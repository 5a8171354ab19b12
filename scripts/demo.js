'use strict';
// `npm run demo`: records three seconds into ./demo.wav with the live meter,
// from a virtual microphone that speaks a phrase, so no sound card is needed.
// The recorder runs as a child process because PortAudio reads the ALSA
// configuration when it initialises: the virtual device must be in the
// environment before the process first touches the addon.
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { createVirtualMicrophone } = require('../virtual');

const SECONDS = 3;
const RATE = 16000;
const PHRASE = 'This is vantelo, on a virtual microphone.';
const cli = path.join(__dirname, '..', 'bin', 'vantelo.js');

function say(line = '') {
  process.stdout.write(`${line}\n`);
}

function succeeds(command, args) {
  const result = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'pipe'], encoding: 'utf8' });
  return !result.error && result.status === 0;
}

// The virtual microphone plays a WAV file at the file's own rate, as a real
// microphone offers its own, and the recorder takes the device's rate: the
// phrase is converted to RATE when sox is there to do it.
function spokenPhrase(dir) {
  const spoken = path.join(dir, 'phrase.wav');
  if (!succeeds('espeak-ng', ['-w', spoken, PHRASE])) return null;
  const converted = path.join(dir, `phrase-${RATE}.wav`);
  const play = succeeds('sox', [spoken, '-r', String(RATE), '-b', '16', '-c', '1', converted]) ? converted : spoken;
  return { device: { play }, what: `says "${PHRASE}"` };
}

// Without espeak-ng: three rising notes, a chime the meter can show.
function chime() {
  const notes = [523.25, 659.25, 783.99];
  const samples = [];
  const noteFrames = Math.round(RATE * 0.6);
  for (const frequency of notes) {
    for (let i = 0; i < noteFrames; i++) {
      const t = i / RATE;
      const envelope = Math.min(1, t / 0.01) * Math.exp(-3 * t);
      samples.push(0.7 * envelope * Math.sin(2 * Math.PI * frequency * t));
    }
  }
  const data = Int16Array.from(samples, (x) => Math.round(x * 32767));
  return {
    device: { data, sampleRate: RATE, channels: 1, format: 'int16' },
    what: 'plays a chime (with espeak-ng installed it would speak)',
  };
}

function record(env, output) {
  const args = [cli, 'record', output, '--seconds', String(SECONDS)];
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, args, { env, stdio: 'inherit' });
    // Ctrl-C reaches the recorder too; it ends the recording cleanly, and the demo reports it.
    const ignore = () => {};
    process.on('SIGINT', ignore);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      process.off('SIGINT', ignore);
      resolve(code ?? (signal ? 1 : 0));
    });
  });
}

async function main() {
  const work = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'vantelo-demo-'));
  let microphone = null;
  try {
    const source = spokenPhrase(work) ?? chime();
    microphone = createVirtualMicrophone({ name: 'mic', ...source.device });
    const output = path.resolve('demo.wav');
    say(`The virtual microphone ${source.what}`);
    say(`Recording ${SECONDS} seconds from it into ${output}:`);
    say();
    const status = await record(microphone.env, output);
    if (status !== 0) return status;
    say();
    const name = path.relative(process.cwd(), output);
    say(`Done: ${name} holds the recording; play it with \`aplay ${name}\` (or sox's \`play ${name}\`).`);
    say();
    say('To record from a real microphone:');
    say('  npx vantelo devices                      list the input devices');
    say('  npx vantelo record mic.wav --seconds 5   record five seconds from the default input');
    say('  npx vantelo meter                        watch the levels; Ctrl-C to stop');
    return 0;
  } finally {
    microphone?.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    process.stderr.write(`demo: ${error.message}\n`);
    process.exitCode = 1;
  },
);
