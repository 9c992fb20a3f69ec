'use strict';
// Listing serial devices, on fixture directories.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { loadLinewire, loadTestHooksLinewire } = require('./support');

const hooks = loadTestHooksLinewire();

function fixture(t, names) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'linewire-list-'));
  for (const name of names) fs.writeFileSync(path.join(dir, name), '');
  const saved = process.env.LINEWIRE_TEST_DEV_DIR;
  process.env.LINEWIRE_TEST_DEV_DIR = dir;
  t.after(() => {
    if (saved === undefined) delete process.env.LINEWIRE_TEST_DEV_DIR;
    else process.env.LINEWIRE_TEST_DEV_DIR = saved;
    fs.rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

// Entry names in the order the directory returns them.
function directoryOrder(dir) {
  const names = [];
  const d = fs.opendirSync(dir);
  for (let e = d.readSync(); e !== null; e = d.readSync()) names.push(e.name);
  d.closeSync();
  return names;
}

const NAMES = [
  'cu.usbserial-A1', 'tty.usbserial-A1', 'cu.Bluetooth-Incoming-Port', 'cu.debug-console',
  'cu.usbmodem-debug-console-2', 'ttys000', 'ttys123', 'ttys01', 'ttys0001', 'ttys00a', 'ttyS0',
  'cu.wchusbserial', 'cu.MyBluetoothSpeaker', 'null', 'ttys', 'cu.',
];

test('list keeps cu. devices, and three-digit ttys entries only with the flag', (t) => {
  const dir = fixture(t, NAMES);
  const order = directoryOrder(dir);
  const ranked = (keep, isSystem) => {
    const kept = order.filter(keep);
    return [...kept.filter((n) => !isSystem(n)), ...kept.filter(isSystem)];
  };
  const cu = (n) => n.startsWith('cu.') && !n.includes('debug-console');
  const pty = (n) => /^ttys[0-9]{3}$/.test(n);
  const system = (n) => pty(n) || n.includes('Bluetooth');
  const expected = (names) => names.map((n) => ({
    path: `${dir}/${n}`,
    name: n.startsWith('cu.') ? n.slice(3) : n,
    system: system(n),
  }));

  const without = expected(ranked(cu, system));
  const withPty = expected(ranked((n) => cu(n) || pty(n), system));
  for (const [args, want] of [
    [[], without], [[false], without], [['yes'], without], [[1], without], [[{}], without],
    [[true], withPty],
  ]) {
    assert.deepEqual(hooks.list(...args), want, JSON.stringify(args));
  }
  // Spot checks that do not depend on the directory order.
  const names = withPty.map((e) => e.name);
  assert.deepEqual(new Set(names), new Set(['usbserial-A1', 'Bluetooth-Incoming-Port', 'wchusbserial',
    'MyBluetoothSpeaker', '', 'ttys000', 'ttys123']));
  assert.deepEqual(withPty.slice(-4).map((e) => e.system), [true, true, true, true]);
});

test('only Bluetooth devices are all listed as system devices', (t) => {
  fixture(t, ['cu.Bluetooth-Incoming-Port', 'cu.Bluetooth-Modem']);
  const got = hooks.list();
  assert.equal(got.length, 2);
  assert.ok(got.every((e) => e.system === true));
});

test('at most 64 entries are kept, the first ones in directory order', (t) => {
  const names = Array.from({ length: 70 }, (_, i) => `cu.dev${i}`);
  const dir = fixture(t, [...names, 'ttys001']);
  const order = directoryOrder(dir).filter((n) => n.startsWith('cu.'));
  const got = hooks.list();
  assert.deepEqual(got.map((e) => e.name), order.slice(0, 64).map((n) => n.slice(3)));
});

test('an unreadable device directory gives an empty list', (t) => {
  const dir = fixture(t, []);
  process.env.LINEWIRE_TEST_DEV_DIR = path.join(dir, 'missing');
  assert.deepEqual(hooks.list(true), []);
});

test('the shipped module lists /dev by the same rules', () => {
  const lw = loadLinewire();
  for (const flag of [false, true]) {
    for (const e of lw.list(flag)) {
      assert.match(e.path, flag ? /^\/dev\/(cu\.|ttys[0-9]{3}$)/ : /^\/dev\/cu\./);
      assert.equal(typeof e.system, 'boolean');
    }
  }
});
