'use strict';
// The vantelo command line and the demo, run as child processes on virtual microphones.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const vmic = require('./helpers/vmic');
const { runChild } = require('./helpers/child');
const { checkCounter, assertLostReported, framesWarned, sleep } = require('./helpers/harness');
const { keepSparse } = require('./helpers/sparse');
const { sameOnEveryCpu, underEmulation } = require('./helpers/timing');
const { Vantelo } = require('..');

const root = path.resolve(__dirname, '..');
const cliPath = path.join(root, 'bin', 'vantelo.js');

// An output-only device first, so that listed indices start at 1; the default (an alias of
// usb_left) is listed last, as index 3.
const DEVICES = {
  devices: [
    { name: 'speaker', outputOnly: true },
    { name: 'usb_left', signal: 'counter' },
    { name: 'usb_right', signal: 'sine' },
  ],
  default: 'usb_left',
  isolated: true,
};

let scenario;
let work;
before(() => {
  vmic.build();
  scenario = vmic.scenario(DEVICES);
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-cli-'));
});
after(() => {
  scenario.cleanup();
  fs.rmSync(work, { recursive: true, force: true });
});

const cli = (args, options) => scenario.run(cliPath, args, options);
// The counter device's counters, to tell afterwards whether a busy machine let it overrun.
const file = (name) => path.join(work, name);

function has(command) {
  const result = spawnSync(command, ['-V'], { stdio: 'ignore' });
  return !result.error && result.status === 0;
}

/** What soxi says about a WAV file; fails the test when sox cannot read it. */
function soxi(wav) {
  const text = execFileSync('soxi', [wav], { encoding: 'utf8' });
  const field = (name) => new RegExp(`^${name}\\s*: (.*)$`, 'm').exec(text)?.[1];
  return {
    rate: Number(field('Sample Rate')),
    channels: Number(field('Channels')),
    encoding: field('Sample Encoding'),
    frames: Number(/= (\d+) samples/.exec(field('Duration'))[1]),
    seconds: Number(execFileSync('soxi', ['-D', wav], { encoding: 'utf8' })),
  };
}

/** The samples of a WAV file as sox decodes them, in the file's own encoding. */
function rawSamples(wav) {
  return execFileSync('sox', [wav, '-t', 'raw', '-'], { maxBuffer: 64 << 20 });
}

function sineStats(raw) {
  const samples = new Int16Array(raw.buffer, raw.byteOffset, raw.length / 2);
  let power = 0;
  let crossings = 0;
  for (let i = 0; i < samples.length; i++) {
    power += (samples[i] / 32768) ** 2;
    if (i > 0 && samples[i - 1] < 0 && samples[i] >= 0) crossings++;
  }
  return { rms: Math.sqrt(power / samples.length), crossings };
}

const ENCODING = { int16: '16-bit Signed Integer PCM', float32: '32-bit Floating Point PCM' };
// Groups: seconds, file, rate, channels, format, frames, peak, RMS, frames dropped.
const SUMMARY = new RegExp(
  String.raw`^Recorded (\d+\.\d\d) s to (.+) \((\d+) Hz, (\d+) ch, (int16|float32)\): (\d+) frames, ` +
    String.raw`peak (-?[\d.]+|-inf) dBFS, RMS (-?[\d.]+|-inf) dBFS, (?:\d+ samples clipped, )?` +
    String.raw`(?:\d+ overruns? \(\d+ frames lost\), )?(\d+) frames dropped\n$`,
  'm', // after any overrun warnings
);

// A busy machine may make the device overrun: the recording then has gaps, each said on stderr,
// which must cover every frame missing.
function assertGapsReported(counter, stderr, rate) {
  assertLostReported(counter, framesWarned(stderr, rate));
}

test('devices: a table of the input devices with the default marked, and --json as Vantelo.devices() gives them', async () => {
  const table = await cli(['devices']);
  assert.equal(table.code, 0, table.stderr);
  assert.equal(table.stderr, '');
  const lines = table.stdout.trimEnd().split('\n');
  assert.match(lines[0], /^\s+INDEX\s+ID\s+NAME\s+CHANNELS\s+DEFAULT RATE$/);
  const rows = lines
    .slice(1, -1)
    .map((line) => /^([* ])\s+(\d+)\s+(\S+)\s+(\S+)\s+(\d+)\s+(\d+) Hz$/.exec(line)?.slice(1));
  assert.deepEqual(rows, [
    [' ', '1', 'usb_left', 'usb_left', '32', '44100'],
    [' ', '2', 'usb_right', 'usb_right', '32', '44100'],
    ['*', '3', 'default', 'default', '32', '44100'],
  ]);
  assert.equal(lines.at(-1), '* default input');

  const [json, expected] = await Promise.all([cli(['devices', '--json']), runChild(scenario, (V) => V.devices())]);
  assert.equal(json.code, 0, json.stderr);
  assert.deepEqual(JSON.parse(json.stdout), expected.value);
});

