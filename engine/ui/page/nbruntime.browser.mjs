// A notebook's Python in the browser: the runtime the node serves under
// /pyodide/ (the npm pyodide 314.0.7 core files), its install offer, the
// one worker with its stop button; every request to the console's origin.
import test from 'node:test';
import assert from 'node:assert/strict';
import { notebookNode } from './nbtestkit.mjs';

const nk = await notebookNode('page-nbrt-');
const { page, cellAt, addCell, runCell, settled, newNotebook } = nk;
const { open, foreign, faults, mark, since } = nk.tab;
test.after(() => nk.close());

test('without the browser runtime a cell offers the install, which fails with the node\'s error', async () => {
  await open('/#notebooks');
  await newNotebook();
  await page.selectOption('#nb-runtime', 'browser');
  const i = await addCell('py', 'print(1+1)');
  await cellAt(i).locator('.nbrun').click();
  await cellAt(i).locator('.nboffer').waitFor();
  assert.equal(await cellAt(i).locator('.nbfail').textContent(), 'the browser Python runtime is not installed on this node');
  const at = mark();
  await cellAt(i).locator('.nboffer').click();
  await page.waitForFunction((k) => /^install failed: ./.test(document.querySelectorAll('#nb-cells .nbcell')[k]
    .querySelector('.nbinstall').textContent), i);
  assert.equal(since(at, '/api/python/install').length, 1);
  assert.ok(since(at, '/api/python/status').length >= 1);
  await settled();
});

test('a browser cell runs in the runtime the node serves, every request to the console', async () => {
  nk.placeRuntime();
  await open('/#notebooks');
  await newNotebook();
  await page.selectOption('#nb-runtime', 'browser');
  const at = mark();
  const i = await addCell('py', 'print(1+1)');
  await cellAt(i).locator('.nbrun').click();
  await page.waitForFunction((k) => document.querySelectorAll('#nb-cells .nbres')[k].textContent.trim() === '2', i,
    { timeout: 180000 });
  const paths = since(at).map((r) => r.path);
  for (const f of ['/pyodide/pyodide.mjs', '/pyodide/pyodide.asm.wasm', '/pyodide/python_stdlib.zip', '/api/python/prelude']) {
    assert.ok(paths.includes(f), f + ' in ' + paths.join(' '));
  }
  // The runtime stays loaded: a second cell reuses it.
  const j = await addCell('py', 'import sys\nsys.platform');
  await cellAt(j).locator('.nbrun').click();
  await page.waitForFunction((k) => document.querySelectorAll('#nb-cells .nbres')[k].textContent.trim() === "'emscripten'", j,
    { timeout: 180000 });
  assert.equal(since(at, '/pyodide/pyodide.asm.wasm').length, 1);

  // The stop button ends the worker with every cell waiting in it; the next
  // cell loads the runtime again.
  const spin = await addCell('py', 'while True:\n    pass');
  const after = await addCell('py', 'print("after")');
  await cellAt(spin).locator('.nbrun').click();
  await cellAt(after).locator('.nbrun').click();
  await cellAt(spin).locator('.nbstop:not([hidden])').click();
  for (const k of [spin, after]) {
    await page.waitForFunction((x) => document.querySelectorAll('#nb-cells .nbcell')[x].querySelector('.nbfail')?.textContent === 'stopped', k);
  }
  assert.equal(await runCell(after, 180000), 'after');
  await settled();
});

test('every request went to the console; no script error, nothing refused', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
