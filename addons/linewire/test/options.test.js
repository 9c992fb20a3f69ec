'use strict';
// Argument checks of open and the answers for unknown ports.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { loadLinewire, loadTestHooksLinewire } = require('./support');

const lw = loadLinewire();
const noop = () => {};
const PATH_MESSAGE = 'seuls les peripheriques /dev/cu.* sont acceptes';

test('open needs two arguments', () => {
  for (const args of [[], [{ path: '/dev/cu.x' }]]) {
    assert.throws(() => lw.open(...args),
      { name: 'TypeError', message: 'open(options, callback) attend deux arguments' });
  }
});

test('paths outside the accepted device names are refused before anything is opened', () => {
  const cases = [
    [{ path: '/dev/tty.usbserial' }],
    [{ path: '/dev/tty.usbserial', allowPty: true }],
    [{ path: '/dev/ttys001' }],
    [{ path: '/dev/pts/0' }],
    [{ path: '/dev/pts/0', allowPty: 'yes' }],
    [{ path: '/dev/pts/ptmx', allowPty: true }],
    [{ path: '/dev/pts/', allowPty: true }],
    [{ path: '/dev/pts/0/..', allowPty: true }],
    [{ path: '/dev/pts/../sda', allowPty: true }],
    [{ path: '/dev/cu.x/../../etc/passwd' }],
    [{ path: '/dev/cu./../sda' }],
    [{ path: '/dev/ttys0/../null', allowPty: true }],
    [{ path: '/dev/cu.usb\0/../../etc/passwd' }],
    [{ path: '/dev/pts/0\0', allowPty: true }],
    [{ path: `/dev/cu.${'a'.repeat(504)}` }],
    [{ path: `/dev/pts/${'0'.repeat(600)}`, allowPty: true }],
    [{ path: '/tmp/cu.x' }],
    [{ path: 'dev/cu.x' }],
    [{ path: '/dev/cu' }],
    [{ path: 42 }],
    [{}],
    ['/dev/cu.x'],
    [null],
    [{ path: '/dev/tty.x', baudRate: 1 }],
  ];
  for (const [options] of cases) {
    assert.throws(() => lw.open(options, noop), { name: 'TypeError', message: PATH_MESSAGE },
      JSON.stringify(options));
  }
});

test('a path of 511 bytes reaches the system, one of 512 does not', () => {
  const longest = `/dev/cu.${'a'.repeat(503)}`;
  assert.equal(Buffer.byteLength(longest), 511);
  assert.throws(() => lw.open({ path: longest }, noop), { name: 'Error', message: 'File name too long' });
  assert.throws(() => lw.open({ path: `${longest}a` }, noop), { name: 'TypeError', message: PATH_MESSAGE });
  // Counted in UTF-8 bytes, not characters.
  assert.throws(() => lw.open({ path: `/dev/cu.${'é'.repeat(252)}` }, noop),
    { name: 'TypeError', message: PATH_MESSAGE });
});

test('baud rates outside 50..4000000 are refused', () => {
  for (const baudRate of [49, 4000001, 0, -9600, NaN, Infinity, 2 ** 32 + 9600, 49.9]) {
    assert.throws(() => lw.open({ path: '/dev/cu.linewire-missing', baudRate }, noop),
      { name: 'RangeError', message: 'debit hors bornes' }, String(baudRate));
  }
});

test('a missing device gives the system text', () => {
  assert.throws(() => lw.open({ path: '/dev/cu.linewire-missing' }, noop),
    { name: 'Error', message: 'No such file or directory' });
});

test('write, sendBreak and close answer false for ports that are not open', () => {
  for (const id of [undefined, 0, -1, 1, 7, 2 ** 31 - 1, 2 ** 32 + 1, 1.5, '1', null, {}]) {
    assert.equal(lw.write(id, Buffer.from('x')), false, String(id));
    assert.equal(lw.write(id, Buffer.alloc(0)), false, String(id));
    assert.equal(lw.sendBreak(id), false, String(id));
    assert.equal(lw.close(id), false, String(id));
  }
  assert.equal(lw.write(), false);
  assert.equal(lw.sendBreak(), false);
  assert.equal(lw.close(), false);
});

test('only character devices are opened', (t) => {
  const hooks = loadTestHooksLinewire();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'linewire-dev-'));
  const saved = process.env.LINEWIRE_TEST_DEV_DIR;
  process.env.LINEWIRE_TEST_DEV_DIR = dir;
  t.after(() => {
    if (saved === undefined) delete process.env.LINEWIRE_TEST_DEV_DIR;
    else process.env.LINEWIRE_TEST_DEV_DIR = saved;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  fs.writeFileSync(path.join(dir, 'cu.plain'), 'not a device');
  fs.mkdirSync(path.join(dir, 'cu.folder'));
  execFileSync('mkfifo', [path.join(dir, 'cu.fifo')]);
  fs.symlinkSync('/dev/null', path.join(dir, 'cu.null'));
  fs.symlinkSync(path.join(dir, 'cu.plain'), path.join(dir, 'cu.link'));

  for (const name of ['cu.plain', 'cu.folder', 'cu.fifo', 'cu.link']) {
    assert.throws(() => hooks.open({ path: path.join(dir, name) }, noop),
      { name: 'Error', message: 'No such device' }, name);
  }
  // A character device that is no terminal fails at reading its settings.
  assert.throws(() => hooks.open({ path: path.join(dir, 'cu.null') }, noop),
    { name: 'Error', message: 'tcgetattr : Inappropriate ioctl for device' });
  assert.equal(fs.readFileSync(path.join(dir, 'cu.plain'), 'utf8'), 'not a device');
});

test('an exception while reading the options propagates and opens nothing', () => {
  const boom = new Error('boom');
  for (const options of [
    { get path() { throw boom; } },
    { path: '/dev/cu.linewire-missing', get baudRate() { throw boom; } },
    new Proxy({}, { has() { throw boom; } }),
  ]) {
    assert.throws(() => lw.open(options, noop), (e) => e === boom);
  }
});
