// The console page's first load to its file list shown, over 1,000 files,
// beside the same bytes (the page and every answer it asked for while
// loading) served as static files by nginx and loaded by the same chromium
// in the same run. Goal: within 1.3× of nginx. GET /api/search alone is
// printed too.
//
// Every load is a first load: each has a browser context of its own, so
// no cache, no connection and no remembered icon carries over from the
// load before (nginx's files and the console's answers are cached by
// different rules, which would favour one side by turns). The two sides
// take turns, and each keeps its best load: the machine is shared, and a
// moment when it is busy slows one load of either side, never the figure
// the page itself costs. The medians are printed beside.
//
//   node bench/page_load.mjs <console-harness> <tools/pagetest> [files]
//
// DETAIL=1 prints each load's parts, in ms from the start of navigation:
// the page's HTML received, its script run, the list's request as the page
// saw it, the rows in the document, their frame painted, and the figure.
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { appendFileSync, chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { availableParallelism, loadavg, tmpdir } from 'node:os';
import path from 'node:path';

const [harness, pagetest, count = '1000'] = process.argv.slice(2);
console.log(`machine: ${availableParallelism()} usable core(s), load average ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
const FILES = Number(count);
const ROUNDS = 15;
const { chromium } = createRequire(path.join(pagetest, 'package.json'))('playwright-core');

const scratch = mkdtempSync(path.join(tmpdir(), 'bench-page-'));
const proc = spawn(harness, ['--dir', path.join(scratch, 'library')], { stdio: ['pipe', 'pipe', 'ignore'] });
const api = await new Promise((resolve, reject) => {
  let out = '';
  proc.stdout.on('data', (d) => {
    out += d;
    const m = /api=(\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  proc.on('exit', (c) => reject(new Error('harness ended ' + c)));
});
const base = `http://127.0.0.1:${api}`;

for (let i = 0; i < FILES; i++) {
  const r = await fetch(`${base}/api/add?name=file-${String(i).padStart(4, '0')}.txt`, { method: 'POST', body: `content ${i}` });
  if (!r.ok) throw new Error('add: ' + (await r.text()));
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const search = [];
for (let i = 0; i < ROUNDS; i++) {
  const t = performance.now();
  const rows = await (await fetch(`${base}/api/search?q=&tag=`)).json();
  search.push(performance.now() - t);
  if (rows.length !== FILES) throw new Error(`search gave ${rows.length} rows`);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox'] });
// A page in a context of its own: nothing of another load's cache.
async function freshPage() {
  const context = await browser.newContext();
  if (process.env.DETAIL) {
    // Marks for the breakdown only: when the last row went into the
    // document, and when the frame that drew it had been painted (a task
    // posted from that frame's animation callback runs after its paint).
    await context.addInitScript((n) => {
      new MutationObserver(() => {
        if (window.rowsIn || document.querySelectorAll('#f-rows tr.file').length !== n) return;
        window.rowsIn = performance.now();
        requestAnimationFrame(() => setTimeout(() => { window.rowsDrawn = performance.now(); }));
      }).observe(document, { subtree: true, childList: true });
    }, FILES);
  }
  const page = await context.newPage();
  await page.goto('about:blank');
  return page;
}
let page = await freshPage();

// The peer: nginx serving, as files, the bytes of one load of the page (the
// page itself and each answer it read while loading), the same way round.
// nginx's workers run as another user: they must be able to read the files.
chmodSync(scratch, 0o755);
const www = path.join(scratch, 'www');
mkdirSync(path.join(www, 'api'), { recursive: true });
const captured = [];
page.on('response', (r) => captured.push(r));
await page.goto(base + '/');
await page.waitForFunction((n) => document.querySelectorAll('#f-rows tr.file').length === n, FILES);
page.removeAllListeners('response');
for (const r of captured) {
  const u = new URL(r.url());
  if (r.request().method() !== 'GET' || r.status() !== 200) continue;
  const file = u.pathname === '/' ? '/index.html' : u.pathname;
  mkdirSync(path.dirname(path.join(www, file)), { recursive: true });
  writeFileSync(path.join(www, file), await r.body());
}
// The icon the browser asks for after the load may come after the capture:
// nginx serves the same one, or a 404 there would spare it that request in
// every later load (the browser remembers an icon that failed).
const icon = await fetch(`${base}/favicon.ico`);
if (!icon.ok) throw new Error(`favicon: ${icon.status}`);
writeFileSync(path.join(www, 'favicon.ico'), Buffer.from(await icon.arrayBuffer()));
const nginxPort = await new Promise((resolve) => {
  const srv = createServer().listen(0, '127.0.0.1', () => {
    const { port } = srv.address();
    srv.close(() => resolve(port));
  });
});
writeFileSync(path.join(scratch, 'nginx.conf'), `worker_processes 1;
error_log stderr error;
pid ${scratch}/nginx.pid;
events {}
http {
  access_log off;
  log_not_found off;
  client_body_temp_path ${scratch}/body;
  proxy_temp_path ${scratch}/proxy;
  fastcgi_temp_path ${scratch}/fastcgi;
  uwsgi_temp_path ${scratch}/uwsgi;
  scgi_temp_path ${scratch}/scgi;
  server {
    listen 127.0.0.1:${nginxPort};
    root ${www};
    default_type application/json;
    location = / { default_type text/html; try_files /index.html =404; }
    location = /favicon.ico { default_type image/svg+xml; }
  }
}
`);
const nginx = spawn('/usr/sbin/nginx', ['-p', scratch, '-c', path.join(scratch, 'nginx.conf'), '-g', 'daemon off;'],
  { stdio: ['ignore', 'ignore', 'inherit'] });
for (const until = Date.now() + 30000; ;) {
  try {
    const r = await fetch(`http://127.0.0.1:${nginxPort}/`);
    if (r.ok) break;
    throw new Error(`nginx answered ${r.status}`);
  } catch (err) {
    if (Date.now() > until) throw err;  // not listening yet, until then
  }
  await new Promise((r) => setTimeout(r, 20));
}

// Timed inside the browser: from the start of navigation to the rows drawn.
async function firstLoad(origin) {
  await page.context().close();
  page = await freshPage();
  await page.goto(origin + '/');
  const at = await page.waitForFunction(
    (n) => (document.querySelectorAll('#f-rows tr.file').length === n ? performance.now() : 0), FILES);
  return at.jsonValue();
}

// The parts of the load just made, printed with DETAIL=1.
async function detail(who, shown) {
  if (!process.env.DETAIL) return;
  await page.waitForFunction(() => window.rowsDrawn);
  const d = await page.evaluate(() => {
    const nav = performance.getEntriesByType('navigation')[0];
    const search = performance.getEntriesByType('resource').find((r) => r.name.includes('/api/search'));
    const ms = (t) => Math.round(t);
    return { html: ms(nav.responseEnd), scriptRan: ms(nav.domContentLoadedEventStart),
      search: [ms(search.startTime), ms(search.responseEnd)], rowsIn: ms(window.rowsIn), drawn: ms(window.rowsDrawn),
      res: performance.getEntriesByType('resource').map((r) => [new URL(r.name).pathname, ms(r.startTime), ms(r.responseEnd)]) };
  });
  console.log(who, JSON.stringify({ ...d, shown: Math.round(shown) }));
}

const load = [];
const peer = [];
for (let i = 0; i < ROUNDS; i++) {
  peer.push(await firstLoad(`http://127.0.0.1:${nginxPort}`));
  await detail('nginx', peer.at(-1));
  load.push(await firstLoad(base));
  await detail('console', load.at(-1));
}
await browser.close();
nginx.kill();
await new Promise((r) => nginx.once('exit', r));
proc.stdin.end();
await new Promise((r) => proc.once('exit', r));
rmSync(scratch, { recursive: true, force: true });

const best = (xs) => Math.min(...xs);
const s = median(search);
const p = best(load);
const n = best(peer);
const ratio = p / n;
const met = Math.round(ratio * 100) / 100 <= 1.3;
console.log(`GET /api/search (${FILES} rows): ${s.toFixed(1)} ms`);
console.log(`page first load to ${FILES} rows shown (best of ${ROUNDS}): ${p.toFixed(1)} ms; the same bytes from nginx: ` +
  `${n.toFixed(1)} ms; ratio ${ratio.toFixed(2)}x (goal <= 1.3${met ? ', met' : ', missed'})`);
console.log(`medians: the console ${median(load).toFixed(1)} ms, nginx ${median(peer).toFixed(1)} ms, ratio ` +
  `${(median(load) / median(peer)).toFixed(2)}x`);
console.log(`load average at the end: ${loadavg().map((x) => x.toFixed(2)).join(' ')}`);
// The figure joins the run's table, as the other benchmarks' do (one
// tab-separated row appended to $BENCH_RESULTS: benchmark, what, figure,
// bound, ratio, goal, verdict).
if (process.env.BENCH_RESULTS) {
  const row = [`bench_page (${availableParallelism()} cores)`, `page first load to ${FILES} rows shown`,
    `${p.toFixed(1)} ms`, `the same bytes from nginx in the same chromium ${n.toFixed(1)} ms`, ratio.toFixed(2), '<= 1.3',
    met ? 'met' : 'missed'];
  appendFileSync(process.env.BENCH_RESULTS, row.join('\t') + '\n');
}
