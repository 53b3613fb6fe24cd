// The Stores tab in Debian's chromium against a console-harness node, over
// local Parquet files written by the project's duckdb program: a folder is
// registered and analysed, its verdicts shown, a cluster job followed to its
// end, the clustered copy queried, checked against its moved source, drawn
// in the lineage graph as behind, and deleted only after the confirmation.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { SHOTS, env, getAPI, openBrowser, removeDir, scratchDir, startHarness, startedWhileHidden } from './testkit.mjs';

const scratch = scratchDir('page-stores-');
const lake = path.join(scratch, 'lake');
const src = path.join(lake, 'sales');
const clustered = path.join(lake, 'clustered');
mkdirSync(src, { recursive: true });

// File k of the source: 60 rows whose ids interleave with every other
// file's (a point query on id reads every file) and whose day is k (a point
// query on day reads one).
function writePart(k) {
  const file = path.join(src, `part-${k}.parquet`);
  execFileSync(env('QUORL_DUCKDB', 'duckdb'), [], { input:
    `COPY (SELECT (range * 4 + ${k})::BIGINT AS id, ${k}::BIGINT AS day, 'r' || range AS label FROM range(60)) ` +
    `TO '${file}' (FORMAT parquet);\n` });
}
for (let k = 0; k < 4; k++) writePart(k);
const parquetUnder = (dir) => readdirSync(dir, { recursive: true }).filter((f) => String(f).endsWith('.parquet')).length;

// The clustered copy's root stands in the library's synced registry, which
// the lineage graph walks.
const node = await startHarness(path.join(scratch, 'library'), ['--synced-store-root', clustered]);
const base = node.base;
const tab = await openBrowser(base);
const { page, open, foreign, faults, mark, since } = tab;

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

const card = (name) => `#st-manifests .st-card[data-name="${name}"]`;
const cardMsg = (name) => page.textContent(`${card(name)} [data-card-msg]`);
const waitText = (sel, re) => page.waitForFunction(([s, r]) => new RegExp(r).test(document.querySelector(s)?.textContent ?? ''),
  [sel, re.source]);
const roots = () => getAPI(base, '/api/store/roots').roots;

test('register the folder, analyse it, see the manifest and its verdicts; share, unshare', async () => {
  await open('/#stores');
  await waitText('#st-tier', /none attached/);
  // The root the synced registry named was carried into this node's list.
  await page.waitForSelector(`#st-roots .st-root[data-root="${clustered}"]`);

  await page.fill('#st-add-root', src + '/');
  await page.click('#st-add button');
  await page.waitForSelector(`#st-roots .st-root.on[data-root="${src}"]`);
  assert.equal(await page.textContent('#st-title'), src);
  await waitText('#st-msg', /run/); // nothing analysed yet: the loader's own words

  await page.click('#st-analyze button');
  await waitText('#st-msg', /^manifest rewritten in \d+ ms$/);
  await page.waitForSelector(card('sales'));
  assert.match(await page.textContent(`${card('sales')} .st-card-head`), /4 file\(s\) · 240 row\(s\)/);
  const verdicts = await page.$$eval(`${card('sales')} .st-verdicts tbody tr`, (rs) => Object.fromEntries(
    rs.map((r) => [r.dataset.column, [r.cells[2].textContent, r.cells[3].textContent]])));
  assert.deepEqual(verdicts.day, ['1 of 4', 'useful']);
  assert.deepEqual(verdicts.id[1], 'none — ranges span the table');
  assert.match(await page.textContent(`${card('sales')} .st-sum`), /useful.*best: day \(1 of 4 file\(s\)\)/);

  // The share switch posts the opposite of the current state.
  const share = `#st-roots .st-root[data-root="${src}"] .st-share`;
  await page.click(share);
  await page.waitForSelector(`${share}.shared`);
  assert.equal(roots().find((r) => r.root === src).shared, true);
  await page.click(share);
  await page.waitForSelector(`${share}:not(.shared)`);
  assert.equal(roots().find((r) => r.root === src).shared, false);
  await tab.shot('stores-analysed');
});

