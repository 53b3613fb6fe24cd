// The Data tab in Debian's chromium against console-harness nodes with the
// project's DuckDB program: tables and collections made by the test, SQL
// and document filters, export, the filter builder, saved filters shared or
// kept in the browser, and the entity-relationship view.
import test from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import path from 'node:path';
import { curl, getAPI, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

// A port nobody listens on, for a holder that never answers.
const closed = await new Promise((resolve) => {
  const s = createServer().listen(0, '127.0.0.1', () => {
    const { port } = s.address();
    s.close(() => resolve(port));
  });
});
const scratch = scratchDir('page-data-');
const node = await startHarness(path.join(scratch, 'library'), ['--holder', `127.0.0.1:${closed}`]);
const base = node.base;
const tab = await openBrowser(base);
const { page, open, foreign, faults } = tab;

// A second node whose saved-filter collection is held only elsewhere and
// that has no DuckDB program.
const bare = await startHarness(path.join(scratch, 'bare'), ['--filters-elsewhere'],
  { ...process.env, QUORL_DUCKDB: '', PATH: path.join(scratch, 'no-programs') });
const bareTab = await openBrowser(bare.base, tab.browser);

test.after(async () => {
  await bareTab.close();
  await tab.close();
  await node.stop();
  await bare.stop();
  removeDir(scratch);
});

const note = 'a, "b"\nc';
const ok = (rep) => {
  assert.equal(rep.error, undefined, JSON.stringify(rep));
  return rep;
};
ok(postAPI(base, '/api/ingest', {
  group: 'g', topic: 't', target: 'people', mode: 'table',
  schema: [{ name: 'id', type: 'BIGINT' }, { name: 'note', type: 'VARCHAR' }],
  records: [{ partition: 0, offset: 0, doc: { id: 1, note } }],
}));
ok(postAPI(base, '/api/ingest', {
  group: 'g', topic: 't2', target: 'sales.orders', mode: 'table',
  schema: [{ name: 'order_id', type: 'BIGINT' }, { name: 'user_id', type: 'BIGINT' }],
  records: [{ partition: 0, offset: 0, doc: { order_id: 7, user_id: 1 } }],
}));
ok(postAPI(base, '/api/doc/put', { collection: 'things', documents: [
  { n: 1, name: 'one', user_id: 1 }, { n: 2, name: 'two', tags: ['x', 'y'] }, { n: 3, name: 'three', sub: { a: 1 } }] }));
ok(postAPI(base, '/api/doc/put', { collection: 'memo', documents: [
  { _id: 'm1', text: 'the deploy key lives in the vault', emb: [0.1, 0.2, 0.3], agent: 'ops', kind: 'fact' }] }));
ok(postAPI(base, '/api/doc/put', { collection: 'ledger', documents: [{ user_id: 1, amount: 2.5 }] }));
ok(postAPI(base, '/api/doc/put', { collection: 'pipelines', documents: [{ _id: 'tidy', kind: 'pipeline-spec', spec: {
  version: 1, name: 'tidy', nodes: [{ id: 's', type: 'source', attrs: { collection: 'things' } },
    { id: 't', type: 'target', attrs: { collection: 'ledger' } }], links: [{ from: 's', to: 't' }] } }] }));

// A collection of two members, one of them held only elsewhere.
ok(postAPI(base, '/api/doc/put', { collection: 'partial', documents: [{ n: 5, w: 1 }] }));
ok(postAPI(base, '/api/doc/put', { collection: 'partial', documents: [{ n: 6, w: 2 }] }));
const gone = getAPI(base, '/api/search?q=&all=1').find((r) => r.parent === 'partial.collection').hash;
rmSync(path.join(scratch, 'library', '.quorl', 'blobs', gone.slice(0, 2), gone.slice(2)));
// Two files and a relation between them.
const fileA = JSON.parse(curl('-X', 'POST', '--data-binary', 'alpha', `${base}/api/add?name=alpha.txt`)).hash;
const fileB = JSON.parse(curl('-X', 'POST', '--data-binary', 'beta', `${base}/api/add?name=beta.txt`)).hash;
ok(postAPI(base, '/api/link', { from: fileA, to: fileB, type: 'cites' }));

const railButton = (p, name) => p.locator(`#d-rail button[data-name="${name}"]`);
const cellTexts = (p, sel) => p.$$eval(sel, (tds) => tds.map((t) => t.textContent));

test('tables: the database rail, the schema, SQL with its elapsed time and recent queries, CSV and JSON export', async () => {
  await open('/#data');
  await railButton(page, 'people.table').waitFor();
  // Another database than "main": the rail lists the databases first, "main" first.
  assert.deepEqual(await cellTexts(page, '#d-rail button.db'), ['main', 'sales']);
  assert.equal(await railButton(page, 'sales.orders.table').count(), 0);
  await railButton(page, 'people.table').click();
  await page.waitForSelector('#d-schema');
  const schema = await cellTexts(page, '#d-schema tbody td');
  assert.deepEqual(schema.slice(0, 4), ['id', 'BIGINT', 'note', 'VARCHAR']);

  await page.fill('#d-q', 'select 1 as a');
  const mark = tab.mark();
  await page.press('#d-q', 'Control+Enter');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('1 row(s)'));
  assert.deepEqual(await cellTexts(page, '#d-rows thead th'), ['a']);
  assert.deepEqual(await cellTexts(page, '#d-rows tbody td'), ['1']);
  assert.match(await page.textContent('#d-elapsed'), /^\d+\.\d s$/);
  const sent = tab.since(mark, '/api/sql');
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(sent[0].body), { query: 'select 1 as a', scatter: false });

  await page.fill('#d-q', 'select id, note from people');
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('1 row(s)') &&
    document.querySelectorAll('#d-rows thead th').length === 2);
  await tab.shot('data-table');
  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#d-csv')]);
  assert.equal(csv.suggestedFilename(), 'people.csv');
  assert.equal(readFileSync(await csv.path(), 'utf8'), 'id,note\r\n1,"a, ""b""\nc"\r\n');
  const [js] = await Promise.all([page.waitForEvent('download'), page.click('#d-json')]);
  assert.equal(js.suggestedFilename(), 'people.json');
  assert.equal(readFileSync(await js.path(), 'utf8'), JSON.stringify([{ id: 1, note }], null, 2));

  // The recent queries, newest first; picking one puts it back in the box.
  assert.deepEqual((await cellTexts(page, '#d-recent option')).slice(1), ['select id, note from people', 'select 1 as a']);
  await page.selectOption('#d-recent', { label: 'select 1 as a' });
  assert.equal(await page.inputValue('#d-q'), 'select 1 as a');

  // The other database's tables.
  await page.click('#d-rail button.db >> text=sales');
  await railButton(page, 'sales.orders.table').click();
  await page.waitForSelector('#d-schema >> text=order_id');
  await railButton(page, 'people.table').waitFor({ state: 'detached' });
  await page.click('#d-rail button.db >> text=main');
  await railButton(page, 'people.table').click();
  await page.waitForSelector('#d-schema >> text=note');
});

