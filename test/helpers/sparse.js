'use strict';
// For tests that write past 4 GiB of silence: the file's data is punched out (fallocate) behind
// the writer as it goes, so that it takes neither disk space nor page cache. What is punched out
// reads back as zeros, which is what silence is.
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');

/**
 * Keeps punching out `file`'s data, but for its first 4 KiB (the header) and its last 32 MiB (what
 * may still be being written), every 100 ms until the returned function is called.
 * @param {string} file
 * @returns {() => void} stops
 */
function keepSparse(file) {
  const timer = setInterval(() => {
    const size = fs.existsSync(file) ? fs.statSync(file).size : 0;
    if (size > 64 << 20) spawnSync('fallocate', ['-p', '-o', '4096', '-l', String(size - 4096 - (32 << 20)), file]);
  }, 100);
  return () => clearInterval(timer);
}

module.exports = { keepSparse };
