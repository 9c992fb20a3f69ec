'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const fixture = path.join(__dirname, 'fixtures', 'worker_teardown.js');

test('terminating a Worker with pending calls leaves the host running', () => {
  for (const mode of ['held', 'flowing']) {
    const child = spawnSync(process.execPath, [fixture, mode], { encoding: 'utf8', timeout: 90_000 });
    assert.equal(child.signal, null, `${mode}: killed by ${child.signal}\n${child.stderr}`);
    assert.equal(child.status, 0, `${mode}: exit status\n${child.stderr}`);
    assert.equal(child.stdout.trim(), 'clean', mode);
  }
});
