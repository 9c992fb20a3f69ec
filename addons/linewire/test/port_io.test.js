'use strict';
// Ports opened on pseudo-terminals: line settings, data, limits, events.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const { loadLinewire, PtySet, Events, flags } = require('./support');

const lw = loadLinewire();
const MiB = 1048576;

function openPty(path, extra = {}) {
  const events = new Events();
  const id = lw.open({ path, allowPty: true, ...extra }, events.callback);
  return { id, events };
}

test('data flows both ways unchanged on a raw line, and close restores the settings', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const before = await ptys.attrs(0);
  const { id, events } = openPty(ptys.paths[0]);

  const all = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
  const outgoing = Buffer.concat([all, Buffer.from('\r\n\x03\x11\x13 end')]);
  assert.equal(lw.write(id, outgoing), true);
  assert.deepEqual(await ptys.receive(0, outgoing.length), outgoing);

  const incoming = Buffer.concat([Buffer.from('\x04\x11\x13\r\n\x7f'), all]);
  ptys.send(0, incoming);
  assert.deepEqual(await events.receive(incoming.length), incoming);

  const a = await ptys.attrs(0);
  assert.equal(a.ospeed, 9600);
  assert.equal(a.ispeed, 9600);
  assert.equal(a.cflag & flags.CSIZE, flags.CS8);
  assert.equal(a.cflag & (flags.CREAD | flags.CLOCAL), flags.CREAD | flags.CLOCAL);
  assert.equal(a.cflag & (flags.PARENB | flags.CSTOPB | flags.CRTSCTS), 0);
  assert.equal(a.lflag & (flags.ICANON | flags.ECHO | flags.ISIG), 0);
  assert.equal(a.oflag & flags.OPOST, 0);
  assert.equal(a.iflag & (flags.IXON | flags.IXOFF | flags.ICRNL), 0);

  assert.equal(lw.close(id), true);
  await events.closed();
  assert.equal(events.list.at(-1).type, 2);
  assert.deepEqual(events.list.filter((e) => e.type !== 0), [{ type: 2, code: 0, message: '' }]);
  assert.deepEqual(await ptys.attrs(0), before);
  for (const call of [() => lw.close(id), () => lw.write(id, Buffer.from('x')), () => lw.sendBreak(id)]) {
    assert.equal(call(), false);
  }
});

test('line settings reach the device', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const before = await ptys.attrs(0);
  // The Linux pty driver forces CS8 without parity enable whatever is asked,
  // so character size and PARENB are not observable here; PARODD, stop bits,
  // flow control and speed are.
  const cases = [
    { options: { baudRate: 250000 }, speed: 250000, custom: true, set: 0,
      clear: flags.PARODD | flags.CSTOPB | flags.CRTSCTS, iclear: flags.IXON | flags.IXOFF },
    { options: { baudRate: 4000000 }, speed: 4000000, custom: true, set: 0, clear: 0 },
    { options: { baudRate: 50 }, speed: 50, custom: true, set: 0, clear: 0 },
    { options: { baudRate: 115200, dataBits: 7, parity: 'even', stopBits: 2 }, speed: 115200,
      set: flags.CSTOPB, clear: flags.PARODD | flags.CRTSCTS },
    { options: { baudRate: 57600, dataBits: 5, parity: 'odd', flowControl: 'rtscts' }, speed: 57600,
      set: flags.PARODD | flags.CRTSCTS, clear: flags.CSTOPB },
    { options: { baudRate: 1200, dataBits: 6, flowControl: 'xonxoff' }, speed: 1200, set: 0,
      clear: flags.CRTSCTS, iset: flags.IXON | flags.IXOFF, iclear: flags.IXANY },
    { options: { dataBits: 9, stopBits: 3, parity: 'ODD', flowControl: 'RTSCTS' }, speed: 9600,
      set: 0, clear: flags.PARODD | flags.CSTOPB | flags.CRTSCTS, iclear: flags.IXON },
    { options: { baudRate: '115200', stopBits: '2', parity: 1, flowControl: 'xonxoff ' }, speed: 9600,
      set: 0, clear: flags.CSTOPB | flags.CRTSCTS, iclear: flags.IXON },
    { options: { stopBits: 2 + 2 ** 32, parity: 'oddoddoddoddoddX', flowControl: 'rtscts\0' }, speed: 9600,
      set: 0, clear: flags.CSTOPB | flags.PARODD | flags.CRTSCTS },
  ];
  for (const c of cases) {
    const label = JSON.stringify(c.options);
    const { id, events } = openPty(ptys.paths[0], c.options);
    const a = await ptys.attrs(0);
    assert.equal(a.ospeed, c.speed, label);
    assert.equal(a.ispeed, c.speed, label);
    assert.equal((a.cflag & flags.CBAUD) === flags.BOTHER, Boolean(c.custom), label);
    assert.equal(a.cflag & (flags.CREAD | flags.CLOCAL), flags.CREAD | flags.CLOCAL, label);
    assert.equal(a.cflag & c.set, c.set, label);
    assert.equal(a.cflag & c.clear, 0, label);
    assert.equal(a.iflag & (c.iset ?? 0), c.iset ?? 0, label);
    assert.equal(a.iflag & (c.iclear ?? 0), 0, label);
    assert.equal(lw.close(id), true, label);
    await events.closed();
    assert.deepEqual(await ptys.attrs(0), before, `${label} restored`);
  }
});

