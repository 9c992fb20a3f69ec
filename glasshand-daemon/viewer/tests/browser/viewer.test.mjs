// The viewer page in Debian's Chromium against a real X desktop over RDP: `glasshand connect
// --stream-port` starts the viewer, `glasshand view` hands the browser a page that leads to its URL
// with the access token, the page connects, shows the desktop, and passes clicks, the wheel and keys
// back to X. Without the token, from a page of another local server, or framed by one, nothing
// connects.
//
// Environment: GLASSHAND_EXE (the glasshand executable), GLASSHAND_TEST_SHADOW_DESKTOP (the script
// that starts the X desktop), VIEWER_NPM_DIR (where npm-ci.sh installed playwright-core).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn } from 'node:child_process';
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

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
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
let openedPage; // what `glasshand view` handed the desktop's opener
let otherServer; // another local web server: its pages try to reach the viewer
let otherPort;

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
  assert.match(viewerUrl, new RegExp(`^http://localhost:${streamPort}/\\?token=[A-Za-z0-9_-]{43}$`));
  openedPage = fs.readFileSync(path.join(work, 'opened'), 'utf8');
  assert.equal(openedPage, `/tmp/glasshand/${session}/viewer.html`);

  // Pages of another local server, each trying to use the viewer with its token.
  const token = new URL(viewerUrl).searchParams.get('token');
  const pages = {
    '/socket': `<!DOCTYPE html><title>probe</title><script>
      window.result = new Promise((resolve) => {
        const ws = new WebSocket('ws://localhost:${streamPort}/?token=${token}');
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
  await new Promise((resolve) => otherServer.listen(0, '127.0.0.1', resolve));
  otherPort = otherServer.address().port;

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
});

after(async () => {
  if (skip) return;
  await context?.close().catch(() => {});
  otherServer?.close();
  if (session) await run(['--session', session, 'disconnect'], { env });
  if (desktop) {
    desktop.stdin.end();
    await new Promise((resolve) => (desktop.exitCode !== null ? resolve() : desktop.once('exit', resolve)));
  }
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('without the token the viewer answers 403 and nothing else', { skip: skip ?? false }, async () => {
  for (const url of [`http://localhost:${streamPort}/`, `http://localhost:${streamPort}/?token=wrong`]) {
    const response = await page.goto(url);
    assert.equal(response.status(), 403, url);
    assert.notEqual(await page.title(), 'glasshand Viewer');
  }
});

test('the page connects and its canvas shows the X desktop', { skip: skip ?? false }, async () => {
  // What the opener was handed sends the browser on to the viewer, through `localhost`.
  const landed = page.waitForResponse((r) => r.url() === viewerUrl);
  await page.goto(pathToFileURL(openedPage).href);
  assert.equal((await landed).status(), 200);
  await page.waitForURL(viewerUrl);
  assert.equal(await page.title(), 'glasshand Viewer');
  assert.equal(await page.inputValue('#url'), `ws://localhost:${streamPort}`);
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
    assert.ok(!frame.url().startsWith(`http://localhost:${streamPort}`) || title !== 'glasshand Viewer');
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
    await page2.goto(`${viewerUrl}&ws=${encodeURIComponent(`ws://127.0.0.1:${otherPort}/`)}`);
    await waitFor('error state', async () => {
      const status = await page2.textContent('#status');
      return { ok: status.startsWith('Error: '), detail: status };
    });
    await page2.goto(`${viewerUrl}&ws=${encodeURIComponent(`ws://localhost:${streamPort}/`)}`);
    await waitFor('connected through ?ws=', async () => {
      const status = await page2.textContent('#status');
      return { ok: status === 'Connected', detail: status };
    });
  } finally {
    await page2.close();
  }
});
