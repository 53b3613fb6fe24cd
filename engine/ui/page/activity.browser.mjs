// The Activity tab in Debian's chromium against a console-harness node
// whose query log is filled through /api/sql (the DuckDB program of the
// build) and whose store holds the Kafka sink's report file. Every request
// must stay on the console's own origin; a script error or a blocked
// resource fails the run.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { curl, env, hideTabFor, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

const scratch = scratchDir('page-activity-');
const dir = path.join(scratch, 'library');
const node = await startHarness(dir);
const tab = await openBrowser(node.base);
const { page, open, shot, mark, since, foreign, faults } = tab;

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

const sql = (query) => postAPI(node.base, '/api/sql', { query });
// Processor time (clock ticks) the harness's DuckDB children have spent.
const duckTicks = () => {
  let total = 0;
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${e}/stat`, 'utf8'); } catch { continue; }
    const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (name === 'duckdb' && Number(f[1]) === node.proc.pid) total += Number(f[11]) + Number(f[12]);
  }
  return total;
};
const report = (body) => writeFile(path.join(dir, '.quorl', 'kafka-sink.json'), JSON.stringify(body));
const logRows = () => page.$$eval('#act-queries tr.act-q', (trs) => trs.map((tr) => ({
  cls: tr.className, badge: tr.querySelector('.act-burst')?.textContent ?? '',
  cells: [...tr.children].slice(2, 5).map((td) => td.textContent), sql: tr.querySelector('code').textContent })));

test('the query log: two overlapping queries form one burst; a failure shows its error and no rows', async () => {
  assert.deepEqual(sql('SELECT 1 AS one').rows, [[1]]);
  assert.match(sql('SELECT * FROM no_such_table').error, /no_such_table/);
  // The slow query would run for hours; it has surely started once the
  // harness's DuckDB children have spent a third of a second of processor
  // time on it, and it ends only when its client goes, after the quick one
  // has answered (a query whose client has gone is cancelled and logged).
  const slowSQL = 'SELECT count(*) AS n FROM range(10000000000000) t(i) WHERE i % 7 = 3';
  const before = duckTicks();
  const slow = spawn(env('CURL', 'curl'), ['-s', '-S', '-X', 'POST', '-H', 'content-type: application/json', '--data',
    JSON.stringify({ query: slowSQL }), node.base + '/api/sql'], { stdio: ['ignore', 'ignore', 'ignore'] });
  const slowEnded = new Promise((r) => slow.once('exit', r));
  while (duckTicks() < before + 30) await new Promise((r) => setTimeout(r, 10));
  assert.deepEqual(sql('SELECT 42 AS quick').rows, [[42]]);
  slow.kill('SIGTERM');
  await slowEnded;
  while (JSON.parse(curl(node.base + '/api/queries?limit=100')).queries?.length !== 4)
    await new Promise((r) => setTimeout(r, 10));

  await open('/#activity');
  await page.waitForSelector('#act-queries tr.act-q');
  const rows = await logRows();
  assert.deepEqual(rows.map((r) => [r.sql, r.badge]), [[slowSQL, '∥ 2 overlapping'], ['SELECT 42 AS quick', ''],
    ['SELECT * FROM no_such_table', ''], ['SELECT 1 AS one', '']]);
  assert.match(rows[0].cls, /act-rail0/);
  assert.match(rows[1].cls, /act-rail0/);
  assert.doesNotMatch(rows[2].cls + rows[3].cls, /act-rail/);
  // Origin, a dash for the failure's rows, and its error under the SQL.
  assert.deepEqual(rows[2].cells.map((c, i) => (i === 1 ? '' : c)), ['ui', '', '—']);
  assert.match(rows[2].cls, /act-error/);
  assert.match(await page.locator('#act-queries tr.act-q').nth(2).locator('.act-err').textContent(), /no_such_table/);
  assert.equal(rows[3].cells[2], '1');
  // Nothing has reported memory or the sink here: both boxes stay hidden.
  assert.equal(await page.isHidden('#act-memory'), true);
  assert.equal(await page.isHidden('#act-kafka'), true);
});

test('the Kafka box: "STALE" for a report older than 180 s, live for a fresh one, with its topics', async () => {
  const now = Date.now();
  const topics = { clicks: { target: 'table clicks', rowsPerSec: 12.5, rows: 1500, batches: 3, lastFlushMs: now - 20000,
    compactions: 1, history: [{ ms: now - 30000, rows: 0 }, { ms: now - 20000, rows: 500 }, { ms: now - 10000, rows: 1500 }] } };
  await report({ group: 'lake-sink', version: '0.9', updatedMs: now - 181000, topics });
  await open('/#activity');
  await page.waitForSelector('#act-kafka:not([hidden])');
  assert.equal(await page.textContent('#act-kafka-state'), 'STALE');
  assert.deepEqual(await page.$$eval('#act-kafka-rows td', (tds) => tds.map((td) => td.textContent)).then((c) => c.slice(0, 5)),
    ['clicks', 'table clicks', '12.5', '1500', '3']);

  await report({ group: 'lake-sink', version: '0.9', updatedMs: Date.now(), topics });
  await open('/#activity');
  await page.waitForFunction(() => /^live · reported \d+ s ago$/.test(document.querySelector('#act-kafka-state').textContent));
  assert.equal(await page.textContent('#act-kafka-who'), 'group lake-sink · version 0.9');
  assert.equal(await page.textContent('#act-kafka-caption'), 'rows per second of clicks');
});

test('the agent-memory box: tokens per agent and the 15 newest operations, texts cut to 60 characters', async () => {
  // The store's activity file, oldest first, as the memory routes write it.
  const now = Date.now();
  const ops = Array.from({ length: 17 }, (_, i) => ({ ms: now - (17 - i) * 1000, op: i % 2 ? 'recall' : 'remember',
    agent: i < 5 ? 'planner' : 'scribe', collection: 'notes', text: `note ${i} ` + 'x'.repeat(80), tokens: 10 + i,
    tookMs: 3, results: i % 2 ? 2 : 0, via: i % 2 ? 'local' : '', node: 'harness' }));
  await writeFile(path.join(dir, '.quorl', 'memory-activity.json'), JSON.stringify(ops));
  await open('/#activity');
  await page.waitForSelector('#act-memory:not([hidden]) #act-mem-rows tr');
  const sum = (from, to) => ops.slice(from, to).reduce((s, o) => s + o.tokens, 0);
  assert.deepEqual(await page.$$eval('#act-mem-agents .chip', (c) => c.map((x) => x.textContent)),
    [`scribe · ~${sum(5, 17)} tokens`, `planner · ~${sum(0, 5)} tokens`]);
  const rows = await page.$$eval('#act-mem-rows tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(rows.length, 15);
  // The route leaves a zero hit count out: an empty cell, not 0.
  assert.deepEqual(rows[0].slice(1), ['scribe', 'harness', 'remember', '', 'note 16 ' + 'x'.repeat(52) + '…', '', '3', '26']);
  assert.equal(rows[14][5].startsWith('note 2 '), true);
});

test('charts: the network note for a host without counters, redrawn at the new size on resize', async () => {
  // No part of this node takes resource samples, so the page is given two.
  const at0 = Date.now() - 20000;
  const samples = (netOk) => [0, 5000, 10000].map((d, i) => ({ at: at0 + d, cpu: 20 + 30 * i, rss: 5e7 + i * 1e7, threads: 9,
    memUsed: 0, memTot: 0, duck: false, netIn: netOk ? 2000 * i : 0, netOut: netOk ? 900 : 0, netOk }));
  let netOk = false;
  await page.route('**/api/utilization*', (route) => route.fulfill({ json: { intervalMs: 5000, samples: samples(netOk) } }));
  await open('/#activity');
  await page.waitForSelector('#act-net-note:not([hidden])');
  assert.equal(await page.textContent('#act-net-note'), 'no network counters on this host (needs /proc/net/dev)');
  assert.equal(await page.textContent('#act-chart-note'), '');

  const width = () => page.$eval('#act-cpu', (c) => [c.width, Math.round(c.clientWidth * (window.devicePixelRatio || 1))]);
  const [before] = await width();
  netOk = true;
  const at = mark();
  const reread = page.waitForRequest((r) => r.url().includes('/api/utilization'));
  await page.setViewportSize({ width: 820, height: 820 });
  await page.waitForFunction((w) => {
    const c = document.querySelector('#act-cpu');
    return c.width !== w && c.width === Math.round(c.clientWidth * (window.devicePixelRatio || 1));
  }, before);
  await reread;
  await page.waitForSelector('#act-net-note[hidden]', { state: 'attached' });
  assert.ok(since(at, '/api/queries?limit=100').length >= 1);
  await page.setViewportSize({ width: 1280, height: 820 });
  await page.waitForFunction((w) => document.querySelector('#act-cpu').width === w, before);
  await shot('activity-tab');
  await page.unroute('**/api/utilization*');
});

test('a hidden Activity tab reads nothing; shown again, it reads at once', async () => {
  await page.clock.install();
  await open('/#activity');
  await page.waitForSelector('#act-queries tr.act-q');
  const at = await hideTabFor(tab, 16000);
  for (const route of ['/api/utilization', '/api/queries', '/api/kafka', '/api/memory']) assert.deepEqual(since(at, route), [], route);
  const back = page.waitForRequest((r) => r.url().includes('/api/queries?limit=100'));
  await page.click('#tabs button[data-tab="activity"]');
  await back;
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
