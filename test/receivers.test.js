'use strict';
// Methods called on the wrong receiver, as constructors, or with bad
// arguments: a clear error every time, never a crash.
const { test } = require('node:test');
const assert = require('node:assert/strict');

const common = require('./stress/common');
const badThis = require('./stress/bad-this');

test('methods called on foreign receivers, as constructors or with bad arguments throw a clear Error', { timeout: 60000 }, async (t) => {
  const { rows, wrong, messages, result } = await badThis.probe();
  assert.deepEqual(wrong, [], `${wrong.join('\n')}\n${common.stderrOf(result)}`);
  assert.ok(rows.length > 200, `${rows.length} calls`);
  for (const [message, n] of Object.entries(messages)) t.diagnostic(`${n}× ${message}`);
});
