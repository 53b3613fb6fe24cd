// The shell, Files and Graph tabs in Debian's chromium, driven headless by
// playwright-core, against a console-harness node on 127.0.0.1. Every
// request the page makes is recorded and must go to the console's own
// origin; a script error or a blocked resource fails the run.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { curl, openBrowser, removeDir, scratchDir, startHarness } from './testkit.mjs';

const scratch = scratchDir('page-test-');
const node = await startHarness(path.join(scratch, 'library'));
const base = node.base;
const api = (p) => JSON.parse(curl(base + p));
const tab = await openBrowser(base);
const { page, open, foreign, faults } = tab;

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

const shot = (_page, name) => tab.shot(name);
const text = 'first line\n' + 'lorem ipsum '.repeat(1700) + '\nlast line of the text\n'; // 20,426 bytes
const binary = Buffer.concat([Buffer.from('BIN'), Buffer.from([0, 1, 2, 255]), Buffer.alloc(600, 0x41)]);
const rowOf = (name) => api('/api/files').find((r) => r.name === name);

// The head asks for the status and the list before the script runs; the
// script's first reads must take those answers over, not ask again.
test('a first load asks for the status and the file list once each, from the head', async () => {
  await open('/');
  const shownAt = await (await page.waitForFunction(() =>
    document.querySelector('#f-count').textContent !== '' && document.querySelector('#h-library').textContent !== ''
    && performance.now())).jsonValue();
  const asked = await page.evaluate((t) => performance.getEntriesByType('resource')
    .filter((r) => r.startTime < t)
    .map((r) => [new URL(r.name).pathname + new URL(r.name).search, r.initiatorType])
    .filter(([p]) => p === '/api/status' || p.startsWith('/api/search')), shownAt);
  assert.deepEqual(asked.sort(), [['/api/search?q=&tag=', 'link'], ['/api/status', 'link']]);
});

test('shell, upload by the picker and the drop, header counts', async () => {
  await open('/');
  assert.equal(await page.title(), 'orvantis');
  assert.equal(await page.locator('.brand').evaluate((e) => e.firstChild.textContent), 'orv');
  assert.equal(await page.locator('.brand span').textContent(), 'antis');
  await page.waitForFunction(() => document.querySelector('#h-library').textContent === 'harness');
  assert.equal(await page.textContent('#h-files'), '0');

  // One after another; the empty file in the middle fails and the next goes on.
  await page.setInputFiles('#f-pick', [
    { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from(text) },
    { name: 'empty.txt', mimeType: 'text/plain', buffer: Buffer.alloc(0) },
    { name: 'blob.bin', mimeType: 'application/octet-stream', buffer: binary },
  ]);
  // The line is written after the last upload, before the list and the header are read again.
  await page.waitForFunction(() => document.querySelector('#files-msg').textContent === '2 of 3 added; 1 failed');
  await page.waitForSelector('#f-rows tr.file >> text=notes.txt');
  await page.waitForSelector('#f-rows tr.file >> text=blob.bin');
  await page.waitForFunction(() => document.querySelector('#h-files').textContent === '2');
  assert.equal(await page.textContent('#h-local'), '2');
  assert.equal(await page.getAttribute('#files-msg', 'class'), 'msg error');

  // A drag that carries the pipeline designer's own item is no file drop;
  // a plain file drop uploads.
  const drag = (withPalette) => page.evaluate((pal) => {
    const dt = new DataTransfer();
    dt.items.add(new File(['dropped bytes'], 'dropped.txt', { type: 'text/plain' }));
    if (pal) dt.setData('text/pl-type', 'source');
    window.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt }));
    const shown = !document.querySelector('#drop').hidden;
    window.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, cancelable: true }));
    return shown;
  }, withPalette);
  assert.equal(await drag(true), false);
  assert.equal(await drag(false), true);
  await page.waitForSelector('#f-rows tr.file >> text=dropped.txt');
  assert.equal(await page.isHidden('#drop'), true);
  await page.waitForFunction(() => document.querySelector('#h-files').textContent === '3');
  await shot(page, 'files-tab');
});

