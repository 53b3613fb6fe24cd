// What every browser test of the page shares: console-harness nodes on
// 127.0.0.1, curl, and one headless chromium tab whose requests are all
// recorded (each must go to the console's own origin) and whose script
// errors and refused resources are collected as faults.
//
//   HARNESS=…/console-harness CHROMIUM=/usr/bin/chromium PLAYWRIGHT=…/tools/pagetest \
//   SHOTS=… CURL=curl node --test <tab>.browser.mjs
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const env = (k, d) => process.env[k] || d;
export const SHOTS = env('SHOTS', path.join(tmpdir(), 'page-shots'));
mkdirSync(SHOTS, { recursive: true });

// A harness node over dir; extra arguments follow "--dir DIR --fresh-caches".
// Resolves once it has printed its two ports.
export function startHarness(dir, extra = [], spawnEnv = process.env) {
  return new Promise((resolve, reject) => {
    const p = spawn(env('HARNESS', 'console-harness'), ['--dir', dir, '--fresh-caches', ...extra],
      { stdio: ['pipe', 'pipe', 'pipe'], env: spawnEnv });
    let out = '';
    let err = '';
    p.stderr.on('data', (d) => { err += d; });
    p.stdout.on('data', (d) => {
      out += d;
      const m = /api=(\d+) wire=(\d+)/.exec(out);
      if (m) {
        const node = { proc: p, api: Number(m[1]), wire: Number(m[2]), base: `http://127.0.0.1:${m[1]}`,
          stop: async () => {
            if (p.exitCode == null) {
              p.stdin.end();
              await new Promise((r) => p.once('exit', r));
            }
          } };
        resolve(node);
      }
    });
    p.on('exit', (code) => reject(new Error(`harness ended (${code}): ${err}`)));
  });
}

export function curl(...args) {
  const opts = typeof args.at(-1) === 'object' ? args.pop() : {};
  return execFileSync(env('CURL', 'curl'), ['-s', '-S', ...args], { encoding: 'utf8', ...opts });
}

// JSON over curl, as a test checks what the page did behind its back.
export const getAPI = (base, route) => JSON.parse(curl(base + route));
export const postAPI = (base, route, body) => JSON.parse(curl('-X', 'POST', '-H', 'content-type: application/json',
  '--data', JSON.stringify(body ?? {}), base + route));

export const scratchDir = (prefix) => mkdtempSync(path.join(tmpdir(), prefix));
export const removeDir = (dir) => rmSync(dir, { recursive: true, force: true });

// One tab for a whole run (a new one costs seconds on a loaded machine).
// `requests` holds every request as {method, url, path, body}; `foreign`
// those off the console's origin; `faults` script errors and refusals.
// `shared` (the `browser` of another tab) opens a tab in that browser
// instead of launching one; closing the tab then leaves the browser running.
export async function openBrowser(base, shared = null) {
  const { chromium } = createRequire(path.join(env('PLAYWRIGHT', '.'), 'package.json'))('playwright-core');
  const browser = shared ?? await chromium.launch({ executablePath: env('CHROMIUM', '/usr/bin/chromium'), headless: true,
    args: ['--no-sandbox'] });
  const context = await browser.newContext({ viewport: { width: 1280, height: 820 }, acceptDownloads: true });
  context.setDefaultTimeout(20000);
  const requests = [];
  const foreign = [];
  const faults = [];
  context.on('request', (r) => {
    const u = new URL(r.url());
    if (u.origin !== base && u.protocol !== 'blob:' && u.protocol !== 'data:') foreign.push(r.url());
    requests.push({ method: r.method(), url: r.url(), path: u.pathname + u.search, body: r.postData() });
  });
  const page = await context.newPage();
  page.on('pageerror', (e) => faults.push('page error: ' + e.message));
  page.on('console', (m) => { if (/Content Security Policy|Refused to/i.test(m.text())) faults.push(m.text()); });
  // A direct load of the address (never a jump within the loaded document).
  const open = async (address) => {
    await page.goto('about:blank');
    await page.goto(base + address);
    await page.waitForSelector('#shell.ready');
    return page;
  };
  const shot = (name) => page.screenshot({ path: path.join(SHOTS, name + '.png') });
  // Requests made since mark(), optionally only those whose path starts with prefix.
  const mark = () => requests.length;
  const since = (at, prefix = '') => requests.slice(at).filter((r) => r.path.startsWith(prefix));
  return { browser, context, page, open, shot, requests, foreign, faults, mark, since,
    close: () => (shared ? context.close() : browser.close()) };
}

// Leaves the shown tab for Files and answers how many requests for `route`
// the page started after that while two header polls (5 s apart) passed.
// The page's own resource timings say when each request started, so one
// already on its way when the tab was left does not count.
export async function startedWhileHidden(page, route) {
  const left = await page.evaluate(() => {
    performance.setResourceTimingBufferSize(10000);
    document.querySelector('#tabs button[data-tab="files"]').click();
    return performance.now();
  });
  for (let i = 0; i < 2; i++) await page.waitForRequest((r) => r.url().endsWith('/api/status'));
  return page.evaluate(([t, r]) => performance.getEntriesByType('resource')
    .filter((e) => new URL(e.name).pathname === r && e.startTime > t).length, [left, route]);
}

// With the page's clock installed (page.clock.install()): leaves the shown
// tab for Files, lets `ms` of the page's time pass (at least one header
// poll), and answers the request-log mark taken when the tab was left, for
// `since` to list what the page asked for while hidden.
export async function hideTabFor(tab, ms) {
  const { page } = tab;
  await page.click('#tabs button[data-tab="files"]');
  // A round trip through the page: every request it issued before this
  // point has been recorded by now.
  await page.evaluate(() => 0);
  const at = tab.mark();
  const statusPolled = page.waitForRequest((r) => r.url().endsWith('/api/status'));
  await page.clock.runFor(ms);
  await statusPolled;
  await page.evaluate(() => 0);
  return at;
}
