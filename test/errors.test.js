'use strict';
// The package's errors: every one has a code from the README's table; the
// class's own keep their messages and no code, and are recognised, with their
// code, by those messages; PortAudio's error numbers are PortAudio's own.
const { describe, test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { CODES, PORTAUDIO_ERRORS } = require('../lib/errors');
const publicErrors = require('../lib/codes');
const { addErrorCode, resolveCaptureOptions } = require('../lib/options');
const { createWavFileWriter, wavHeader, channelMask, createWavStream } = require('../lib/wav');
const { createLevelMeter } = require('../lib/levels');
const { samples, bytesPerSample } = require('../lib/samples');
const { formatDbfs, meterBar } = require('../lib/cli/render');
const { choice, resolve } = require('../tools/build/portaudio-flags');
const { underEmulation } = require('./helpers/timing');

const root = path.resolve(__dirname, '..');
const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
const errorsSection = readme.slice(readme.indexOf('\n## Errors\n'), readme.indexOf('\n## Quiet by default'));
// The rows of the README's tables in that section: [first cell, ..., last cell].
const rows = (header) => {
  const start = errorsSection.indexOf(header);
  const table = errorsSection.slice(start).split('\n\n')[0];
  return table
    .split('\n')
    .slice(2)
    .filter((line) => line.startsWith('|'))
    .map((line) => line.split(' | ').map((cell) => cell.replace(/^\| ?| ?\|$/g, '').trim()));
};

test('the README lists every code of the package, once, and no other', () => {
  const listed = rows('| code | what |').map(([code]) => code.replace(/^`(.*)`$/, '$1'));
  assert.deepEqual(listed, Object.values(CODES));
});

test("the class's own errors, as the README lists them, are recognised by their messages, with a listed code", () => {
  const classRows = rows('| when | kind | message |');
  assert.ok(classRows.length >= 13);
  for (const [, kind, cell] of classRows) {
    // A whole message in backticks, or a prefix that PortAudio's text follows.
    const [, message, withText] = /^`([^`]*)`( \+ .*)?$/.exec(cell);
    const error = new globalThis[kind](withText ? `${message}Invalid sample rate` : message);
    addErrorCode(error);
    assert.ok(Object.values(CODES).includes(error.code), `${cell}: ${error.code}`);
    if (withText) assert.deepEqual([error.portaudioError, error.portaudioErrorText], [-9997, 'Invalid sample rate']);
  }
  // Other errors, and errors that have a code, are left as they are.
  for (const other of [new Error('something else'), Object.assign(new Error('x'), { code: 'ENOENT' }), 'text', null]) {
    const before = other instanceof Error ? { ...other } : other;
    assert.equal(addErrorCode(other), other);
    if (other instanceof Error) assert.deepEqual({ ...other }, before);
  }
});

describe('every error of the package has a code', () => {
  const cases = {
    'resolveCaptureOptions({ channels: 0 })': () => resolveCaptureOptions({ channels: 0 }),
    "resolveCaptureOptions({ format: 'f32' })": () => resolveCaptureOptions({ format: 'f32' }),
    'wavHeader({ dataBytes: -1 })': () => wavHeader({ dataBytes: -1 }),
    'wavHeader({ dataBytes: 3 })': () => wavHeader({ dataBytes: 3 }),
    'wavHeader({ sampleRate: 1 })': () => wavHeader({ sampleRate: 1 }),
    "createWavFileWriter('')": () => createWavFileWriter(''),
    'createWavStream({ channels: 33 })': () => createWavStream({ channels: 33 }),
    'channelMask(1.5)': () => channelMask(1.5),
    'channelMask(33)': () => channelMask(33),
    'createLevelMeter({ channels: 0 })': () => createLevelMeter({ channels: 0 }),
    "createLevelMeter().push('x')": () => createLevelMeter().push('x'),
    'createLevelMeter({ channels: 2 }).push(3 bytes)': () => createLevelMeter({ channels: 2 }).push(Buffer.alloc(3)),
    "samples('x', 'int16')": () => samples('x', 'int16'),
    "samples(3 bytes, 'int16')": () => samples(Buffer.alloc(3), 'int16'),
    "bytesPerSample('int8')": () => bytesPerSample('int8'),
    "formatDbfs('0')": () => formatDbfs('0'),
    'meterBar(0, -1)': () => meterBar(0, -1),
  };
  for (const [call, fn] of Object.entries(cases)) {
    test(call, () => {
      assert.throws(fn, (error) => error instanceof Error && publicErrors.isVanteloError(error));
    });
  }
});

describe("vantelo/errors: isVanteloError tells the package's errors by code", () => {
  const stopped = Object.assign(new Error('the device stopped delivering audio'), {
    code: CODES.DEVICE_STOPPED,
    portaudioError: -9985,
  });
  const { Script } = require('node:vm');
  const otherRealm = new Script("Object.assign(new Error('x'), { code: 'ERR_VANTELO_USAGE' })").runInNewContext();
  // [what, error, code given, expected]
  const cases = [
    ['a device-stopped error', stopped, undefined, true],
    ['a device-stopped error, by its code', stopped, CODES.DEVICE_STOPPED, true],
    ['a device-stopped error, by another code', stopped, CODES.OPEN_FAILED, false],
    ['an error of another realm', otherRealm, CODES.USAGE, true],
    ["a system error's code", Object.assign(new Error('x'), { code: 'ENOENT' }), undefined, false],
    ['an error without a code', new RangeError('sampleRate must be between 1000 and 384000'), undefined, false],
    ['a plain object with a code', { code: CODES.DEVICE_STOPPED, message: 'x' }, undefined, false],
    ['null', null, undefined, false],
    ['a string', CODES.DEVICE_STOPPED, undefined, false],
  ];
  for (const [what, error, code, expected] of cases) {
    test(what, () => assert.equal(publicErrors.isVanteloError(error, code), expected));
  }
  test('a code the package does not have is a mistake, not false', () => {
    for (const code of ['ERR_VANTELO_DEVICE_GONE', 'DEVICE_STOPPED', null, 7])
      assert.throws(
        () => publicErrors.isVanteloError(stopped, code),
        (error) => error instanceof TypeError && error.code === CODES.INVALID_ARGUMENT,
      );
  });
  test("CODES is the package's own table, and the types list the same codes", () => {
    assert.equal(publicErrors.CODES, CODES);
    const declarations = fs.readFileSync(path.join(root, 'index.d.ts'), 'utf8');
    const union = /export type VanteloErrorCode =([^;]*);/.exec(declarations)[1];
    assert.deepEqual(
      [...union.matchAll(/'([A-Z_]+)'/g)].map((match) => match[1]),
      Object.values(CODES),
    );
    const table = fs.readFileSync(path.join(root, 'lib', 'codes.d.ts'), 'utf8');
    assert.deepEqual(
      [...table.matchAll(/^ {2}(\w+): '([A-Z_]+)';$/gm)].map((match) => [match[1], match[2]]),
      Object.entries(CODES),
    );
  });
});

// The numbers the package gives PortAudio's texts are those PortAudio itself has: a small C
// program asks the library the addon links.
test("PortAudio's error numbers, by their texts, as PortAudio gives them", {
  skip:
    (choice() !== 'own' && 'built against the system PortAudio') ||
    underEmulation("PortAudio is built for the emulated machine, which this machine's compiler cannot link"),
}, () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vantelo-pa-errors-'));
  try {
    const source = path.join(dir, 'texts.c');
    fs.writeFileSync(
      source,
      '#include <stdio.h>\n#include <portaudio.h>\n' +
        'int main(void) { for (int code = -10000; code < -9970; code++) printf("%d\\t%s\\n", code, Pa_GetErrorText(code)); return 0; }\n',
    );
    const { includeDirs, library } = resolve('own');
    const program = path.join(dir, 'texts');
    execFileSync('cc', [
      source,
      ...includeDirs.map((dir) => `-I${dir}`),
      library,
      '-lasound',
      '-lm',
      '-lpthread',
      '-o',
      program,
    ]);
    const known = execFileSync(program, { encoding: 'utf8' })
      .trimEnd()
      .split('\n')
      .map((line) => line.split('\t'))
      .filter(([, text]) => text !== 'Invalid error code');
    assert.deepEqual(
      known.map(([code, text]) => [text, Number(code)]),
      [...PORTAUDIO_ERRORS],
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
