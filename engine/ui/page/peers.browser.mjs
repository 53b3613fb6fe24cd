// The Peers tab in Debian's chromium against console-harness nodes: A (with
// a connection guard) and B know each other, and a third node C joins A's
// library from the link A's page made. Every request must stay on the
// console's own origin; a script error or a blocked resource fails the run.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { getAPI, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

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
  const row = page.locator('#p-rows tr', { hasText: bid.slice(0, 12) });
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(1, 5), [`127.0.0.1:${b.wire}`, 'TCP only', 'v1.4.3', bid.slice(0, 12)]);
  assert.match(cells[5], /^\d+ s ago$/);
  assert.equal(await row.locator('code').getAttribute('title'), bid);
  // No release is known here: no update offer and no "latest" mark.
  assert.equal(await row.locator('button').count(), 0);
  assert.match(await text('#p-summary'), /^1 peer\(s\) · 0 over QUIC · [01] heard in the last 60 s · 0 on the latest release$/);
  assert.match(await text('#p-self'), /no UDP transport · announces no address of its own · dials so far: \d+ over QUIC, \d+ over TCP/);
  await page.click('#p-update-self');
  await msgIs('#p-self-msg', 'auto-update is not wired on this node');
});

test('invite: the error without a link, then a link with the host override and the fixed hint', async () => {
  await open('/#peers');
  const at = mark();
  await page.click('#p-invite-form button');
  await page.waitForFunction(() => /^no node is running here/.test(document.querySelector('#p-invite-msg').textContent));
  assert.equal(await page.isHidden('#p-invite-out'), true);
  await page.fill('#p-invite-host', ` 127.0.0.1:${a.wire} `);
  await page.click('#p-invite-form button');
  await page.waitForSelector('#p-invite-out:not([hidden])');
  linkOfA = await text('#p-invite-link');
  assert.match(linkOfA, new RegExp(`^quorl://127\\.0\\.0\\.1:${a.wire}/harness\\?inv=[0-9a-f]+#[0-9a-f]{64}$`));
  assert.match(await text('#p-invite-note'), /^Your friend pastes this link on their Peers tab/);
  assert.deepEqual(bodies(since(at, '/api/invite')), [{}, { host: `127.0.0.1:${a.wire}` }]);
});

test('reply code and link: empty fields say so and send nothing; a wrong code shows the node\'s words', async () => {
  await open('/#peers');
  const at = mark();
  await page.click('#p-accept-form button');
  await msgIs('#p-accept-msg', 'paste the reply code first');
  await page.fill('#p-accept-code', '   ');
  await page.press('#p-accept-code', 'Enter');
  await msgIs('#p-accept-msg', 'paste the reply code first');
  await page.click('#p-join-form button');
  await msgIs('#p-join-msg', 'paste the link first');
  assert.deepEqual(since(at, '/api/invite/accept'), []);
  assert.deepEqual(since(at, '/api/join'), []);
  assert.match(await page.getAttribute('#p-accept-msg', 'class'), /error/);

  await page.fill('#p-accept-code', 'https://example.com/x#1');
  await page.click('#p-accept-form button');
  await page.waitForFunction(() => document.querySelector('#p-accept-msg').textContent.startsWith('that is not a reply code: '));
  await page.fill('#p-join-link', 'http://x/y#z');
  await page.click('#p-join-form button');
  await page.waitForFunction(() => document.querySelector('#p-join-msg').textContent.startsWith('that is not an invite link: '));
});

