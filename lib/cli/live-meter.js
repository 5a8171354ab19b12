'use strict';
// The live level meter of `record` and `meter` on a terminal: per channel, a
// bar of RMS (solid) and peak (shaded) in dBFS with a clip marker and the two
// numbers, then the elapsed time and, for a timed capture, a progress bar. It
// is redrawn in place about 18 times a second on stderr, because stdout may
// carry the WAV data.
const { formatDbfs, meterBar } = require('./render');

const REDRAW_MS = 55;
const FLOOR_DBFS = -60;
// Peaks last 55 ms; letting the display fall back slowly makes them readable.
const FALL_DB_PER_SECOND = 20;
const CLIP_HOLD_MS = 1500;
const BAR_MAX = 60;
const BAR_MIN = 4;
// Below this many columns for the bar, the numbers lose their labels.
const BAR_ROOMY = 16;

const CSI = '\x1b[';
const HIDE_CURSOR = `${CSI}?25l`;
const SHOW_CURSOR = `${CSI}?25h`;
const CLEAR_LINE = `${CSI}2K`;
const CLEAR_BELOW = `${CSI}J`;
const SGR = {
  reset: `${CSI}0m`,
  dim: `${CSI}2m`,
  green: `${CSI}32m`,
  yellow: `${CSI}33m`,
  red: `${CSI}31m`,
  clip: `${CSI}1;7;31m`,
};

/** Seconds as m:ss.t (h:mm:ss.t from an hour on). */
function clock(seconds) {
  const tenths = Math.max(0, Math.floor(seconds * 10 + 1e-9));
  const hours = Math.floor(tenths / 36000);
  const minutes = Math.floor(tenths / 600) % 60;
  const wholeSeconds = Math.floor(tenths / 10) % 60;
  const ss = `${String(wholeSeconds).padStart(2, '0')}.${tenths % 10}`;
  return hours > 0 ? `${hours}:${String(minutes).padStart(2, '0')}:${ss}` : `${minutes}:${ss}`;
}

