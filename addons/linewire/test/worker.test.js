'use strict';
// A Worker's ports belong to the Worker: its clean-up closes them and no other.
const test = require('node:test');
const assert = require('node:assert/strict');
const { Worker } = require('node:worker_threads');
const path = require('node:path');
const { once } = require('node:events');
const { loadLinewire, PtySet, Events, waitUntil } = require('./support');

const lw = loadLinewire();

test('terminating a Worker closes its port, restores its settings and leaves the main port open', async (t) => {
  const ptys = await PtySet.start(2);
  t.after(() => ptys.stop());
  const before = await ptys.attrs(1);

  const events = new Events();
  const mainId = lw.open({ path: ptys.paths[0], allowPty: true, baudRate: 115200 }, events.callback);
  t.after(() => lw.close(mainId));

  const worker = new Worker(path.join(__dirname, 'worker_port.js'), {
    workerData: { module: process.env.LINEWIRE_MODULE, path: ptys.paths[1] },
  });
  const [{ id: workerId }] = await once(worker, 'message');
  assert.ok(workerId > mainId);
  const messages = [];
  worker.on('message', (m) => messages.push(m));
  ptys.send(1, 'to worker');
  await waitUntil(worker, 'message', () => messages.some((m) => m.data === 'to worker'), 'data in the worker');
  assert.equal((await ptys.attrs(1)).ospeed, 250000);

  await worker.terminate();

  // The Worker's clean-up restored the device it had configured...
  // (terminate() resolves once the Worker's thread has ended, clean-up included.)
  assert.deepEqual(await ptys.attrs(1), before);
  // ...and its id is gone.
  for (const call of [() => lw.write(workerId, Buffer.from('x')), () => lw.sendBreak(workerId), () => lw.close(workerId)]) {
    assert.equal(call(), false);
  }

  // The main thread's port was left alone.
  assert.equal((await ptys.attrs(0)).ospeed, 115200);
  assert.equal(lw.write(mainId, Buffer.from('main still open')), true);
  assert.equal((await ptys.receive(0, 15)).toString(), 'main still open');
  ptys.send(0, 'back');
  assert.equal((await events.receive(4)).toString(), 'back');
  assert.deepEqual(events.list.filter((e) => e.type !== 0), []);
  assert.equal(lw.close(mainId), true);
  await events.closed();
});