test('numbers as DuckDB printed them, repeated column names and an empty answer, in the grid and both exports', async () => {
  await open('/#data');
  await railButton(page, 'people.table').click();
  await page.waitForSelector('#d-schema');
  await page.fill('#d-q', 'select 9007199254740993::bigint as big, 12345678901234567890123::hugeint as huge, ' +
    '500.0 as d1, 1.5000000000 as d2, [9007199254740993]::bigint[] as l, 1 as a, 2 as a');
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('1 row(s)') &&
    document.querySelectorAll('#d-rows thead th').length === 7);
  assert.deepEqual(await cellTexts(page, '#d-rows thead th'), ['big', 'huge', 'd1', 'd2', 'l', 'a', 'a']);
  assert.deepEqual(await cellTexts(page, '#d-rows tbody td'),
    ['9007199254740993', '12345678901234567890123', '500.0', '1.5000000000', '[9007199254740993]', '1', '2']);
  await page.locator('#d-rows').scrollIntoViewIfNeeded();
  await tab.shot('data-exact-numbers');
  const [csv] = await Promise.all([page.waitForEvent('download'), page.click('#d-csv')]);
  assert.equal(readFileSync(await csv.path(), 'utf8'),
    'big,huge,d1,d2,l,a,a\r\n9007199254740993,12345678901234567890123,500.0,1.5000000000,[9007199254740993],1,2\r\n');
  const [js] = await Promise.all([page.waitForEvent('download'), page.click('#d-json')]);
  assert.equal(readFileSync(await js.path(), 'utf8'), '[\n  {\n    "big": 9007199254740993,\n' +
    '    "huge": 12345678901234567890123,\n    "d1": 500.0,\n    "d2": 1.5000000000,\n' +
    '    "l": [\n      9007199254740993\n    ],\n    "a": 1,\n    "a": 2\n  }\n]');

  // An answer without rows still names its columns.
  await page.fill('#d-q', "select 1 as x, 'y' as y where false");
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('0 row(s)'));
  assert.deepEqual(await cellTexts(page, '#d-rows thead th'), ['x', 'y']);
  assert.equal(await page.$$eval('#d-rows tbody tr', (trs) => trs.length), 0);
  await page.locator('#d-rows').scrollIntoViewIfNeeded();
  await tab.shot('data-empty-answer');
  const [empty] = await Promise.all([page.waitForEvent('download'), page.click('#d-csv')]);
  assert.equal(readFileSync(await empty.path(), 'utf8'), 'x,y\r\n');

  // Across the nodes too: the text runs as written and an empty answer names its columns.
  await page.check('#d-scatter');
  await page.fill('#d-q', 'select id, note from people where id < 0 /* none */');
  const mark = tab.mark();
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('0 row(s)'));
  assert.equal(JSON.parse(tab.since(mark, '/api/sql')[0].body).scatter, true);
  assert.deepEqual(await cellTexts(page, '#d-rows thead th'), ['id', 'note']);
  assert.equal(await page.$$eval('#d-rows tbody tr', (trs) => trs.length), 0);
  await page.locator('#d-rows').scrollIntoViewIfNeeded();
  await tab.shot('data-empty-answer-across-nodes');
  await page.uncheck('#d-scatter');
});

