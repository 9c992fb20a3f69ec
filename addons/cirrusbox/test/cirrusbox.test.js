'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { load, outcome } = require('./helpers.js');

const { addon, control } = load();

test.beforeEach(() => control.reset());

test('the module exports exactly its five functions', () => {
  const production = require(process.env.CIRRUSBOX_MODULE);
  assert.deepEqual(Object.keys(production).sort(),
    ['accountStatus', 'containerIdentifier', 'fetchAll', 'remove', 'save']);
  for (const name of Object.keys(production)) assert.equal(typeof production[name], 'function');
  assert.equal(production.containerIdentifier(), 'iCloud.com.tamberlox.varnix');
  assert.equal(addon.containerIdentifier(), 'iCloud.com.tamberlox.varnix');
});

test('missing or non-string arguments reject with the fixed texts', async () => {
  const cases = [
    ['fetchAll', [], 'recordType requis'],
    ['fetchAll', [7], 'recordType requis'],
    ['fetchAll', [null], 'recordType requis'],
    ['save', [], 'recordType, recordName et data requis'],
    ['save', ['Note', 'a'], 'recordType, recordName et data requis'],
    ['save', ['Note', 1, 'x'], 'recordType, recordName et data requis'],
    ['save', ['Note', 'a', { data: 'x' }], 'recordType, recordName et data requis'],
    ['save', [undefined, 'a', 'x'], 'recordType, recordName et data requis'],
    ['remove', [], 'recordName requis'],
    ['remove', [42], 'recordName requis'],
  ];
  for (const [name, args, message] of cases) {
    let promise;
    assert.doesNotThrow(() => { promise = addon[name](...args); }, `${name} must not throw`);
    assert.ok(promise instanceof Promise, `${name} returns a promise`);
    assert.deepEqual(await outcome(promise), { ok: false, message }, `${name}(${JSON.stringify(args)})`);
  }
  assert.deepEqual(control.operations(), [], 'no rejected call reaches the database');
});

test('accountStatus answers the status word as a JSON string', async () => {
  const cases = [
    [0, 'couldNotDetermine'], [1, 'available'], [2, 'restricted'], [3, 'noAccount'],
    [4, 'temporarilyUnavailable'], [5, 'couldNotDetermine'], [-1, 'couldNotDetermine'],
  ];
  for (const [status, word] of cases) {
    control.setAccountStatus(status);
    const text = await addon.accountStatus();
    assert.equal(text, `"${word}"`, `status ${status}`);
    assert.equal(JSON.parse(text), word);
  }
});

test('accountStatus failures reject with the error text', async () => {
  const cases = [
    [{ code: 9, description: 'No iCloud account' }, 'No iCloud account'],
    [{ code: 9, description: null }, 'CloudKit error'],
    [{ code: 1, raises: 'user info unreadable' }, 'user info unreadable'],
    [{ code: 1, raises: null }, 'CloudKit exception'],
  ];
  for (const [spec, message] of cases) {
    control.injectErrors('accountStatus', [spec]);
    assert.deepEqual(await outcome(addon.accountStatus()), { ok: false, message }, JSON.stringify(spec));
  }
});

test('fetchAll gathers every page into one array', async () => {
  control.setPageSize(2);
  const notes = [];
  for (let i = 0; i < 6; i++) {
    notes.push({ recordType: 'Note', recordName: `n${i}`, fields: { data: `body ${i}` },
      creationDate: 1000 + i, modificationDate: 2000.5 + i });
  }
  control.seed([...notes.slice(0, 3), { recordType: 'Other', recordName: 'o1', fields: { data: 'x' } },
    ...notes.slice(3)]);

  const text = await addon.fetchAll('Note');
  const records = JSON.parse(text);
  assert.deepEqual(records, notes.map((n, i) => ({
    recordName: n.recordName, modTime: 2000500 + i * 1000, data: `body ${i}` })));

  const queries = control.operations();
  assert.deepEqual(queries.map((op) => [op.kind, op.recordType, op.fromCursor]),
    [['query', 'Note', false], ['query', 'Note', true], ['query', 'Note', true]]);
  for (const op of queries) {
    assert.equal(op.resultsLimit, null, 'no result limit is set');
    assert.equal(op.qualityOfService, null, 'no quality of service is set');
  }
  assert.equal(await addon.fetchAll('Nothing'), '[]');
});

