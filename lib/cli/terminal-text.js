'use strict';
// Text from outside (device names come from ALSA's configuration and from drivers) as it may
// reach a terminal: control characters escaped, so that no escape sequence in a name can move
// the cursor, recolour or clear the screen, and widths in terminal columns, so that columns line
// up with CJK and emoji in names.

// C0 and C1 controls and DEL, the line and paragraph separators, and the bidirectional controls
// that would reorder what follows them on the screen.
const UNSAFE = /[\p{Cc}\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/gu;

/**
 * `text` with every control character written as an escape: `\x1b` for ESC, `\n` for a line
 * feed, `\u{202e}` for a bidirectional override.
 * @param {string} text
 * @returns {string}
 */
function printable(text) {
  return String(text).replace(UNSAFE, (char) => {
    const code = char.codePointAt(0);
    if (char === '\n') return '\\n';
    if (char === '\r') return '\\r';
    if (char === '\t') return '\\t';
    return code < 0x100 ? `\\x${code.toString(16).padStart(2, '0')}` : `\\u{${code.toString(16)}}`;
  });
}

// East Asian Wide and Fullwidth code points (Unicode's EastAsianWidth.txt, W and F), as
// terminals and wcwidth() count them: two columns each.
const WIDE = [
  [0x1100, 0x115f],
  [0x231a, 0x231b],
  [0x2329, 0x232a],
  [0x2e80, 0x303e],
  [0x3041, 0x33ff],
  [0x3400, 0x4dbf],
  [0x4e00, 0x9fff],
  [0xa000, 0xa4cf],
  [0xa960, 0xa97f],
  [0xac00, 0xd7a3],
  [0xf900, 0xfaff],
  [0xfe10, 0xfe19],
  [0xfe30, 0xfe6f],
  [0xff00, 0xff60],
  [0xffe0, 0xffe6],
  [0x16fe0, 0x16fe4],
  [0x17000, 0x18cff],
  [0x1b000, 0x1b2ff],
  [0x1f200, 0x1f2ff],
  [0x20000, 0x2fffd],
  [0x30000, 0x3fffd],
];

function isWide(code) {
  for (const [first, last] of WIDE) {
    if (code < first) return false;
    if (code <= last) return true;
  }
  return false;
}

const ZERO_WIDTH = /^[\p{Mn}\p{Me}\p{Cf}\u200b\u1160-\u11ff]+$/u;
const EMOJI = /\p{Emoji_Presentation}|\p{Extended_Pictographic}\ufe0f/u;
const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });

/**
 * The columns `text` takes on a terminal: per grapheme cluster (a letter with its accents, an
 * emoji with its modifiers or joined parts), 2 for wide characters and emoji, 0 for combining
 * marks alone, 1 otherwise. Control characters should be escaped first (see printable).
 * @param {string} text
 * @returns {number}
 */
function displayWidth(text) {
  let width = 0;
  for (const { segment } of segmenter.segment(text)) {
    if (ZERO_WIDTH.test(segment)) continue;
    width += EMOJI.test(segment) || isWide(segment.codePointAt(0)) ? 2 : 1;
  }
  return width;
}

/** `text` padded with spaces to `width` columns: on the right (left-aligned) or on the left. */
function pad(text, width, { right = false } = {}) {
  const fill = ' '.repeat(Math.max(0, width - displayWidth(text)));
  return right ? fill + text : text + fill;
}

module.exports = { printable, displayWidth, pad };
