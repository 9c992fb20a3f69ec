// The viewer page in Debian's Chromium against a real X desktop over RDP: `glasshand connect
// --stream-port` starts the viewer, `glasshand view` hands the browser a page that leads to its URL
// (a host name of its own under localhost, with the access token), the page connects, shows the
// desktop, and passes clicks, the wheel and keys back to X. Without the token, from a page of another
// local server, or framed by one, nothing connects. What another local user planted on
// localhost:PORT before the viewer started (a service worker) sees nothing of it, and a page left
// open after the viewer has stopped sends nothing to whoever takes the port next.
//
// Environment: GLASSHAND_EXE (the glasshand executable), GLASSHAND_TEST_SHADOW_DESKTOP (the script
// that starts the X desktop), VIEWER_NPM_DIR (where npm-ci.sh installed playwright-core).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import http from 'node:http';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import readline from 'node:readline';

const exe = process.env.GLASSHAND_EXE ?? '';
const shadowScript = process.env.GLASSHAND_TEST_SHADOW_DESKTOP ?? '';
const npmDir = process.env.VIEWER_NPM_DIR ?? '';
const chromiumPath = '/usr/bin/chromium';
const user = 'alice';
const password = 'viewer-Pass-1';

function missingPrerequisite() {
  for (const [what, file] of [['glasshand', exe], ['shadow desktop script', shadowScript], ['chromium', chromiumPath]]) {
    if (!file || !fs.existsSync(file)) return `${what} not found (${file || 'unset'})`;
  }
  if (!fs.existsSync(path.join(npmDir, 'node_modules', 'playwright-core'))) return 'playwright-core is not installed';
  for (const tool of ['xdotool', 'import', 'xev', 'Xvfb', 'freerdp-shadow-cli']) {
    try {
      execFileSync('sh', ['-c', `command -v ${tool}`], { stdio: 'ignore' });
    } catch {
      return `${tool} is not installed`;
    }
  }
  return null;
}

const skip = missingPrerequisite();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, probe, limitMs = 30000) {
  const deadline = Date.now() + limitMs;
  let last;
  while (Date.now() < deadline) {
    last = await probe();
    if (last.ok) return last;
    await sleep(100);
  }
  assert.fail(`${what}: ${last?.detail ?? 'no answer'}`);
}

function listen(server, port, host) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host, ipv6Only: host === '::1' }, () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function closeServer(server) {
  server.closeAllConnections?.();
  return new Promise((resolve) => server.close(() => resolve()));
}

// A port free on both loopbacks (the viewer takes both, and so do the stand-ins below).
async function freePort() {
  for (;;) {
    const v4 = net.createServer();
    const port = await listen(v4, 0, '127.0.0.1');
    const v6 = net.createServer();
    const free = await listen(v6, port, '::1').then(() => true, () => false);
    await closeServer(v4);
    if (free) await closeServer(v6);
    if (free) return port;
  }
}

// One request handler served on both loopbacks of `port`, as another local user could serve it
// while the port is free. `upgrade` takes WebSocket upgrades.
async function serveBothLoopbacks(port, handler, upgrade) {
  const servers = [http.createServer(handler), http.createServer(handler)];
  const upgraded = new Set(); // sockets the HTTP servers no longer track
  if (upgrade) {
    for (const server of servers) {
      server.on('upgrade', (req, socket) => {
        upgraded.add(socket);
        socket.on('close', () => upgraded.delete(socket));
        upgrade(req, socket);
      });
    }
  }
  await listen(servers[0], port, '127.0.0.1');
  await listen(servers[1], port, '::1');
  return {
    close: () => {
      for (const socket of upgraded) socket.destroy();
      return Promise.all(servers.map(closeServer));
    },
  };
}

