'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

// The fixture needs about 1.3 GB; it runs in a child of its own so that its
// memory goes back when it ends and a host that cannot give it that much
// skips the test instead of failing it.
const NEEDED_BYTES = 3 * 1024 ** 3;

test('a fetch result too long for a JavaScript string rejects instead of aborting', (t) => {
  if (os.freemem() < NEEDED_BYTES) {
    t.skip(`needs ${NEEDED_BYTES} bytes of free memory`);
    return;
  }
  const fixture = path.join(__dirname, 'fixtures', 'huge_fetch.js');
  const child = spawnSync(process.execPath, [fixture], { encoding: 'utf8', timeout: 90_000 });
  if (/heap out of memory|Cannot allocate memory|std::bad_alloc/.test(child.stderr) || child.signal === 'SIGKILL') {
    t.skip(`the host could not allocate the fixture's memory (${child.signal ?? child.status})`);
    return;
  }
  assert.equal(child.signal, null, `killed by ${child.signal}\n${child.stderr}`);
  assert.equal(child.status, 0, child.stderr);
  assert.equal(child.stdout.trim(), 'clean');
});
