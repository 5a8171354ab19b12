'use strict';
// `vantelo record FILE|-`: a WAV file with exact sizes, raw PCM, or either as a stream on stdout.
const path = require('node:path');
const { UsageError, integer, choice, RANGES, CAPTURE_OPTIONS, CAPTURE_HELP, captureSettings } = require('./args');
const { CODES, withCode } = require('../errors');
const { runCapture } = require('./recorder');
const { stdoutWasClosed } = require('./output');

const name = 'record';
const summary = 'record to a WAV or raw PCM file, or to stdout';
const positionals = 1;
// Short options as arecord has them, and arecord's long names where ours differ.
const options = {
  ...CAPTURE_OPTIONS,
  frames: { type: 'string' },
  type: { type: 'string', short: 't' },
  'file-type': { type: 'string' },
  quiet: { type: 'boolean', short: 'q' },
  list: { type: 'boolean', short: 'l' },
  'list-pcms': { type: 'boolean', short: 'L' },
  help: { type: 'boolean', short: 'h' },
};
const help = `Usage: vantelo record [FILE|-] [options]

Records from an input device into FILE, or to stdout without one (or with -):
a WAV file by default, raw PCM (the samples alone, interleaved, little-endian)
with -t raw or a .raw name. Without --seconds it records until Ctrl-C or
SIGTERM; either way the file is complete, with its sizes filled in (RF64 past
4 GiB). A second Ctrl-C ends at once. On a terminal a live level meter is shown
on stderr; otherwise one summary line is printed at the end. Audio the device
loses (an overrun) is reported on stderr as it happens, as arecord does, and in
the summary. If the device stops delivering audio, the recording ends there,
with everything captured so far, and the status is 1. The options follow
arecord's.

Options:
${CAPTURE_HELP}
  -t, --type T      wav or raw (default: from FILE's name: .raw is raw, otherwise
                    wav); also --file-type
      --frames N    frames per captured chunk, ${RANGES.frames.join(' to ')} (default: 20 ms of audio)
  -q, --quiet       no meter and no summary; errors only
  -l, --list        list the input devices and exit
  -L, --list-pcms   list the PCM names -D takes and exit
  -h, --help        show this help

Examples:
  vantelo record mic.wav -d 5
  vantelo record -f cd -d 10 > take.wav
  vantelo record -r 48000 -c 2 | sox -t wav - -n stat
  vantelo record take.raw -r 16000 -f S16_LE
`;

// Names whose extension promises a format this command does not write.
const OTHER_FORMATS = new Set([
  'mp3',
  'mp2',
  'flac',
  'ogg',
  'oga',
  'opus',
  'spx',
  'm4a',
  'mp4',
  'aac',
  'wma',
  'webm',
  'mka',
  'mkv',
  'aif',
  'aiff',
  'aifc',
  'au',
  'snd',
  'caf',
  'w64',
  'rf64',
  'voc',
  'amr',
  'gsm',
  'wv',
  'ape',
  'ac3',
  'sph',
]);

// -t as arecord reads it, in any case; arecord's other two types are refused by name.
const OTHER_TYPES = { au: "Sun's .au", voc: "Creative's .voc" };

function fileType(text) {
  if (text === undefined) return undefined;
  const type = text.trim().toLowerCase();
  if (type === 'wav' || type === 'raw') return type;
  if (Object.hasOwn(OTHER_TYPES, type)) {
    const error = new UsageError(
      `-t ${text}: vantelo writes WAV or raw PCM, not ${OTHER_TYPES[type]}; use -t wav or -t raw`,
      name,
    );
    error.code = CODES.FILE_TYPE_UNSUPPORTED;
    throw error;
  }
  return choice('--type', type, ['wav', 'raw']);
}

/**
 * 'wav' or 'raw': -t when given (whatever the name says, as in arecord), otherwise from the
 * file's name, where a name that promises another format is refused.
 */
function outputType(output, type) {
  if (type !== undefined) return type;
  let fromName = null;
  if (output !== '-') {
    const extension = path.extname(output).slice(1).toLowerCase();
    if (extension === 'wav' || extension === 'wave') fromName = 'wav';
    else if (extension === 'raw' || extension === 'pcm') fromName = 'raw';
    else if (OTHER_FORMATS.has(extension)) {
      throw new UsageError(
        `${output}: vantelo writes WAV or raw PCM, not .${extension}; give a .wav or .raw name`,
        name,
      );
    }
  }
  return fromName ?? 'wav';
}

function settings({ values, positionals: [file], tokens }, io) {
  // No file means stdout, as in arecord.
  const output = file ?? '-';
  const typeText = tokens.filter((token) => token.name === 'type' || token.name === 'file-type').at(-1)?.value;
  const type = outputType(output, fileType(typeText));
  if (output === '-' && io.stdout.isTTY) {
    throw new UsageError('refusing to write audio data to a terminal; redirect stdout, or give a file name', name);
  }
  const chosen = {
    command: name,
    output,
    type,
    ...captureSettings(values, tokens),
    framesPerBuffer: integer('--frames', values.frames, ...RANGES.frames),
  };
  if (output === '-' && io.stdout === process.stdout && stdoutWasClosed()) {
    throw withCode(new Error('stdout is closed: nothing would receive the recording'), CODES.OUTPUT_FAILED);
  }
  return chosen;
}

async function run(parsed, io) {
  if (parsed.values.list) return require('./devices').run({ values: {}, positionals: [] }, io);
  if (parsed.values['list-pcms']) return require('./devices').listPcms(io);
  const chosen = settings(parsed, io);
  const target = chosen.output === '-' ? 'stdout' : chosen.output;
  return runCapture(io, {
    ...chosen,
    title: (device, shape) => `Recording ${device} to ${target} (${shape})`,
    verb: 'Recorded',
    destination: () => `to ${target}`,
  });
}

module.exports = { name, summary, positionals, options, help, run, outputType };