test('a third node joins with A\'s link: the job\'s notes, then its peers list A', async () => {
  assert.ok(linkOfA, 'the invite test made the link');
  const c = await startHarness(path.join(scratch, 'c'));
  nodes.push(c);
  const tc = await openBrowser(c.base);
  tabs.push(tc);
  const pc = await tc.open('/#peers');
  await pc.waitForSelector('#p-rows td.none');
  // Every text the join's message line shows, in order.
  await pc.evaluate(() => {
    window.joinNotes = [];
    const el = document.querySelector('#p-join-msg');
    new MutationObserver(() => window.joinNotes.push(el.textContent)).observe(el, { childList: true, characterData: true, subtree: true });
  });
  const at = tc.mark();
  await pc.fill('#p-join-link', linkOfA);
  await pc.click('#p-join-form button');
  await pc.waitForFunction(() => /^joined /.test(document.querySelector('#p-join-msg').textContent), null, { timeout: 60000 });
  const notes = await pc.evaluate(() => window.joinNotes);
  assert.ok(notes.includes('connecting to 127.0.0.1'), JSON.stringify(notes));
  assert.match(notes.at(-1), /^joined harness \([0-9a-f]{10}…\): sent \d+, received \d+ op\(s\) in \d+ round\(s\)/);
  assert.match(await pc.getAttribute('#p-join-msg', 'class'), /ok/);
  assert.equal(await pc.isHidden('#p-join-code-box'), true);
  assert.deepEqual(bodies(tc.since(at, '/api/join')), [{ link: linkOfA }]);
  assert.ok(tc.since(at, '/api/jobs').length >= 1);
  await pc.locator('#p-rows tr', { hasText: idOf(a).slice(0, 12) }).waitFor();
  await tc.shot('peers-joined');
});

test('access card: an entry moves from allow to deny, every change posts the whole policy, "Save limits" reads "abc" as 0', async () => {
  await open('/#peers');
  const at = mark();
  await page.click('#p-access summary');
  await page.waitForSelector('#p-acc-body:not([hidden]) #p-acc-allow .none');
  assert.equal(await page.getAttribute('#p-lim-conns', 'placeholder'), '64');

  await page.fill('#p-acc-entry', 'lan');
  await page.click('#p-acc-to-allow');
  await page.waitForSelector('#p-acc-allow .chip >> text=lan');
  assert.deepEqual([getAPI(a.base, '/api/access').policy.allow, getAPI(a.base, '/api/access').policy.deny], [['lan'], []]);
  assert.equal(await page.inputValue('#p-acc-entry'), '');
  await page.fill('#p-acc-entry', 'LAN');
  await page.click('#p-acc-to-deny');
  await page.waitForSelector('#p-acc-deny .chip >> text=lan');
  await page.waitForSelector('#p-acc-allow .none');
  const policy = getAPI(a.base, '/api/access').policy;
  assert.deepEqual([policy.allow, policy.deny], [[], ['lan']]);

  // A refused entry shows the guard's words and changes nothing.
  await page.fill('#p-acc-entry', 'nowhere');
  await page.click('#p-acc-to-allow');
  await page.waitForFunction(() => document.querySelector('#p-acc-msg').textContent.startsWith('not an address, CIDR, alias'));
  assert.deepEqual(getAPI(a.base, '/api/access').policy.allow, []);

  await page.fill('#p-lim-conns', 'abc');
  await page.fill('#p-lim-rate', ' 30 ');
  await page.fill('#p-lim-ban', '');
  await page.click('#p-lim-save');
  await msgIs('#p-acc-msg', 'limits saved');
  const posted = bodies(since(at, '/api/access').filter((r) => r.method === 'POST'));
  assert.equal(posted.length, 4);
  for (const p of posted) assert.deepEqual(Object.keys(p).sort(), ['allow', 'banMinutes', 'deny', 'maxConnsPerIP', 'note', 'ratePerMinute']);
  assert.deepEqual(posted.at(-1), { allow: [], deny: ['lan'], maxConnsPerIP: 0, ratePerMinute: 30, banMinutes: 0, note: '' });
  const saved = getAPI(a.base, '/api/access').policy;
  assert.deepEqual([saved.maxConnsPerIP, saved.ratePerMinute, saved.banMinutes, saved.deny], [0, 30, 0, ['lan']]);
  assert.equal(await page.inputValue('#p-lim-conns'), '');

  // Once opened, the card follows changes made elsewhere by itself.
  postAPI(a.base, '/api/access', { ...saved, allow: ['10.0.0.0/8'] });
  await page.waitForSelector('#p-acc-allow .chip >> text=10.0.0.0/8');
  await shot('peers-tab');
});

test('a hidden Peers tab reads nothing; shown again, it reads at once', async () => {
  await page.clock.install();
  await open('/#peers');
  await page.waitForSelector('#p-rows tr');
  await page.click('#p-access summary');
  await page.waitForSelector('#p-acc-body:not([hidden])');
  await page.click('#tabs button[data-tab="files"]');
  const at = mark();
  const statusPolled = page.waitForRequest((r) => r.url().endsWith('/api/status'));
  await page.clock.runFor(16000);
  await statusPolled;
  await page.evaluate(() => 0);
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