test('a cluster job followed under its key to its end; polls stop while the tab is hidden', async () => {
  await page.click(`${card('sales')} .st-ops summary`);
  await page.fill(`${card('sales')} [data-field="into"]`, clustered);
  await page.fill(`${card('sales')} [data-field="by"]`, 'id');
  const at = mark();
  await page.click(`${card('sales')} button[data-act="cluster"]`);
  const key = `store:cluster:${src}:${clustered}`;
  await page.waitForSelector(`#st-jobs .st-job[data-key="${key}"]`);
  // Leave at once; the job runs on without the page, which asks nothing meanwhile.
  assert.equal(await startedWhileHidden(page, '/api/jobs'), 0);
  while (getAPI(base, '/api/jobs')[key]?.status === 'running') await new Promise((r) => setTimeout(r, 100));
  assert.equal(getAPI(base, '/api/jobs')[key].status, 'done');
  const start = since(at, '/api/store/cluster');
  assert.equal(start.length, 1);
  assert.deepEqual(JSON.parse(start[0].body), { root: src, name: 'sales', into: clustered, by: 'id' });

  // Back on the tab, the poll picks the job up and shows its note.
  await page.click('#tabs button[data-tab="stores"]');
  const job = `#st-jobs .st-job[data-key="${key}"]`;
  await page.waitForSelector(`${job}[data-state="done"]`);
  assert.match(await page.textContent(`${job} .st-job-text`),
    /^sales — cluster: id: a point query read \d+% of files before \(4 of 4\), 25% after \(1 of 4\) · \d+\.\ds$/);
  assert.ok(since(at, '/api/jobs').length >= 1);
  assert.equal(parquetUnder(clustered), 4);
});

test('query the clustered copy: pruned to one file; a whole read shows 200 of its rows', async () => {
  await page.click(`#st-roots .st-pick[data-pick="${clustered}"]`);
  await page.waitForSelector(card('sales'));
  assert.match(await page.textContent(`${card('sales')} .st-derived`), new RegExp(`^cut from sales under ${src} by id at 240 row\\(s\\)`));

  await page.fill('#st-q', 'SELECT label, id FROM sales WHERE id = 77');
  await page.press('#st-q', 'Control+Enter');
  await waitText('#st-q-note', /^read 1 of 4 file\(s\) · 1 row\(s\)$/);
  assert.deepEqual(await page.$$eval('#st-q-result th', (ts) => ts.map((t) => t.textContent)), ['label', 'id']);
  assert.deepEqual(await page.$$eval('#st-q-result tbody td', (ts) => ts.map((t) => t.textContent)), ['r19', '77']);

  await page.click(`${card('sales')} button[data-act="query"]`);
  await waitText('#st-q-note', /showing 200 of 240 rows$/);
  assert.equal(await page.locator('#st-q-result tbody tr').count(), 200);
  await tab.shot('stores');
});

test('an extract by a pasted roster ends with its note, and the page adds its target as a root', async () => {
  const extract = path.join(lake, 'extract');
  await page.click(`#st-roots .st-pick[data-pick="${src}"]`);
  await page.waitForSelector(card('sales'));
  await page.click(`${card('sales')} .st-ops summary`);
  await page.fill(`${card('sales')} [data-field="into"]`, extract);
  await page.fill(`${card('sales')} [data-field="by"]`, 'day');
  await page.fill(`${card('sales')} [data-field="keys"]`, '1\n3\n9\n');
  await page.click(`${card('sales')} button[data-act="extract"]`);
  const job = `#st-jobs .st-job[data-key="store:extract:${src}:${extract}"]`;
  await page.waitForSelector(`${job}[data-state="done"]`);
  assert.match(await page.textContent(`${job} .st-job-text`),
    /^sales — extract: 120 row\(s\), from 2 of 3 key\(s\) — 1 matched no rows · \d+\.\ds$/);
  // The node does not register an extract's target; the page does once the job is done.
  await page.waitForSelector(`#st-roots .st-root[data-root="${extract}"]`);
  assert.ok(roots().some((r) => r.root === extract && r.mine));
});