test('holders: listed and read again while the table stays selected; replicate from one, add one as a peer', async () => {
  await open('/#data');
  await railButton(page, 'people.table').click();
  await page.waitForSelector('#d-holders table');
  const rows = await page.$$eval('#d-holders tbody tr', (trs) => trs.map((tr) => [...tr.children].map((td) => td.textContent)));
  assert.equal(rows.length, 2);
  assert.deepEqual([rows[0][0], rows[0][2], rows[0][3]], ['harness', '1 of 1', 'this node']);
  assert.deepEqual(rows[1], ['holder', `127.0.0.1:${closed}`, '? of 1', 'replicate here add as peer']);
  await page.waitForRequest((r) => r.url().endsWith('/api/table/people.table/holders'));

  const mark = tab.mark();
  await page.click('#d-holders button[data-rep]');
  await page.waitForFunction(() => document.querySelector('#d-hmsg').textContent === 'no answer (peer may be too old to support this)');
  assert.deepEqual(tab.since(mark, '/api/table/replicate').map((r) => JSON.parse(r.body)),
    [{ table: 'people.table', host: '127.0.0.1', port: closed }]);
  await page.click('#d-holders button[data-addholder]');
  await page.waitForFunction(() => document.querySelector('#d-hmsg').textContent === 'this node has no DHT, so it cannot verify a holder');
  assert.equal(await page.getAttribute('#d-hmsg', 'class'), 'msg error');
  assert.deepEqual(tab.since(mark, '/api/table/holders/add').map((r) => JSON.parse(r.body)), [{ host: '127.0.0.1', port: closed }]);
});

