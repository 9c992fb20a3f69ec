'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const { constants } = require('node:buffer');
const os = require('node:os');

const testingPath = process.env.VAULTKNOT_TESTING_MODULE;
assert.ok(testingPath, 'VAULTKNOT_TESTING_MODULE must name the test build of vaultknot');
const addon = require(testingPath);
const raw = addon._control;
const control = {
  reset: () => raw.reset(),
  put: (key, bytes, options = {}) => raw.put(key, Buffer.from(bytes), JSON.stringify(options)),
  items: () => JSON.parse(raw.items()),
  inject: (call, statuses) => raw.inject(call, JSON.stringify(statuses)),
  calls: () => JSON.parse(raw.calls()),
};

const SERVICE = 'com.tamberlox.varnix.secret';
const GROUP = 'QZ4410MWTB.com.tamberlox.varnix.shared';
const errSecItemNotFound = -25300;
const errSecDuplicateItem = -25299;
const errSecInteractionNotAllowed = -25308;
const errSecMissingEntitlement = -34018;

const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

test.beforeEach(() => control.reset());

test('the module exports exactly its four functions', () => {
  const production = require(process.env.VAULTKNOT_MODULE);
  assert.deepEqual(Object.keys(production).sort(), ['accessGroup', 'deleteSecret', 'getSecret', 'setSecret']);
  assert.equal(production.accessGroup(), GROUP);
  assert.equal(addon.accessGroup(), GROUP);
});

test('set, set, get, delete, delete, get', () => {
  const answers = [
    addon.setSecret('token', 'a'),
    addon.setSecret('token', 'b'),
    addon.getSecret('token'),
    addon.deleteSecret('token'),
    addon.deleteSecret('token'),
    addon.getSecret('token'),
  ];
  assert.deepEqual(answers, [true, true, 'b', true, true, null]);
  assert.deepEqual(control.items(), []);
});

test('a stored secret is one synchronizable item of the shared group', () => {
  assert.equal(addon.setSecret('token', 'first'), true);
  assert.equal(addon.setSecret('token', 'second'), true);
  assert.equal(addon.setSecret('other', 'x'), true);
  assert.deepEqual(control.items(), [
    { service: SERVICE, account: 'token', accessGroup: GROUP, synchronizable: true,
      accessible: 'afterFirstUnlock', dataProtection: true, data: hex('second') },
    { service: SERVICE, account: 'other', accessGroup: GROUP, synchronizable: true,
      accessible: 'afterFirstUnlock', dataProtection: true, data: hex('x') },
  ]);
});

test('missing or non-string arguments answer false or null without throwing', () => {
  const cases = [
    ['setSecret', [], false], ['setSecret', ['k'], false], ['setSecret', [1, 'v'], false],
    ['setSecret', ['k', 2], false], ['setSecret', ['k', null], false], ['setSecret', [Symbol('k'), 'v'], false],
    ['getSecret', [], null], ['getSecret', [5], null], ['getSecret', [null], null], ['getSecret', [{}], null],
    ['deleteSecret', [], false], ['deleteSecret', [5], false], ['deleteSecret', [undefined], false],
  ];
  control.put('5', 'five');
  for (const [name, args, expected] of cases) {
    let answer;
    assert.doesNotThrow(() => { answer = addon[name](...args); }, name);
    assert.equal(answer, expected, `${name}(${args.map(String).join(', ')})`);
  }
  assert.deepEqual(control.calls(), [], 'no keychain call is made');
  assert.equal(control.items().length, 1, 'nothing is stored or deleted');
});

test('texts round-trip byte for byte', () => {
  const cases = [
    ['empty', ''], ['accents', 'clé été'], ['emoji', 'pass \u{1F511}'], ['nul inside', 'a\u0000b'],
    ['long', 'x'.repeat(100_000)], ['key\u0000with nul', 'v1'], ['key', 'v2'], ['', 'empty key'],
  ];
  for (const [key, value] of cases) assert.equal(addon.setSecret(key, value), true, key);
  for (const [key, value] of cases) assert.equal(addon.getSecret(key), value, key);
  assert.equal(addon.setSecret('lone', '\uD800'), true);
  assert.equal(addon.getSecret('lone'), '\uFFFD', 'a lone surrogate is stored as U+FFFD');
});

test('stored bytes that are not UTF-8 read as null', () => {
  const cases = [
    [[0xe2, 0x82, 0xac], '\u20ac'],
    [[0xf0, 0x9f, 0x94, 0x91], '\u{1F511}'],
    [[0x61, 0x00, 0x62], 'a\u0000b'],
    [[0xff], null],
    [[0x61, 0x80], null],
    [[0xc0, 0x80], null],
    [[0xe0, 0x80, 0x80], null],
    [[0xed, 0xa0, 0x80], null],
    [[0xf4, 0x90, 0x80, 0x80], null],
    [[0xe2, 0x82], null],
  ];
  for (const [bytes, expected] of cases) {
    control.put('raw', bytes);
    assert.equal(addon.getSecret('raw'), expected, Buffer.from(bytes).toString('hex'));
  }
});

