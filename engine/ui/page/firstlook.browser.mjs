// The page as a person first meets it, in Debian's chromium against a fresh
// console-harness node: the Activity charts with one logged query, the file
// drawer when the tab changes, the header's counts, the Debug view's
// uptime, a fresh library's Data tab, an empty pipeline design, the Stores
// tab's note on the blob tier. Screenshots go to SHOTS.
import test from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { curl, getAPI, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

const scratch = scratchDir('page-firstlook-');
const node = await startHarness(path.join(scratch, 'library'));
const tab = await openBrowser(node.base);
const { page, open, shot, foreign, faults } = tab;

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

test('a fresh library: SQL in the Data tab before any table exists', async () => {
  await open('/#data');
  await page.waitForSelector('#d-querybox:not([hidden])');
  await page.fill('#d-q', 'SELECT 41 + 1 AS answer');
  await page.click('#d-run');
  await page.waitForSelector('#d-rows td');
  assert.deepEqual(await page.$$eval('#d-rows td', (tds) => tds.map((td) => td.textContent)), ['42']);
  await shot('firstlook-data-fresh');
});

test('one logged query is a thin band on the Activity charts, not the whole chart', async () => {
  assert.deepEqual(postAPI(node.base, '/api/sql', { query: 'SELECT 1 AS one' }).rows, [[1]]);
  await open('/#activity');
  await page.waitForSelector('#act-queries tr.act-q');
  // The share of the CPU chart's columns that a query's band covers.
  const covered = await page.waitForFunction(() => {
    const cv = document.querySelector('#act-cpu');
    const x = cv.getContext('2d');
    const y = Math.floor(cv.height / 2);
    const row = x.getImageData(0, y, cv.width, 1).data;
    let banded = 0;
    for (let i = 0; i < cv.width; i++) if (row[i * 4 + 3] > 0 && row[i * 4 + 2] > row[i * 4]) banded++;
    return banded > 0 ? banded / cv.width : null;
  });
  const share = await covered.jsonValue();
  assert.ok(share < 0.05, `a query of a few milliseconds covers ${Math.round(share * 100)} % of the chart`);
  await shot('firstlook-activity-one-query');
});

test('the file drawer closes when another tab is shown', async () => {
  const file = path.join(scratch, 'note.txt');
  writeFileSync(file, 'a note\n');
  const added = JSON.parse(curl('-X', 'POST', '--data-binary', '@' + file, node.base + '/api/add?name=note.txt'));
  assert.ok(added.hash, JSON.stringify(added));
  for (const other of ['graph', 'peers', 'data']) {
    await open('/#files');
    await page.click(`tr.file[data-hash="${added.hash}"]`);
    await page.waitForSelector('#drawer:not([hidden])');
    if (other === 'graph') await shot('firstlook-drawer-open');
    await page.click(`#tabs button[data-tab="${other}"]`);
    await page.waitForSelector('#drawer', { state: 'hidden' });
    await shot('firstlook-drawer-closed-on-' + other);
  }
});

test('the header says what its two counts count', async () => {
  await open('/#files');
  await page.waitForFunction(() => document.querySelector('#h-files').textContent !== '0');
  const header = await page.$eval('header', (h) => h.textContent.replace(/\s+/g, ' '));
  assert.match(header, /\d+ library files/);
  assert.match(header, /\d+ versions held here/);
  assert.doesNotMatch(header, / \d+ files /);
  await shot('firstlook-header');
});

test('the Debug view counts the uptime from the node\'s start', async () => {
  // The node has been up for a second once the snapshot says so.
  const deadline = Date.now() + 60000;
  while (getAPI(node.base, '/api/debug').uptimeSec < 1) {
    assert.ok(Date.now() < deadline, 'the uptime never moved from 0');
    await new Promise((r) => setTimeout(r, 100));
  }
  await open('/#help/debug');
  await page.waitForSelector('#dbg-snap dd[data-key="uptime"]');
  const shown = await page.$eval('#dbg-snap dd[data-key="uptime"]', (dd) => dd.textContent);
  assert.notEqual(shown, '0s');
  await shot('firstlook-debug-uptime');
});

test('an empty pipeline design is not saved and offers nothing to run', async () => {
  await open('/#pipelines/design');
  await page.waitForSelector('#pl-dname');
  await page.fill('#pl-dname', 'nothing-yet');
  await page.click('#pl-dsave');
  await page.waitForFunction(() => /source step and a target step/.test(document.body.textContent));
  await shot('firstlook-pipeline-empty');
  const found = postAPI(node.base, '/api/doc/find', { collection: 'pipelines', filter: { _id: 'nothing-yet' }, limit: 1 });
  assert.ok(!found.documents || found.documents.length === 0, JSON.stringify(found));
});

test('the Stores tab says who can attach a blob tier', async () => {
  await open('/#stores');
  await page.waitForFunction(() => /none attached/.test(document.querySelector('#st-tier').textContent));
  const note = await page.$eval('#st-tier', (el) => el.textContent.replace(/\s+/g, ' '));
  assert.doesNotMatch(note, /node's configuration/);
  assert.match(note, /program that embeds this engine/);
  await shot('firstlook-stores-tier');
});

test('every request stayed on the console and nothing failed', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