test('the address opens the drawer and the viewer; text, hex and "more"', async () => {
  const txt = rowOf('notes.txt');
  const bin = rowOf('blob.bin');
  await open(`/?file=${txt.hash}&view=1`);
  await page.waitForSelector('#drawer:not([hidden]) #d-name');
  assert.equal(await page.textContent('#d-name'), 'notes.txt');
  await page.waitForSelector('#viewer:not([hidden]) pre.text');
  const first = await page.textContent('#viewer pre');
  assert.equal(first.length, 16384);
  assert.ok(first.startsWith('first line\n'));
  await page.click('#viewer-more');
  await page.waitForFunction(() => document.querySelector('#viewer pre').textContent.length > 16384);
  assert.equal(await page.textContent('#viewer pre'), text);
  assert.equal(await page.isHidden('#viewer-more'), true);
  // Escape closes the viewer first, then the drawer.
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#viewer'), true);
  assert.equal(await page.isVisible('#drawer'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.isHidden('#drawer'), true);

  // An image: a thumbnail in the drawer and the picture in the viewer, both from the blob address.
  const png = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');
  const pic = JSON.parse(curl('-X', 'POST', '--data-binary', '@-', `${base}/api/add?name=dot.png`, { input: png }));
  await open(`/?file=${pic.hash}&view=1`);
  await page.waitForFunction(() => document.querySelector('#viewer-body img')?.complete &&
    document.querySelector('#viewer-body img').naturalWidth === 1 && document.querySelector('#drawer .thumb')?.naturalWidth === 1);
  assert.equal(await page.getAttribute('#viewer-body img', 'src'), '/api/blob/' + pic.hash);

  await open(`/?file=${bin.hash}&view=1`);
  await page.waitForSelector('#viewer:not([hidden]) pre.hex');
  const lines = (await page.textContent('#viewer pre')).split('\n');
  assert.equal(lines[0], '00000000  42 49 4e 00 01 02 ff 41  41 41 41 41 41 41 41 41  BIN....AAAAAAAAA');
  assert.equal(lines.length, Math.ceil(binary.length / 16));
  await shot(page, 'hex-viewer');
  await page.click('#viewer-mode');
  await page.waitForSelector('#viewer pre.text');
});

test('drawer edits change the catalogue; errors show in the message line', async () => {
  const txt = rowOf('notes.txt');
  const other = rowOf('blob.bin');
  await open('/');
  await page.click(`#f-rows tr.file >> text=notes.txt`);
  await page.waitForSelector('#drawer:not([hidden]) #d-name');

  await page.fill('#d-tag', 'archive');
  await page.click('#d-tag-form button');
  await page.waitForSelector('#d-tags >> text=archive');
  await page.fill('#d-meta-key', 'owner');
  await page.fill('#d-meta-value', 'Ann <b>&</b>');
  await page.click('#d-meta-form button');
  await page.waitForSelector('#d-meta >> text=owner');
  await page.fill('#d-link-to', other.hash);
  await page.fill('#d-link-type', 'cites|v2');
  await page.click('#d-link-form button');
  await page.waitForSelector('#d-rels >> text=blob.bin');
  const detail = api('/api/file/' + txt.hash);
  assert.deepEqual(detail.tags, ['archive']);
  assert.deepEqual(detail.meta, { owner: 'Ann <b>&</b>' });
  assert.deepEqual(detail.relations.map((r) => [r.dir, r.type, r.hash]), [['out', 'cites|v2', other.hash]]);
  // The node's text stays text.
  assert.equal(await page.locator('#d-meta b').count(), 1);

  // Rename: the prompt's answer is trimmed; "a/b" is refused with the route's words.
  const answers = ['a/b', '  renamed.txt  '];
  let confirmText = '';
  const answer = (d) => {
    if (d.type() === 'confirm') confirmText = d.message();
    return d.accept(d.type() === 'prompt' ? answers.shift() : undefined);
  };
  page.on('dialog', answer);
  await page.click('#d-rename');
  await page.waitForFunction(() => document.querySelector('#drawer-msg').textContent === 'bad name');
  assert.match(await page.getAttribute('#drawer-msg', 'class'), /error/);
  await page.click('#d-rename');
  await page.waitForFunction(() => document.querySelector('#d-name').textContent === 'renamed.txt');
  assert.equal(api('/api/file/' + txt.hash).name, 'renamed.txt');
  await shot(page, 'drawer');

  // Tag and metadata removal, unlink (a type may hold "|"), then removal after the confirmation.
  await page.click('#d-tags button[data-tag-rm="archive"]');
  await page.waitForSelector('#d-tags >> text=none');
  await page.click('#d-meta button[data-meta-del="owner"]');
  await page.waitForSelector('#d-meta >> text=none');
  assert.deepEqual(api('/api/file/' + txt.hash).tags, []);
  assert.deepEqual(api('/api/file/' + txt.hash).meta, {});
  await page.click('#d-rels button[data-unlink]');
  await page.waitForSelector('#d-rels >> text=none');
  assert.deepEqual(api('/api/file/' + txt.hash).relations, []);
  await page.click('#d-rm');
  await page.waitForFunction(() => !document.querySelector('#f-rows').textContent.includes('renamed.txt'));
  assert.equal(confirmText, 'Remove this file from the library? Peers will see the removal.');
  assert.equal(rowOf('renamed.txt'), undefined);
  page.off('dialog', answer);
});

test('tabs from the address: fragment, and "tab" over the fragment', async () => {
  const cases = [['/#libraries', 'libraries', '#libraries'], ['/?tab=graph#peers', 'graph', '#graph'],
    ['/#nothing', 'files', '#files']];
  for (const [address, tab, hash] of cases) {
    await open(address);
    assert.equal(await page.getAttribute('#tabs button.on', 'data-tab'), tab, address);
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.view')].filter((v) => !v.hidden).map((v) => v.id)),
      ['view-' + tab], address);
    assert.equal(await page.evaluate(() => location.hash), hash, address);
    if (tab === 'graph') {
      await page.waitForFunction(() => /shown/.test(document.querySelector('#g-note').textContent));
      // A fragment edited from outside switches the tab.
      await page.evaluate(() => { location.hash = '#files'; });
      await page.waitForFunction(() => !document.querySelector('#view-files').hidden);
    }
    }
});

