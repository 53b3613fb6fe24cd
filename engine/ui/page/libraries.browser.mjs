// The Libraries tab in Debian's chromium against two console-harness
// nodes: A (library "harness", the page's node) and B (library "blib"),
// both reading a loopback public directory served here. A second node is
// started for real through a join program that counts its starts and waits
// at a gate the test opens.
import test from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import http from 'node:http';
import { chmodSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { env, openBrowser, removeDir, scratchDir, startHarness } from './testkit.mjs';

// ---- the public directory: PUT, DELETE and GET of /v1/dir, listings kept
// as the text they arrived in (a careless service: it checks nothing).
const listings = new Map();
const directory = http.createServer((req, res) => {
  let body = '';
  req.on('data', (d) => { body += d; });
  req.on('end', () => {
    const one = /^\/v1\/dir\/([0-9a-f]+)$/.exec(req.url);
    if (req.method === 'GET' && req.url === '/v1/dir') {
      res.setHeader('content-type', 'application/json');
      res.end('{"entries":[' + [...listings.values()].join(',') + ']}');
    } else if (one && req.method === 'PUT') {
      listings.set(one[1], body);
      res.statusCode = 204;
      res.end();
    } else if (one && req.method === 'DELETE') {
      listings.delete(one[1]);
      res.end('{}');
    } else {
      res.statusCode = 404;
      res.end();
    }
  });
});
await new Promise((r) => directory.listen(0, '127.0.0.1', r));
const dirBase = `http://127.0.0.1:${directory.address().port}`;

// The directory answers from this process, so the test asks the nodes
// without blocking it (no synchronous curl here).
async function call(base, route, body) {
  const r = await fetch(base + route, body === undefined ? {}
    : { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

// A listing signed by a key of its own: the entry's canonical form is its
// keys in byte order, no white space (plain ASCII texts need no escapes).
function signedListing(entry) {
  const { publicKey, privateKey } = crypto.generateKeyPairSync('ed25519');
  const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const e = { node_id: crypto.createHash('sha256').update(pub).digest('hex'), ...entry };
  const canonical = JSON.stringify(Object.fromEntries(Object.keys(e).sort().map((k) => [k, e[k]])));
  const sig = crypto.sign(null, Buffer.from(canonical), privateKey).toString('hex');
  return { entry: e, pubkey: pub.toString('hex'), sig };
}

// ---- the join program: counts its starts, then waits for the gate.
const scratch = scratchDir('page-lib-');
const starts = path.join(scratch, 'starts');
const gate = path.join(scratch, 'gate');
const program = path.join(scratch, 'join.sh');
writeFileSync(program, `#!/bin/sh\necho "$$" >> '${starts}'\nwhile [ ! -e '${gate}' ]; do sleep 0.05; done\n` +
  `exec '${env('HARNESS', 'console-harness')}' "$@"\n`);
chmodSync(program, 0o755);
const startCount = () => (existsSync(starts) ? readFileSync(starts, 'utf8').trim().split('\n').length : 0);

const b = await startHarness(path.join(scratch, 'b', 'blib'), ['--library', 'blib', '--rendezvous', dirBase]);
const a = await startHarness(path.join(scratch, 'a', 'library'), ['--rendezvous', dirBase, '--join-program', program]);
const aID = (await call(a.base, '/api/status')).nodeId;
const bID = (await call(b.base, '/api/status')).nodeId;
const tab = await openBrowser(a.base);
const { page, open, shot, foreign, faults } = tab;
let detached = 0; // the second node's process, once it runs

test.after(async () => {
  // A join that ended after a failed check still leaves its node behind.
  if (!detached) {
    const job = (await call(a.base, '/api/jobs').catch(() => ({})))['join:blib'];
    detached = Number(/as process (\d+)/.exec(job?.note || '')?.[1] || 0);
  }
  if (detached) {
    try {
      process.kill(detached, 'SIGTERM');
    } catch {
      /* already gone */
    }
  }
  await tab.close();
  await a.stop();
  await b.stop();
  directory.close();
  removeDir(scratch);
});

const dialogs = [];
page.on('dialog', (d) => {
  dialogs.push(d.message());
  return d.accept();
});
const text = (sel) => page.textContent(sel);
// Waits for an element's text: equal to a string, or matching a pattern.
const waitText = (sel, want) => page.waitForFunction(([s, w, re]) => {
  const el = document.querySelector(s);
  return !!el && (re ? new RegExp(w).test(el.textContent) : el.textContent === w);
}, [sel, want instanceof RegExp ? want.source : want, want instanceof RegExp]);

// B holds one file, for the guest view's shape and catalogue.
assert.equal((await (await fetch(b.base + '/api/add?name=readme.txt', { method: 'POST', body: 'hello from b' })).json()).name, 'readme.txt');
// B publishes itself (a listing its key signs); a second listing, valid as
// stored, is changed behind its signature.
assert.equal((await call(b.base, '/api/library/publish', { description: 'the b library', address: `127.0.0.1:${b.wire}` })).ok, true);
const lab = signedListing({ library: 'lab', description: 'lab notes', address: `127.0.0.1:${b.wire}`, nodes: 2, published_at: 1700000000000 });
listings.set(lab.entry.node_id, JSON.stringify(lab));
const verdicts = async () => Object.fromEntries((await call(a.base, '/api/libraries/public')).entries.map((l) => [l.entry.library, l.verified]));
assert.deepEqual(await verdicts(), { blib: true, lab: true }, 'both listings verify before the change');
listings.set(lab.entry.node_id, JSON.stringify({ ...lab, entry: { ...lab.entry, description: 'lab notes, edited' } }));

test('Mine: a refused add shows the route\'s words; an invite link adds the library with its note', async () => {
  await open('/#libraries');
  await waitText('#lib-mine', 'none yet');
  await page.click('#lib-add button[type=submit]');
  await waitText('#lib-add-msg', 'a library name and an address (host:port), or an invite link');
  assert.match(await page.getAttribute('#lib-add-msg', 'class'), /error/);

  const { link } = await call(b.base, '/api/invite', { host: `127.0.0.1:${b.wire}` });
  await page.fill('#lib-add-link', `  ${link}  `);
  await page.fill('#lib-add-note', ' b\'s <lab> ');
  await page.click('#lib-add button[type=submit]');
  await waitText('#lib-add-msg', 'added');
  await page.waitForSelector('#lib-mine a[data-mine]');
  assert.equal(await page.inputValue('#lib-add-link'), '');
  assert.equal(await text('#lib-mine a'), 'blib');
  assert.equal(await page.getAttribute('#lib-mine li', 'title'), 'b\'s <lab>');
  assert.match(await text('#lib-mine li'), new RegExp(`127\\.0\\.0\\.1:${b.wire}`));
  const mine = await call(a.base, '/api/libraries');
  assert.deepEqual(mine.map((r) => [r.library, r.link, r.node_id]), [['blib', link, bID]]);
});

test('Public: "P" for a verified listing, "!" with the reason for a changed one; publish and unpublish this node', async () => {
  await open('/#libraries');
  await page.waitForSelector(`#lib-public li[data-node="${bID}"]`);
  assert.equal(await text('#lib-dir'), 'at ' + dirBase.replace('http://', ''));
  assert.equal(await text(`#lib-public li[data-node="${bID}"] .badge`), 'P');
  const bad = `#lib-public li[data-node="${lab.entry.node_id}"] .badge`;
  assert.equal(await text(bad), '!');
  assert.equal(await page.getAttribute(bad, 'title'), 'lab notes, edited \u2014 SIGNATURE FAILED: signature does not verify');

  await page.fill('#lib-pub-desc', 'the harness library');
  await page.fill('#lib-pub-addr', `127.0.0.1:${a.wire}`);
  await page.click('#lib-publish');
  await waitText('#lib-pub-msg', `published as 127.0.0.1:${a.wire}`);
  await page.waitForSelector(`#lib-public li[data-node="${aID}"]`);
  assert.match(await text(`#lib-public li[data-node="${aID}"]`), /harness \(this node\)/);
  assert.equal(await text(`#lib-public li[data-node="${aID}"] .badge`), 'P');
  assert.doesNotMatch(await text(`#lib-public li[data-node="${bID}"]`), /this node/);
  await shot('libraries-lists');

  await page.click('#lib-unpublish');
  await waitText('#lib-pub-msg', 'unpublished');
  await page.waitForFunction((id) => !document.querySelector(`#lib-public li[data-node="${id}"]`), aID);
  assert.equal(listings.has(aID), false);
});

test('guest view of a verified listing: the shape, what the answering node lists, the catalogue on request', async () => {
  await open('/#libraries');
  await page.click(`#lib-public li[data-node="${bID}"] a`);
  await page.waitForSelector('#lib-guest:not([hidden]) #lib-capacity');
  assert.equal(await text('#lib-guest-title'), 'blib');
  assert.match(await text('#lib-guest .lib-guest-head'), /guest view · read-only · nothing downloaded/);
  assert.equal(await page.isHidden('#lib-sigfail'), true);
  assert.match(await text('#lib-guest-body .lib-shape'), /1 files, 12 B — fetched only on request/);
  assert.match(await text('#lib-guest-body .lib-shape'), /answered by harness/);
  // The node assembly fills none of the sync server's shape lists, so a live
  // peek names no nodes (the machine grouping is checked on its own).
  assert.equal(await text('#lib-capacity'), 'the answering node lists no nodes');
  assert.equal(await page.locator('#lib-guest-body h3 + p.none').count(), 4);
  // The peek went to B with B's own id: the secure channel held it to that node.
  const asked = tab.requests.filter((r) => r.path === '/api/library/peek').at(-1);
  assert.deepEqual(JSON.parse(asked.body), { link: '', library: 'blib', address: `127.0.0.1:${b.wire}`, node_id: bID, catalog: false });

  await page.click('#lib-catalog');
  await page.waitForSelector('#lib-cat-sum');
  assert.match(await text('#lib-cat-sum'), /^1 live records, 12 B,\s+held by 1 node\(s\)$/);
  assert.deepEqual(await page.$$eval('#lib-cat table:last-of-type tbody tr', (rs) => rs.map((r) => r.cells[0].textContent)), ['readme.txt']);
  await shot('libraries-guest');
});

test('a listing changed behind its signature opens marked "directory signature failed"', async () => {
  await open('/#libraries');
  await page.click(`#lib-public li[data-node="${lab.entry.node_id}"] a`);
  await page.waitForSelector('#lib-guest:not([hidden])');
  assert.equal(await page.isVisible('#lib-sigfail'), true);
  assert.equal(await text('#lib-sigfail'), 'directory signature failed');
  // B answers at that address, but it is not the node the listing names.
  await page.waitForFunction(() => /server identity mismatch/.test(document.querySelector('#lib-guest-msg').textContent));
  // Another library chosen: the mark goes with the view.
  await page.click('#lib-mine a[data-mine]');
  await page.waitForSelector('#lib-capacity');
  assert.equal(await page.isHidden('#lib-sigfail'), true);
});

test('"Join as a new node here…": confirmed, one process for two clicks, the new console linked when done', async () => {
  await open('/#libraries');
  await page.click('#lib-mine a[data-mine]');
  await page.waitForSelector('#lib-capacity');
  dialogs.length = 0;
  const first = page.waitForResponse((r) => r.url().endsWith('/api/library/join'));
  await page.click('#lib-join');
  const started = await (await first).json();
  assert.deepEqual(dialogs, ['Start a new node for blib beside this one? It joins with the invite link.']);
  // A refusal is an answer too; its text says which check refused the join.
  assert.equal(started.job, 'join:blib', `the join's first answer: ${JSON.stringify(started)}`);
  await waitText('#lib-join-msg', /^the new node's page appears when the join finishes.* — directory .*blib, wire port \d+$/);
  // The program has started and waits at the gate.
  while (startCount() === 0) await new Promise((r) => setTimeout(r, 50));

  const second = page.waitForResponse((r) => r.url().endsWith('/api/library/join'));
  await page.click('#lib-join');
  const again = await (await second).json();
  assert.equal(again.status, 'running');
  assert.equal(again.job, undefined);
  await waitText('#lib-join-msg', `starting a node for blib in ${started.dir}`);
  assert.equal(dialogs.length, 2);
  assert.equal(startCount(), 1, 'the second click started no second process');

  writeFileSync(gate, '');
  await page.waitForSelector('#lib-join-link', { timeout: 90000 });
  const job = (await call(a.base, '/api/jobs'))['join:blib'];
  detached = Number(/as process (\d+)/.exec(job.note)?.[1] || 0);
  assert.equal(job.status, 'done', JSON.stringify(job));
  assert.equal(await page.getAttribute('#lib-join-link', 'href'), job.code);
  assert.equal(job.code, started.ui);
  assert.match(await text('#lib-join-msg'), /joined library blib/);
  assert.equal(startCount(), 1);
  // The new node answers at the linked address, in library blib.
  assert.equal((await call(job.code.replace(/\/$/, ''), '/api/status')).library, 'blib');
  await shot('libraries-join');
});

test('"×" removes a library from the list', async () => {
  await open('/#libraries');
  await page.click('#lib-mine button[data-rm]');
  await waitText('#lib-mine', 'none yet');
  assert.deepEqual(await call(a.base, '/api/libraries'), []);
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
