'use strict';
// `vantelo record` held to arecord itself (alsa-utils), on the same virtual microphone: where
// both write a recording, the bytes are the same, header and data; where arecord's flags have a
// meaning, ours have that meaning.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { checkCounter } = require('./helpers/harness');
const { underEmulation } = require('./helpers/timing');

const cliPath = path.join(__dirname, '..', 'bin', 'vantelo.js');
// arecord is the machine's own: under an emulated CPU it cannot load the virtual microphone's
// plugin, which is built for that CPU.
const hasArecord =
  spawnSync('arecord', ['--version'], { stdio: 'ignore' }).status === 0 &&
  !underEmulation("arecord runs on the host's CPU");
const needsArecord = hasArecord
  ? {}
  : {
      skip:
        underEmulation("arecord is the host's, and cannot load the plugin built for the emulated CPU") ||
        'arecord is not installed (apt-get install alsa-utils)',
    };

let scenario;
before(() => {
  vmic.build();
  scenario = vmic.scenario({
    devices: [
      { name: 'speaker', outputOnly: true },
      { name: 'mic', signal: 'counter' },
    ],
    default: 'mic',
    isolated: true,
    // A PCM that carries a hint, as the system's do: arecord -L lists only those. And one that
    // takes an argument, as plug: and dsnoop: do: nothing lists those, but -D opens them.
    extraConfig: [
      'pcm.!hinted { type vmic signal "sine" hint { show on description "A hinted microphone" } }',
      'pcm.!plugged { @args [ SLAVE ] @args.SLAVE { type string } type plug slave.pcm $SLAVE }',
    ].join('\n'),
  });
});
after(() => scenario?.cleanup());

const file = (name) => path.join(scenario.dir, name);

/** Runs arecord and vantelo with the same arguments, each writing `output` into its own file. */
async function both(args, output) {
  const ours = output === null ? null : file(`vantelo-${output}`);
  const theirs = output === null ? null : file(`arecord-${output}`);
  const run = (command, target) =>
    new Promise((resolve) => {
      const argv = target === null ? args : [...args, target];
      const result = spawnSync(command[0], [...command.slice(1), ...argv], {
        env: scenario.env,
        maxBuffer: 64 << 20,
      });
      resolve({ status: result.status, stdout: result.stdout, stderr: String(result.stderr) });
    });
  const [vantelo, arecord] = await Promise.all([
    run([process.execPath, cliPath, 'record'], ours),
    run(['arecord'], theirs),
  ]);
  return { vantelo, arecord, ours, theirs };
}

// What sox decodes from a WAV file: the samples, whatever the header's layout.
function samples(wav) {
  return execFileSync('sox', ['-V1', wav, '-t', 'raw', '-'], { maxBuffer: 64 << 20 });
}

test('the same recording, byte for byte, where both write it', needsArecord, async () => {
  const cases = [
    { args: ['-D', 'mic', '-f', 'S16_LE', '-r', '16000', '-d', '1'], frames: 16000, channels: 1 },
    // Format names in any case, ALSA's alias, and a rate in kHz.
    { args: ['-D', 'mic', '-f', 's16_le', '-r', '16', '-c', '2', '-d', '1'], frames: 16000, channels: 2 },
    { args: ['-D', 'mic', '-f', 'S16', '-r', '22050', '-c', '2', '-s', '1000'], frames: 1000, channels: 2 },
    // The shortcuts, and -r before or after one.
    { args: ['-D', 'mic', '-f', 'cd', '-d', '1'], frames: 44100, channels: 2 },
    { args: ['-D', 'mic', '-f', 'DAT', '-d', '1'], frames: 48000, channels: 2 },
    { args: ['-D', 'mic', '-f', 'dat', '-r', '8000', '-d', '1'], frames: 8000, channels: 2 },
    { args: ['-D', 'mic', '-r', '8000', '-f', 'dat', '-d', '1'], frames: 48000, channels: 2 },
    { args: ['-D', 'mic', '-r', '8000', '-f', 'cd', '-c', '1', '-d', '1'], frames: 44100, channels: 1 },
    // -t in any case; raw data in any format.
    { args: ['-D', 'mic', '-f', 'S16_LE', '-r', '16000', '-t', 'WAV', '-d', '1'], frames: 16000, channels: 1 },
    {
      args: ['-D', 'mic', '-f', 'FLOAT_LE', '-r', '16000', '-c', '3', '-t', 'raw', '-d', '1'],
      frames: 16000,
      channels: 3,
    },
  ];
  const results = await Promise.all(cases.map(({ args }, i) => both([...args, '-q'], `${i}.out`)));
  cases.forEach(({ args, frames, channels }, i) => {
    const { vantelo, arecord, ours, theirs } = results[i];
    const what = args.join(' ');
    assert.equal(arecord.status, 0, `arecord ${what}: ${arecord.stderr}`);
    assert.equal(vantelo.status, 0, `vantelo ${what}: ${vantelo.stderr}`);
    assert.equal(vantelo.stderr, '', '-q prints nothing');
    const mine = fs.readFileSync(ours);
    assert.ok(mine.equals(fs.readFileSync(theirs)), `${what}: the files differ`);
    const raw = args.includes('raw') ? mine : samples(ours);
    const counter = checkCounter([raw], { channels, format: args.includes('FLOAT_LE') ? 'float32' : 'int16' });
    assert.equal(counter.frames, frames, what);
    assert.deepEqual(counter.gaps, [], what);
  });
});

