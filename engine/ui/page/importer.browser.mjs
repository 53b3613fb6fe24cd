// The Import tab in Debian's chromium against a console-harness node: the
// start form's checks send nothing, the node's fixed answers are shown as
// they come, and the job list is read only while the tab is shown.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openBrowser, removeDir, scratchDir, startHarness, startedWhileHidden } from './testkit.mjs';

const scratch = scratchDir('page-import-');
const node = await startHarness(path.join(scratch, 'library'));
const tab = await openBrowser(node.base);
const { page, open, foreign, faults, mark, since } = tab;

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

const msg = () => page.textContent('#imp-msg');
const listed = () => page.waitForRequest((r) => r.url().endsWith('/api/migrate/list'));

test('the start form: checks that send nothing, then the node\'s own answer', async () => {
  const first = listed();
  await open('/#import');
  await first;
  await page.waitForSelector('#imp-jobs li.none >> text=no import jobs');

  const at = mark();
  await page.click('#imp-start');
  assert.equal(await msg(), 'archive path (or a .bson file) required');
  assert.match(await page.getAttribute('#imp-msg', 'class'), /error/);
  // A collection and a target alone are no source either; an archive without any collection name has no target.
  await page.fill('#imp-collection', 'orders');
  await page.fill('#imp-into', 'orders');
  await page.click('#imp-start');
  assert.equal(await msg(), 'archive path (or a .bson file) required');
  await page.fill('#imp-collection', '');
  await page.fill('#imp-into', '');
  await page.fill('#imp-archive', '/dumps/shop.archive');
  await page.click('#imp-start');
  assert.equal(await msg(), 'target collection required');
  assert.deepEqual(since(at, '/api/migrate/start'), []);

  await page.fill('#imp-file', '/dumps/shop/orders.bson');
  await page.click('#imp-start');
  await page.waitForFunction(() => /JS surface/.test(document.querySelector('#imp-msg').textContent));
  assert.equal(await msg(), 'BSON import runs on the JS surface — use the quorl-ui artifact or `quorl mcp`');
  const sent = since(at, '/api/migrate/start');
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(sent[0].body), { into: 'orders', batch: 20000, file: '/dumps/shop/orders.bson' });
  await tab.shot('import');
});

test('the job list is read again while the tab is shown and not while it is hidden', async () => {
  await listed();
  await listed();
  // Five seconds and more span three list ticks: none started.
  assert.equal(await startedWhileHidden(page, '/api/migrate/list'), 0);
  const back = listed();
  await page.click('#tabs button[data-tab="import"]');
  await back;
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
