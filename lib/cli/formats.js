'use strict';
// -f as arecord reads it: ALSA's names of sample formats, in any case, with ALSA's short aliases
// (S16, FLOAT) and descriptions ("Signed 16 bit Little Endian"), and the shortcuts cd and dat,
// which set the rate and the channels too. vantelo captures two of ALSA's formats; every other
// name ALSA knows is refused with a message that says which ones it can, as is a name ALSA
// does not know.

/** The formats vantelo captures, by ALSA's name. */
const CAPTURED = { S16_LE: 'int16', FLOAT_LE: 'float32' };

// Every format name of snd_pcm_format_name(), so that a format we cannot capture is told apart
// from a typo.
const ALSA_FORMATS = [
  'S8',
  'U8',
  'S16_LE',
  'S16_BE',
  'U16_LE',
  'U16_BE',
  'S24_LE',
  'S24_BE',
  'U24_LE',
  'U24_BE',
  'S32_LE',
  'S32_BE',
  'U32_LE',
  'U32_BE',
  'FLOAT_LE',
  'FLOAT_BE',
  'FLOAT64_LE',
  'FLOAT64_BE',
  'IEC958_SUBFRAME_LE',
  'IEC958_SUBFRAME_BE',
  'MU_LAW',
  'A_LAW',
  'IMA_ADPCM',
  'MPEG',
  'GSM',
  'S20_LE',
  'S20_BE',
  'U20_LE',
  'U20_BE',
  'SPECIAL',
  'S24_3LE',
  'S24_3BE',
  'U24_3LE',
  'U24_3BE',
  'S20_3LE',
  'S20_3BE',
  'U20_3LE',
  'U20_3BE',
  'S18_3LE',
  'S18_3BE',
  'U18_3LE',
  'U18_3BE',
  'G723_24',
  'G723_24_1B',
  'G723_40',
  'G723_40_1B',
  'DSD_U8',
  'DSD_U16_LE',
  'DSD_U32_LE',
  'DSD_U16_BE',
  'DSD_U32_BE',
];

// Other spellings, each of one ALSA format: ALSA's native-endian aliases (little-endian here),
// the descriptions arecord prints for the two captured formats, and our own and sox's names.
const SPELLINGS = {
  S16: 'S16_LE',
  U16: 'U16_LE',
  S24: 'S24_LE',
  U24: 'U24_LE',
  S32: 'S32_LE',
  U32: 'U32_LE',
  FLOAT: 'FLOAT_LE',
  FLOAT64: 'FLOAT64_LE',
  IEC958_SUBFRAME: 'IEC958_SUBFRAME_LE',
  S20: 'S20_LE',
  U20: 'U20_LE',
  'SIGNED 16 BIT LITTLE ENDIAN': 'S16_LE',
  'FLOAT 32 BIT LITTLE ENDIAN': 'FLOAT_LE',
  INT16: 'S16_LE',
  FLOAT32: 'FLOAT_LE',
  FLOAT32_LE: 'FLOAT_LE',
  F32: 'FLOAT_LE',
};

/** arecord's shortcuts: a format with its rate and channels. cdr is big-endian. */
const SHORTCUTS = {
  CD: { alsa: 'S16_LE', sampleRate: 44100, channels: 2 },
  DAT: { alsa: 'S16_LE', sampleRate: 48000, channels: 2 },
  CDR: { alsa: 'S16_BE', sampleRate: 44100, channels: 2 },
};

const CAN =
  'S16_LE (int16) and FLOAT_LE (float32), and the shortcuts cd and dat (S16_LE, stereo, at 44100 and 48000 Hz)';

/** The ALSA name of a sample format of ours: 'int16' → 'S16_LE'. */
function alsaName(format) {
  return Object.keys(CAPTURED).find((name) => CAPTURED[name] === format);
}

/**
 * What `-f text` asks for.
 * @param {string} text
 * @returns {{ format: 'int16' | 'float32', sampleRate?: number, channels?: number } | { refused: string } | null}
 *   the format (with a shortcut's rate and channels); `refused` for a format ALSA knows that
 *   vantelo cannot capture; null for a name ALSA does not know
 */
function lookUp(text) {
  const key = text.trim().toUpperCase();
  const shortcut = SHORTCUTS[key];
  const alsa = shortcut?.alsa ?? SPELLINGS[key] ?? (ALSA_FORMATS.includes(key) ? key : null);
  if (alsa === null) return null;
  if (!Object.hasOwn(CAPTURED, alsa)) return { refused: alsa };
  const format = CAPTURED[alsa];
  return shortcut ? { format, sampleRate: shortcut.sampleRate, channels: shortcut.channels } : { format };
}

/**
 * The rate and channels that `-f text` sets when it is one of arecord's shortcuts (cd, dat, cdr),
 * or null.
 * @param {string} text
 * @returns {{ sampleRate: number, channels: number } | null}
 */
function shortcut(text) {
  return SHORTCUTS[String(text).trim().toUpperCase()] ?? null;
}

module.exports = { lookUp, shortcut, alsaName, CAN };
