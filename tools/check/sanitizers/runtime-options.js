'use strict';
// The sanitizer runtimes' options of the sanitizer run, and what in their
// logs counts as a report. Used by asan.js and by the test that pins them
// (test/sanitizers.test.js).

const path = require('node:path');

// Reports go to files in `logs` (one per process) and are judged from there,
// so that a leak in some other program the tests start (python3, make,
// pa-capture) does not change its exit code: exitcode=0.
//
// intercept_tls_get_addr=0: GCC 12's AddressSanitizer records each dynamic
// TLS block (a dlopen'ed library's thread-locals, such as libasound's error
// handler) from its __tls_get_addr interceptor, and takes a block that malloc
// put 16 bytes into a page for one with a pre-2.25 glibc header: it reads the
// two words before it as the block's range. A thread's first small malloc
// lands there, so most threads that touch such a thread-local carry a bogus
// range; LeakSanitizer's check at exit scans the ranges of every thread still
// registered, faults on it ("Tracer caught signal 11 ... LeakSanitizer has
// encountered a fatal error") and the process exits with `exitcode` instead of
// its own code. Without the interceptor the blocks are found all the same, as
// malloc'ed memory that glibc's per-thread vector points to.
function runtimeOptions({ logs, suppressions }) {
  const common = `log_path=${path.join(logs, 'report')}:log_exe_name=1`;
  return {
    ASAN_OPTIONS: `${common}:detect_leaks=1:exitcode=0:abort_on_error=0:intercept_tls_get_addr=0`,
    LSAN_OPTIONS: `suppressions=${suppressions}:print_suppressions=0:exitcode=0`,
    UBSAN_OPTIONS: `${common}:print_stacktrace=1`,
  };
}

// A finding, or a runtime that gave up (its own fatal error or failed check):
// with exitcode=0 the process that met either exits with 0, so only its log tells.
const REPORT =
  /ERROR: (Address|Leak)Sanitizer|runtime error:|Sanitizer has encountered a fatal error|Sanitizer: CHECK failed/;

const isReport = (text) => REPORT.test(text);

module.exports = { runtimeOptions, isReport };