test('graph: the files and their link, drawn; a click on a node opens its drawer', async () => {
  const a = JSON.parse(curl('-X', 'POST', '--data-binary', 'graph a', `${base}/api/add?name=ga.txt`));
  const b = JSON.parse(curl('-X', 'POST', '--data-binary', 'graph b', `${base}/api/add?name=gb.txt`));
  curl('-X', 'POST', '-H', 'content-type: application/json', '--data', JSON.stringify({ from: a.hash, to: b.hash, type: 'cites' }),
    `${base}/api/link`);
  await open('/#graph');
  await page.waitForFunction(() => /^\d+ shown/.test(document.querySelector('#g-note').textContent));
  const files = api('/api/files').filter((r) => r.kind === 'file').length;
  assert.equal(await page.textContent('#g-note'), `${files} shown`);
  assert.equal(await page.isChecked('#g-only'), false);
  await page.check('#g-only');
  await page.waitForFunction(() => /^2 shown · \d+ hidden/.test(document.querySelector('#g-note').textContent));
  // Let the layout settle for 90 frames, then find a node by its colour.
  await page.evaluate(() => new Promise((r) => { let n = 90; const f = () => (--n ? requestAnimationFrame(f) : r()); f(); }));
  await shot(page, 'graph');
  const spot = await page.evaluate(() => {
    const c = document.querySelector('#g-canvas');
    const x = c.getContext('2d');
    const px = x.getImageData(0, 0, c.width, c.height).data;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i] === 0x25 && px[i + 1] === 0x63 && px[i + 2] === 0xeb) {
        const r = c.getBoundingClientRect();
        return { x: r.left + ((i / 4) % c.width), y: r.top + Math.floor(i / 4 / c.width) + 3 };
      }
    }
    return null;
  });
  assert.ok(spot, 'a node drawn on the canvas');
  await page.mouse.click(spot.x, spot.y);
  await page.waitForSelector('#drawer:not([hidden]) #d-name');
  assert.match(await page.textContent('#d-name'), /^g[ab]\.txt$/);
});