test('devices: control characters in names are escaped, and columns line up by display width', async () => {
  // Names as ALSA's configuration may give them: an escape sequence, CJK and emoji.
  const names = ['evil\x1b[2J\x1b[31mred', 'マイク', 'mic 🎤 USB', 'bidi\u202eevil'];
  const odd = vmic.scenario({
    devices: [{ name: 'plain', signal: 'silence' }],
    isolated: true,
    extraConfig: names
      .map(
        (name) =>
          `pcm.${JSON.stringify(name)
            .replace(/\\u001b/g, '\\033')
            .replace(/\\u202e/g, '\u202e')} { type vmic }`,
      )
      .join('\n'),
  });
  try {
    const { code, stdout, stderr } = await odd.run(cliPath, ['devices']);
    assert.equal(code, 0, stderr);
    // biome-ignore lint/suspicious/noControlCharactersInRegex: the point is that there is none
    assert.doesNotMatch(stdout, /[\x00-\x08\x0b-\x1f\x7f\u202e]/, 'no control character reaches the terminal');
    assert.ok(stdout.includes('evil\\x1b[2J\\x1b[31mred'), stdout);
    assert.ok(stdout.includes('bidi\\u{202e}evil'), stdout);
    // The CHANNELS column ends at the same terminal column on every line, as glibc's wcswidth
    // counts columns (what terminals follow).
    const lines = stdout.trimEnd().split('\n').slice(0, -1);
    const before = lines.map((line) => line.slice(0, line.search(/ +(DEFAULT RATE|\d+ Hz)$/)));
    const widths = JSON.parse(
      execFileSync(
        'python3',
        [
          '-c',
          'import ctypes,json,sys\nc=ctypes.CDLL("libc.so.6")\nc.setlocale(6,b"C.UTF-8")\nc.wcswidth.argtypes=[ctypes.c_wchar_p,ctypes.c_size_t]\nprint(json.dumps([c.wcswidth(s,len(s)) for s in json.loads(sys.argv[1])]))',
          JSON.stringify(before),
        ],
        { encoding: 'utf8' },
      ),
    );
    assert.equal(new Set(widths).size, 1, `columns: ${widths}\n${stdout}`);
    // JSON keeps the names as they are.
    const json = JSON.parse((await odd.run(cliPath, ['devices', '--json'])).stdout);
    assert.deepEqual(
      json.map((device) => device.name).filter((name) => names.includes(name)),
      names,
    );
  } finally {
    odd.cleanup();
  }
});

test('version: vantelo and PortAudio', async () => {
  const { code, stdout, stderr } = await cli(['version']);
  assert.equal(code, 0, stderr);
  const { vantelo, portaudio } = Vantelo.version();
  assert.equal(stdout, `vantelo ${vantelo}\n${portaudio}\n`);
  assert.match(portaudio, /^PortAudio V19/);
  assert.deepEqual(JSON.parse((await cli(['version', '--json'])).stdout), { vantelo, portaudio });
});

test('--help on every command, on stdout with status 0', { skip: sameOnEveryCpu('the help text') }, async () => {
  const cases = [
    { args: ['--help'], usage: 'vantelo <command>', mentions: ['devices', 'record', 'meter', 'version'] },
    { args: ['help', 'record'], usage: 'vantelo record [FILE|-]', mentions: ['--seconds'] },
    { args: ['devices', '--help'], usage: 'vantelo devices', mentions: ['--json'] },
    {
      args: ['record', '--help'],
      usage: 'vantelo record [FILE|-]',
      mentions: [
        '--seconds',
        '--rate',
        '--channels',
        '--format',
        '--device',
        '--frames',
        '--max-latency',
        '--type',
        '--quiet',
        '--list',
        '-D',
        '-r',
        '-c',
        '-f',
        '-d',
        '-t',
        '-l',
        '-q',
        '-L',
        '-v',
        '-s',
      ],
    },
    { args: ['record', 'x.wav', '--bogus', '-h'], usage: 'vantelo record', mentions: [] },
    {
      args: ['meter', '--help'],
      usage: 'vantelo meter',
      mentions: ['--seconds', '--rate', '--channels', '--format', '--device', '--quiet'],
    },
    { args: ['version', '--help'], usage: 'vantelo version', mentions: [] },
  ];
  const results = await Promise.all(cases.map(({ args }) => cli(args)));
  cases.forEach(({ args, usage, mentions }, i) => {
    const { code, stdout, stderr } = results[i];
    assert.equal(code, 0, `${args.join(' ')}: ${stderr}`);
    assert.equal(stderr, '');
    assert.ok(stdout.startsWith(`Usage: ${usage}`), `${args.join(' ')}: ${stdout}`);
    for (const option of mentions) assert.ok(stdout.includes(option), `${args.join(' ')} mentions ${option}`);
  });
  assert.equal(fs.existsSync(path.join(root, 'x.wav')), false);
});