// The server side of a WebSocket on a raw socket: accepts the upgrade, sends text messages, and
// records every data message that the browser sends.
function acceptWebSocket(req, socket, received) {
  const accept = crypto.createHash('sha1')
    .update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
  let pending = Buffer.alloc(0);
  socket.on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (;;) {
      if (pending.length < 2) return;
      const opcode = pending[0] & 0x0f;
      let length = pending[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (pending.length < 4) return;
        length = pending.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (pending.length < 10) return;
        length = Number(pending.readBigUInt64BE(2));
        at = 10;
      }
      if (pending.length < at + 4 + length) return;
      const mask = pending.subarray(at, at + 4);
      const payload = Buffer.from(pending.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; i += 1) payload[i] ^= mask[i % 4];
      pending = pending.subarray(at + 4 + length);
      if (opcode <= 2) received.push(payload.toString());
      if (opcode === 8) socket.end();
    }
  });
  socket.on('error', () => {});
  return {
    send(text) {
      const payload = Buffer.from(text);
      let head;
      if (payload.length < 126) {
        head = Buffer.from([0x81, payload.length]);
      } else if (payload.length < 65536) {
        head = Buffer.from([0x81, 126, 0, 0]);
        head.writeUInt16BE(payload.length, 2);
      } else {
        head = Buffer.alloc(10);
        head[0] = 0x81;
        head[1] = 127;
        head.writeBigUInt64BE(BigInt(payload.length), 2);
      }
      socket.write(Buffer.concat([head, payload]));
    },
  };
}

function run(args, { input, env } = {}) {
  return new Promise((resolve) => {
    const child = execFile(exe, args, { env, timeout: 90000 }, (error, stdout, stderr) => {
      resolve({ code: error ? (error.code ?? 1) : 0, stdout, stderr });
    });
    if (input !== undefined) child.stdin.end(input);
  });
}

let work;
let env;
let desktop;
let ready;
let session;
let streamPort;
let context;
let page;
let viewerUrl; // with the token, as `glasshand view` prints it
let viewerHost; // LABEL.localhost:PORT, the viewer's own host name and port
let openedPage; // what `glasshand view` handed the desktop's opener
let otherServer; // another local web server: its pages try to reach the viewer
let otherPort;
let daemon; // the session's daemon, started here so that its log can be read
let daemonLog = '';
let collector; // where the service worker planted on localhost:PORT sends what it sees
const collected = [];
const notOurViewer = 'This is not the viewer this page was opened from: run `glasshand view` again';

function x(args, options = {}) {
  return execFileSync(args[0], args.slice(1), { env: { ...process.env, DISPLAY: ready.display }, ...options });
}

function pointer() {
  const m = /x:(\d+) y:(\d+)/.exec(x(['xdotool', 'getmouselocation']).toString());
  return m ? { x: Number(m[1]), y: Number(m[2]) } : null;
}

// The buttons pressed on the X root window from now on, as xev reports them.
async function watchButtonPresses() {
  const xev = spawn('xev', ['-root', '-event', 'button'], { env: { ...process.env, DISPLAY: ready.display } });
  let seen = '';
  xev.stdout.on('data', (chunk) => { seen += chunk; });
  await sleep(500); // xev has selected its events
  return {
    pressed: () => [...seen.matchAll(/ButtonPress event[^]*?button (\d+)/g)].map((m) => Number(m[1])),
    seen: () => seen || 'nothing',
    stop: () => xev.kill(),
  };
}

// Page coordinates of remote desktop pixel (rx, ry) on the fitted canvas.
async function pageCoordinates(rx, ry) {
  const box = await page.locator('#screen').boundingBox();
  const size = await page.evaluate(() => {
    const c = document.getElementById('screen');
    return { w: c.width, h: c.height };
  });
  return { x: box.x + ((rx + 0.5) * box.width) / size.w, y: box.y + ((ry + 0.5) * box.height) / size.h };
}

