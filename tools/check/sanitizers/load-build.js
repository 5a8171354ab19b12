'use strict';
// Preloaded (node --require, through NODE_OPTIONS) into every Node.js process
// and worker of a sanitizer run: loading the checkout's addon loads the
// sanitized build named by the run instead, so the tests run unchanged from
// the checkout. Only tools/check/asan.js sets this up; the module itself
// knows nothing of it.
const path = require('node:path');

const override = process.env.VANTELO_TEST_ADDON_OVERRIDE;
if (override) {
  const [normal, sanitized] = JSON.parse(override);
  const dlopen = process.dlopen;
  process.dlopen = function dlopenOverride(module, filename, ...rest) {
    const target = path.resolve(filename) === normal ? sanitized : filename;
    return dlopen.call(this, module, target, ...rest);
  };
}
