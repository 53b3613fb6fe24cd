// The Help tab in Debian's chromium against a console-harness node: the
// views and their address, the registration command, About, and the Debug
// view's polls, log classes and switches. The page's clock is Playwright's,
// so the test moves the page's time itself when it checks that a closed
// Debug view asks nothing.
import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { curl, getAPI, openBrowser, postAPI, removeDir, scratchDir, startHarness } from './testkit.mjs';

const scratch = scratchDir('page-help-');
const node = await startHarness(path.join(scratch, 'library'));
const base = node.base;
const tab = await openBrowser(base);
const { page, open, shot, foreign, faults } = tab;
await page.clock.install();

test.after(async () => {
  await tab.close();
  await node.stop();
  removeDir(scratch);
});

// A line into the node's log ring (the harness takes its input lines there).
const logLine = (text) => node.proc.stdin.write(text + '\n');
const shownViews = () => page.$$eval('#view-help .help-view', (as) => as.filter((a) => !a.hidden).map((a) => a.id));

test('six views chosen by buttons and kept in the fragment; an edited fragment switches the view', async () => {
  // Queries for the scaling charts, which read this node's query log.
  for (const n of [10, 200, 450]) assert.equal(postAPI(base, '/api/sql', { query: `SELECT * FROM range(${n})` }).rows.length, n);
  await open('/#help');
  await page.waitForSelector('#help-claude-code:not([hidden])');
  assert.equal(await page.evaluate(() => location.hash), '#help/claude-code');
  const views = ['claude-code', 'clients', 'kafka-sink', 'scaling', 'debug', 'about'];
  assert.deepEqual(await page.$$eval('#help-nav button', (bs) => bs.map((b) => b.dataset.view)), views);
  for (const v of views) {
    await page.click(`#help-nav button[data-view="${v}"]`);
    assert.equal(await page.evaluate(() => location.hash), '#help/' + v);
    assert.deepEqual(await shownViews(), ['help-' + v]);
    if (v !== 'debug') await shot('help-' + v);
  }
  await page.evaluate(() => { location.hash = '#help/kafka-sink'; });
  await page.waitForSelector('#help-kafka-sink:not([hidden])');
  assert.deepEqual(await shownViews(), ['help-kafka-sink']);
  // From another tab, an edited fragment names the tab and the view.
  await page.click('#tabs button[data-tab="files"]');
  await page.evaluate(() => { location.hash = '#help/scaling'; });
  await page.waitForSelector('#help-scaling:not([hidden])');
  assert.equal(await page.evaluate(() => location.hash), '#help/scaling');
  // A direct load of a view.
  await open('/#help/about');
  assert.deepEqual(await shownViews(), ['help-about']);
  await page.waitForFunction(() => document.querySelector('#about-node').textContent !== '');
  assert.equal(await page.textContent('#about-node'), 'node harness in library harness');
  // Every link of the tab stays on the console's origin.
  const hrefs = await page.$$eval('#view-help a[href]', (as) => as.map((a) => new URL(a.href).origin === location.origin));
  assert.ok(hrefs.length > 0 && hrefs.every(Boolean));
});

test('the registration command is built from the status fields', async () => {
  const st = getAPI(base, '/api/status');
  assert.ok(st.duckdb, 'the test runs with a DuckDB program');
  await open('/#help/claude-code');
  await page.waitForFunction(() => document.querySelector('#help-cmd').textContent !== '');
  const cmd = await page.textContent('#help-cmd');
  assert.ok(cmd.startsWith('claude mcp add orvantis -e QUORL_DUCKDB=' + st.duckdb), cmd);
  assert.ok(cmd.endsWith(` -- ${st.bin} mcp --dir ${st.dir}`), cmd);
  // The embedder settings are not set for this node: no empty variables.
  assert.doesNotMatch(cmd, /QUORL_EMBEDDER|QUORL_EMBED_MODEL/);
  await open('/#help/clients');
  assert.equal(await page.textContent('#help-psql'), 'psql "host=127.0.0.1 port=5433"');
});