test('collections: field shape, a JSON filter, a filter that is not JSON sends nothing, the builder', async () => {
  await open('/#data');
  await railButton(page, 'things').click();
  await page.waitForSelector('#d-shape table');
  // The store's order of documents decides which field is seen first.
  assert.deepEqual((await page.$$eval('#d-shape tbody tr', (trs) => trs.map((t) => t.firstElementChild.textContent))).sort(),
    ['_id', 'n', 'name', 'sub', 'tags', 'user_id']);
  assert.match(await page.textContent('#d-shapenote'), /^3 document\(s\) read$/);
  assert.equal(await page.isHidden('#d-recall'), true);

  await page.fill('#d-q', '{"n": {"$gt": 1}}');
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('2 document(s)'));
  const cols = await cellTexts(page, '#d-rows thead th');
  const ns = await page.$$eval('#d-rows tbody tr', (trs, at) => trs.map((t) => t.children[at].textContent), cols.indexOf('n'));
  assert.deepEqual(ns.sort(), ['2', '3']);

  const mark = tab.mark();
  await page.fill('#d-q', 'not json');
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('invalid JSON filter: '));
  assert.equal(await page.getAttribute('#d-qmsg', 'class'), 'msg error');
  assert.deepEqual(tab.since(mark).filter((r) => r.method !== 'GET'), []);
  assert.deepEqual(tab.since(mark, '/api/sql'), []);

  // The builder: two conditions of one group and a negated second group, joined by "or".
  await page.fill('#d-groups [data-g="0"] [data-c="0"] [data-f]', 'n');
  await page.selectOption('#d-groups [data-g="0"] [data-c="0"] [data-op]', '≥');
  await page.fill('#d-groups [data-g="0"] [data-c="0"] [data-v]', '2');
  await page.click('#d-groups [data-g="0"] [data-addcond]');
  await page.fill('#d-groups [data-g="0"] [data-c="1"] [data-f]', 'name');
  await page.selectOption('#d-groups [data-g="0"] [data-c="1"] [data-op]', 'in');
  await page.fill('#d-groups [data-g="0"] [data-c="1"] [data-v]', 'two,three');
  await page.click('#d-usefilter');
  assert.equal(await page.inputValue('#d-q'), '{"n":{"$gte":2},"name":{"$in":["two","three"]}}');
  await page.click('#d-run');
  await page.waitForFunction(() => document.querySelector('#d-qmsg').textContent.startsWith('2 document(s)'));
  await page.click('#d-addgroup');
  await page.check('#d-groups [data-g="1"] [data-not]');
  await page.fill('#d-groups [data-g="1"] [data-c="0"] [data-f]', 'sub');
  await page.selectOption('#d-groups [data-g="1"] [data-c="0"] [data-op]', 'exists');
  await page.fill('#d-groups [data-g="1"] [data-c="0"] [data-v]', 'true');
  await page.selectOption('#d-join', 'or');
  await page.click('#d-usefilter');
  assert.deepEqual(JSON.parse(await page.inputValue('#d-q')),
    { $or: [{ n: { $gte: 2 }, name: { $in: ['two', 'three'] } }, { $not: { sub: { $exists: true } } }] });
  await tab.shot('data-collection');
});

test('one query at a time with its time ticking; an answer for a table left meanwhile is dropped', async () => {
  await open('/#data');
  await railButton(page, 'people.table').click();
  await page.waitForSelector('#d-schema');
  // The query's answer waits until the test lets it through.
  let release;
  const held = new Promise((r) => { release = r; });
  let arrived;
  const asked = new Promise((r) => { arrived = r; });
  await page.route('**/api/sql', async (route) => {
    arrived();
    await held;
    await route.continue();
  });
  const mark = tab.mark();
  await page.fill('#d-q', 'select 42 as answer');
  await page.press('#d-q', 'Meta+Enter');
  await asked;
  assert.equal(await page.isDisabled('#d-run'), true);
  await page.press('#d-q', 'Control+Enter');
  await page.waitForFunction(() => parseFloat(document.querySelector('#d-elapsed').textContent) >= 0.3);
  assert.equal(tab.since(mark, '/api/sql').length, 1);

  await railButton(page, 'things').click();
  await page.waitForSelector('#d-shape table');
  release();
  // The run ends (its button comes back) only after the answer was handled.
  await page.waitForFunction(() => !document.querySelector('#d-run').disabled);
  await page.unroute('**/api/sql');
  assert.equal(await page.textContent('#d-result'), '');
  assert.equal(await page.textContent('#d-qmsg'), '');
  assert.equal(tab.since(mark, '/api/sql').length, 1);
});