test('a ninth open is refused and ids are never reused', async (t) => {
  const ptys = await PtySet.start(9);
  t.after(() => ptys.stop());
  const ports = ptys.paths.slice(0, 8).map((p) => openPty(p));
  const ids = ports.map((p) => p.id);
  assert.equal(new Set(ids).size, 8);
  for (let i = 1; i < ids.length; ++i) assert.ok(ids[i] > ids[i - 1]);

  assert.throws(() => openPty(ptys.paths[8]), { name: 'Error', message: 'trop de ports serie ouverts' });
  // A failed open must leave the eight ports working.
  lw.write(ids[7], Buffer.from('still here'));
  assert.deepEqual(await ptys.receive(7, 10), Buffer.from('still here'));

  assert.equal(lw.close(ids[3]), true);
  const again = openPty(ptys.paths[8]);
  assert.ok(again.id > Math.max(...ids));
  assert.equal(lw.close(again.id), true);
  for (const [i, p] of ports.entries()) assert.equal(lw.close(p.id), i !== 3);

  // Failed opens after a slot was reserved use up an id too.
  assert.throws(() => lw.open({ path: '/dev/cu.linewire-missing' }, () => {}), { message: /No such file/ });
  const last = openPty(ptys.paths[0]);
  assert.ok(last.id > again.id + 1);
  assert.equal(lw.close(last.id), true);
  await Promise.all([...ports, again, last].map((p) => p.events.closed()));
});

test('the send queue holds at most 1 MiB and refused writes queue nothing', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const { id, events } = openPty(ptys.paths[0]);
  await ptys.pause(0);

  assert.equal(lw.write(id, Buffer.alloc(MiB + 1, 0x41)), false);
  assert.equal(lw.write(id, Buffer.alloc(0)), true);
  const big = Buffer.alloc(MiB);
  for (let i = 0; i < big.length; ++i) big[i] = (i * 7) & 0xff;
  assert.equal(lw.write(id, big), true);
  // However much the device took meanwhile, this would pass the limit.
  assert.equal(lw.write(id, Buffer.alloc(MiB / 2, 0x42)), false);
  for (const notBuffer of ['text', [1, 2, 3], 42, null, undefined, { length: 3 }]) {
    assert.equal(lw.write(id, notBuffer), false, String(notBuffer));
  }
  assert.equal(lw.write(id), false);

  await ptys.resume(0);
  // The queue may still be nearly full right after the device resumes; a refused write queues
  // nothing, so retry until the device has taken enough.
  let accepted = false;
  for (let tries = 0; tries < 1000 && !accepted; ++tries) {
    accepted = lw.write(id, Buffer.from('END'));
    if (!accepted) await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.equal(accepted, true);
  const got = await ptys.receive(0, MiB + 3);
  assert.equal(got.length, MiB + 3);
  assert.ok(got.subarray(0, MiB).equals(big));
  assert.equal(got.subarray(MiB).toString(), 'END');

  assert.equal(lw.close(id), true);
  await events.closed();
});

test('a break request keeps the port working', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const { id, events } = openPty(ptys.paths[0]);
  for (let i = 0; i < 3; ++i) assert.equal(lw.sendBreak(id), true);
  ptys.send(0, 'after break');
  assert.equal((await events.receive(11)).toString(), 'after break');
  assert.equal(lw.write(id, Buffer.from('ok')), true);
  assert.equal((await ptys.receive(0, 2)).toString(), 'ok');
  assert.deepEqual(events.list.filter((e) => e.type !== 0), []);
  assert.equal(lw.close(id), true);
  await events.closed();
});

test('a hang-up gives error 6, then the closed event; sendBreak stays prompt afterwards', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const { id, events } = openPty(ptys.paths[0]);
  await ptys.hangup(0);
  await events.closed();
  const notData = events.list.filter((e) => e.type !== 0);
  assert.deepEqual(notData, [
    { type: 1, code: 6, message: 'peripherique deconnecte' },
    { type: 2, code: 0, message: '' },
  ]);
  assert.equal(events.list.at(-1).type, 2);

  // The I/O thread has ended but the slot stays open until close.
  assert.equal(lw.write(id, Buffer.from('queued for nobody')), true);
  const started = process.hrtime.bigint();
  const results = [];
  for (let i = 0; i < 70000; ++i) results.push(lw.sendBreak(id));
  const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
  t.diagnostic(`70000 sendBreak calls after the I/O thread ended: ${elapsedMs.toFixed(1)} ms`);
  assert.equal(results[0], true);
  const firstFalse = results.indexOf(false);
  assert.ok(firstFalse > 0, 'the wake pipe filled up');
  assert.ok(results.slice(firstFalse).every((r) => r === false));
  t.diagnostic(`breaks accepted before the wake pipe was full: ${firstFalse}`);

  assert.equal(lw.close(id), true);
  assert.equal(lw.close(id), false);
  assert.equal(events.list.filter((e) => e.type === 2).length, 1);
});