test('kinds rail, groups and release order from the catalogue; search counts hits per kind', async () => {
  const add = (name, body) => JSON.parse(curl('-X', 'POST', '--data-binary', body, `${base}/api/add?name=${name}`));
  add('x.collection', 'manifest');
  add('x.collection.delta.parquet', 'delta one');
  add('stray.parquet', 'no manifest');
  add('quorl-release-v1.9.2.json', 'r1');
  add('quorl-release-v1.10.0.json', 'r2');
  add('orvantis-v1.9.2-linux.tar', 'r3');
  await open('/');
  await page.waitForSelector('#f-rail button[data-kind="release"] >> text=3');
  const counts = await page.$$eval('#f-rail button', (bs) => bs.map((b) => [b.dataset.kind, b.querySelector('.count').textContent]));
  assert.deepEqual(Object.fromEntries(counts), { file: '5', table: '0', collection: '2', release: '3', engine: '1' });

  await page.click('#f-rail button[data-kind="release"]');
  assert.deepEqual(await page.$$eval('#f-rows tr.group', (rs) => rs.map((r) => r.dataset.group)), ['v1.10.0', 'v1.9.2']);
  await page.click('#f-rows button[data-fold="v1.9.2"]');
  assert.equal(await page.locator('#f-rows tr.member').count(), 2);
  await page.click('#f-rail button[data-kind="collection"]');
  assert.match(await page.textContent('#f-rows tr.group'), /x\.collection\s+1 member\(s\)/);
  // The kind is remembered across loads.
  await open('/');
  await page.waitForSelector('#f-rows tr.group[data-group="x.collection"]');
  // A search lists every hit and counts them per kind; choosing a kind clears it.
  await page.fill('#f-q', 'release');
  await page.waitForFunction(() => document.querySelector('#f-count').textContent === '2 hit(s)');
  assert.equal(await page.textContent('#f-rail button[data-kind="release"] .count'), '2');
  assert.equal(await page.textContent('#f-rail button[data-kind="file"] .count'), '0');
  await page.click('#f-rail button[data-kind="engine"]');
  await page.waitForFunction(() => document.querySelector('#f-q').value === '' && document.querySelector('#f-rows tr.group'));
  assert.equal(await page.getAttribute('#f-rows tr.group', 'data-group'), 'members no manifest names');

  // Versions: the drawer lists the family; each entry opens that version.
  const old = rowOf('dropped.txt');
  const next = JSON.parse(curl('-X', 'POST', '--data-binary', 'dropped bytes v2', `${base}/api/add?name=dropped.txt&update=${old.hash}`));
  await open(`/?file=${next.hash}`);
  await page.waitForFunction(() => document.querySelectorAll('#d-versions li').length === 2);
  assert.equal(await page.getAttribute('#d-versions li.cur a', 'data-open'), next.hash);
  await page.click(`#d-versions a[data-open="${old.hash}"]`);
  await page.waitForFunction((h) => document.querySelector('#d-versions li.cur a')?.dataset.open === h, old.hash);
});