test('fetchAll maps record dates and non-string data', async () => {
  control.seed([
    { recordType: 'T', recordName: 'modified', fields: { data: 'd' }, creationDate: 5, modificationDate: 1.0019 },
    { recordType: 'T', recordName: 'created-only', fields: { data: 'd' }, creationDate: 7.25 },
    { recordType: 'T', recordName: 'before-1970', fields: { data: 'd' }, modificationDate: -1.5007 },
    { recordType: 'T', recordName: 'undated', fields: { data: 'd' } },
    { recordType: 'T', recordName: 'no-data', fields: { other: 'x' }, modificationDate: 1 },
    { recordType: 'T', recordName: 'number-data', fields: { data: 12 }, modificationDate: 1 },
    { recordType: 'T', recordName: 'text', fields: { data: 'a/"b"\n\u00e9\u{1F600}\u0000z' }, modificationDate: 1 },
  ]);
  const byName = Object.fromEntries(JSON.parse(await addon.fetchAll('T')).map((r) => [r.recordName, r]));
  const expected = [
    ['modified', 1001, 'd'], ['created-only', 7250, 'd'], ['before-1970', -1500, 'd'], ['undated', 0, 'd'],
    ['no-data', 1000, ''], ['number-data', 1000, ''], ['text', 1000, 'a/"b"\n\u00e9\u{1F600}\u0000z'],
  ];
  for (const [name, modTime, data] of expected) {
    assert.deepEqual(byName[name], { recordName: name, modTime, data }, name);
  }
});

test('fetchAll escapes texts exactly as JSON.stringify does', async () => {
  let controls = '';
  for (let c = 0; c < 0x20; c++) controls += String.fromCharCode(c);
  const texts = [
    ['controls', controls + '\u007f'],
    ['quotes', 'say "hi" \\ back\\slash / slash'],
    ['wide', '\u00e9\u2028\u{1F600}\uFFFF'],
    ['plain', 'plain text without escapes'],
    ['empty', ''],
  ];
  const records = texts.map(([name, data]) => ({ data, modTime: 2000, recordName: `"${name}"\t` }));
  control.seed(records.map((r) => ({
    recordType: 'E', recordName: r.recordName, fields: { data: r.data }, modificationDate: 2 })));
  assert.equal(await addon.fetchAll('E'), JSON.stringify(records));
});

test('fetchAll replaces stored bytes that are not UTF-8', async () => {
  // A bad sequence right before the closing quote must not swallow it.
  const cases = [
    ['61ff62', 'a\ufffdb'], ['22ff0a', '"\ufffd\n'], ['e2827a', '\ufffdz'], ['c3', '\ufffd'],
    ['f09f98', '\ufffd'], ['eda080', '\ufffd\ufffd\ufffd'],
  ];
  for (const [hex, expected] of cases) {
    control.reset();
    control.seed([{ recordType: 'B', recordName: 'b', fields: { data: { bytes: hex } } }]);
    assert.deepEqual(JSON.parse(await addon.fetchAll('B')), [{ data: expected, modTime: 0, recordName: 'b' }], hex);
  }
});

test('fetchAll rejects on a failed page or an unreadable record', async () => {
  control.setPageSize(1);
  control.seed([
    { recordType: 'T', recordName: 'a', fields: { data: '1' } },
    { recordType: 'T', recordName: 'b', fields: { data: '2' } },
    { recordType: 'U', recordName: 'u1', fields: { data: { unreadable: 'bad value' } } },
    { recordType: 'V', recordName: 'v1', fields: { data: { unreadable: null } } },
  ]);
  control.injectErrors('query', [null, { code: 3, description: 'The network is down' }]);
  assert.deepEqual(await outcome(addon.fetchAll('T')), { ok: false, message: 'The network is down' });
  control.injectErrors('query', [{ code: 3, description: null }]);
  assert.deepEqual(await outcome(addon.fetchAll('T')), { ok: false, message: 'CloudKit error' });
  control.injectErrors('query', [{ code: 3, raises: 'query error unreadable' }]);
  assert.deepEqual(await outcome(addon.fetchAll('T')), { ok: false, message: 'query error unreadable' });
  assert.deepEqual(await outcome(addon.fetchAll('U')), { ok: false, message: 'bad value' });
  assert.deepEqual(await outcome(addon.fetchAll('V')), { ok: false, message: 'CloudKit exception' });
  assert.equal(JSON.parse(await addon.fetchAll('T')).length, 2, 'a later fetch still works');
});

test('save stores the data and answers the record name and time', async () => {
  const before = Date.now();
  const saved = JSON.parse(await addon.save('Note', 'n1', 'hello'));
  const after = Date.now();
  assert.deepEqual(Object.keys(saved).sort(), ['modTime', 'recordName']);
  assert.equal(saved.recordName, 'n1');
  assert.ok(Number.isInteger(saved.modTime) && saved.modTime >= before - 1 && saved.modTime <= after + 1);
  assert.deepEqual(control.record('n1').fields, { data: 'hello' });

  JSON.parse(await addon.save('Note', 'n1', 'again'));
  assert.deepEqual(control.record('n1').fields, { data: 'again' });
  const ops = control.operations();
  assert.equal(ops.length, 2);
  for (const op of ops) {
    assert.deepEqual([op.kind, op.save, op.delete, op.savePolicy, op.qualityOfService],
      ['modify', ['n1'], [], 2, 25]);
  }
});