test('an open that fails after configuring the device puts its settings back', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const before = await ptys.attrs(0);
  for (const callback of [undefined, 'not a function', {}, 42]) {
    assert.throws(() => lw.open({ path: ptys.paths[0], allowPty: true, baudRate: 250000 }, callback),
      { name: 'Error', message: 'creation de la threadsafe function impossible' });
    assert.deepEqual(await ptys.attrs(0), before);
  }
  // The device and the slot were released.
  const { id, events } = openPty(ptys.paths[0]);
  ptys.send(0, 'hi');
  assert.equal((await events.receive(2)).toString(), 'hi');
  assert.equal(lw.close(id), true);
  await events.closed();
});

// Descriptors of this process: fd number -> link target.
function descriptors() {
  const fs = require('node:fs');
  const map = new Map();
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    try {
      map.set(fd, fs.readlinkSync(`/proc/self/fd/${fd}`));
    } catch {
      // closed meanwhile
    }
  }
  return map;
}

function fdFlags(fd) {
  const info = require('node:fs').readFileSync(`/proc/self/fdinfo/${fd}`, 'utf8');
  return parseInt(/^flags:\s*([0-7]+)/m.exec(info)[1], 8);
}

test('the device and the wake pipe are close-on-exec, the pipe non-blocking', async (t) => {
  const O_NONBLOCK = 0o4000;
  const O_CLOEXEC = 0o2000000;
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const before = descriptors();
  const { id, events } = openPty(ptys.paths[0]);
  const added = [...descriptors()].filter(([fd, target]) => before.get(fd) !== target);
  const device = added.filter(([, target]) => target === ptys.paths[0]);
  const pipes = added.filter(([, target]) => target.startsWith('pipe:'));
  assert.equal(device.length, 1);
  assert.equal(pipes.length, 2);
  for (const [fd] of device) assert.equal(fdFlags(fd) & (O_CLOEXEC | O_NONBLOCK), O_CLOEXEC | O_NONBLOCK);
  for (const [fd] of pipes) assert.equal(fdFlags(fd) & (O_CLOEXEC | O_NONBLOCK), O_CLOEXEC | O_NONBLOCK);
  assert.equal(lw.close(id), true);
  await events.closed();
  const left = descriptors();
  for (const [fd, target] of [...device, ...pipes]) assert.notEqual(left.get(fd), target, `fd ${fd} closed`);
});

test('a port can be closed from its own callback', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const events = new Events();
  let closedInside = null;
  const id = lw.open({ path: ptys.paths[0], allowPty: true }, (event) => {
    events.callback(event);
    if (event.type === 0 && closedInside === null) closedInside = lw.close(id);
  });
  ptys.send(0, 'bye');
  await events.closed();
  assert.equal(closedInside, true);
  assert.equal(events.list.at(-1).type, 2);
  assert.equal(lw.close(id), false);
});

test('a device the system refuses to open gives the entitlement message', async (t) => {
  const ptys = await PtySet.start(1);
  t.after(() => ptys.stop());
  const device = ptys.paths[0];
  const mode = fs.statSync(device).mode & 0o7777;
  fs.chmodSync(device, 0);
  t.after(() => {
    try { fs.chmodSync(device, mode); } catch { /* already gone */ }
  });

  // Root opens anything: the attempt runs in a child without privileges.
  const script = `
    let lw;
    try { lw = require(process.env.LINEWIRE_MODULE); } catch (e) {
      console.log(JSON.stringify({ skip: 'module not readable: ' + e.message }));
      process.exit(0);
    }
    try {
      const id = lw.open({ path: process.argv[1], allowPty: true }, () => {});
      lw.close(id);
      console.log(JSON.stringify({ opened: true }));
    } catch (e) {
      console.log(JSON.stringify({ name: e.name, message: e.message }));
    }`;
  const options = { encoding: 'utf8', timeout: 60000 };
  if (process.getuid() === 0) Object.assign(options, { uid: 65534, gid: 65534 });
  const child = spawnSync(process.execPath, ['-e', script, device], options);
  assert.equal(child.status, 0, child.stderr);
  const answer = JSON.parse(child.stdout);
  if (answer.skip) {
    t.skip(answer.skip);
    return;
  }
  assert.deepEqual(answer, {
    name: 'Error',
    message: 'ouverture refusee par le systeme (Permission denied). ' +
      'Entitlement com.apple.security.device.serial absent ?',
  });
});
