// The console page's first load to its file list shown, over 1,000 files,
// beside GET /api/search alone, in the same run against the same node.
// Goal: the page within 3× of the search.
//
//   node bench/page_load.mjs <console-harness> <tools/pagetest> [files]
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

const [harness, pagetest, count = '1000'] = process.argv.slice(2);
const FILES = Number(count);
const ROUNDS = 7;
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
const page = await (await browser.newContext()).newPage();
const load = [];
for (let i = 0; i < ROUNDS; i++) {
  await page.goto('about:blank');
  // Timed inside the browser: from the start of navigation to the rows drawn.
  await page.goto(base + '/');
  const at = await page.waitForFunction(
    (n) => (document.querySelectorAll('#f-rows tr.file').length === n ? performance.now() : 0), FILES);
  load.push(await at.jsonValue());
  if (process.env.DETAIL) console.log(await page.evaluate(() => JSON.stringify({ nav: performance.getEntriesByType("navigation")[0].responseEnd, dom: performance.getEntriesByType("navigation")[0].domInteractive, res: performance.getEntriesByType("resource").map((r) => [r.name.slice(-20), Math.round(r.startTime), Math.round(r.responseEnd)]) })));
}
await browser.close();
proc.stdin.end();
await new Promise((r) => proc.once('exit', r));
rmSync(scratch, { recursive: true, force: true });

const s = median(search);
const p = median(load);
console.log(`GET /api/search (${FILES} rows): ${s.toFixed(1)} ms`);
console.log(`page first load to ${FILES} rows shown: ${p.toFixed(1)} ms`);
console.log(`ratio ${(p / s).toFixed(2)}x (goal <= 3x)`);