// Columns a line takes on the terminal: its text without the colour sequences.
function visibleLength(text) {
  // biome-ignore lint/suspicious/noControlCharactersInRegex: ESC starts every colour sequence
  return text.replace(/\x1b\[[0-9;?]*[A-Za-z]/g, '').length;
}

function zone(dbfs) {
  if (dbfs > -6) return 'red';
  if (dbfs > -18) return 'yellow';
  return 'green';
}

class LiveMeter {
  #stream;
  #capture;
  #title;
  #hint;
  #color;
  #timer = null;
  #linesDrawn = 0;
  /** Visible lengths of what is on the screen, title first, to undo it after a resize. */
  #drawnLengths = [];
  /** The terminal's width when the meter was last drawn. */
  #drawnColumns = 0;
  #onResize = () => this.#redrawAfterResize();
  #lastFrames = -1;
  /** The lines printed above the meter, to redraw after a resize. */
  #notes = [];
  #lastDraw = 0;
  #display;
  #restoreCursor = () => this.#stream.write(SHOW_CURSOR);

  /**
   * @param {import('node:tty').WriteStream} stream a terminal
   * @param {import('./recorder').Recorder} capture
   * @param {object} text
   * @param {string} text.title printed once, above the meter
   * @param {string} text.hint shown on the status line of an untimed capture
   */
  constructor(stream, capture, { title, hint }) {
    this.#stream = stream;
    this.#capture = capture;
    this.#title = title;
    this.#hint = hint;
    this.#color = typeof stream.hasColors === 'function' && stream.hasColors();
    this.#display = Array.from({ length: capture.channels }, () => ({ peak: -Infinity, rms: -Infinity, clipUntil: 0 }));
  }

  start() {
    // A crash must not leave the terminal without a cursor.
    process.on('exit', this.#restoreCursor);
    this.#stream.on('resize', this.#onResize);
    this.#stream.write(`${HIDE_CURSOR}${this.#title}\n`);
    this.#lastDraw = Date.now();
    this.#draw();
    this.#timer = setInterval(() => this.#draw(), REDRAW_MS);
  }

  /** Prints `line` above the meter (below the title and earlier lines), which is redrawn below it. */
  note(line) {
    if (this.#timer === null) {
      this.#stream.write(`${line}\n`);
      return;
    }
    const up = this.#linesDrawn > 0 ? `${CSI}${this.#linesDrawn}A` : '';
    this.#stream.write(`${up}\r${CLEAR_BELOW}${line}\n`);
    this.#notes.push(line);
    this.#linesDrawn = 0;
    this.#draw();
  }

  /** Shows the cursor again, for a moment when the process may end without finish(). */
  restoreCursor() {
    this.#stream.write(SHOW_CURSOR);
  }

  // The terminal's width now, asked of the terminal itself: Node updates `columns` only when it
  // handles SIGWINCH, and a redraw may come first (on a busy machine, often).
  #columns() {
    const size = typeof this.#stream.getWindowSize === 'function' ? this.#stream.getWindowSize() : null;
    return size?.[0] || this.#stream.columns || 80;
  }

  #redrawAfterResize() {
    if (this.#timer === null || this.#columns() === this.#drawnColumns) return;
    this.#draw();
  }

  // A narrower terminal rewraps what is on it: each old line now takes as many rows as its length
  // needs. Going back over all of them, title included, leaves no debris for the fresh drawing.
  #undoForWidth(columns) {
    const title = visibleLength(this.#title);
    const rows = [title, ...this.#notes.map(visibleLength), ...this.#drawnLengths].reduce(
      (sum, length) => sum + Math.max(1, Math.ceil(length / columns)),
      0,
    );
    const above = [this.#title, ...this.#notes].map((line) => `${line}\n`).join('');
    this.#stream.write(`${CSI}${rows}A\r${CLEAR_BELOW}${above}`);
    this.#linesDrawn = 0;
  }

  /** Draws the final state and gives the cursor back; the summary goes below. */
  finish() {
    if (this.#timer === null) return;
    clearInterval(this.#timer);
    this.#timer = null;
    this.#stream.off('resize', this.#onResize);
    this.#draw();
    this.#stream.write(SHOW_CURSOR);
    process.off('exit', this.#restoreCursor);
  }

  #update(now) {
    const dt = (now - this.#lastDraw) / 1000;
    this.#lastDraw = now;
    const frames = this.#capture.framesRecorded;
    // No new audio since the last redraw (the device delivers in larger chunks): hold the display.
    if (frames === this.#lastFrames) return;
    this.#lastFrames = frames;
    const levels = this.#capture.meter.read();
    levels.forEach((level, channel) => {
      const shown = this.#display[channel];
      const fall = FALL_DB_PER_SECOND * dt;
      shown.peak = Math.max(level.peakDbfs, shown.peak - fall);
      shown.rms = Math.max(level.rmsDbfs, shown.rms - fall);
      // Below the bar's floor there is nothing left to show falling: show the level itself.
      if (shown.peak < FLOOR_DBFS - 40) shown.peak = level.peakDbfs;
      if (shown.rms < FLOOR_DBFS - 40) shown.rms = level.rmsDbfs;
      if (level.clipped > 0) shown.clipUntil = now + CLIP_HOLD_MS;
    });
  }

  #paint(text, color) {
    return this.#color && color && text !== '' ? `${SGR[color]}${text}${SGR.reset}` : text;
  }

  // RMS solid, from there to the peak shaded, coloured by where each column lies on the scale.
  #levelBar(shown, width) {
    const rms = meterBar(shown.rms, width, { floor: FLOOR_DBFS });
    const peak = meterBar(shown.peak, width, { floor: FLOOR_DBFS });
    let out = '';
    let run = '';
    let runColor = null;
    for (let column = 0; column < width; column++) {
      const lit = rms[column] === '█' ? '█' : peak[column] === '█' ? '▒' : null;
      const color = lit ? zone(FLOOR_DBFS + ((column + 0.5) / width) * -FLOOR_DBFS) : 'dim';
      if (color !== runColor) {
        out += this.#paint(run, runColor);
        run = '';
        runColor = color;
      }
      run += lit ?? '·';
    }
    return out + this.#paint(run, runColor);
  }

  #lines(now, columns) {
    const capture = this.#capture;
    const rows = this.#stream.rows || 24;
    const labelWidth = `ch${capture.channels}`.length;
    // One column is kept free so that a line never wraps. Label, bar, clip marker and the numbers;
    // on a narrow terminal the numbers lose their words and the indent goes.
    const roomy = 2 + labelWidth + 2 + 2 + 4 + 2 + 'peak -00.0  rms -00.0 dBFS'.length;
    const compact = labelWidth + 2 + 2 + 4 + 1 + '-00.0 -00.0'.length;
    const wide = columns - 1 - roomy >= BAR_ROOMY;
    const width = Math.max(BAR_MIN, Math.min(BAR_MAX, columns - 1 - (wide ? roomy : compact)));
    const indent = wide ? '  ' : '';

    const lines = [];
    const room = Math.max(1, rows - 4);
    const shownChannels = capture.channels <= room ? capture.channels : room - 1;
    for (let channel = 0; channel < shownChannels; channel++) {
      const shown = this.#display[channel];
      const clip = now < shown.clipUntil ? this.#paint('CLIP', 'clip') : '    ';
      const numbers = wide
        ? `  peak ${formatDbfs(shown.peak)}  rms ${formatDbfs(shown.rms)} dBFS`
        : ` ${formatDbfs(shown.peak)} ${formatDbfs(shown.rms)}`;
      lines.push(
        `${indent}${`ch${channel + 1}`.padEnd(labelWidth)} │${this.#levelBar(shown, width)}│ ${clip}${numbers}`,
      );
    }
    if (shownChannels < capture.channels)
      lines.push(`${indent}… and ${capture.channels - shownChannels} more channels`);

    const elapsed = capture.secondsRecorded;
    let status;
    if (capture.limitFrames === Infinity) {
      status = `${indent}${clock(elapsed)}  ${this.#hint}`;
    } else {
      const total = capture.limitFrames / capture.sampleRate;
      const fraction = Math.min(1, capture.framesRecorded / capture.limitFrames);
      const left = Math.max(0, total - elapsed);
      const head = `${indent}${clock(elapsed)} / ${clock(total)}  `;
      const tail = ` ${String(Math.floor(fraction * 100)).padStart(3)}%  ${clock(left)} left`;
      const progressWidth = Math.max(0, Math.min(width, 40, columns - 1 - head.length - tail.length - 2));
      const filled = Math.round(fraction * progressWidth);
      const progress = '█'.repeat(filled) + this.#paint('·'.repeat(progressWidth - filled), 'dim');
      status = progressWidth >= 4 ? `${head}│${progress}│${tail}` : `${head.trimEnd()}${tail}`;
    }
    if (capture.framesLost > 0) {
      const lost = `  ${capture.framesLost} frames lost`;
      if (visibleLength(status) + lost.length < columns) status += this.#paint(lost, 'yellow');
    }
    if (capture.framesDropped > 0) {
      const dropped = `  ${capture.framesDropped} frames dropped`;
      if (visibleLength(status) + dropped.length < columns) status += this.#paint(dropped, 'yellow');
    }
    lines.push(status);
    return lines;
  }

  #draw() {
    const now = Date.now();
    this.#update(now);
    const columns = this.#columns();
    if (this.#linesDrawn > 0 && this.#drawnColumns !== 0 && columns !== this.#drawnColumns) this.#undoForWidth(columns);
    const lines = this.#lines(now, columns);
    // Back to the top of the meter, each line cleared and rewritten, and anything below (a ^C
    // echoed by the terminal) wiped; the cursor rests on the line after the meter.
    const up = this.#linesDrawn > 0 ? `${CSI}${this.#linesDrawn}A` : '';
    const body = lines.map((line) => `\r${CLEAR_LINE}${line}\n`).join('');
    this.#stream.write(`${up}${body}\r${CLEAR_BELOW}`);
    this.#linesDrawn = lines.length;
    this.#drawnLengths = lines.map(visibleLength);
    this.#drawnColumns = columns;
  }
}

/** A live meter on `stream` when it is a terminal that can take cursor movement, else null. */
function createLiveMeter(stream, capture, text) {
  if (!stream.isTTY || process.env.TERM === 'dumb') return null;
  return new LiveMeter(stream, capture, text);
}

module.exports = { createLiveMeter, clock };