test('Debug: process snapshot with the runtime values, jobs, switches, the log with its classes', async () => {
  // A job for the jobs card: a join whose link names another library ends in an error.
  assert.ok(!postAPI(base, '/api/join', { link: 'quorl://127.0.0.1:1/elsewhere#' + 'a'.repeat(64) }).error);
  for (let j = getAPI(base, '/api/jobs').join; j.status === 'running'; j = getAPI(base, '/api/jobs').join) {
    await new Promise((r) => setTimeout(r, 50));
  }
  logLine('update: nothing newer than this build');
  logLine('fetch of ab12 gave an ERROR from the peer');
  logLine('retrying in 2 s');
  await open('/#help/debug');
  const snap = getAPI(base, '/api/debug');
  await page.waitForSelector('#dbg-snap dd[data-key="compiler"]');
  assert.equal(await page.textContent('#dbg-snap dd[data-key="compiler"]'), snap.compiler);
  assert.match(await page.textContent('#dbg-snap dd[data-key="threads"]'), /^[1-9]\d*$/);
  assert.equal(await page.getAttribute('#dbg-dump', 'href'), '/api/debug/threads');
  assert.equal(await page.getAttribute('#dbg-dump', 'target'), '_blank');
  assert.match(curl(base + '/api/debug/threads'), /^threads: \d+/);
  await page.waitForSelector('#dbg-jobs >> text=join');
  assert.match(await page.textContent('#dbg-jobs'), /joinerror.*elsewhere/);

  await page.waitForSelector('#dbg-log .ll >> text=retrying in 2 s');
  assert.equal(await page.textContent('#dbg-log-note'), 'this node\'s build does not capture stderr; the log is in its journal or log file');
  const classOf = (t) => page.$eval(`#dbg-log .ll:has-text("${t}")`, (e) => e.className);
  assert.equal(await classOf('gave an ERROR'), 'll error');
  assert.equal(await classOf('retrying in 2 s'), 'll warning');
  assert.equal(await classOf('update: nothing newer'), 'll update');
  assert.equal(await classOf('sync: listening on'), 'll sync');
  // The filter and "errors and warnings only" narrow the view.
  await page.fill('#dbg-filter', 'peer');
  assert.deepEqual(await page.$$eval('#dbg-log .ll', (ls) => ls.map((l) => l.className)), ['ll error']);
  await page.fill('#dbg-filter', '');
  await page.check('#dbg-problems');
  assert.deepEqual(await page.$$eval('#dbg-log .ll', (ls) => ls.map((l) => l.className)), ['ll error', 'll warning']);
  await page.uncheck('#dbg-problems');

  await page.check('#help-debug input[data-trace="pipe"]');
  await page.waitForFunction(() => document.querySelector('#dbg-msg').textContent === 'pipe trace on');
  assert.equal(getAPI(base, '/api/debug').traces.pipe, true);
  await page.uncheck('#help-debug input[data-trace="pipe"]');
  await page.waitForFunction(() => document.querySelector('#dbg-msg').textContent === 'pipe trace off');
  assert.equal(getAPI(base, '/api/debug').traces.pipe, false);
  await page.click('#dbg-gc');
  await page.waitForFunction(() => /^heap in use .* from the system$/.test(document.querySelector('#dbg-msg').textContent));
  await shot('help-debug');
  await page.locator('#dbg-log').scrollIntoViewIfNeeded();
  await shot('help-debug-log');
});

test('Debug: nothing is asked while the view is closed; reopening reads on from the last line', async () => {
  await open('/#help/debug');
  await page.waitForSelector('#dbg-log .ll[data-seq]');
  const lastSeq = () => page.$$eval('#dbg-log .ll[data-seq]', (ls) => Math.max(...ls.map((l) => Number(l.dataset.seq))));
  // Stop the page's time; from here the test moves it.
  await page.clock.pauseAt(Date.now() + 1000);
  await page.clock.runFor(1600);
  const seen = await lastSeq();
  assert.equal(await page.getAttribute('#help-debug', 'data-polling'), '1');

  await page.click('#tabs button[data-tab="files"]');
  // The next tick of the log poll finds the view hidden and stops both polls.
  await page.clock.runFor(1600);
  await page.waitForFunction(() => document.querySelector('#help-debug').dataset.polling === '0');
  const at = tab.mark();
  logLine('written while the view was closed: an error');
  await page.clock.runFor(11000);
  // A request made after every tick above, seen in the log, closes the window.
  await page.evaluate(() => fetch('/api/status?after-the-wait'));
  assert.ok(tab.since(at, '/api/status?after-the-wait').length === 1);
  assert.deepEqual(tab.since(at).filter((r) => /^\/api\/(log|debug)/.test(r.path)).map((r) => r.path), []);
  assert.ok(tab.since(at, '/api/status').length >= 2, 'the page\'s other timers ran meanwhile');

  const back = tab.mark();
  await page.click('#tabs button[data-tab="help"]');
  await page.waitForSelector('#help-debug:not([hidden])');
  await page.waitForSelector('#dbg-log .ll >> text=written while the view was closed');
  assert.equal(tab.since(back, '/api/log')[0].path, `/api/log?since=${seen}&limit=1000`);
  assert.equal(await page.$eval('#dbg-log .ll:has-text("written while the view was closed")', (e) => e.className), 'll error');
  assert.equal(await page.getAttribute('#help-debug', 'data-polling'), '1');
  await page.clock.resume();
});

test('every request went to the console itself, and nothing was refused or thrown', () => {
  assert.deepEqual(foreign, []);
  assert.deepEqual(faults, []);
});
