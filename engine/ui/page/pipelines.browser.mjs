// The Pipelines tab in Debian's chromium against a console-harness node
// whose library holds two pipelines saved through the pipeline store:
// the Manage view and its steering, the state filter across a reload, a
// pipeline drawn in the designer by real drag events, saved and opened
// again, and the History view.
import test from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { getAPI, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

const scratch = scratchDir('page-pipelines-');
const specFile = (name, spec) => {
  const file = path.join(scratch, name + '.json');
  writeFileSync(file, JSON.stringify({ version: 1, name, ...spec }));
  return file;
};
const alpha = specFile('alpha', {
  nodes: [{ id: 'src', type: 'source', x: 40, y: 60, attrs: { collection: 'orders' } },
    { id: 'keep', type: 'filter', x: 240, y: 60, attrs: { field: 'amount', op: '>', value: '5' } },
    { id: 'out', type: 'target', x: 440, y: 60, attrs: { collection: 'big_orders' } }],
  links: [{ from: 'src', to: 'keep' }, { from: 'keep', to: 'out' }],
});
const beta = specFile('beta', {
  nodes: [{ id: 'src', type: 'source', x: 40, y: 60, attrs: { collection: 'events', shards: '2' } },
    { id: 'out', type: 'target', x: 300, y: 60, attrs: { kind: 'table', collection: 'event_rows' } }],
  links: [{ from: 'src', to: 'out' }],
  realtime: true,
});
const node = await startHarness(path.join(scratch, 'library'), ['--pipeline', alpha, '--pipeline', beta]);
const base = node.base;
const tab = await openBrowser(base);
const { page, open, foreign, faults } = tab;

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

const stored = (name) => getAPI(base, '/api/pipelines').find((r) => r.name === name);
const shownRows = () => page.$$eval('#pl-table tbody.pl-item', (els) => els.map((e) => e.dataset.name));
const msgIs = (text) => page.waitForFunction((t) => document.querySelector('#pl-msg').textContent === t, text);

test('manage: the stored pipelines, steering, and the state filter across a reload', async () => {
  await open('/#pipelines');
  await page.waitForSelector('#pl-table tbody.pl-item[data-name="beta"]');
  assert.deepEqual(await shownRows(), ['alpha', 'beta']);
  assert.equal(await page.evaluate(() => location.hash), '#pipelines/manage');
  assert.equal(stored('alpha').state ?? '', '');

  const alphaRow = '#pl-table tbody.pl-item[data-name="alpha"]';
  await page.click(`${alphaRow} button[data-act="pause"]`);
  await msgIs('alpha: pause saved');
  assert.equal(stored('alpha').state, 'paused');
  await page.waitForSelector(`${alphaRow} .pl-state.s-paused`);
  await page.waitForSelector(`${alphaRow} button[data-act="start"]`);

  await page.selectOption(`${alphaRow} select[data-act="priority"]`, 'high');
  await msgIs('alpha: priority high saved');
  assert.equal(stored('alpha').priority, 'high');

  // A lane of beta, steered on its own; the pipeline's own state stays.
  const lane = 'beta#events#1/2';
  const laneButton = `#pl-table button[data-act="pause"][data-lane="${lane}"]`;
  await page.click(laneButton);
  await msgIs(`${lane}: pause saved`);
  assert.deepEqual(stored('beta').lanePlan[lane].state, 'paused');
  assert.equal(stored('beta').state ?? '', '');
  await page.waitForSelector(`#pl-table button[data-act="start"][data-lane="${lane}"]`);

  // A change the store refuses shows the node's reason and changes nothing:
  // lanes need stream mode.
  await page.selectOption('#pl-table tbody.pl-item[data-name="beta"] select[data-act="mode"]', 'batch');
  await page.waitForFunction(() => /^beta: spec has structural errors — not saved: source shards/.test(document.querySelector('#pl-msg').textContent));
  assert.equal(stored('beta').realtime, true);
  await tab.shot('pipelines-manage');
  await page.selectOption('#pl-mfilter', 'paused');
  await page.waitForFunction(() => document.querySelectorAll('#pl-table tbody.pl-item').length === 1);
  assert.deepEqual(await shownRows(), ['alpha']);
  assert.equal(await page.textContent('#pl-hidden'), 'the filter hides 1 of 2 pipeline(s)');

  await open('/#pipelines/manage');
  await page.waitForSelector('#pl-table tbody.pl-item[data-name="alpha"]');
  assert.equal(await page.inputValue('#pl-mfilter'), 'paused');
  assert.deepEqual(await shownRows(), ['alpha']);
  await page.selectOption('#pl-mfilter', 'all but paused');
  await page.waitForFunction(() => document.querySelector('#pl-table tbody.pl-item')?.dataset.name === 'beta');
  assert.deepEqual(await shownRows(), ['beta']);
  await page.selectOption('#pl-mfilter', 'all states');
  await page.waitForFunction(() => document.querySelectorAll('#pl-table tbody.pl-item').length === 2);
});

// A palette item dragged onto the canvas by the mouse, as a person does;
// the upload overlay must stay shut while the item is over the page.
async function dragStep(type, x, y) {
  const box = await page.locator('#pl-canvas').boundingBox();
  await page.hover(`.pl-pitem[data-pl-type="${type}"]`);
  await page.mouse.down();
  await page.mouse.move(box.x + x - 30, box.y + y - 10, { steps: 4 });
  await page.mouse.move(box.x + x, box.y + y, { steps: 4 });
  assert.equal(await page.isHidden('#drop'), true);
  await page.mouse.up();
}

async function canvasGraph() {
  return page.evaluate(() => ({
    steps: [...document.querySelectorAll('#pl-steps .pl-step')].map((e) => [e.dataset.id, parseFloat(e.style.left),
      parseFloat(e.style.top)]),
    wires: document.querySelectorAll('#pl-wires path.pl-hit').length,
  }));
}

test('design: a pipeline drawn by dragging saves and opens again the same', async () => {
  await open('/#pipelines/design');
  await page.waitForSelector('#pl-palette .pl-pitem[data-pl-type="source"]');
  await dragStep('source', 140, 120);
  await page.waitForSelector('#pl-steps .pl-step[data-id="source1"]');
  await dragStep('target', 460, 220);
  await page.waitForSelector('#pl-steps .pl-step[data-id="target1"]');
  assert.equal(await page.isHidden('#drop'), true);

  // The target is selected after its drop: name what it writes.
  await page.fill('#pl-f-collection', 'drawn_out');
  await page.click('#pl-steps .pl-step[data-id="source1"]');
  await page.waitForSelector('#pl-props h4 >> text=source');
  await page.fill('#pl-f-collection', 'orders');

  // A wire: from the source's output port onto the target.
  const from = await page.locator('#pl-steps .pl-step[data-id="source1"] .pl-out').boundingBox();
  const to = await page.locator('#pl-steps .pl-step[data-id="target1"]').boundingBox();
  await page.mouse.move(from.x + from.width / 2, from.y + from.height / 2);
  await page.mouse.down();
  await page.mouse.move(to.x + 40, to.y + 20, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('#pl-dmsg').textContent === 'wired source1 \u2192 target1');

  await page.click('#pl-dsave');
  await page.waitForFunction(() => document.querySelector('#pl-dmsg').textContent === 'name it first');
  await page.fill('#pl-dname', 'drawn');
  await page.click('#pl-dsave');
  await page.waitForFunction(() => document.querySelector('#pl-dmsg').textContent === 'saved drawn');
  assert.equal(await page.evaluate(() => location.hash), '#pipelines/design/drawn');
  const drawn = await canvasGraph();

  const doc = postAPI(base, '/api/doc/find', { collection: 'pipelines', filter: { _id: 'drawn' }, limit: 1 }).documents[0];
  assert.equal(doc.kind, 'pipeline-spec');
  assert.deepEqual(doc.spec.links, [{ from: 'source1', to: 'target1' }]);
  assert.deepEqual(doc.spec.nodes.map((n) => [n.id, n.type, n.attrs]),
    [['source1', 'source', { collection: 'orders' }], ['target1', 'target', { collection: 'drawn_out' }]]);
  assert.deepEqual(drawn.steps, doc.spec.nodes.map((n) => [n.id, n.x, n.y]));
  // The pipeline store reads what the designer wrote.
  assert.deepEqual(stored('drawn').links, [{ from: 'source1', to: 'target1' }]);

  await open('/#pipelines/design/drawn');
  await page.waitForFunction(() => document.querySelector('#pl-dmsg').textContent === 'opened drawn');
  assert.deepEqual(await canvasGraph(), { steps: drawn.steps, wires: 1 });
  assert.equal(await page.inputValue('#pl-dname'), 'drawn');
  await page.click('#pl-steps .pl-step[data-id="source1"]');
  assert.equal(await page.inputValue('#pl-f-collection'), 'orders');
  await tab.shot('pipelines-designer');

  // Moving a target between a table and a store asks first; declining keeps the table.
  await page.click('#pl-steps .pl-step[data-id="target1"]');
  await page.selectOption('#pl-f-kind', 'table');
  let asked = '';
  page.once('dialog', (d) => { asked = d.message(); return d.dismiss(); });
  await page.selectOption('#pl-f-kind', 'store');
  assert.match(asked, /on one side/);
  assert.equal(await page.inputValue('#pl-f-kind'), 'table');

  // Another design from the list of stored ones.
  await page.waitForSelector('#pl-dlist option[value="alpha"]', { state: 'attached' });
  await page.selectOption('#pl-dlist', 'alpha');
  await page.waitForFunction(() => document.querySelector('#pl-dmsg').textContent === 'opened alpha');
  assert.deepEqual(await canvasGraph(), { steps: [['src', 40, 60], ['keep', 240, 60], ['out', 440, 60]], wires: 2 });
  assert.equal(await page.evaluate(() => location.hash), '#pipelines/design/alpha');

  // A new design starts empty; its budget carries the capacity estimate.
  await page.click('#pl-new');
  await page.waitForFunction(() => !document.querySelector('#pl-steps .pl-step'));
  assert.equal(await page.evaluate(() => location.hash), '#pipelines/design');
  assert.equal(await page.textContent('#pl-estimate'),
    'enter the source rate to see the cores this design needs, and what one core can carry');
  await dragStep('source', 140, 120);
  await page.click('#pl-canvas', { position: { x: 600, y: 400 } });
  await page.fill('#pl-b-rate', '1000');
  assert.match(await page.textContent('#pl-estimate'), /^at 1000 docs\/s this design needs 3\.02 core\(s\)/);
  await tab.shot('pipelines-estimate');
  // Nothing the designer did reached the upload.
  assert.deepEqual(getAPI(base, '/api/files').filter((r) => r.kind === 'file'), []);
});

test('history: one card per pipeline with its targets and their heads', async () => {
  // A head for alpha's collection target.
  assert.ok(postAPI(base, '/api/doc/put', { collection: 'big_orders', documents: [{ _id: 'o1', amount: 9 }] }).ids);
  await open('/#pipelines/history');
  await page.waitForSelector('#pl-cards .pl-card[data-name="drawn"]');
  assert.deepEqual(await page.$$eval('#pl-cards .pl-card', (els) => els.map((e) => e.dataset.name)), ['alpha', 'beta', 'drawn']);
  const card = '#pl-cards .pl-card[data-name="alpha"]';
  assert.equal(await page.locator(`${card} .pl-badge`).allTextContents().then((b) => b.join(',')), 'paused');
  assert.match(await page.textContent(`${card} .msg.warn`), /^collection target, not pinned/);
  assert.equal(await page.locator(`${card} .pl-heads tbody tr`).count(), 1);
  assert.equal(await page.textContent(`${card} .pl-heads td.num`), '1');
  assert.equal(await page.locator('#pl-cards .pl-card[data-name="beta"] .pl-badge').allTextContents().then((b) => b.join(',')), 'stream');
  await tab.shot('pipelines-history');
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