test('the loading marker waits for a slow list and clears with the last of overlapping loads', async () => {
  // An open drawer keeps the 5-second check from reading the list: only the two loads below run.
  await open('/?file=' + rowOf('dropped.txt').hash);
  await page.waitForSelector('#drawer:not([hidden]) #d-name');
  await page.waitForFunction(() => document.querySelector('#f-count').textContent !== '');
  // The node's own answers, each held back until released.
  const held = [];
  let bothHeld;
  const two = new Promise((r) => { bothHeld = r; });
  await page.route('**/api/search?*', (route) => new Promise((release) => {
    held.push(() => release(route.continue()));
    if (held.length === 2) bothHeld();
  }));
  await page.fill('#f-q', 'dropped');
  await page.waitForFunction(() => !document.querySelector('#f-loading').hidden);
  await page.click('#f-all');
  await two;
  held[0]();
  await page.waitForFunction(() => document.querySelector('#f-count').textContent === '1 hit(s)');
  assert.equal(await page.isHidden('#f-loading'), false);
  held[1]();
  await page.waitForFunction(() => document.querySelector('#f-count').textContent === '2 hit(s)');
  await page.waitForFunction(() => document.querySelector('#f-loading').hidden);
  await page.unroute('**/api/search?*');
});

// Rows off screen skip their drawing until they near it, but they stay in
// the document with their text: the browser's find reaches the last one.
test('a long list keeps every row findable: find reaches the last row, off screen', async () => {
  for (let i = 0; i < 150; i++) {
    const r = await fetch(`${base}/api/add?name=many-${String(i).padStart(3, '0')}.txt`, { method: 'POST', body: `many ${i}` });
    assert.equal(r.status, 200);
  }
  await open('/');
  await page.click('#f-rail button[data-kind="file"]');
  await page.waitForFunction(() => document.querySelectorAll('#f-rows tr.file').length > 150);
  const found = await page.evaluate(() => {
    const rows = document.querySelectorAll('#f-rows tr.file');
    const last = rows[rows.length - 1].querySelector('td.name').textContent;
    const offScreen = rows[rows.length - 1].getBoundingClientRect().top > innerHeight;
    window.getSelection().removeAllRanges();
    const hit = window.find(last);
    const tr = window.getSelection().anchorNode?.parentElement?.closest('tr.file');
    const box = tr?.getBoundingClientRect();
    return { offScreen, hit, same: tr === rows[rows.length - 1], shown: !!box && box.height > 0 && box.top >= 0 && box.bottom <= innerHeight };
  });
  assert.deepEqual(found, { offScreen: true, hit: true, same: true, shown: true });
});

test('push between two harness nodes: "sent to 1/1 peer(s)"', async () => {
  // A second node; this one joins its library from an invite, so it knows the peer.
  const peer = await startHarness(path.join(scratch, 'peer'));
  try {
    const post = (port, route, body) => JSON.parse(curl('-X', 'POST', '-H', 'content-type: application/json', '--data',
      JSON.stringify(body), `http://127.0.0.1:${port}${route}`));
    const { link } = post(peer.api, '/api/invite', { host: `127.0.0.1:${peer.wire}` });
    assert.equal(post(node.api, '/api/join', { link }).error, null);
    let join;
    // The join job, polled until it ends, as the page polls its jobs.
    for (join = api('/api/jobs').join; join.status === 'running'; join = api('/api/jobs').join) {
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(join.status, 'done', JSON.stringify(join));
    const file = JSON.parse(curl('-X', 'POST', '--data-binary', 'pushed bytes', `${base}/api/add?name=pushed.txt`));
    await open('/?file=' + file.hash);
    await page.click('#drawer:not([hidden]) #d-push');
    await page.waitForFunction(() => document.querySelector('#drawer-msg').textContent === 'sent to 1/1 peer(s)');
    const there = JSON.parse(curl(`http://127.0.0.1:${peer.api}/api/file/${file.hash}`));
    assert.equal(there.local, true);
  } finally {
    await peer.stop();
  }
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