test('save retries one conflict on the server record and rejects a second', async () => {
  const conflict = { code: 14, description: 'record changed on server', serverRecord: true };
  const partialConflict = { code: 2, description: 'partial', partial: [{ code: 14, serverRecord: true }] };
  const cases = [
    { name: 'one conflict', errors: [conflict], ok: true, ops: 2 },
    { name: 'one conflict inside a partial failure', errors: [partialConflict], ok: true, ops: 2 },
    { name: 'two conflicts', errors: [conflict, conflict], message: 'record changed on server', ops: 2 },
    { name: 'conflict then partial conflict', errors: [conflict, partialConflict], message: 'partial', ops: 2 },
    { name: 'conflict without server record', errors: [{ code: 14, description: 'no record' }],
      message: 'no record', ops: 1 },
    { name: 'partial conflict without server record',
      errors: [{ code: 2, description: 'top', partial: [{ code: 14 }] }], message: 'top', ops: 1 },
    { name: 'partial failure of another kind',
      errors: [{ code: 2, description: 'top', partial: [{ code: 12, serverRecord: true }] }], message: 'top', ops: 1 },
    { name: 'other error', errors: [{ code: 3, description: 'offline', serverRecord: true }],
      message: 'offline', ops: 1 },
    { name: 'error without description', errors: [{ code: 3, description: null }], message: 'CloudKit error', ops: 1 },
    { name: 'unreadable error', errors: [{ code: 14, raises: 'raised here' }], message: 'raised here', ops: 1 },
  ];
  for (const c of cases) {
    control.reset();
    control.seed([{ recordType: 'ServerType', recordName: 'n1', fields: { data: 'old', color: 'blue' } }]);
    control.injectErrors('modify', c.errors);
    const result = await outcome(addon.save('Note', 'n1', 'new'));
    assert.equal(control.operations().length, c.ops, `${c.name}: operations`);
    if (c.ok) {
      assert.equal(result.ok, true, `${c.name}: ${result.message}`);
      assert.equal(JSON.parse(result.value).recordName, 'n1');
      const stored = control.record('n1');
      assert.equal(stored.recordType, 'ServerType', `${c.name}: the server record's type is kept`);
      assert.deepEqual(stored.fields, { data: 'new', color: 'blue' }, `${c.name}: only data is overwritten`);
    } else {
      assert.deepEqual(result, { ok: false, message: c.message }, c.name);
      assert.deepEqual(control.record('n1').fields, { data: 'old', color: 'blue' }, `${c.name}: nothing stored`);
    }
  }
});

test('remove answers ok for deleted and unknown records', async () => {
  control.seed([{ recordType: 'Note', recordName: 'n1', fields: { data: 'x' } }]);
  assert.equal(await addon.remove('n1'), '{"ok":true}');
  assert.equal(control.record('n1'), null);
  assert.equal(await addon.remove('never-stored'), '{"ok":true}');
  assert.equal(await addon.remove('n1'), '{"ok":true}');
  for (const op of control.operations()) {
    assert.deepEqual([op.kind, op.save, op.qualityOfService], ['modify', [], 25]);
  }
});

test('remove maps CloudKit errors', async () => {
  const cases = [
    [{ code: 11, description: 'gone' }, '{"ok":true}'],
    [{ code: 2, description: 'partial' }, '{"ok":true}'],
    [{ code: 2, description: 'partial', partial: [{ code: 11 }] }, '{"ok":true}'],
    [{ code: 2, description: 'partial', partial: [{ code: 14 }] }, { message: 'partial' }],
    [{ code: 9, description: 'Not signed in' }, { message: 'Not signed in' }],
    [{ code: 9, description: null }, { message: 'CloudKit error' }],
    [{ code: 2, raises: 'unreadable partial errors' }, { message: 'unreadable partial errors' }],
    [{ code: 2, raises: null }, { message: 'CloudKit exception' }],
  ];
  for (const [spec, expected] of cases) {
    control.injectErrors('modify', [spec]);
    const result = await outcome(addon.remove('n1'));
    if (typeof expected === 'string') {
      assert.deepEqual(result, { ok: true, value: expected }, JSON.stringify(spec));
    } else {
      assert.deepEqual(result, { ok: false, message: expected.message }, JSON.stringify(spec));
    }
  }
});

test('many calls in flight each settle once', async () => {
  const saves = [];
  for (let i = 0; i < 200; i++) saves.push(addon.save('Bulk', `b${i}`, `v${i}`));
  const answers = await Promise.all(saves);
  assert.deepEqual(answers.map((a) => JSON.parse(a).recordName), saves.map((_, i) => `b${i}`));
  const listed = JSON.parse(await addon.fetchAll('Bulk'));
  assert.equal(listed.length, 200);
  const removals = await Promise.all(listed.map((r) => addon.remove(r.recordName)));
  assert.ok(removals.every((r) => r === '{"ok":true}'));
  assert.deepEqual(JSON.parse(await addon.fetchAll('Bulk')), []);
});
