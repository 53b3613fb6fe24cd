// The Notebooks tab in chromium against a console-harness node that allows
// host Python (Debian's python3): kernel cells, saves, document cells,
// markdown, every cell type, duplicate and delete.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { SHOTS, getAPI } from './testkit.mjs';
import { notebookNode } from './nbtestkit.mjs';

const nk = await notebookNode('page-nb-');
const { page, base, cells, cellAt, addCell, runCell, settled, newNotebook } = nk;
const { open, foreign, faults, mark, since } = nk.tab;
test.after(() => nk.close());

test('host cells keep their names, show their output, stop on the interrupt and list the variables', async () => {
  await open('/#notebooks');
  await page.waitForSelector('#nb-list .none');
  assert.equal(await page.textContent('#nb-list'), '— none —');
  await page.waitForFunction(() => /python: host 3\./.test(document.querySelector('#nb-runtime').textContent));
  await newNotebook();
  await page.selectOption('#nb-runtime', 'host');
  await page.waitForSelector('#nb-kernel:not([hidden])');
  await addCell('py', 'x = 21');
  await addCell('py', 'x * 2');
  await page.click('#nb-runall');
  await page.waitForFunction(() => /^\s*42\s*$/.test(document.querySelectorAll('#nb-cells .nbres')[1].textContent));

  // The box remembers that it is open; it lists x once the run reported it.
  await page.click('#nb-vars summary');
  await page.waitForFunction(() => [...document.querySelectorAll('#nb-vars-body td:first-child')].some((td) => td.textContent === 'x'));
  // The box's toggle event, which stores that it is open, comes after the
  // click returns, and the list may already hold x from the run.
  await page.waitForFunction(() => localStorage.getItem('nbvars-open') === '1');
  const row = await page.locator('#nb-vars-body tr', { hasText: 'x' }).first().textContent();
  assert.match(row, /int/);
  // The line is drawn by the refresh after each cell; one that answered
  // late for the first cell may still stand: wait for the one after both.
  await page.waitForFunction(() => /kernel: idle .* 2 cell\(s\) run .* 1 of 4 kernels in use/
    .test(document.querySelector('#nb-kernel').textContent));

  // A cell that would sleep 30 s: once it prints (so it runs), the stop
  // button interrupts it and the kernel keeps x.
  const sleeper = await addCell('py', 'import time\nprint("sleeping", flush=True)\ntime.sleep(30)');
  await cellAt(sleeper).locator('.nbrun').click();
  await page.waitForFunction((k) => /sleeping/.test(document.querySelectorAll('#nb-cells .nbres')[k].textContent), sleeper);
  // A cell added meanwhile (the cells are drawn again) queues behind it in
  // the kernel; the running one keeps its stop button and its output.
  const queued = await addCell('py', 'x + 100');
  await cellAt(queued).locator('.nbrun').click();
  await page.waitForFunction((k) => /\(waiting for the cell before it\)/
    .test(document.querySelectorAll('#nb-cells .nbres')[k].textContent), queued);
  await page.waitForFunction((k) => /sleeping/.test(document.querySelectorAll('#nb-cells .nbres')[k].textContent), sleeper);
  await cellAt(sleeper).locator('.nbstop').click();
  await page.waitForFunction((k) => /\[interrupted; the kernel and its state are kept\]/
    .test(document.querySelectorAll('#nb-cells .nbres')[k].textContent), sleeper);
  const stopped = await cellAt(sleeper).locator('.nbres').textContent();
  assert.match(stopped, /KeyboardInterrupt/);
  assert.match(stopped, /exit code 130/);
  await page.waitForFunction((k) => /^failed after/.test(document.querySelectorAll('#nb-cells .nbtime')[k].textContent), sleeper);
  await page.waitForFunction((k) => document.querySelectorAll('#nb-cells .nbres')[k].textContent.trim() === '121', queued);
  const again = await addCell('py', 'x + 1');
  assert.equal(await runCell(again), '22');

  // A restart ends the process and everything it held.
  await page.click('#nb-kernel .nbk-restart');
  await page.waitForFunction(() => /kernel: not started/.test(document.querySelector('#nb-kernel').textContent));
  assert.match(await runCell(again), /NameError: name 'x' is not defined/);
  await settled();
});