test('memory search: a collection of notes with embeddings asks the recall as the page\'s agent', async () => {
  await open('/#data');
  await railButton(page, 'memo').click();
  await page.waitForSelector('#d-recall:not([hidden])');
  assert.equal(await page.inputValue('#d-rk'), '5');
  const mark = tab.mark();
  await page.fill('#d-rtext', 'where is the deploy key');
  await page.click('#d-rgo');
  // This node has no embedder: the failure is shown where the search is.
  await page.waitForSelector('#d-rmsg.error');
  assert.deepEqual(tab.since(mark, '/api/doc/recall').map((r) => JSON.parse(r.body)),
    [{ collection: 'memo', text: 'where is the deploy key', agent: 'ui', k: 5 }]);
});

test('a collection held partly here: the shape from the local members, the fetch asked; the relations view', async () => {
  await open('/#data');
  await railButton(page, 'partial').click();
  await page.waitForSelector('#d-shape table');
  assert.equal(await page.textContent('#d-shapenote'), '1 document(s) read · sampled from the local members only (1 of 2)');
  assert.match(await page.textContent('#d-members'), /^\s*1 of 2 member\(s\) here/);
  const mark = tab.mark();
  await page.click('#d-fetch');
  // The node asks for the member, which no node holds; the list is then
  // read again every 5 s while the collection stays selected.
  await page.waitForFunction(() => document.querySelector('#d-fmsg').textContent.startsWith('replicated partial'));
  assert.deepEqual(tab.since(mark, '/api/table/replicate').map((r) => JSON.parse(r.body)), [{ table: 'partial' }]);
  await page.waitForFunction(() => document.querySelector('#d-fmsg').textContent === '1 of 2 fetched…');
  assert.ok(tab.since(mark, '/api/tables').length >= 1);

  await page.click('#d-rail button[data-view="relations"]');
  await page.waitForSelector('#d-rel table');
  assert.deepEqual(await cellTexts(page, '#d-rel tbody td'), ['alpha.txt', 'cites', 'beta.txt']);
});

test('saved filters: kept by the server and listed after a reload', async () => {
  await open('/#data');
  await railButton(page, 'things').click();
  await page.waitForFunction(() => document.querySelector('#d-savedmark').textContent === '⇄ shared');
  await page.fill('#d-q', '{"n": {"$gt": 1}}');
  await page.fill('#d-sname', 'big ones');
  await page.click('#d-ssave');
  await page.waitForSelector('#d-savedlist button[data-use="big ones"]');
  assert.deepEqual(getAPI(base, '/api/filters?collection=things').filters,
    [{ collection: 'things', filter: '{"n": {"$gt": 1}}', name: 'big ones' }]);

  await open('/#data');
  await railButton(page, 'things').click();
  await page.waitForSelector('#d-savedlist button[data-use="big ones"]');
  await page.fill('#d-q', '');
  await page.click('#d-savedlist button[data-use="big ones"]');
  assert.equal(await page.inputValue('#d-q'), '{"n": {"$gt": 1}}');
  assert.equal(await page.evaluate(() => localStorage.getItem('quorl.filters.v1')), null);
});