test('a secret too long for a JavaScript string reads as null', (t) => {
  // About 1 GB: the stored bytes and the copy that the lookup returns.
  if (os.freemem() < 2 * 1024 ** 3) {
    t.skip('needs 2 GB of free memory');
    return;
  }
  try {
    control.put('huge', 'a', { repeat: constants.MAX_STRING_LENGTH + 1 });
  } catch (error) {
    t.skip(`the host could not allocate the secret: ${error.message}`);
    return;
  }
  assert.equal(addon.getSecret('huge'), null);
  assert.equal(addon.deleteSecret('huge'), true);
  assert.equal(addon.setSecret('after', 'fine'), true);
  assert.equal(addon.getSecret('after'), 'fine');
});

test('lookups and deletions also match non-synchronizable items', () => {
  control.put('local', 'old', { synchronizable: false });
  assert.equal(addon.getSecret('local'), 'old');
  assert.equal(addon.setSecret('local', 'new'), true);
  assert.equal(addon.getSecret('local'), 'new');
  assert.deepEqual(control.items().map((i) => [i.account, i.synchronizable, i.data]), [['local', true, hex('new')]]);

  control.put('both', 'sync', { synchronizable: true });
  control.put('both', 'local', { synchronizable: false });
  assert.equal(addon.deleteSecret('both'), true);
  assert.equal(addon.getSecret('both'), null);
});

test('items of another service or group are left alone', () => {
  control.put('shared', 'theirs', { service: 'com.example.other' });
  control.put('shared', 'group', { accessGroup: 'QZ4410MWTB.com.example.other' });
  assert.equal(addon.getSecret('shared'), null);
  assert.equal(addon.setSecret('shared', 'ours'), true);
  assert.equal(addon.deleteSecret('shared'), true);
  assert.deepEqual(control.items().map((i) => i.data), [hex('theirs'), hex('group')]);
});

test('keychain failures answer false or null and keep the stored secret', () => {
  const cases = [
    { name: 'replace fails', setup: () => addon.setSecret('k', 'old'), inject: [['update', [errSecInteractionNotAllowed]]],
      call: () => addon.setSecret('k', 'new'), answer: false, after: 'old' },
    { name: 'first add fails', setup: () => {}, inject: [['add', [errSecMissingEntitlement]]],
      call: () => addon.setSecret('k', 'new'), answer: false, after: null },
    { name: 'add over a local item fails', setup: () => control.put('k', 'old', { synchronizable: false }),
      inject: [['add', [errSecInteractionNotAllowed]]], call: () => addon.setSecret('k', 'new'),
      answer: false, after: 'old' },
    { name: 'add races another writer', setup: () => {}, inject: [['add', [errSecDuplicateItem]]],
      call: () => addon.setSecret('k', 'new'), answer: true, after: 'new' },
    { name: 'lookup fails', setup: () => addon.setSecret('k', 'old'),
      inject: [['copyMatching', [errSecInteractionNotAllowed]]], call: () => addon.getSecret('k'), answer: null,
      after: 'old' },
    { name: 'delete fails', setup: () => addon.setSecret('k', 'old'),
      inject: [['delete', [errSecInteractionNotAllowed]]], call: () => addon.deleteSecret('k'), answer: false,
      after: 'old' },
    { name: 'delete finds nothing', setup: () => {}, inject: [['delete', [errSecItemNotFound]]],
      call: () => addon.deleteSecret('k'), answer: true, after: null },
  ];
  for (const c of cases) {
    control.reset();
    c.setup();
    for (const [call, statuses] of c.inject) control.inject(call, statuses);
    assert.equal(c.call(), c.answer, c.name);
    assert.equal(addon.getSecret('k'), c.after, `${c.name}: stored secret`);
  }
});

test('a Worker shares the same keychain', async () => {
  const worker = new Worker(`
    const { parentPort, workerData } = require('node:worker_threads');
    const addon = require(workerData);
    parentPort.postMessage([addon.setSecret('from-worker', 'w'), addon.getSecret('from-worker')]);
  `, { eval: true, workerData: testingPath });
  const [answer] = await Promise.all([
    new Promise((resolve, reject) => { worker.once('message', resolve); worker.once('error', reject); }),
    new Promise((resolve) => worker.once('exit', resolve)),
  ]);
  assert.deepEqual(answer, [true, 'w']);
  assert.equal(addon.getSecret('from-worker'), 'w');
});