test('the same stream on stdout when no file is given, its header sized by -d', needsArecord, async () => {
  const { vantelo, arecord } = await both(['-D', 'mic', '-f', 'cd', '-d', '1', '-q'], null);
  assert.equal(arecord.status, 0, arecord.stderr);
  assert.equal(vantelo.status, 0, vantelo.stderr);
  assert.equal(vantelo.stdout.length, 44 + 44100 * 4);
  assert.ok(vantelo.stdout.equals(arecord.stdout), 'the streams differ');
});

// Where the WAV format asks for more than arecord writes (a fact chunk for float samples,
// WAVE_FORMAT_EXTENSIBLE above two channels), the header differs and the samples do not.
test('float32 and more than two channels: the same samples, in the fuller header', needsArecord, async () => {
  const cases = [
    ['-f', 'FLOAT_LE', '-c', '2'],
    ['-f', 'float', '-c', '1'],
    ['-f', 'S16_LE', '-c', '6'],
  ];
  const results = await Promise.all(
    cases.map((args, i) => both(['-D', 'mic', '-r', '16000', '-d', '1', '-q', ...args], `full-${i}.wav`)),
  );
  cases.forEach((args, i) => {
    const { vantelo, arecord, ours, theirs } = results[i];
    assert.equal(arecord.status, 0, arecord.stderr);
    assert.equal(vantelo.status, 0, vantelo.stderr);
    const [mine, theirHeader] = [fs.readFileSync(ours), fs.readFileSync(theirs).subarray(0, 44)];
    assert.ok(mine.length > fs.statSync(theirs).size, `${args.join(' ')}: a longer header`);
    assert.ok(samples(ours).equals(samples(theirs)), `${args.join(' ')}: the samples differ`);
    // The same rate, channels, byte rate, block align and bits.
    assert.deepEqual(mine.subarray(22, 36), theirHeader.subarray(22, 36), args.join(' '));
  });
});

