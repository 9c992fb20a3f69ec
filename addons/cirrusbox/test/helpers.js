'use strict';
// Loads the test build of cirrusbox and wraps its `_control` export, which
// takes and returns JSON texts.
const assert = require('node:assert/strict');

function load() {
  const path = process.env.CIRRUSBOX_TESTING_MODULE;
  assert.ok(path, 'CIRRUSBOX_TESTING_MODULE must name the test build of cirrusbox');
  const addon = require(path);
  const raw = addon._control;
  const control = {
    reset: () => raw.reset(),
    setAccountStatus: (status) => raw.setAccountStatus(JSON.stringify(status)),
    setPageSize: (size) => raw.setPageSize(JSON.stringify(size)),
    seed: (records) => raw.seed(JSON.stringify(records)),
    record: (name) => JSON.parse(raw.record(name)),
    injectErrors: (kind, errors) => raw.injectErrors(kind, JSON.stringify(errors)),
    operations: () => JSON.parse(raw.operations()),
    hold: () => raw.hold(),
    release: () => raw.release(),
    pending: () => raw.pending(),
  };
  return { addon, control };
}

// Settles a promise into {ok, value} or {ok: false, message}.
async function outcome(promise) {
  try {
    return { ok: true, value: await promise };
  } catch (error) {
    assert.ok(error instanceof Error, 'rejections carry an Error');
    return { ok: false, message: error.message };
  }
}

module.exports = { load, outcome };
