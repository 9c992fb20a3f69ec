// N viewer clients on one WebSocket URL (with the viewer's token): counts the frames each receives
// during a window, the daemon's CPU time in that window and its resident memory before the viewers
// connect and at the end of the window (from /proc). Prints one JSON line.
//   node --experimental-websocket viewers.mjs URL VIEWERS SECONDS DAEMON_PID
import dns from 'node:dns';
import fs from 'node:fs';

// Names under localhost are the loopback, as browsers resolve them (the system's resolver may not).
const systemLookup = dns.lookup;
dns.lookup = (hostname, options, callback) => {
  if (!/\.localhost$/i.test(hostname)) return systemLookup(hostname, options, callback);
  const done = typeof options === 'function' ? options : callback;
  const all = typeof options === 'object' && options?.all;
  process.nextTick(() => (all ? done(null, [{ address: '127.0.0.1', family: 4 }]) : done(null, '127.0.0.1', 4)));
  return undefined;
};

const [url, viewersArg, secondsArg, pidArg] = process.argv.slice(2);
const viewers = Number(viewersArg);
const seconds = Number(secondsArg);
const ticks = 100; // clock ticks per second of /proc/PID/stat on Linux

function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks; // utime + stime
}

function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

const rssBefore = rssKiB(pidArg);
const counts = new Array(viewers).fill(0);
const bytes = new Array(viewers).fill(0);
let counting = false;
const sockets = [];
await Promise.all(
  Array.from({ length: viewers }, (_, i) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    sockets.push(ws);
    ws.onopen = resolve;
    ws.onerror = () => reject(new Error(`viewer ${i} could not connect`));
    ws.onmessage = (event) => {
      if (!counting || typeof event.data !== 'string' || !event.data.startsWith('{"type":"frame"')) return;
      counts[i] += 1;
      bytes[i] += event.data.length;
    };
  })),
);
await new Promise((r) => setTimeout(r, 2000)); // warm-up: first frames, connection start
const cpu0 = cpuSeconds(pidArg);
const t0 = performance.now();
counting = true;
await new Promise((r) => setTimeout(r, seconds * 1000));
counting = false;
const elapsed = (performance.now() - t0) / 1000;
const cpu = cpuSeconds(pidArg) - cpu0;
const rssAfter = rssKiB(pidArg);
for (const ws of sockets) ws.close();
const frames = Math.max(...counts);
console.log(JSON.stringify({
  viewers,
  fps: counts.map((c) => Number((c / elapsed).toFixed(2))),
  mean_frame_kib: frames ? Math.round(bytes[0] / Math.max(counts[0], 1) / 1024) : 0,
  daemon_cpu_ms_per_frame: frames ? Number(((cpu * 1000) / frames).toFixed(2)) : null,
  daemon_cpu_percent: Number(((cpu / elapsed) * 100).toFixed(1)),
  daemon_rss_before_kib: rssBefore,
  daemon_rss_after_kib: rssAfter,
}));
process.exit(0);