test('the source moves: the check says so and the lineage marks the copy behind; a click opens a root', async () => {
  await page.waitForSelector(`#st-graph .st-link[data-from="${src}/sales"][data-to="${clustered}/sales"]`);
  assert.equal(await page.locator('#st-graph .st-node.behind').count(), 0);

  writePart(4);
  await page.click(`#st-roots .st-pick[data-pick="${src}"]`);
  await page.waitForSelector(card('sales'));
  await page.click(`${card('sales')} button[data-act="analyze"]`);
  await page.waitForFunction((s) => /^manifest rewritten in \d+ ms$/.test(document.querySelector(s)?.textContent ?? ''),
    `${card('sales')} [data-card-msg]`);
  await page.waitForSelector(`#st-graph .st-node.behind[data-key="${clustered}/sales"]`);
  assert.equal(await page.textContent(`#st-graph .st-node.behind[data-key="${clustered}/sales"] text.mark`), 'behind');
  assert.match(await page.textContent('#st-graph-note'), /^2 dataset\(s\), 1 derivation\(s\) · 1 behind its source$/);
  await page.locator('.st-lineage').screenshot({ path: path.join(SHOTS, 'stores-lineage.png') });

  // A click on a dataset adds its root (already listed here) and opens it.
  await page.click(`#st-graph .st-node[data-key="${clustered}/sales"]`);
  await page.waitForSelector(`#st-roots .st-root.on[data-root="${clustered}"]`);
  await page.waitForSelector(card('sales'));
  await page.click(`${card('sales')} button[data-act="check"]`);
  await page.waitForFunction((s) => /source moved since the cut: 240 row\(s\) then, 300 now$/.test(document.querySelector(s)?.textContent ?? ''),
    `${card('sales')} [data-card-msg]`);
});

test('delete: the dry run, a declined confirmation ("not deleted", nothing sent, nothing gone), then a deletion', async () => {
  let asked = '';
  const decline = (d) => { asked = d.message(); return d.dismiss(); };
  page.once('dialog', decline);
  const at = mark();
  await page.click(`${card('sales')} button[data-act="rm"]`);
  await page.waitForFunction((s) => document.querySelector(s)?.textContent === 'not deleted', `${card('sales')} [data-card-msg]`);
  assert.match(asked, new RegExp(`^Delete 4 file\\(s\\), [\\d.]+ KB, under ${clustered} \\(filesystem\\)\\? This cannot be undone\\.`));
  const rm = since(at, '/api/store/rm');
  assert.equal(rm.length, 1);
  assert.deepEqual(JSON.parse(rm[0].body), { root: clustered, name: 'sales', go: false });
  assert.equal(parquetUnder(clustered), 4);
  assert.ok(roots().some((r) => r.root === clustered));

  page.once('dialog', (d) => d.accept());
  await page.click(`${card('sales')} button[data-act="rm"]`);
  await waitText('#st-msg', /^deleted sales: 4 file\(s\)/);
  assert.deepEqual(since(at, '/api/store/rm').map((r) => JSON.parse(r.body).go), [false, false, true]);
  assert.equal(existsSync(clustered) ? parquetUnder(clustered) : 0, 0);
  await page.waitForFunction((r) => !document.querySelector(`#st-roots .st-root[data-root="${r}"]`), clustered);
  assert.ok(!roots().some((r) => r.root === clustered));
  // The deleted store's root left the list, so nothing is chosen.
  assert.equal(await page.isHidden('#st-querybox'), true);
  assert.equal(await page.textContent('#st-title'), 'Choose or add a store');
});

test('removing a root from the list leaves its data', async () => {
  await page.click(`#st-roots .st-pick[data-pick="${src}"]`);
  await page.waitForSelector(card('sales'));
  await page.click(`#st-roots .st-root[data-root="${src}"] button[data-unlist]`);
  await waitText('#st-roots-msg', /removed from the list; its data stays$/);
  assert.ok(!roots().some((r) => r.root === src));
  assert.equal(parquetUnder(src), 5);
  // The choice goes once the list is read again, which follows the message.
  await page.waitForSelector(`#st-roots .st-root[data-root="${src}"]`, { state: 'detached' });
  await page.waitForSelector('#st-querybox', { state: 'hidden' });
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
