// The Stores tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  ST_BOX, stCheckText, stCommas, stMirrorLine, stJobAction, stJobTarget, stJobView, stLineageLayout, stQueryNote, stQueryOf,
  stVerdictClass, stVerdictSummary,
} from './storeskit.js';

const col = (column, reads, verdict, total = 4) => ({ column, kind: 'numeric', reads, total, verdict });

test('verdict summaries: counts best first, the column that reads fewest files, ties by name', () => {
  const cases = [
    [[], 'no column ranges recorded: every query reads every file'],
    [[col('id', 3.94, 'none — ranges span the table'), col('day', 1, 'useful')],
      '1 useful · 1 none — best: day (1 of 4 file(s))'],
    [[col('b', 1, 'excellent', 100), col('a', 1, 'excellent', 100), col('c', 50, 'weak', 100)],
      '2 excellent · 1 weak — best: a (1 of 100 file(s))'],
    [[col('x', 2.5, 'useful', 10)], '1 useful — best: x (2.5 of 10 file(s))'],
  ];
  for (const [cols, want] of cases) assert.equal(stVerdictSummary(cols), want);
  assert.deepEqual(['excellent', 'useful', 'weak', 'none — ranges span the table', 'odd'].map(stVerdictClass),
    ['excellent', 'useful', 'weak', 'none', 'none']);
});

test('checks in words: stale members first, then the source', () => {
  const cases = [
    [{ members: 4, stale: ['/s/a.parquet'], sourceChanged: false }, 'warn', /^1 of 4 member file\(s\) changed.*a\.parquet/],
    [{ members: 4, stale: null, sourceChanged: true, cutAt: 2400, sourceNow: 3000 }, 'warn', /2,400 row\(s\) then, 3,000 now$/],
    [{ members: 4, stale: null, sourceChanged: false, sourceUnreadable: '/gone' }, 'warn', /source \/gone cannot be read/],
    [{ members: 4, stale: null, sourceChanged: false }, 'ok', /^all 4 member file\(s\) match the data$/],
  ];
  for (const [reply, kind, re] of cases) {
    const got = stCheckText(reply);
    assert.equal(got.kind, kind, JSON.stringify(reply));
    assert.match(got.text, re);
  }
});

test('mirror lines: share of the table, members not held here', () => {
  assert.equal(stMirrorLine(undefined), '');
  assert.equal(stMirrorLine({ table: 'sales', tableRows: 4000, tableMembers: 4, unheld: 0, datasetRows: 1000, percent: 25 }),
    'mirrors 25.0% of table sales (1,000 of 4,000 row(s))');
  assert.equal(stMirrorLine({ table: 'sales', tableRows: 0, tableMembers: 3, unheld: 3, datasetRows: 10, percent: 0 }),
    'mirrors 0.0% of table sales (10 of 0 row(s); 3 of 3 member(s) not held here)');
});

test('store jobs: keys, targets and the lines of running, finished and failed jobs', () => {
  assert.equal(stJobAction('store:cluster:/a/sales:s3://b/x'), 'cluster');
  assert.equal(stJobAction('push:abc'), '');
  assert.equal(stJobTarget('cluster', ' /into '), '/into');
  assert.equal(stJobTarget('refresh', '/into'), '', 'a refresh writes into its own root');
  const t0 = 1_000_000;
  const cases = [
    [{ status: 'running', done: 3, total: 8, startedAt: t0, cancellable: true }, t0 + 2500,
      { state: 'running', text: 'copy 3/8 files · 2.5s', fraction: 0.375, cancellable: true }],
    [{ status: 'running', done: 0, total: 1, startedAt: t0 }, t0 + 1000,
      { state: 'running', text: 'copy running… 1.0s (no per-file count — one statement)', fraction: null, cancellable: false }],
    [{ status: 'done', done: 1, total: 1, startedAt: t0, note: '8 file(s), 240 row(s)' }, t0 + 4000,
      { state: 'done', text: 'copy: 8 file(s), 240 row(s) · 4.0s', fraction: null, cancellable: false }],
    [{ status: 'done', done: 1, total: 1, startedAt: t0 }, t0, { state: 'done', text: 'copy: done · 0.0s', fraction: null, cancellable: false }],
    [{ status: 'error', error: 'into is required', startedAt: t0 }, t0,
      { state: 'error', text: 'copy: into is required', fraction: null, cancellable: false }],
  ];
  for (const [job, now, want] of cases) assert.deepEqual(stJobView('copy', job, now), want);
});