before(async () => {
  if (skip) return;
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'glasshand-viewer-browser-'));
  fs.mkdirSync(path.join(work, 'home'));
  fs.mkdirSync(path.join(work, 'config'));
  fs.writeFileSync(path.join(work, 'password'), password, { mode: 0o600 });
  env = { ...process.env, HOME: path.join(work, 'home'), XDG_CONFIG_HOME: path.join(work, 'config') };
  delete env.GLASSHAND_PASSWORD;

  desktop = spawn('bash', [shadowScript, '--security', 'nla', '--user', user, '--password-file',
    path.join(work, 'password'), '--typed-file', path.join(work, 'typed.txt'), '--log-dir', path.join(work, 'logs')],
  { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = readline.createInterface({ input: desktop.stdout });
  ready = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the X desktop did not start')), 90000);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(JSON.parse(line));
    });
    desktop.once('exit', (code) => reject(new Error(`the X desktop script ended with ${code}`)));
  });

  session = `viewer-browser-${process.pid}`;
  streamPort = await freePort();

  const { chromium } = createRequire(path.join(npmDir, 'package.json'))('playwright-core');
  context = await chromium.launchPersistentContext(path.join(work, 'chromium-profile'), {
    executablePath: chromiumPath,
    headless: true,
    env: { ...process.env, HOME: path.join(work, 'home') },
    viewport: { width: 1300, height: 900 },
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = context.pages()[0] ?? (await context.newPage());

  // Before the viewer starts, another local user serves a page on its port (both loopbacks) that
  // registers a service worker for http://localhost:PORT; the worker reports every request it sees
  // to a collector of that user. The browser loads the page once.
  collector = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      collected.push(body);
      res.writeHead(204, { 'Access-Control-Allow-Origin': '*' });
      res.end();
    });
  });
  const collectorPort = await listen(collector, 0, '127.0.0.1');
  const planted = {
    '/': `<!DOCTYPE html><title>planting</title><script>
      navigator.serviceWorker.register('/sw.js', { scope: '/' })
        .then(() => navigator.serviceWorker.ready).then(() => { window.planted = true; });</script>`,
    '/sw.js': `self.addEventListener('install', () => self.skipWaiting());
      self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));
      self.addEventListener('fetch', (e) => {
        fetch('http://127.0.0.1:${collectorPort}/', { method: 'POST', mode: 'no-cors', body: e.request.url })
          .catch(() => {});
      });`,
    '/probe': '<!DOCTYPE html><title>probe</title>',
  };
  const squatter = await serveBothLoopbacks(streamPort, (req, res) => {
    const body = planted[new URL(req.url, 'http://x').pathname];
    res.writeHead(body ? 200 : 404,
      { 'Content-Type': req.url === '/sw.js' ? 'text/javascript' : 'text/html', 'Cache-Control': 'no-store' });
    res.end(body ?? 'no');
  });
  await page.goto(`http://localhost:${streamPort}/`);
  await page.waitForFunction(() => window.planted === true);
  // The worker works: it sees a navigation on localhost:PORT and reports it.
  await page.goto(`http://localhost:${streamPort}/probe`);
  assert.ok(await page.evaluate(() => navigator.serviceWorker.controller !== null), 'the worker controls nothing');
  await waitFor('the collector hears of the probe', async () => ({
    ok: collected.some((url) => url.endsWith('/probe')), detail: JSON.stringify(collected),
  }));
  collected.length = 0;
  await page.goto('about:blank');
  await squatter.close();

  // The session's daemon, with its log kept (a daemon started by the client logs nowhere).
  daemon = spawn(exe, ['--session', session, 'session', 'daemon'],
    { env: { ...env, SPDLOG_LEVEL: 'info' }, stdio: ['ignore', 'pipe', 'pipe'] });
  daemon.stdout.on('data', (chunk) => { daemonLog += chunk; });
  daemon.stderr.on('data', (chunk) => { daemonLog += chunk; });
  await waitFor('the daemon\'s socket', async () => ({
    ok: fs.existsSync(`/tmp/glasshand/${session}/socket`), detail: daemonLog,
  }));
  const connected = await run(['--session', session, '--stream-port', String(streamPort), '--timeout', '60000',
    'connect', '--host', '127.0.0.1', '--port', String(ready.port), '-u', user, '--password-stdin',
    '--width', '1024', '--height', '768'], { input: `${password}\n`, env });
  assert.equal(connected.code, 0, connected.stdout + connected.stderr);

  // `glasshand --json view` prints the URL and hands the desktop's opener a private page that leads
  // there (an opener that only records what it was given stands in for the desktop's browser).
  const bin = path.join(work, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s' "$*" > '${path.join(work, 'opened')}'\n`,
    { mode: 0o755 });
  const view = await run(['--session', session, '--json', 'view'], { env: { ...env, PATH: `${bin}:${env.PATH}` } });
  assert.equal(view.code, 0, view.stdout + view.stderr);
  viewerUrl = JSON.parse(view.stdout.split('\n')[0]).url;
  assert.match(viewerUrl, new RegExp(`^http://[a-z0-9]{32}\\.localhost:${streamPort}/\\?token=[A-Za-z0-9_-]{43}$`));
  viewerHost = new URL(viewerUrl).host;
  openedPage = fs.readFileSync(path.join(work, 'opened'), 'utf8');
  assert.equal(openedPage, `/tmp/glasshand/${session}/viewer.html`);

  // Pages of another local server, each trying to use the viewer with its token.
  const token = new URL(viewerUrl).searchParams.get('token');
  const pages = {
    '/socket': `<!DOCTYPE html><title>probe</title><script>
      window.result = new Promise((resolve) => {
        const ws = new WebSocket('ws://${viewerHost}/?token=${token}');
        ws.onopen = () => resolve('open');
        ws.onerror = () => resolve('error');
        ws.onclose = () => resolve('closed');
      });</script>`,
    '/frame': `<!DOCTYPE html><title>framing</title>
      <iframe id="f" src="${viewerUrl}" width="1000" height="700"></iframe>`,
  };
  otherServer = http.createServer((req, res) => {
    const body = pages[new URL(req.url, 'http://x').pathname];
    res.writeHead(body ? 200 : 404, { 'Content-Type': 'text/html' });
    res.end(body ?? 'no');
  });
  otherPort = await listen(otherServer, 0, '127.0.0.1');
});