test('without DuckDB and with the saved-filter store failing: the note, the shape failure, filters kept in the browser', async () => {
  ok(postAPI(bare.base, '/api/doc/put', { collection: 'notes', documents: [{ n: 1 }] }));
  const p = bareTab.page;
  await bareTab.open('/#data');
  await p.waitForSelector('#d-duck:not([hidden])');
  assert.equal(await p.textContent('#d-duck'), 'DuckDB not installed — queries unavailable');
  await railButton(p, 'notes').click();
  await p.waitForFunction(() => document.querySelector('#d-shape').textContent.startsWith('documents cannot be sampled: '));
  assert.equal(await p.isDisabled('#d-run'), true);
  await p.waitForFunction(() => document.querySelector('#d-savedmark').textContent === '(local)');

  const mark = bareTab.mark();
  await p.fill('#d-q', '{"n": 1}');
  await p.fill('#d-sname', 'just one');
  await p.click('#d-ssave');
  await p.waitForSelector('#d-savedlist button[data-use="just one"]');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('quorl.filters.v1'))),
    { notes: [{ name: 'just one', filter: '{"n": 1}' }] });
  assert.deepEqual(bareTab.since(mark).filter((r) => r.method !== 'GET'), []);

  await bareTab.open('/#data');
  await railButton(p, 'notes').click();
  await p.waitForSelector('#d-savedlist button[data-use="just one"]');
  assert.equal(await p.textContent('#d-savedmark'), '(local)');
  await p.click('#d-savedlist button[data-del="just one"]');
  await p.waitForSelector('#d-savedlist li.none');
  assert.deepEqual(JSON.parse(await p.evaluate(() => localStorage.getItem('quorl.filters.v1'))), {});
  assert.deepEqual(bareTab.foreign, []);
  assert.deepEqual(bareTab.faults, []);
});

test('the entity-relationship view: sampled boxes, flows and joins, kept positions, "Lay out again"', async () => {
  const mark = tab.mark();
  await open('/#data/erd');
  await page.waitForSelector('#erd-canvas g[data-box="things"]');
  assert.equal(await page.textContent('#erd-note'), '6 entities · 1 flows · 5 joins');
  for (const name of ['people', 'sales.orders', 'things', 'ledger', 'memo', 'partial']) await page.waitForSelector(`#erd-canvas g[data-box="${name}"]`);
  assert.equal(await page.locator('#erd-canvas g[data-box="pipelines"]').count(), 0);
  const samples = tab.since(mark, '/api/doc/sample').map((r) => JSON.parse(r.body));
  assert.deepEqual(samples.map((b) => b.limit), [40, 40, 40, 40]);
  assert.deepEqual(samples.map((b) => b.collection).sort(), ['ledger', 'memo', 'partial', 'things']);
  assert.deepEqual(await cellTexts(page, '#erd-canvas g.flow text'), ['tidy']);
  // user_id joins three boxes pairwise, n two; the two tables ingested from a stream share their offset columns.
  assert.deepEqual((await cellTexts(page, '#erd-canvas g.join title')).sort(),
    ['_kafka_offset, _kafka_partition, _kafka_topic, _kafka_ts', 'n', 'user_id', 'user_id', 'user_id']);
  await tab.shot('data-erd');

  const at = () => page.getAttribute('#erd-canvas g[data-box="people"]', 'transform');
  const first = await at();
  const box = await page.locator('#erd-canvas g[data-box="people"] rect').first().boundingBox();
  await page.mouse.move(box.x + 40, box.y + 10);
  await page.mouse.down();
  await page.mouse.move(box.x + 140, box.y + 70, { steps: 4 });
  await page.mouse.up();
  const moved = await at();
  assert.notEqual(moved, first);
  const kept = JSON.parse(await page.evaluate(() => localStorage.getItem('erd.pos.harness')));
  assert.deepEqual(Object.keys(kept), ['people']);

  await open('/#data/erd');
  await page.waitForSelector('#erd-canvas g[data-box="people"]');
  assert.equal(await at(), moved);
  await page.click('#erd-relayout');
  await page.waitForFunction((t) => document.querySelector('#erd-canvas g[data-box="people"]').getAttribute('transform') === t, first);
  assert.equal(await page.evaluate(() => localStorage.getItem('erd.pos.harness')), null);

  // The engine collections on request; the Tables view again from the rail.
  await page.check('#erd-engine');
  await page.waitForSelector('#erd-canvas g[data-box="pipelines"]');
  await page.click('#d-rail button[data-name="things"]');
  await page.waitForFunction(() => location.hash === '#data' && document.querySelector('#d-erd').hidden);

  // The address edited from another tab opens the view.
  await open('/#files');
  await page.evaluate(() => { location.hash = '#data/erd'; });
  await page.waitForSelector('#d-erd:not([hidden]) g[data-box="people"]');
  assert.equal(await page.isHidden('#d-browse'), true);
});

test('every request stayed on the console origin; no script fault', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