test('usage errors: one line on stderr, status 1 (as in arecord), nothing recorded', {
  skip: sameOnEveryCpu('reading the command line'),
}, async () => {
  const wav = file('never.wav');
  const cases = [
    [
      ['frobnicate'],
      /^unknown command 'frobnicate'; commands: devices, record, meter, version, virtual \(see 'vantelo --help'\)$/,
    ],
    [['record', wav, '--bogus'], /^unknown option '--bogus' \(see 'vantelo record --help'\)$/],
    [
      ['record', wav, '--format', 'int8'],
      /^--format must be S16_LE, FLOAT_LE, cd or dat \(or int16, float32\), not 'int8'/,
    ],
    [['record', wav, '--seconds', 'soon'], /^--seconds must be a number of seconds or m:ss, not 'soon'/],
    [['record', wav, '--rate', 'fast'], /^--rate must be an integer, not 'fast'/],
    // Below 300 a rate is in kHz, as in arecord (-r 48): 500 Hz is neither.
    [['record', wav, '--rate', '500'], /^--rate must be between 1000 and 384000/],
    [['record', wav, '-r', '385'], /^--rate must be between 1000 and 384000, not '385'/],
    [['record', wav, '--channels', '33'], /^--channels must be between 1 and 32/],
    [['record', wav, '--device'], /^--device needs a value/],
    [['record', wav, '-s', '1.5'], /^--samples must be an integer, not '1.5'/],
    [['record', wav, '-D'], /^--device needs a value/],
    // Numbers are strict: nothing a later conversion would silently reinterpret.
    [['record', wav, '--seconds', '0x10'], /^--seconds must be a number of seconds or m:ss, not '0x10'/],
    [['record', wav, '-d', '1e3'], /^--seconds must be a number of seconds or m:ss, not '1e3'/],
    [['record', wav, '-d', '1:60'], /^--seconds must be a number of seconds or m:ss, not '1:60'/],
    [['record', wav, '-d', 'Infinity'], /^--seconds must be/],
    [['record', wav, '--rate', '4294983296'], /^--rate must be between 1000 and 384000, not '4294983296'/],
    [['record', wav, '-r', '16000.0'], /^--rate must be an integer, not '16000.0'/],
    [['record', wav, '-r', ' 16000'], /^--rate must be an integer, not ' 16000'/],
    [['record', wav, '--channels', '4294967298'], /^--channels must be between 1 and 32, not '4294967298'/],
    [['record', wav, '--frames', '0x100'], /^--frames must be an integer, not '0x100'/],
    [['record', wav, '--max-latency', '1001'], /^--max-latency must be between 0 and 1000, not '1001'/],
    [['meter', '--max-latency=-1'], /^--max-latency must be between 0 and 1000, not '-1'/],
    // Formats ALSA has that vantelo does not capture, and arecord's file types it does not write.
    ...['S24_LE', 's24_3le', 'U8', 'S16_BE', 'cdr', 'FLOAT64'].map((format) => [
      ['record', wav, '-f', format],
      new RegExp(
        `^--format ${format}: vantelo cannot capture \\w+; it captures S16_LE \\(int16\\) and FLOAT_LE \\(float32\\), and the shortcuts cd and dat`,
      ),
    ]),
    [['record', wav, '-t', 'au'], /^-t au: vantelo writes WAV or raw PCM, not Sun's \.au; use -t wav or -t raw/],
    [
      ['record', wav, '-t', 'VOC'],
      /^-t VOC: vantelo writes WAV or raw PCM, not Creative's \.voc; use -t wav or -t raw/,
    ],
    // Another format's name.
    [['record', file('x.mp3')], /x\.mp3: vantelo writes WAV or raw PCM, not \.mp3; give a \.wav or \.raw name/],
    [['record', file('x.FLAC')], /not \.flac/],
    [['record', wav, '-t', 'mp3'], /^--type must be wav or raw, not 'mp3'/],
    // An unknown index is the same kind of mistake as an unknown name.
    [
      ['record', wav, '--device', '7'],
      /^no input device has index 7; input devices: 1 "usb_left", 2 "usb_right", 3 "default"/,
    ],
    [['record', wav, '-D', '0'], /^no input device has index 0; /],
    // Names are the class's to resolve, with its messages.
    [['record', wav, '--device', 'usb'], /^"usb" matches 2 input devices: "usb_left", "usb_right"; give the id of one/],
    [
      ['record', wav, '--device', 'headset'],
      /^no input device matches "headset"; input devices: "usb_left", "usb_right", "default"/,
    ],
    [['record', wav, 'other.wav'], /^unexpected argument 'other.wav'/],
    [['meter', '--frames', '480'], /^unknown option '--frames' \(see 'vantelo meter --help'\)$/],
    [['devices', '--json=yes'], /^--json takes no value/],
  ];
  const results = await Promise.all(cases.map(([args]) => cli(args)));
  cases.forEach(([args, message], i) => {
    const { code, stdout, stderr } = results[i];
    const what = args.join(' ');
    assert.equal(code, 1, `${what}: ${stderr}`);
    assert.equal(stdout, '', what);
    assert.match(stderr, /^vantelo: [^\n]*\n$/, `${what}: one line`);
    assert.match(stderr.slice('vantelo: '.length, -1), message, what);
  });
  assert.equal(fs.existsSync(wav), false);
});

test('runtime errors: one line, status 1, no file left behind', async () => {
  const missing = await cli(['record', file('no/such/dir.wav'), '--seconds', '1']);
  assert.equal(missing.code, 1);
  assert.equal(missing.stderr, `vantelo: cannot create ${file('no/such/dir.wav')}: no such file or directory\n`);

  // No device at all: a hint of where to look.
  const empty = vmic.scenario({ devices: [{ name: 'speaker', outputOnly: true }], isolated: true });
  try {
    for (const args of [
      ['record', file('none.wav'), '-d', '1'],
      ['meter', '-d', '1'],
    ]) {
      const { code, stderr } = await empty.run(cliPath, args);
      assert.equal(code, 1, stderr);
      assert.match(
        stderr,
        /^vantelo: no input device found; connect a microphone, or check that the sound server .* 'vantelo devices'\n$/,
      );
    }
    const listing = await empty.run(cliPath, ['devices']);
    assert.equal(listing.code, 0);
    assert.match(listing.stdout, /^No input devices found\.\nConnect a microphone, or check that the sound server/);
  } finally {
    empty.cleanup();
  }
  assert.equal(fs.existsSync(file('none.wav')), false);
});

test('output that cannot be written: one line and status 1', {
  skip: sameOnEveryCpu('writing to stdout'),
}, async () => {
  const shell = (command) =>
    spawnSync('bash', ['-c', `exec "${process.execPath}" "${cliPath}" ${command}`], {
      env: scenario.env,
      encoding: 'utf8',
    });
  for (const args of ['devices', 'version', '--help', '-l', '-L', 'devices --json', 'record -D left -d 0.5 -q']) {
    const { status, stderr } = shell(`${args} > /dev/full`);
    assert.equal(status, 1, args);
    assert.equal(stderr, 'vantelo: cannot write to stdout: no space left on device\n', args);
  }
  for (const type of ['wav', 'raw']) {
    const { status, stderr } = shell(`record /dev/full -t ${type} -D left -d 0.5`);
    assert.equal(status, 1, type);
    assert.equal(stderr, 'vantelo: cannot write to /dev/full: no space left on device\n', type);
  }
  // A closed stdout: the shell's >&-.
  const closed = shell('record - -d 1 >&-');
  assert.equal(closed.status, 1);
  assert.equal(closed.stderr, 'vantelo: stdout is closed: nothing would receive the recording\n');
});

test('a disk that fills up: one line, status 1, and a valid file with the frames that fit', {
  skip: process.getuid?.() !== 0 && 'needs root, for a small tmpfs in a mount namespace of its own',
}, () => {
  const mount = path.join(work, 'small');
  fs.mkdirSync(mount);
  // 64 KiB: about 1 s of 16 kHz stereo int16 fits, of the 3 s asked for.
  const script = [
    'mount -t tmpfs -o size=64k tmpfs "$1"',
    '"$2" "$3" record "$1/x.wav" -D left -r 16000 -c 2 -d 3 -q; echo "status $?"',
    'soxi -V1 -s "$1/x.wav"; stat -c %s "$1/x.wav"',
  ].join('\n');
  const result = spawnSync(
    'unshare',
    ['-m', '--propagation', 'private', 'sh', '-c', script, 'sh', mount, process.execPath, cliPath],
    {
      env: scenario.env,
      encoding: 'utf8',
    },
  );
  assert.equal(result.stderr, `vantelo: cannot write to ${mount}/x.wav: no space left on device\n`);
  const [status, frames, size] = result.stdout.trim().split('\n');
  assert.equal(status, 'status 1');
  assert.ok(Number(frames) > 8000 && Number(frames) < 16384, `${frames} frames`);
  assert.equal(Number(size), 44 + Number(frames) * 4, 'the file ends with its data');
});

test('past 4 GiB: 90 s at 384 kHz, 32 channels, float32 from an unpaced device is RF64 with every frame', {
  // What it checks is no native code, and 4.4 GB take minutes on an emulated CPU or through the
  // sanitized addon.
  skip:
    underEmulation('4.4 GB through JavaScript on an emulated CPU take a minute') ||
    (/libasan/.test(process.env.LD_PRELOAD ?? '') && '4.4 GB through the sanitized addon take minutes') ||
    (spawnSync('ffprobe', ['-version']).status !== 0 && 'ffprobe is not installed (apt-get install ffmpeg)'),
}, async () => {
  const flood = vmic.scenario({ devices: [{ name: 'flood', signal: 'silence', paced: false }], isolated: true });
  const wav = path.join(flood.dir, 'big.wav');
  // 4.42 GB of silence, punched out of the file behind the writer.
  const stop = keepSparse(wav);
  try {
    const { code, stderr } = await flood.run(
      cliPath,
      ['record', wav, '-D', 'flood', '-r', '384000', '-c', '32', '-f', 'float32', '-d', '90'],
      { timeout: 120000 },
    );
    assert.equal(code, 0, stderr);
    assert.match(stderr, /^Recorded 90\.00 s to .* \(384000 Hz, 32 ch, float32\): 34560000 frames, /);
    const header = Buffer.alloc(16);
    const fd = fs.openSync(wav, 'r');
    fs.readSync(fd, header, 0, 16, 0);
    fs.closeSync(fd);
    assert.equal(header.toString('latin1'), 'RF64\xff\xff\xff\xffWAVEds64');
    assert.equal(fs.statSync(wav).size, 116 + 34560000 * 128);
    const probe = execFileSync('ffprobe', [
      '-v',
      'error',
      '-show_entries',
      'stream=duration_ts',
      '-of',
      'csv=p=0',
      wav,
    ]);
    assert.equal(String(probe).trim(), '34560000');
  } finally {
    stop();
    flood.cleanup();
  }
});

test('short options as arecord has them, and -l and -L to list', async () => {
  const wav = file('short.wav');
  const { code, stderr } = await cli([
    'record',
    wav,
    '-D',
    'left',
    '-r',
    '22050',
    '-c',
    '2',
    '-f',
    'FLOAT_LE',
    '-d',
    '0:00.5',
    '-q',
  ]);
  assert.equal(code, 0, stderr);
  assert.equal(stderr, '', '--quiet prints nothing');
  assert.deepEqual(soxi(wav), { rate: 22050, channels: 2, encoding: ENCODING.float32, frames: 11025, seconds: 0.5 });
  const [list, devices, pcms, recordPcms] = await Promise.all([
    cli(['-l']),
    cli(['devices']),
    cli(['-L']),
    cli(['record', '--list-pcms']),
  ]);
  assert.equal(list.stdout, devices.stdout);
  assert.equal((await cli(['record', '-l'])).stdout, devices.stdout);
  assert.equal(pcms.stdout, 'usb_left\nusb_right\ndefault\n');
  assert.equal(recordPcms.stdout, pcms.stdout);
});

test('raw PCM: by -t raw or a .raw name, to a file or stdout, the same samples as the WAV', async () => {
  const args = ['-D', 'left', '-r', '16000', '-c', '2', '-d', '0.5', '-q'];
  const named = await cli(['record', file('take.raw'), ...args]);
  assert.equal(named.code, 0, named.stderr);
  const typed = await cli(['record', file('take.data'), '-t', 'raw', ...args]);
  assert.equal(typed.code, 0, typed.stderr);
  const piped = spawnSync(process.execPath, [cliPath, 'record', '-', '-t', 'raw', ...args], {
    env: scenario.env,
    maxBuffer: 1 << 24,
  });
  assert.equal(piped.status, 0, String(piped.stderr));
  const outputs = [
    [fs.readFileSync(file('take.raw')), named.stderr],
    [fs.readFileSync(file('take.data')), typed.stderr],
    [piped.stdout, String(piped.stderr)],
  ];
  for (const [raw, stderr] of outputs) {
    assert.equal(raw.length, 8000 * 4);
    const counter = checkCounter([raw], { channels: 2 });
    assert.equal(counter.frames, 8000);
    assertGapsReported(counter, stderr, 16000);
    assert.deepEqual(counter.errors, []);
  }
});

test('valid large buffers: 65536 frames at 16 kHz for one second records one second, no false alarm', async () => {
  const wav = file('large.wav');
  const { code, stderr } = await cli([
    'record',
    wav,
    '--frames',
    '65536',
    '--rate',
    '16000',
    '--seconds',
    '1',
    '-D',
    'left',
  ]);
  assert.equal(code, 0, stderr);
  assert.match(stderr, /(^|\n)Recorded 1\.00 s .*: 16000 frames, .*, 0 frames dropped\n$/);
  assert.equal(soxi(wav).frames, 16000);
});

describe('record to a file for one second', { concurrency: true }, () => {
  const cases = [
    { name: 'int16 mono at 16 kHz', args: ['--rate', '16000'], rate: 16000, channels: 1, format: 'int16' },
    {
      name: 'float32 stereo at 48 kHz, 10 ms chunks',
      args: ['--rate', '48000', '--channels', '2', '--format', 'float32', '--frames', '480'],
      rate: 48000,
      channels: 2,
      format: 'float32',
    },
    {
      name: 'int16 stereo at 48 kHz, 64-frame chunks, woken every 20 ms',
      args: ['--rate', '48000', '--channels', '2', '--frames', '64', '--max-latency', '20'],
      rate: 48000,
      channels: 2,
      format: 'int16',
    },
    {
      name: 'int16, 3 channels at 44.1 kHz, by device name',
      args: ['--rate', '44100', '--channels', '3', '--device', 'LEFT'],
      rate: 44100,
      channels: 3,
      format: 'int16',
    },
    // The sine device by index; the device's default rate applies.
    {
      name: 'the sine device at its default rate',
      args: ['--device', '2'],
      rate: 44100,
      channels: 1,
      format: 'int16',
      sine: true,
    },
  ];
  for (const { name, args, rate, channels, format, sine } of cases) {
    test(name, async () => {
      const wav = file(`${name.replace(/\W+/g, '-')}.wav`);
      const { code, stdout, stderr, timedOut } = await cli(['record', wav, '--seconds', '1', ...args]);
      assert.equal(timedOut, false, 'the recorder exits by itself once the second is recorded');
      assert.equal(code, 0, stderr);
      assert.equal(stdout, '');
      // Not a terminal: no meter, one summary line.
      const summary = SUMMARY.exec(stderr);
      assert.ok(summary, stderr);
      assert.deepEqual(summary.slice(1, 7), ['1.00', wav, String(rate), String(channels), format, String(rate)]);
      assert.equal(summary[9], '0');

      assert.deepEqual(soxi(wav), { rate, channels, encoding: ENCODING[format], frames: rate, seconds: 1 });
      const raw = rawSamples(wav);
      if (sine) {
        // The plugin's default sine: 440 Hz at half scale.
        const { rms, crossings } = sineStats(raw);
        assert.ok(Math.abs(rms - 0.5 / Math.SQRT2) < 0.01, `rms ${rms}`);
        assert.ok(Math.abs(crossings - 440) <= 2, `${crossings} cycles`);
        assert.equal(summary[7], '-6.0');
        assert.equal(summary[8], '-9.0');
      } else {
        const counter = checkCounter([raw], { format, channels });
        assert.equal(counter.frames, rate);
        assertGapsReported(counter, stderr, rate);
        assert.deepEqual(counter.errors, []);
      }
    });
  }
});

test('record - streams a WAV on stdout that sox reads from a pipe', async () => {
  const env = scenario.env;
  const recorder = spawn(
    process.execPath,
    [cliPath, 'record', '-', '--seconds', '1', '--rate', '16000', '--channels', '2'],
    { env },
  );
  const sox = spawn('sox', ['-t', 'wav', '-', '-t', 'raw', '-'], { stdio: ['pipe', 'pipe', 'ignore'] });
  recorder.stdout.pipe(sox.stdin);
  const raw = [];
  sox.stdout.on('data', (chunk) => raw.push(chunk));
  let stderr = '';
  recorder.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const [code] = await Promise.all([
    new Promise((resolve) => recorder.on('close', resolve)),
    new Promise((resolve) => sox.on('close', resolve)),
  ]);
  assert.equal(code, 0, stderr);
  assert.match(
    stderr,
    /(^|\n)Recorded 1\.00 s to stdout \(16000 Hz, 2 ch, int16\): 16000 frames, .*, 0 frames dropped\n$/,
  );
  const counter = checkCounter([Buffer.concat(raw)], { channels: 2 });
  assert.equal(counter.frames, 16000);
  assertGapsReported(counter, stderr, 16000);
  assert.deepEqual(counter.errors, []);
});

test('record - into a reader that goes away (| head -c 100) ends at once, quietly', async () => {
  // head reads the recorder's stdout itself, so its exit closes the pipe's only reader.
  const head = spawn('head', ['-c', '100'], { stdio: ['pipe', 'pipe', 'ignore'] });
  const recorder = spawn(process.execPath, [cliPath, 'record', '-', '--seconds', '10'], {
    env: scenario.env,
    stdio: ['ignore', head.stdin, 'pipe'],
  });
  head.stdin.destroy();
  let bytes = 0;
  head.stdout.on('data', (chunk) => {
    bytes += chunk.length;
  });
  let stderr = '';
  recorder.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const code = await new Promise((resolve) => recorder.on('close', resolve));
  assert.equal(code, 0, stderr);
  assert.equal(bytes, 100);
  const summary = /^Recorded (\d+\.\d\d) s to stdout [^\n]*\n$/.exec(stderr);
  assert.ok(summary, stderr);
  // Ended by the reader's going, not by the ten seconds.
  assert.ok(Number(summary[1]) < 10, `${summary[1]} s recorded`);
});

test('record - waits for a reader that pauses, without losing audio', async () => {
  // A Node parent's pipe is non-blocking: a full pipe answers EAGAIN until the reader resumes.
  const args = ['record', '-', '--seconds', '1', '--rate', '48000', '--channels', '2', '--format', 'float32'];
  const recorder = spawn(process.execPath, [cliPath, ...args], { env: scenario.env });
  const chunks = [];
  recorder.stdout.on('data', (chunk) => chunks.push(chunk));
  recorder.stdout.pause();
  setTimeout(() => recorder.stdout.resume(), 1500);
  let stderr = '';
  recorder.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const code = await new Promise((resolve) => recorder.on('close', resolve));
  assert.equal(code, 0, stderr);
  assert.match(stderr, /: 48000 frames, .*, 0 frames dropped\n$/);
  const wav = Buffer.concat(chunks);
  const dataStart = wav.indexOf('data') + 8;
  const counter = checkCounter([wav.subarray(dataStart)], { format: 'float32', channels: 2 });
  assert.equal(counter.frames, 48000);
  assertGapsReported(counter, stderr, 48000);
  assert.deepEqual(counter.errors, []);
});

test('meter without a terminal prints one summary line', async () => {
  const { code, stdout, stderr } = await cli(['meter', '--seconds', '0.5', '--rate', '16000', '--device', 'right']);
  assert.equal(code, 0, stderr);
  assert.equal(stdout, '');
  assert.equal(
    stderr,
    'Metered 0.50 s from "usb_right" (16000 Hz, 1 ch, int16): 8000 frames, peak -6.0 dBFS, RMS -9.0 dBFS, 0 frames dropped\n',
  );
});

test('SIGINT and SIGTERM end an open-ended recording with a complete file and the summary', async () => {
  for (const signal of ['SIGINT', 'SIGTERM']) {
    const wav = file(`${signal}.wav`);
    const running = cli(['record', wav, '--rate', '16000']);
    // The signal comes once the file holds more than 3200 frames, however
    // long the start-up takes (seconds under emulation).
    const wanted = 44 + 3300 * 2;
    for (
      const end = Date.now() + vmic.HANG_GUARD_MS;
      !(fs.existsSync(wav) && fs.statSync(wav).size > wanted);
      await sleep(50)
    ) {
      if (Date.now() > end) assert.fail(`${signal}: the recording did not get under way`);
    }
    running.child.kill(signal);
    const { code, stderr, timedOut } = await running;
    assert.equal(timedOut, false, `${signal}: the recording ended at the signal`);
    assert.equal(code, 0, `${signal}: ${stderr}`);
    const summary = SUMMARY.exec(stderr);
    assert.ok(summary, stderr);
    const frames = Number(summary[6]);
    assert.ok(frames > 3200, `${signal}: ${frames} frames`);
    assert.equal(soxi(wav).frames, frames);
    const counter = checkCounter([rawSamples(wav)]);
    assert.equal(counter.frames, frames);
    assertGapsReported(counter, stderr, 16000);
  }
});

// A tmux terminal of the given size running a plain bash, with a sine
// microphone as the default device; torn down with the test.
function openTerminal(t, columns, rows) {
  const sine = vmic.scenario({ devices: [{ name: 'mic', signal: 'sine' }], default: 'mic', isolated: true });
  const socket = path.join(sine.dir, 'tmux.sock');
  const env = { ...sine.env, HISTFILE: '' };
  const tmux = (...args) => execFileSync('tmux', ['-u', '-S', socket, ...args], { encoding: 'utf8', env });
  t.after(async () => {
    spawnSync('tmux', ['-S', socket, 'kill-server'], { stdio: 'ignore' });
    // The shell may still be writing its history into the scenario's HOME as it goes.
    for (let attempt = 0; ; attempt++) {
      try {
        sine.cleanup();
        return;
      } catch (error) {
        if (attempt === 20) throw error;
        await sleep(50);
      }
    }
  });
  tmux('new-session', '-d', '-x', String(columns), '-y', String(rows), '-s', 'cli', 'bash --norc --noprofile');
  const screen = () => tmux('capture-pane', '-p', '-t', 'cli');
  const waitFor = async (what, ok) => {
    const end = Date.now() + vmic.HANG_GUARD_MS;
    while (!ok()) {
      if (Date.now() > end) assert.fail(`timed out waiting for ${what}; screen:\n${screen()}`);
      await sleep(100);
    }
  };
  return { tmux, screen, waitFor };
}

const noTmux = !has('tmux') && 'tmux is not installed, so the live meter cannot be driven through a terminal';

test('on a terminal (tmux): live meter, Ctrl-C ends the recording, the file holds the frames the summary reports', {
  skip: noTmux,
}, async (t) => {
  const { tmux, screen, waitFor } = openTerminal(t, 120, 30);
  const wav = file('terminal.wav');
  const done = file('terminal.status');

  // The raw output too, to count the redraws.
  const raw = file('terminal.raw');
  tmux('pipe-pane', '-o', '-t', 'cli', `cat > ${raw}`);
  const command = `${process.execPath} ${cliPath} record ${wav} --rate 16000 --channels 2; echo $? > ${done}`;
  const sent = Date.now();
  tmux('send-keys', '-t', 'cli', command, 'Enter');
  await waitFor('a second of meter', () => /0:01\.\d {2}Ctrl-C to stop/.test(screen()));
  const live = screen();
  assert.equal(
    tmux('display-message', '-p', '-t', 'cli', '#{cursor_flag}').trim(),
    '0',
    'cursor hidden while metering',
  );
  assert.ok(live.includes(`Recording "default" to ${wav} (16000 Hz, 2 ch, int16)`), live);
  for (const channel of ['ch1', 'ch2']) {
    // The half-scale sine: RMS solid to -9 dBFS, shaded to the -6 dBFS peak, nothing clipped.
    assert.match(live, new RegExp(`^  ${channel} │█+▒+·+│       peak  -6\\.0  rms  -9\\.[01] dBFS$`, 'm'));
  }
  assert.equal(live.split('\n').filter((line) => line.includes('│')).length, 2, 'redrawn in place, not scrolled');

  tmux('send-keys', '-t', 'cli', 'C-c');
  await waitFor('the recording to end', () => fs.existsSync(done) && fs.readFileSync(done, 'utf8').endsWith('\n'));
  const running = Date.now() - sent;
  assert.equal(fs.readFileSync(done, 'utf8'), '0\n');
  const after = tmux('capture-pane', '-p', '-J', '-t', 'cli').replace(/ +$/gm, '');
  assert.doesNotMatch(after, /\^C/, 'the echoed ^C is wiped');
  assert.equal(tmux('display-message', '-p', '-t', 'cli', '#{cursor_flag}').trim(), '1', 'cursor restored');
  const summary =
    /^Recorded (\d+\.\d\d) s to .* \(16000 Hz, 2 ch, int16\): (\d+) frames, peak -6\.0 dBFS, RMS -9\.0 dBFS, /m.exec(
      after,
    );
  assert.ok(summary, after);
  assert.match(after, /, 0 frames dropped$/m);
  const frames = Number(summary[2]);
  assert.ok(frames >= 16000, `${frames} frames`);
  const info = soxi(wav);
  assert.deepEqual(
    { frames: info.frames, rate: info.rate, channels: info.channels },
    { frames, rate: 16000, channels: 2 },
  );
  assert.equal(info.seconds.toFixed(2), summary[1]);

  // Each redraw moves the cursor back up over the meter's three lines. The
  // meter redraws on a timer of its own while it records, never once per
  // chunk: a timer fires no more often than it is set to (every 55 ms)
  // however slow the machine, and 20 ms chunks would come more often.
  const redraws = fs.readFileSync(raw, 'latin1').split('\x1b[3A').length - 1;
  assert.ok(redraws >= 2, `${redraws} redraws: the meter moved while recording`);
  assert.ok(redraws <= running / 50 + 2, `${redraws} redraws in the ${running} ms the command ran`);
});

test('on a narrow terminal (tmux, 50 columns): the meter fits, redraws in place, and redraws cleanly on resize', {
  skip: noTmux,
}, async (t) => {
  const { tmux, screen, waitFor } = openTerminal(t, 50, 20);
  const done = file('narrow.status');
  tmux('send-keys', '-t', 'cli', 'clear', 'Enter');
  // Long enough that the resizes below land while it meters, however slow the
  // machine; Ctrl-C ends it after them.
  tmux('send-keys', '-t', 'cli', `${process.execPath} ${cliPath} meter -c 2 -d 600; echo $? > ${done}`, 'Enter');
  const meterLines = (text) => text.split('\n').filter((line) => /^ *ch[12] /.test(line));
  const check = (columns, what) => {
    const text = screen();
    // From the title down: the command line above it is the shell's.
    const lines = text.split('\n').slice(text.split('\n').findIndex((line) => line.startsWith('Metering')));
    // The title is printed once and may wrap; the lines redrawn must not.
    const redrawn = lines.filter((line) => /^ *ch[12] |left$/.test(line));
    assert.ok(
      redrawn.every((line) => line.length < columns),
      `${what}: a line is ${columns} columns or more:\n${text}`,
    );
    assert.equal(meterLines(text).length, 2, `${what}: drawn once, in place:\n${text}`);
    assert.equal(lines.filter((line) => line.startsWith('Metering')).length, 1, `${what}: one title:\n${text}`);
    assert.equal(lines.filter((line) => /left$/.test(line)).length, 1, `${what}: one status line:\n${text}`);
  };
  await waitFor('the meter', () => /0:01\.\d \/ 10:00\.0/.test(screen()));
  check(50, 'at 50 columns');
  for (const line of meterLines(screen())) assert.match(line, /^ch[12] │[█▒·]+│ +-6\.0 +-9\.[01]$/);
  // The redraw for a new width shows on the screen: the meter fits it, and
  // when it widens, the words come back.
  const roomy = /peak {2}-6\.0 {2}rms {2}-9\.[01] dBFS$/;
  const redrawnFor = (columns, what, shown = () => true) =>
    waitFor(`the redraw ${what}`, () => {
      try {
        check(columns, what);
      } catch {
        return false;
      }
      return shown();
    });
  tmux('resize-window', '-t', 'cli', '-x', '40');
  await redrawnFor(40, 'shrunk to 40 columns');
  tmux('resize-window', '-t', 'cli', '-x', '100');
  await redrawnFor(100, 'widened to 100 columns', () => roomy.test(meterLines(screen())[0]));
  tmux('send-keys', '-t', 'cli', 'C-c');
  await waitFor('the end', () => fs.existsSync(done) && fs.readFileSync(done, 'utf8').endsWith('\n'));
  assert.equal(fs.readFileSync(done, 'utf8'), '0\n');
});

test('the demo records three seconds of the virtual microphone into ./demo.wav', async () => {
  const cwd = fs.mkdtempSync(path.join(work, 'demo-'));
  const demo = spawn(process.execPath, [path.join(root, 'tools', 'demo.js')], {
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  demo.stdout.on('data', (chunk) => {
    stdout += chunk;
  });
  demo.stderr.on('data', (chunk) => {
    stderr += chunk;
  });
  const code = await new Promise((resolve) => demo.on('close', resolve));
  assert.equal(code, 0, stderr);
  const wav = path.join(cwd, 'demo.wav');
  assert.match(stderr, /^Recorded 3\.00 s to .*demo\.wav \(16000 Hz, 1 ch, int16\): 48000 frames, /m);
  assert.match(stdout, /npx vantelo record mic\.wav --seconds 5/);
  assert.match(stdout, /npx vantelo devices/);
  assert.deepEqual(soxi(wav), { rate: 16000, channels: 1, encoding: ENCODING.int16, frames: 48000, seconds: 3 });
  const { rms } = sineStats(rawSamples(wav));
  assert.ok(rms > 0.01, `the recording is not silent (rms ${rms})`);
});