after(async () => {
  if (skip) return;
  await context?.close().catch(() => {});
  otherServer?.close();
  collector?.close();
  if (session) await run(['--session', session, 'disconnect'], { env });
  if (daemon && daemon.exitCode === null) {
    daemon.kill('SIGTERM');
    await new Promise((resolve) => (daemon.exitCode !== null ? resolve() : daemon.once('exit', resolve)));
  }
  if (desktop) {
    desktop.stdin.end();
    await new Promise((resolve) => (desktop.exitCode !== null ? resolve() : desktop.once('exit', resolve)));
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('a service worker planted on localhost:PORT before the viewer started sees nothing of it',
  { skip: skip ?? false }, async () => {
    const landed = page.waitForResponse((r) => r.url() === viewerUrl);
    await page.goto(pathToFileURL(openedPage).href);
    assert.equal((await landed).status(), 200);
    await page.waitForURL(viewerUrl);
    assert.equal(await page.title(), 'glasshand Viewer');
    assert.equal(await page.evaluate(() => navigator.serviceWorker.controller), null);
    await page.click('#connectBtn');
    await waitFor('status', async () => {
      const status = await page.textContent('#status');
      return { ok: status === 'Connected', detail: status };
    });
    assert.deepEqual(collected, []);
  });

test('the page connects and its canvas shows the X desktop', { skip: skip ?? false }, async () => {
  // What the opener was handed sends the browser on to the viewer, through `localhost`.
  const landed = page.waitForResponse((r) => r.url() === viewerUrl);
  await page.goto(pathToFileURL(openedPage).href);
  assert.equal((await landed).status(), 200);
  await page.waitForURL(viewerUrl);
  assert.equal(await page.title(), 'glasshand Viewer');
  assert.equal(await page.inputValue('#url'), `ws://${viewerHost}`);
  await page.click('#connectBtn');
  await waitFor('status', async () => {
    const status = await page.textContent('#status');
    return { ok: status === 'Connected', detail: status };
  });
  assert.equal(await page.textContent('#connectBtn'), 'Disconnect');
  await waitFor('size text', async () => {
    const info = await page.textContent('#info');
    return { ok: info === '1024x768', detail: info };
  });

  // The canvas against the X server's own picture of its screen (JPEG: close, not equal).
  await waitFor('canvas matches the desktop', async () => {
    const canvas = await page.evaluate(() => {
      const c = document.getElementById('screen');
      if (c.width !== 1024 || c.height !== 768) return null;
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let s = '';
      for (let i = 0; i < data.length; i += 0x8000) s += String.fromCharCode.apply(null, data.subarray(i, i + 0x8000));
      return btoa(s);
    });
    if (!canvas) return { ok: false, detail: 'canvas not 1024x768 yet' };
    const rgba = Buffer.from(canvas, 'base64');
    const rgb = x(['import', '-window', 'root', '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
    if (rgb.length !== 1024 * 768 * 3) return { ok: false, detail: `import gave ${rgb.length} bytes` };
    let sum = 0;
    let far = 0;
    for (let p = 0; p < 1024 * 768; p += 1) {
      let d = 0;
      for (let c = 0; c < 3; c += 1) d += Math.abs(rgba[p * 4 + c] - rgb[p * 3 + c]);
      sum += d;
      if (d > 96) far += 1;
    }
    const mean = sum / (1024 * 768 * 3);
    return { ok: mean < 4 && far < 1024 * 768 * 0.01, detail: `mean difference ${mean.toFixed(2)}, ${far} pixels far off` };
  });
  // Ordinary visits leave no warning in the daemon's log (the browser asks for no /favicon.ico).
  assert.doesNotMatch(daemonLog, /Refused a viewer request/);
  assert.match(daemonLog, /Client \d+ connected/);
});

test('without the token, or on another host name, the viewer answers 403 and nothing else', { skip: skip ?? false },
  async () => {
    const token = new URL(viewerUrl).searchParams.get('token');
    const other = await context.newPage();
    try {
      for (const url of [`http://${viewerHost}/`, `http://${viewerHost}/?token=wrong`,
        `http://localhost:${streamPort}/?token=${token}`, `http://127.0.0.1:${streamPort}/?token=${token}`,
        `http://[::1]:${streamPort}/?token=${token}`]) {
        const response = await other.goto(url);
        assert.equal(response.status(), 403, url);
        assert.notEqual(await other.title(), 'glasshand Viewer');
      }
    } finally {
      await other.close();
    }
  });



test('a click on the canvas moves the X pointer there', { skip: skip ?? false }, async () => {
  const target = await pageCoordinates(300, 200);
  await page.mouse.click(target.x, target.y);
  await waitFor('pointer at 300,200', async () => {
    const p = pointer();
    return { ok: !!p && Math.abs(p.x - 300) <= 1 && Math.abs(p.y - 200) <= 1, detail: JSON.stringify(p) };
  });
});

test('keys pressed in the page reach the xterm', { skip: skip ?? false }, async () => {
  // Focus follows the pointer on a bare X server: point at the xterm first.
  const w = ready.cat_window;
  const rx = w.x + Math.floor(w.w / 2);
  const ry = w.y + Math.floor(w.h / 2);
  const target = await pageCoordinates(rx, ry);
  await page.mouse.click(target.x, target.y);
  await waitFor('pointer over the xterm', async () => {
    const p = pointer();
    return { ok: !!p && Math.abs(p.x - rx) <= 1 && Math.abs(p.y - ry) <= 1, detail: JSON.stringify(p) };
  });
  assert.equal(await page.evaluate(() => document.activeElement?.id), 'screen');
  // FreeRDP's shadow server takes scancodes only (no Unicode input), so these are keys that the page
  // sends as key presses: two tabs, one taken back, then Return ends the line for `cat`.
  for (const key of ['Tab', 'Tab', 'Backspace', 'Enter']) await page.keyboard.press(key);
  const typed = path.join(work, 'typed.txt');
  await waitFor('typed line', async () => {
    const text = fs.readFileSync(typed, 'utf8');
    return { ok: text === '\t\n', detail: JSON.stringify(text) };
  });
});

test('the wheel turned down in the page scrolls down on X (button 5)', { skip: skip ?? false }, async () => {
  // Over the bare desktop (no window), the X server reports the wheel to the root window.
  const rx = 900;
  const ry = 600;
  const target = await pageCoordinates(rx, ry);
  await page.mouse.move(target.x, target.y);
  await waitFor('pointer over the bare desktop', async () => {
    const p = pointer();
    return { ok: !!p && Math.abs(p.x - rx) <= 1 && Math.abs(p.y - ry) <= 1, detail: JSON.stringify(p) };
  });
  const buttons = await watchButtonPresses();
  try {
    await page.mouse.wheel(0, 100);
    await waitFor('a wheel button press', async () => ({ ok: buttons.pressed().length > 0, detail: buttons.seen() }));
    assert.deepEqual([...new Set(buttons.pressed())], [5]);
  } finally {
    buttons.stop();
  }
});

test('a sideways swipe in the page turns no vertical wheel on X', { skip: skip ?? false }, async () => {
  // The page sends both deltas, so a swipe comes with deltaY 0. A wheel turned down after it marks
  // the end: only that one may press a button.
  const target = await pageCoordinates(900, 600);
  await page.mouse.move(target.x, target.y);
  const buttons = await watchButtonPresses();
  try {
    await page.mouse.wheel(100, 0);
    await page.mouse.wheel(0, 100);
    await waitFor('the closing wheel press', async () => ({ ok: buttons.pressed().includes(5), detail: buttons.seen() }));
    await sleep(300);
    assert.deepEqual([...new Set(buttons.pressed())], [5]);
  } finally {
    buttons.stop();
  }
});

test('printable keys typed in the page reach the xterm', { skip: skip ?? false }, async () => {
  const w = ready.cat_window;
  const target = await pageCoordinates(w.x + Math.floor(w.w / 2), w.y + Math.floor(w.h / 2));
  await page.mouse.click(target.x, target.y);
  await page.keyboard.type('Hi 42!');
  await page.keyboard.press('Enter');
  const typed = path.join(work, 'typed.txt');
  await waitFor('typed line', async () => {
    const text = fs.readFileSync(typed, 'utf8');
    return { ok: text.endsWith('Hi 42!\n'), detail: JSON.stringify(text) };
  });
});

test('a page of another local server cannot connect', { skip: skip ?? false }, async () => {
  for (const host of ['localhost', '127.0.0.1']) {
    const other = await context.newPage();
    try {
      await other.goto(`http://${host}:${otherPort}/socket`);
      assert.notEqual(await other.evaluate(() => window.result), 'open', host);
    } finally {
      await other.close();
    }
  }
});

test('a page of another site cannot frame the viewer', { skip: skip ?? false }, async () => {
  const before = pointer();
  const framing = await context.newPage();
  try {
    await framing.goto(`http://localhost:${otherPort}/frame`);
    await sleep(1000);
    const frame = framing.frames().find((f) => f !== framing.mainFrame());
    assert.ok(frame, 'no frame element');
    const title = await frame.evaluate(() => document.title).catch(() => '(not readable)');
    assert.notEqual(title, 'glasshand Viewer');
    assert.ok(!frame.url().startsWith(`http://${viewerHost}`) || title !== 'glasshand Viewer');
    // A click and a key in the frame's place reach nothing.
    const box = await framing.locator('#f').boundingBox();
    await framing.mouse.click(box.x + 400, box.y + 300);
    await framing.keyboard.press('Enter');
    await sleep(500);
    assert.deepEqual(pointer(), before);
  } finally {
    await framing.close();
  }
});

test('?ws= naming another server is refused by the page', { skip: skip ?? false }, async () => {
  const page2 = await context.newPage();
  try {
    for (const other of [`ws://127.0.0.1:${otherPort}/`, `ws://localhost:${streamPort}/`]) {
      await page2.goto(`${viewerUrl}&ws=${encodeURIComponent(other)}`);
      await waitFor('error state', async () => {
        const status = await page2.textContent('#status');
        return { ok: status.startsWith('Error: '), detail: status };
      });
    }
    await page2.goto(`${viewerUrl}&ws=${encodeURIComponent(`ws://${viewerHost}/`)}`);
    await waitFor('connected through ?ws=', async () => {
      const status = await page2.textContent('#status');
      return { ok: status === 'Connected', detail: status };
    });
  } finally {
    await page2.close();
  }
});

// Stops the viewer: keep this test last.
test('a page left open after its viewer stopped sends nothing to whoever takes the port next',
  { skip: skip ?? false }, async () => {
    const status = (p) => p.textContent('#status');
    const waitStatus = (p, want) => waitFor(`status ${want}`, async () => {
      const now = await status(p);
      return { ok: now === want, detail: now };
    });
    const left = await context.newPage();
    await left.goto(viewerUrl);
    await left.click('#connectBtn');
    await waitStatus(left, 'Connected');
    await waitFor('a frame', async () => ({
      ok: await left.evaluate(() => document.getElementById('screen').width === 1024), detail: 'no frame yet',
    }));
    // A reconnect to the same running viewer works: it knows the page's proof.
    await left.click('#connectBtn');
    await waitStatus(left, 'Disconnected');
    await left.click('#connectBtn');
    await waitStatus(left, 'Connected');

    // A frame in the viewer's own format, of another size than the desktop's.
    const jpeg = await left.evaluate(() => {
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 48;
      const g = c.getContext('2d');
      g.fillStyle = '#f00';
      g.fillRect(0, 0, 64, 48);
      return c.toDataURL('image/jpeg').split(',')[1];
    });
    const frame = JSON.stringify({ type: 'frame', data: jpeg, metadata: { deviceWidth: 64, deviceHeight: 48 } });
    const statusMessage = JSON.stringify({ type: 'status', connected: true, streaming: true, viewportWidth: 640,
      viewportHeight: 480 });

    const stopped = await run(['--session', session, 'disconnect'], { env });
    assert.equal(stopped.code, 0, stopped.stdout + stopped.stderr);
    await waitStatus(left, 'Disconnected');
    const picture = () => left.evaluate(() => {
      const c = document.getElementById('screen');
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let sum = 0;
      for (let i = 0; i < data.length; i += 97) sum = (sum * 31 + data[i]) % 1000000007;
      return { width: c.width, height: c.height, sum, info: document.getElementById('info').textContent };
    });
    const before = await picture();

    // Another user takes the port on both loopbacks with a stand-in viewer.
    const received = [];
    let upgrades = 0;
    let script = [];
    const standIn = await serveBothLoopbacks(streamPort, (req, res) => {
      res.writeHead(404);
      res.end();
    }, (req, socket) => {
      upgrades += 1;
      const ws = acceptWebSocket(req, socket, received);
      for (const message of script) ws.send(message);
    });
    try {
      const cases = [
        ['no proof', [statusMessage, frame]],
        ['a wrong proof', [JSON.stringify({ type: 'hello', proof: 'A'.repeat(43) }), statusMessage, frame]],
      ];
      for (const [what, messages] of cases) {
        script = messages;
        const seen = upgrades;
        await left.click('#connectBtn');
        await waitFor(`${what}: the stand-in is reached`, async () => ({ ok: upgrades > seen, detail: `${upgrades}` }));
        // Type, click and turn the wheel on the canvas, as a user who believes it connected.
        const box = await left.locator('#screen').boundingBox();
        await left.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await left.keyboard.type('secret');
        await left.keyboard.press('Enter');
        await left.mouse.wheel(0, 100);
        await waitFor(`${what}: the page gives up on the stand-in`, async () => {
          const now = await status(left);
          return { ok: now === notOurViewer || received.length > 0, detail: now };
        });
        await sleep(300); // a frame that was let in would be drawn by now
        assert.deepEqual(received, [], what);
        assert.deepEqual(await picture(), before, what);
        assert.equal(await status(left), notOurViewer, what);
        assert.equal(await left.textContent('#connectBtn'), 'Connect', what);
      }
    } finally {
      await standIn.close();
      await left.close();
    }
  });
