'use strict';
// memcheck's suppressions for tools/check/valgrind.js, written afresh for each
// run. An uninitialised use, a bad syscall parameter or a definite leak fails
// the run only when it starts in the addon's own code: each suppression names
// a first frame that is someone else's (PLACES). Frames of memcheck's own
// replacements (the allocators of a leak, memcpy and the like) are skipped, so
// the frame after them decides. Invalid reads, writes and frees are never
// suppressed, wherever they start.
//
//   node tools/check/sanitizers/memcheck-suppressions.js   prints them

// Where a report may start without being ours.
const PLACES = {
  system: 'obj:/usr/*',
  'system-lib': 'obj:/lib*/*',
  node: 'obj:*/bin/node',
  libnode: 'obj:*/libnode.so*',
  // The tests' ALSA plugins: the virtual microphone's, and those unpacked into deps/.
  'test-plugins': 'obj:*/libasound_module_pcm_vmic.so',
  'unpacked-plugins': 'obj:*/deps/*',
  // The PortAudio linked into vantelo.node, by its C sources.
  portaudio: 'src:pa_*.c',
};

const REPLACEMENT = 'obj:*/vgpreload_memcheck*';

// The kinds that fail only in our code, with the lines a suppression of that
// kind starts with, and whether the report can start in the first frame
// itself (a leak always starts in an allocator, memcheck's replacement).
const KINDS = [
  ...['Cond', 'Value1', 'Value2', 'Value4', 'Value8', 'Value16', 'Value32'].map((kind) => ({
    kind,
    head: [],
    direct: true,
  })),
  // A syscall parameter's report names the parameter first.
  { kind: 'Param', head: ['*'], direct: true },
  { kind: 'Leak', head: ['match-leak-kinds: definite'], direct: false },
];

function entry(name, kind, lines) {
  return ['{', `  ${name}`, `  Memcheck:${kind}`, ...lines.map((line) => `  ${line}`), '}'].join('\n');
}

function memcheckSuppressions() {
  const entries = [];
  for (const { kind, head, direct } of KINDS) {
    const prefix = kind.toLowerCase();
    if (direct)
      for (const [place, frame] of Object.entries(PLACES))
        entries.push(entry(`${prefix}-in-${place}`, kind, [...head, frame]));
    for (const [place, frame] of Object.entries(PLACES))
      entries.push(entry(`${prefix}-via-replacement-in-${place}`, kind, [...head, REPLACEMENT, frame]));
  }
  return `${entries.join('\n')}\n`;
}

if (require.main === module) process.stdout.write(memcheckSuppressions());

module.exports = { memcheckSuppressions };
