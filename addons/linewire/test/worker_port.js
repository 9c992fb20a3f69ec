'use strict';
// Worker body for worker.test.js: opens a port and keeps it open.
const { parentPort, workerData } = require('node:worker_threads');

const lw = require(workerData.module);
const id = lw.open({ path: workerData.path, allowPty: true, baudRate: 250000, flowControl: 'xonxoff' }, (event) => {
  if (event.type === 0) parentPort.postMessage({ data: event.data.toString() });
});
parentPort.postMessage({ id });