test('two quick title edits make one save that holds the later title', async () => {
  await settled();
  const at = mark();
  // The state is read in the same turn as the edits: a separate read may
  // come after the save's delay on a loaded machine.
  const state = await page.evaluate(() => {
    const t = document.querySelector('#nb-title');
    for (const v of ['First title', 'Second title']) {
      t.value = v;
      t.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return document.querySelector('#nb-state').textContent;
  });
  assert.equal(state, 'editing…');
  await page.waitForFunction(() => document.querySelector('#nb-state').textContent === 'saved');
  const saves = since(at, '/api/notebook').filter((r) => r.method === 'POST' && r.path === '/api/notebook');
  assert.equal(saves.length, 1);
  const body = JSON.parse(saves[0].body);
  assert.equal(body.name, 'Second title');
  assert.equal(body.runtime, 'host');
  assert.equal(body.cells.length, 5);
  assert.deepEqual(body.cells[0], { type: 'py', source: 'x = 21' });
  assert.equal(getAPI(base, '/api/notebook?id=' + body.id).notebook.name, 'Second title');
  await page.waitForSelector('#nb-list button.on >> text=Second title');
});

test('document cells: writes, finds, the refusals that send nothing, findOne with limit 1', async () => {
  await newNotebook();
  const ins = await addCell('nosql', 'db.t.insertMany([{"a":1},{"a":2}])');
  assert.match(await runCell(ins), /^inserted 2 document\(s\)/);

  const find = await addCell('nosql', 'db.t.find({"a":{"$gt":1}})', 'big');
  await runCell(find);
  assert.equal(await cellAt(find).locator('tbody tr').count(), 1);
  assert.match(await cellAt(find).locator('tbody tr').textContent(), /2/);

  const refusals = [
    ['db.t.deleteOne({})', "deleteOne isn't supported — use deleteMany (delete removes every match)"],
    ['db.t.drop()', 'unknown op "drop" — try find, findOne, count, insertOne, insertMany, updateOne, updateMany, deleteMany'],
    ['t.find()', 'expected  db.<collection>.<op>(...)  e.g.  db.users.find({ "age": { "$gt": 21 } })'],
    ['db.t.find({a: 1})', 'filter is not valid JSON (use double-quoted keys): '],
  ];
  for (const [src, text] of refusals) {
    const i = await addCell('nosql', src);
    const at = mark();
    await cellAt(i).locator('.nbrun').click();
    await page.waitForFunction((k) => /^failed after/.test(document.querySelectorAll('#nb-cells .nbtime')[k].textContent), i);
    assert.ok((await cellAt(i).locator('.nbfail').textContent()).startsWith(text), src);
    assert.deepEqual(since(at, '/api/doc/'), [], src);
  }

  const one = await addCell('nosql', 'db.t.findOne({})');
  const at = mark();
  await runCell(one);
  const sent = since(at, '/api/doc/find');
  assert.equal(sent.length, 1);
  assert.deepEqual(JSON.parse(sent[0].body), { collection: 't', filter: {}, limit: 1 });
  assert.equal(await cellAt(one).locator('tbody tr').count(), 1);

  // Markdown: no link for a script address, markup shown as text, and the
  // nearest runnable cell's result above as a table.
  const md = await addCell('md', '# Notes\n[x](javascript:alert(1)) and [site](https://example.com)\n\n<img src=x onerror=window.nbPwned=1>\n\n{{ big table }}\n\n{{ prev table }}\n\ncount: {{ big count }}');
  await cellAt(md).locator('.nbrun').click();
  const shown = cellAt(md).locator('.nbmd');
  await shown.locator('table').first().waitFor();
  assert.equal(await shown.locator('a').count(), 1);
  assert.equal(await shown.locator('a').getAttribute('href'), 'https://example.com');
  assert.equal(await shown.locator('a').getAttribute('target'), '_blank');
  assert.equal(await shown.locator('img').count(), 0);
  const text = await shown.textContent();
  assert.match(text, /\[x\]\(javascript:alert\(1\)\)/);
  assert.match(text, /<img src=x onerror=window\.nbPwned=1>/);
  assert.match(text, /count: 1/);
  assert.equal(await shown.locator('table').count(), 2);
  assert.equal(await shown.locator('table').nth(0).locator('tbody tr').count(), 1);
  // prev: the findOne cell, the nearest runnable one above.
  assert.equal(await shown.locator('table').nth(1).locator('tbody tr').count(), 1);
  assert.equal(await page.evaluate(() => window.nbPwned), undefined);
  await settled();
});

test('a notebook of every cell type, the duplicate and the delete', async () => {
  await newNotebook();
  await page.fill('#nb-title', 'Tour');
  await page.selectOption('#nb-runtime', 'host');
  const sql = await addCell('sql', 'SELECT 42 AS answer, \'forty-two\' AS words');
  const fil = await addCell('filter', '{"a": 2}');
  await cellAt(fil).locator('.nbcoll').fill('t');
  await addCell('nosql', 'db.t.count({})');
  await addCell('py', 'n = 6 * 7\nprint("n is", n)\nn');
  await addCell('md', '## Summary\n- the query says **{{ cell(1) value(0, "answer") }}**\n- `t` holds {{ cell(3) }}\n\n{{ cell(2) table }}');
  await page.click('#nb-runall');
  await page.waitForFunction(() => /holds 2 document\(s\)/.test(document.querySelector('#nb-cells .nbcell:last-child .nbmd').textContent));
  assert.match(await cellAt(sql).locator('.nbres').textContent(), /forty-two/);
  assert.equal(await cellAt(fil).locator('tbody tr').count(), 1);
  assert.match(await cellAt(3).locator('.nbres').textContent(), /n is 42/);
  assert.match(await cellAt(4).locator('.nbmd').textContent(), /the query says 42/);
  await settled();
  await page.screenshot({ path: path.join(SHOTS, 'notebook-every-cell-type.png'), fullPage: true });

  // Dragged by its grip onto the Python cell, the markdown cell takes its
  // place, and the order is saved.
  await cellAt(4).locator('.nbgrip').dragTo(cellAt(3).locator('.nbcell-head'));
  await page.waitForFunction(() => document.querySelectorAll('#nb-cells .nbtype')[3].value === 'md');
  assert.equal(await page.isHidden('#drop'), true);
  await page.waitForFunction(() => document.querySelector('#nb-state').textContent === 'saved');
  const saved = getAPI(base, '/api/notebook?id=' + (await page.getAttribute('#nb-list button.on', 'data-id'))).notebook;
  assert.deepEqual(saved.cells.map((c) => c.type), ['sql', 'filter', 'nosql', 'md', 'py']);
  assert.equal(saved.cells[1].collection, 't');

  // Duplicate twice: the copy, then the copy numbered 2.
  await page.click('#nb-dup');
  await page.waitForFunction(() => document.querySelector('#nb-title').value === 'Tour (copy)');
  assert.equal(await cells().count(), 5);
  await page.click('#nb-dup');
  await page.waitForFunction(() => document.querySelector('#nb-title').value === 'Tour (copy 2)');
  const copy = getAPI(base, '/api/notebooks').notebooks.find((r) => r.name === 'Tour (copy 2)');
  assert.equal(copy.cells, 5);
  assert.equal(getAPI(base, '/api/notebook?id=' + copy.id).notebook.runtime, 'host');
  await page.click('#nb-del');
  await page.waitForFunction(() => document.querySelector('#nb-open').hidden);
  assert.equal(getAPI(base, '/api/notebooks').notebooks.some((r) => r.name === 'Tour (copy 2)'), false);
});

test('every request went to the console; no script error, nothing refused', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