test('query notes: files read, counted requests, the 200-row cap; identifiers quoted', () => {
  const rows = (n) => Array.from({ length: n }, (_, i) => ({ i }));
  assert.equal(stQueryNote({ rows: rows(1), filesRead: 1, filesTotal: 4 }), 'read 1 of 4 file(s) · 1 row(s)');
  assert.equal(stQueryNote({ rows: rows(240), filesRead: 4, filesTotal: 4 }), 'read 4 of 4 file(s) · showing 200 of 240 rows');
  assert.equal(stQueryNote({ rows: [], filesRead: 0, filesTotal: 2, cost: { requests: 1234, bytes: 2048 } }),
    'read 0 of 2 file(s) · 1,234 request(s), 2 KB · 0 row(s)');
  assert.equal(stQueryOf('we"ird'), 'SELECT * FROM "we""ird"');
  assert.deepEqual([0, 999, 1000, 1234567, -4500].map(stCommas), ['0', '999', '1,000', '1,234,567', '-4,500']);
});

test('lineage layout: columns by distance from a source, behind marks, loose edges, cycles end', () => {
  const node = (key) => ({ key, root: key.slice(0, key.lastIndexOf('/')), name: key.split('/').pop() });
  const nodes = ['/a/src', '/b/cl', '/c/ex', '/d/alone'].map(node);
  const edges = [
    { from: '/a/src', to: '/b/cl', kind: 'cluster', behind: true },
    { from: '/b/cl', to: '/c/ex', kind: 'extract', behind: false },
    { from: '/a/src', to: '/c/ex', kind: 'extract', behind: false },
    { from: '/a/src/', to: '/d/alone', kind: 'derived', behind: false }, // another form of the root
  ];
  const lay = stLineageLayout(nodes, edges);
  const at = Object.fromEntries(lay.boxes.map((b) => [b.key, [b.depth, b.x, b.y, b.behind]]));
  const col = (d) => ST_BOX.margin + d * (ST_BOX.w + ST_BOX.gapX);
  const row = (r) => ST_BOX.margin + r * (ST_BOX.h + ST_BOX.gapY);
  assert.deepEqual(at, {
    '/a/src': [0, col(0), row(0), false],
    '/d/alone': [0, col(0), row(1), false],
    '/b/cl': [1, col(1), row(0), true],
    '/c/ex': [2, col(2), row(0), false], // the longer chain decides
  });
  assert.equal(lay.links.length, 3);
  assert.equal(lay.loose, 1);
  assert.deepEqual(lay.links[0], { ...edges[0], x1: col(0) + ST_BOX.w, y1: row(0) + ST_BOX.h / 2, x2: col(1), y2: row(0) + ST_BOX.h / 2 });
  assert.equal(lay.width, col(2) + ST_BOX.w + ST_BOX.margin);
  assert.equal(lay.height, row(1) + ST_BOX.h + ST_BOX.margin);
  // The same input lays out the same; a cycle ends within its passes.
  assert.deepEqual(stLineageLayout(nodes, edges), lay);
  const loop = stLineageLayout(nodes.slice(0, 2), [{ from: '/a/src', to: '/b/cl' }, { from: '/b/cl', to: '/a/src' }]);
  assert.ok(loop.boxes.every((b) => b.depth <= 2));
  assert.deepEqual(stLineageLayout([], []), { boxes: [], links: [], loose: 0, width: 0, height: 0 });
});