test('status 1 for what both refuse, and for what only arecord takes', needsArecord, async () => {
  const cases = [
    // Both refuse: a format ALSA does not know, too many channels, a PCM that does not exist.
    { args: ['-D', 'mic', '-f', 'S17_LE', '-d', '1'], arecord: 1 },
    { args: ['-D', 'mic', '-f', 'S16_LE', '-c', '300', '-d', '1'], arecord: 1 },
    { args: ['-D', 'nosuchpcm', '-f', 'S16_LE', '-d', '1'], arecord: 1 },
    // arecord writes these; vantelo refuses them, with a message naming what it can.
    // (au is big-endian, so arecord needs a plug to convert.)
    { args: ['-D', 'plugged:mic', '-t', 'au', '-f', 'cd', '-d', '1'], arecord: 0, message: /not Sun's \.au/ },
    { args: ['-D', 'mic', '-f', 'S16_LE', '-t', 'voc', '-d', '1'], arecord: 0, message: /not Creative's \.voc/ },
  ];
  const results = await Promise.all(cases.map(({ args }, i) => both([...args, '-q'], `refused-${i}`)));
  cases.forEach(({ args, arecord, message }, i) => {
    const what = args.join(' ');
    const result = results[i];
    assert.equal(result.arecord.status, arecord, `arecord ${what}: ${result.arecord.stderr}`);
    assert.equal(result.vantelo.status, 1, `vantelo ${what}`);
    assert.match(result.vantelo.stderr, /^vantelo: [^\n]+\n$/, what);
    if (message) assert.match(result.vantelo.stderr, message, what);
    assert.equal(fs.existsSync(result.ours), false, `${what}: nothing written`);
  });
});

test(
  "-L lists the PCM names that -D takes: arecord -L's capture PCMs among them, each one opens",
  needsArecord,
  async () => {
    const ours = spawnSync(process.execPath, [cliPath, '-L'], { env: scenario.env, encoding: 'utf8' });
    assert.equal(ours.status, 0, ours.stderr);
    const names = ours.stdout.split('\n').filter((line) => line !== '' && !line.startsWith('    '));
    assert.deepEqual(names, ['mic', 'hinted', 'default']);
    const theirs = spawnSync('arecord', ['-L'], { env: scenario.env, encoding: 'utf8' });
    const listed = theirs.stdout.split('\n').filter((line) => line !== '' && !line.startsWith(' '));
    assert.ok(listed.includes('hinted'), theirs.stdout);
    for (const name of listed) assert.ok(names.includes(name), `arecord -L lists ${name}`);
    for (const name of names) {
      const opened = spawnSync('arecord', ['-q', '-D', name, '-f', 'S16_LE', '-s', '64', '-t', 'raw', '/dev/null'], {
        env: scenario.env,
        encoding: 'utf8',
      });
      assert.equal(opened.status, 0, `arecord -D ${name}: ${opened.stderr}`);
    }
  },
);

test("-v prints the capture's parameters, the line arecord prints first, then its setup", async () => {
  const wav = file('verbose.wav');
  const result = spawnSync(process.execPath, [cliPath, 'record', wav, '-D', 'mic', '-f', 'dat', '-d', '0.1', '-v'], {
    env: scenario.env,
    encoding: 'utf8',
  });
  assert.equal(result.status, 0, result.stderr);
  const lines = result.stderr.split('\n');
  assert.equal(lines[0], `Recording WAVE '${wav}' : Signed 16 bit Little Endian, Rate 48000 Hz, Stereo`);
  if (hasArecord) {
    const theirs = spawnSync('arecord', ['-D', 'mic', '-f', 'dat', '-d', '1', '-v', wav], {
      env: scenario.env,
      encoding: 'utf8',
    });
    assert.equal(theirs.stderr.split('\n')[0], lines[0], "arecord's first line");
  }
  const setup = Object.fromEntries(
    lines.filter((line) => /^ {2}\w+ +: /.test(line)).map((line) => line.trim().split(/ +: /)),
  );
  assert.deepEqual(setup, {
    device: 'mic (index 1)',
    stream: 'CAPTURE',
    format: 'S16_LE (int16)',
    channels: '2',
    rate: '48000',
    chunk_size: '960 frames (20.0 ms)',
    frame_bytes: '4',
    limit: '4800 frames',
  });
  assert.match(lines.at(-2), /^Recorded 0\.10 s /, 'then the summary, as without -v');
  // Quiet: the setup alone.
  const quiet = spawnSync(process.execPath, [cliPath, 'record', wav, '-D', 'mic', '-d', '0.1', '-v', '-q'], {
    env: scenario.env,
    encoding: 'utf8',
  });
  assert.match(quiet.stderr, /^vantelo \S+, PortAudio V19[^\n]*\nIts setup is:\n/);
});

// -D passes an ALSA PCM name the list does not show to the capture, as arecord opens any PCM;
// the same recording comes out.
test('-D opens an ALSA PCM name that no listed device has, as arecord does', needsArecord, async () => {
  const { vantelo, arecord, ours, theirs } = await both(
    ['-D', 'plugged:mic', '-f', 'S16_LE', '-r', '16000', '-s', '8000', '-q'],
    'plug.wav',
  );
  assert.equal(arecord.status, 0, arecord.stderr);
  assert.equal(vantelo.status, 0, vantelo.stderr);
  assert.ok(fs.readFileSync(ours).equals(fs.readFileSync(theirs)));
});

test('-D takes a listed device by index or part of its name, where arecord needs the PCM name', async () => {
  const results = await Promise.all(
    [
      ['-D', '1'],
      ['-D', 'MI'],
      ['-D', 'mic'],
    ].map((args, i) =>
      scenario.run(cliPath, ['record', file(`pick-${i}.raw`), ...args, '-r', '16000', '-d', '0.2', '-q']),
    ),
  );
  results.forEach(({ code, stderr }, i) => {
    assert.equal(code, 0, stderr);
    const counter = checkCounter([fs.readFileSync(file(`pick-${i}.raw`))]);
    assert.equal(counter.frames, 3200);
  });
});
