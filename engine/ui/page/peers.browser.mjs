// The Peers tab in Debian's chromium against console-harness nodes: A (with
// a connection guard) and B know each other, and a third node C joins A's
// library from the link A's page made. Every request must stay on the
// console's own origin; a script error or a blocked resource fails the run.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { getAPI, hideTabFor, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

const scratch = scratchDir('page-peers-');
const a = await startHarness(path.join(scratch, 'a'), ['--guard', path.join(scratch, 'guard.json'), '--engine-version', 'v1.4.2']);
const b = await startHarness(path.join(scratch, 'b'), ['--engine-version', 'v1.4.3']);
const idOf = (node) => getAPI(node.base, '/api/status').nodeId;

// The join job of a node, polled until it ends, as the page polls it.
async function joined(node) {
  for (;;) {
    const j = getAPI(node.base, '/api/jobs').join;
    if (j.status !== 'running') return j;
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A joins B's library from B's invite, so the two know each other.
{
  const { link } = postAPI(b.base, '/api/invite', { host: `127.0.0.1:${b.wire}` });
  assert.equal(postAPI(a.base, '/api/join', { link }).error, null);
  const j = await joined(a);
  assert.equal(j.status, 'done', JSON.stringify(j));
}

const tab = await openBrowser(a.base);
const { page, open, shot, mark, since } = tab;
const nodes = [a, b];
const tabs = [tab];
let linkOfA = '';

test.after(async () => {
  for (const t of tabs) await t.close();
  for (const n of nodes) await n.stop();
  removeDir(scratch);
});

const text = (sel, p = page) => p.locator(sel).textContent();
const msgIs = (sel, want, p = page) => p.waitForFunction(([s, w]) => document.querySelector(s).textContent === w, [sel, want]);
const bodies = (list) => list.map((r) => JSON.parse(r.body));

test('the table lists B with its version, transport and short id; the summary counts it', async () => {
  const bid = idOf(b);
  await open('/#peers');
  const row = page.locator('#peers-rows tr', { hasText: bid.slice(0, 12) });
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(1, 5), [`127.0.0.1:${b.wire}`, 'TCP only', 'v1.4.3', bid.slice(0, 12)]);
  assert.match(cells[5], /^\d+ s ago$/);
  assert.equal(await row.locator('code').getAttribute('title'), bid);
  // No release is known here: no update offer and no "latest" mark.
  assert.equal(await row.locator('button').count(), 0);
  assert.match(await text('#peers-summary'), /^1 peer\(s\) · 0 over QUIC · [01] heard in the last 60 s · 0 on the latest release$/);
  assert.match(await text('#peers-self'), /no UDP transport · announces no address of its own · dials so far: \d+ over QUIC, \d+ over TCP/);
  await page.click('#peers-update-self');
  await msgIs('#peers-self-msg', 'auto-update is not wired on this node');
});

test('"↑" asks a peer on an older release to update, over the secure wire when its row says so', async () => {
  // No signed release reaches these nodes, so the node's own answer is
  // shown with B marked as one release behind; the update request is real.
  await page.route('**/api/reachability', async (route) => {
    const r = await (await route.fetch()).json();
    for (const p of r.peers) Object.assign(p, { stale: true, latest: 'v1.5.0' });
    await route.fulfill({ json: r });
  });
  try {
    await open('/#peers');
    const up = page.locator('#peers-rows button[data-update]');
    await up.waitFor();
    assert.equal(await up.textContent(), '↑ v1.5.0');
    const at = mark();
    await up.click();
    await page.waitForFunction(() => !/^asking /.test(document.querySelector('#peers-msg').textContent));
    // B was met over the secure wire: its row carries the mark 1.
    assert.equal(getAPI(a.base, '/api/peers')[0].wire_tls, 1);
    assert.deepEqual(bodies(since(at, '/api/update-peer')), [{ host: '127.0.0.1', port: b.wire, node_id: idOf(b), wire_tls: 1 }]);
    // B's own answer, which only a request that reached it can carry.
    assert.equal(await text('#peers-msg'), 'this node does not support update-now');
  } finally {
    await page.unroute('**/api/reachability');
  }
});

test('invite: the error without a link, then a link with the host override and the fixed hint', async () => {
  await open('/#peers');
  const at = mark();
  await page.click('#peers-invite-form button');
  await page.waitForFunction(() => /^no node is running here/.test(document.querySelector('#peers-invite-msg').textContent));
  assert.equal(await page.isHidden('#peers-invite-out'), true);
  await page.fill('#peers-invite-host', ` 127.0.0.1:${a.wire} `);
  await page.click('#peers-invite-form button');
  await page.waitForSelector('#peers-invite-out:not([hidden])');
  linkOfA = await text('#peers-invite-link');
  assert.match(linkOfA, new RegExp(`^quorl://127\\.0\\.0\\.1:${a.wire}/harness\\?inv=[0-9a-f]+#[0-9a-f]{64}$`));
  assert.match(await text('#peers-invite-note'), /^Your friend pastes this link on their Peers tab/);
  assert.deepEqual(bodies(since(at, '/api/invite')), [{}, { host: `127.0.0.1:${a.wire}` }]);
});

test('reply code and link: empty fields say so and send nothing; a wrong code shows the node\'s words', async () => {
  await open('/#peers');
  const at = mark();
  await page.click('#peers-accept-form button');
  await msgIs('#peers-accept-msg', 'paste the reply code first');
  await page.fill('#peers-accept-code', '   ');
  await page.press('#peers-accept-code', 'Enter');
  await msgIs('#peers-accept-msg', 'paste the reply code first');
  await page.click('#peers-join-form button');
  await msgIs('#peers-join-msg', 'paste the link first');
  assert.deepEqual(since(at, '/api/invite/accept'), []);
  assert.deepEqual(since(at, '/api/join'), []);
  assert.match(await page.getAttribute('#peers-accept-msg', 'class'), /error/);

  await page.fill('#peers-accept-code', 'https://example.com/x#1');
  await page.click('#peers-accept-form button');
  await page.waitForFunction(() => document.querySelector('#peers-accept-msg').textContent.startsWith('that is not a reply code: '));
  await page.fill('#peers-join-link', 'http://x/y#z');
  await page.click('#peers-join-form button');
  await page.waitForFunction(() => document.querySelector('#peers-join-msg').textContent.startsWith('that is not an invite link: '));
});

test('a third node joins with A\'s link: the job\'s notes, then its peers list A', async () => {
  assert.ok(linkOfA, 'the invite test made the link');
  const c = await startHarness(path.join(scratch, 'c'));
  nodes.push(c);
  const tc = await openBrowser(c.base);
  tabs.push(tc);
  const pc = await tc.open('/#peers');
  await pc.waitForSelector('#peers-rows td.none');
  // Every text the join's message line shows, in order.
  await pc.evaluate(() => {
    window.joinNotes = [];
    const el = document.querySelector('#peers-join-msg');
    new MutationObserver(() => window.joinNotes.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  const at = tc.mark();
  await pc.fill('#peers-join-link', linkOfA);
  await pc.click('#peers-join-form button');
  await pc.waitForFunction(() => /^joined /.test(document.querySelector('#peers-join-msg').textContent), null, { timeout: 60000 });
  const notes = await pc.evaluate(() => window.joinNotes);
  assert.ok(notes.includes('connecting to 127.0.0.1'), JSON.stringify(notes));
  assert.match(notes.at(-1), /^joined harness \([0-9a-f]{10}…\): sent \d+, received \d+ op\(s\) in \d+ round\(s\)/);
  assert.match(await pc.getAttribute('#peers-join-msg', 'class'), /ok/);
  assert.equal(await pc.isHidden('#peers-join-code-box'), true);
  assert.deepEqual(bodies(tc.since(at, '/api/join')), [{ link: linkOfA }]);
  assert.ok(tc.since(at, '/api/jobs').length >= 1);
  await pc.locator('#peers-rows tr', { hasText: idOf(a).slice(0, 12) }).waitFor();
  await tc.shot('peers-joined');
});

test('access card: an entry moves from allow to deny, every change posts the whole policy, "Save limits" reads "abc" as 0', async () => {
  await open('/#peers');
  const at = mark();
  await page.click('#peers-access summary');
  await page.waitForSelector('#peers-acc-body:not([hidden]) #peers-acc-allow .none');
  assert.equal(await page.getAttribute('#peers-lim-conns', 'placeholder'), '64');

  await page.fill('#peers-acc-entry', 'lan');
  await page.click('#peers-acc-to-allow');
  await page.waitForSelector('#peers-acc-allow .chip >> text=lan');
  assert.deepEqual([getAPI(a.base, '/api/access').policy.allow, getAPI(a.base, '/api/access').policy.deny], [['lan'], []]);
  assert.equal(await page.inputValue('#peers-acc-entry'), '');
  await page.fill('#peers-acc-entry', 'LAN');
  await page.click('#peers-acc-to-deny');
  await page.waitForSelector('#peers-acc-deny .chip >> text=lan');
  await page.waitForSelector('#peers-acc-allow .none');
  const policy = getAPI(a.base, '/api/access').policy;
  assert.deepEqual([policy.allow, policy.deny], [[], ['lan']]);

  // A refused entry shows the guard's words and changes nothing.
  await page.fill('#peers-acc-entry', 'nowhere');
  await page.click('#peers-acc-to-allow');
  await page.waitForFunction(() => document.querySelector('#peers-acc-msg').textContent.startsWith('not an address, CIDR, alias'));
  assert.deepEqual(getAPI(a.base, '/api/access').policy.allow, []);

  await page.fill('#peers-lim-conns', 'abc');
  await page.fill('#peers-lim-rate', ' 30 ');
  await page.fill('#peers-lim-ban', '');
  await page.click('#peers-lim-save');
  await msgIs('#peers-acc-msg', 'limits saved');
  const posted = bodies(since(at, '/api/access').filter((r) => r.method === 'POST'));
  assert.equal(posted.length, 4);
  for (const p of posted) assert.deepEqual(Object.keys(p).sort(), ['allow', 'banMinutes', 'deny', 'maxConnsPerIP', 'note', 'ratePerMinute']);
  assert.deepEqual(posted.at(-1), { allow: [], deny: ['lan'], maxConnsPerIP: 0, ratePerMinute: 30, banMinutes: 0, note: '' });
  const saved = getAPI(a.base, '/api/access').policy;
  assert.deepEqual([saved.maxConnsPerIP, saved.ratePerMinute, saved.banMinutes, saved.deny], [0, 30, 0, ['lan']]);
  assert.equal(await page.inputValue('#peers-lim-conns'), '');

  // Once opened, the card follows changes made elsewhere by itself.
  postAPI(a.base, '/api/access', { ...saved, allow: ['10.0.0.0/8'] });
  await page.waitForSelector('#peers-acc-allow .chip >> text=10.0.0.0/8');
  await shot('peers-tab');
});

test('a hidden Peers tab reads nothing; shown again, it reads at once', async () => {
  await page.clock.install();
  await open('/#peers');
  await page.waitForSelector('#peers-rows tr');
  await page.click('#peers-access summary');
  await page.waitForSelector('#peers-acc-body:not([hidden])');
  const at = await hideTabFor(tab, 16000);
  assert.deepEqual(since(at, '/api/reachability'), []);
  assert.deepEqual(since(at, '/api/access'), []);
  const back = page.waitForRequest((r) => r.url().endsWith('/api/reachability'));
  await page.click('#tabs button[data-tab="peers"]');
  await back;
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  for (const t of tabs) {
    assert.deepEqual(t.foreign, []);
    assert.deepEqual(t.faults, []);
  }
});
