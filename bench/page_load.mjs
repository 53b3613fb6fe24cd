// The console page's first load to its file list shown, over 1,000 files,
// beside GET /api/search alone, in the same run against the same node.
// Goal: the page within 3× of the search.
//
//   node bench/page_load.mjs <console-harness> <tools/pagetest> [files]
//
// DETAIL=1 prints each load's parts, in ms from the start of navigation:
// the page's HTML received, its script run, the list's request as the page
// saw it, the rows in the document, their frame painted, and the figure.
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
const context = await browser.newContext();
if (process.env.DETAIL) {
  // Marks for the breakdown only: when the last row went into the document,
  // and when the frame that drew it had been painted (a task posted from
  // that frame's animation callback runs after its paint).
  await context.addInitScript((n) => {
    new MutationObserver(() => {
      if (window.rowsIn || document.querySelectorAll('#f-rows tr.file').length !== n) return;
      window.rowsIn = performance.now();
      requestAnimationFrame(() => setTimeout(() => { window.rowsDrawn = performance.now(); }));
    }).observe(document, { subtree: true, childList: true });
  }, FILES);
}
const page = await context.newPage();
const load = [];
for (let i = 0; i < ROUNDS; i++) {
  await page.goto('about:blank');
  // Timed inside the browser: from the start of navigation to the rows drawn.
  await page.goto(base + '/');
  const at = await page.waitForFunction(
    (n) => (document.querySelectorAll('#f-rows tr.file').length === n ? performance.now() : 0), FILES);
  load.push(await at.jsonValue());
  if (process.env.DETAIL) {
    await page.waitForFunction(() => window.rowsDrawn);
    const d = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      const search = performance.getEntriesByType('resource').find((r) => r.name.includes('/api/search'));
      const ms = (t) => Math.round(t);
      return { html: ms(nav.responseEnd), scriptRan: ms(nav.domContentLoadedEventStart),
        search: [ms(search.startTime), ms(search.responseEnd)], rowsIn: ms(window.rowsIn), drawn: ms(window.rowsDrawn),
        res: performance.getEntriesByType('resource').map((r) => [new URL(r.name).pathname, ms(r.startTime), ms(r.responseEnd)]) };
    });
    console.log(JSON.stringify({ ...d, shown: Math.round(load.at(-1)) }));
  }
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
