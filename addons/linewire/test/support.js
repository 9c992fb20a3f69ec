'use strict';
// Shared test helpers: loading the add-on, a pseudo-terminal driver and an
// event collector for port callbacks.
const { spawn } = require('node:child_process');
const { EventEmitter } = require('node:events');

const WAIT_MS = 30000;

function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (run the tests through ctest)`);
  return value;
}

function loadLinewire() {
  return require(requiredEnv('LINEWIRE_MODULE'));
}

function loadTestHooksLinewire() {
  return require(requiredEnv('LINEWIRE_TEST_MODULE'));
}

// Resolves once `predicate()` holds, re-checking whenever `emitter` emits
// `event`; rejects with `what` after a generous limit.
function waitUntil(emitter, event, predicate, what) {
  return new Promise((resolve, reject) => {
    const initial = predicate();
    if (initial) {
      resolve(initial);
      return;
    }
    const check = () => {
      const value = predicate();
      if (value) {
        cleanup();
        resolve(value);
      }
    };
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`timed out waiting for ${what}`));
    }, WAIT_MS);
    function cleanup() {
      clearTimeout(timer);
      emitter.off(event, check);
    }
    emitter.on(event, check);
  });
}

// Drives the master sides of pseudo-terminal pairs through the helper.
class PtySet extends EventEmitter {
  static async start(count) {
    const set = new PtySet(count);
    await set.ready;
    return set;
  }

  constructor(count) {
    super();
    this.paths = [];
    this.received = Array.from({ length: count }, () => []);
    this.lines = [];
    this.proc = spawn(requiredEnv('LINEWIRE_PTY_HELPER'), [String(count)], {
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    this.exited = new Promise((resolve) => this.proc.on('exit', resolve));
    let pending = '';
    this.proc.stdout.setEncoding('latin1');
    this.proc.stdout.on('data', (chunk) => {
      pending += chunk;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        this.onLine(pending.slice(0, nl));
        pending = pending.slice(nl + 1);
      }
    });
    this.ready = waitUntil(this, 'line', () => this.lines.includes('ready'), 'the pty helper');
  }

  onLine(line) {
    const [verb, index, rest] = splitLine(line);
    if (verb === 'pty') {
      this.paths[Number(index)] = rest;
    } else if (verb === 'data') {
      this.received[Number(index)].push(Buffer.from(rest, 'hex'));
      this.emit('data');
      return;
    }
    this.lines.push(line);
    this.emit('line');
  }

  command(text) {
    this.proc.stdin.write(`${text}\n`);
  }

  async reply(text, prefix) {
    const seen = this.lines.length;
    this.command(text);
    const found = await waitUntil(
      this, 'line',
      () => this.lines.slice(seen).find((l) => l.startsWith(prefix)),
      `"${prefix}" from the pty helper`);
    return found;
  }

  send(i, bytes) {
    this.command(`send ${i} ${Buffer.from(bytes).toString('hex')}`);
  }

  receivedBytes(i) {
    return Buffer.concat(this.received[i]);
  }

  // Resolves with everything read from master `i` once it holds `length` bytes.
  async receive(i, length) {
    await waitUntil(this, 'data', () => this.receivedBytes(i).length >= length,
      `${length} bytes on pty ${i}`);
    return this.receivedBytes(i);
  }

  async attrs(i) {
    const line = await this.reply(`attrs ${i}`, `attrs ${i} `);
    const f = line.split(' ');
    if (f[2] === 'error') throw new Error(`no attributes for pty ${i}`);
    return {
      ispeed: Number(f[2]),
      ospeed: Number(f[3]),
      cflag: parseInt(f[4], 16),
      iflag: parseInt(f[5], 16),
      oflag: parseInt(f[6], 16),
      lflag: parseInt(f[7], 16),
    };
  }

  pause(i) { return this.reply(`pause ${i}`, `paused ${i}`); }
  resume(i) { return this.reply(`resume ${i}`, `resumed ${i}`); }
  hangup(i) { return this.reply(`hangup ${i}`, `hungup ${i}`); }

  async stop() {
    this.proc.stdin.end();
    await this.exited;
  }
}

function splitLine(line) {
  const a = line.indexOf(' ');
  const b = line.indexOf(' ', a + 1);
  if (a < 0) return [line, '', ''];
  if (b < 0) return [line.slice(0, a), line.slice(a + 1), ''];
  return [line.slice(0, a), line.slice(a + 1, b), line.slice(b + 1)];
}

// Collects the events of one port.
class Events extends EventEmitter {
  constructor() {
    super();
    this.list = [];
    this.callback = (event) => {
      this.list.push(event);
      this.emit('event');
    };
  }

  data() {
    return Buffer.concat(this.list.filter((e) => e.type === 0).map((e) => e.data));
  }

  async receive(length) {
    await waitUntil(this, 'event', () => this.data().length >= length, `${length} bytes from the port`);
    return this.data();
  }

  closed() {
    return waitUntil(this, 'event', () => this.list.some((e) => e.type === 2), 'the closed event');
  }
}

// Linux termios flag values, as the kernel reports them.
const flags = {
  CSIZE: 0o60, CS5: 0, CS6: 0o20, CS7: 0o40, CS8: 0o60,
  CSTOPB: 0o100, CREAD: 0o200, PARENB: 0o400, PARODD: 0o1000, CLOCAL: 0o4000,
  CBAUD: 0o10017, BOTHER: 0o10000, CRTSCTS: 0o20000000000,
  IXON: 0o2000, IXANY: 0o4000, IXOFF: 0o10000, ICRNL: 0o400,
  OPOST: 0o1, ISIG: 0o1, ICANON: 0o2, ECHO: 0o10,
};

module.exports = { loadLinewire, loadTestHooksLinewire, PtySet, Events, waitUntil, flags, WAIT_MS };
