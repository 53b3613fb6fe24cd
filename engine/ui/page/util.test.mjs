// The page's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  compareReleases, connectedOnlyDefault, countKind, esc, fetchSummary, firstMode, fmtRate, forceStep, graphPick,
  groupRows, hexLine, hexLines, humanBytes, kindCounts, nextRate, placeLabels, readAddress, transferShown,
} from './util.js';

test('hex lines: a full line of bytes 0-31 and a short last line', () => {
  const bytes = Uint8Array.from({ length: 35 }, (_, i) => (i < 32 ? i : 0x41 + i - 32));
  const lines = hexLines(bytes);
  assert.equal(lines.length, 3);
  assert.equal(lines[0], '00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  ................');
  assert.equal(lines[1], '00000010  10 11 12 13 14 15 16 17  18 19 1a 1b 1c 1d 1e 1f  ................');
  // Short line: padded so its characters start in the same column.
  assert.equal(lines[2], '00000020  41 42 43 ' + ' '.repeat(3 * 5) + ' ' + ' '.repeat(3 * 8) + ' ABC');
  assert.equal(lines[2].indexOf('ABC'), lines[0].indexOf('................'));
  // Printable bounds: 31 and 127 are dots, 32 and 126 characters; an offset past 32 bits of hex digits.
  assert.equal(hexLine(Uint8Array.from([31, 32, 126, 127]), 0x1234abcd).slice(-5), ' . ~.');
  assert.ok(hexLine(new Uint8Array(1), 0x1234abcd).startsWith('1234abcd  00 '));
});

test('viewer mode: a zero byte within the first 1024 bytes selects hex', () => {
  const cases = [
    ['text only', new TextEncoder().encode('hello\nworld'), 'text'],
    ['zero at 0', Uint8Array.from([0, 65]), 'hex'],
    ['zero at 1023', Object.assign(new Uint8Array(2000).fill(65), { 1023: 0 }), 'hex'],
    ['zero at 1024', Object.assign(new Uint8Array(2000).fill(65), { 1024: 0 }), 'text'],
    ['empty', new Uint8Array(0), 'text'],
  ];
  for (const [name, bytes, want] of cases) assert.equal(firstMode(bytes), want, name);
});

test('rates and sizes: Gbit/s from 125,000,000 B/s, then MB/s, KB/s, nothing below 1,000', () => {
  const cases = [
    [125_000_000, '1.0 Gbit/s'],
    [124_999_999, '125.0 MB/s'],
    [1_250_000_000, '10.0 Gbit/s'],
    [1_000_000, '1.0 MB/s'],
    [999_999, '1000 KB/s'],
    [1_000, '1 KB/s'],
    [999, ''],
    [0, ''],
    [null, ''],
  ];
  for (const [bps, want] of cases) assert.equal(fmtRate(bps), want, String(bps));
  const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1048575, '1024 KB'], [1048576, '1.0 MB'],
    [1073741824, '1.0 GB']];
  for (const [n, want] of sizes) assert.equal(humanBytes(n), want, String(n));
});

test('transfer rate: mean of previous and instant; instant alone the first time', () => {
  assert.equal(nextRate(null, 100, 1000), null);
  const first = nextRate({ at: 0, bytes: 0, rate: null }, 5_000_000, 5000);
  assert.equal(first, 1_000_000);
  assert.equal(nextRate({ at: 5000, bytes: 5_000_000, rate: first }, 20_000_000, 10000), 2_000_000);
  // No time passed: the rate stays.
  assert.equal(nextRate({ at: 10, bytes: 0, rate: 7 }, 10, 10), 7);
});

test('transfer visibility windows', () => {
  const cases = [
    ['active download', { state: 'active' }, null, 0, true],
    ['seeding sidecar with connections', { state: 'active', sidecar: true, conns: 2 }, null, 0, true],
    ['seeding sidecar idle', { state: 'active', sidecar: true, conns: 0 }, null, 0, false],
    ['finished 60 s ago', { state: 'done' }, 0, 60000, true],
    ['finished 61 s ago', { state: 'done' }, 0, 61000, false],
    ['failed 5 s ago', { state: 'failed' }, 0, 5000, true],
    ['failed 6 s ago', { state: 'failed' }, 0, 6000, false],
    ['sidecar session ended 60 s ago', { state: 'done', sidecar: true }, 0, 60000, true],
  ];
  for (const [name, t, ended, now, want] of cases) assert.equal(transferShown(t, ended, now), want, name);
});

const row = (name, kind, extra = {}) => ({ hash: name.padEnd(64, '0'), name, kind, parent: '', release: '',
  length: 10, ts: 1, head: true, ...extra });

test('member counting: under the parent kind, engine without a parent', () => {
  const rows = [
    row('a.txt', 'file'),
    row('orders.table', 'table'),
    row('m1.parquet', 'member', { parent: 'orders.table' }),
    row('notes.collection', 'collection'),
    row('d.parquet', 'member', { parent: 'notes.collection' }),
    row('x.delta.parquet', 'member', { parent: 'notes.collection' }),
    row('stray.parquet', 'member'),
    row('_quorl_stores.x', 'engine'),
    row('quorl-release-v1.0.0.json', 'release', { release: 'v1.0.0' }),
  ];
  assert.deepEqual(kindCounts(rows), { file: 1, table: 2, collection: 3, release: 1, engine: 2 });
  assert.equal(countKind(row('m', 'member', { parent: 'odd.collectionx' })), 'table');

  const tables = groupRows(rows, 'table');
  assert.equal(tables.length, 1);
  assert.equal(tables[0].group, 'orders.table');
  assert.equal(tables[0].record.name, 'orders.table');
  assert.deepEqual(tables[0].members.map((r) => r.name), ['m1.parquet']);
  const engine = groupRows(rows, 'engine');
  assert.deepEqual(engine.map((x) => (x.row ? x.row.name : x.group)), ['_quorl_stores.x', 'members no manifest names']);
});

test('groups: head manifest preferred, name order, members newest first with their bytes', () => {
  const rows = [
    row('b.collection', 'collection', { hash: 'b1', head: false, ts: 9 }),
    row('b.collection', 'collection', { hash: 'b2', head: true, ts: 5 }),
    row('old.parquet', 'member', { parent: 'b.collection', ts: 1, length: 5 }),
    row('new.parquet', 'member', { parent: 'b.collection', ts: 3, length: 7 }),
    row('a.collection', 'collection'),
  ];
  const groups = groupRows(rows, 'collection');
  assert.deepEqual(groups.map((g) => g.group), ['a.collection', 'b.collection']);
  assert.equal(groups[1].record.hash, 'b2');
  assert.deepEqual(groups[1].members.map((r) => r.name), ['new.parquet', 'old.parquet']);
  assert.equal(groups[1].bytes, 12);
});

test('release order: newest version first by numbers, "unversioned" last', () => {
  const versions = ['v1.9.2', 'unversioned', 'v1.10.0', '0.2.0', 'v2.0.0', 'v1.9.10'];
  assert.deepEqual([...versions].sort(compareReleases), ['v2.0.0', 'v1.10.0', 'v1.9.10', 'v1.9.2', '0.2.0', 'unversioned']);
  const rows = [
    row('orvantis-v1.9.2-x', 'release', { release: 'v1.9.2' }),
    row('orvantis-v1.10.0-x', 'release', { release: 'v1.10.0' }),
    row('odd-release', 'release'),
  ];
  assert.deepEqual(groupRows(rows, 'release').map((g) => g.group), ['v1.10.0', 'v1.9.2', 'unversioned']);
});

test('graph: "connected only" by default above 40 nodes; 200 drawn at most, best connected then newest', () => {
  assert.equal(connectedOnlyDefault(40), false);
  assert.equal(connectedOnlyDefault(41), true);
  const nodes = (n) => Array.from({ length: n }, (_, i) => row('f' + i, 'file', { hash: 'h' + i, ts: i }));
  const edges = [{ from: 'h0', to: 'h1', type: 'cites' }];
  const forty = graphPick(nodes(40), edges, { kind: 'file' });
  assert.equal(forty.connectedOnly, false);
  assert.equal(forty.nodes.length, 40);
  const fortyOne = graphPick(nodes(41), edges, { kind: 'file' });
  assert.equal(fortyOne.connectedOnly, true);
  assert.deepEqual(fortyOne.nodes.map((n) => n.hash).sort(), ['h0', 'h1']);
  assert.equal(fortyOne.hidden, 39);
  // Touched: the user's choice holds.
  assert.equal(graphPick(nodes(41), edges, { kind: 'file', connectedOnly: false }).nodes.length, 41);

  const many = graphPick(nodes(250), [...edges, { from: 'h5', to: 'h1', type: 'x' }], { kind: 'file', connectedOnly: false });
  assert.equal(many.nodes.length, 200);
  assert.equal(many.hidden, 50);
  assert.deepEqual(many.nodes.slice(0, 4).map((n) => n.hash), ['h1', 'h5', 'h0', 'h249']);
  assert.match(many.why.join(), /50 past the first 200/);
  // Search narrows before the default is chosen.
  assert.equal(graphPick(nodes(41), [], { kind: 'file', q: 'F4' }).nodes.length, 2);
});

test('force step: the constants of the layout', () => {
  // One pair 10 apart: repulsion min(4, 900/160) = 4 each way, plus the pull to the centre, times 0.85.
  const pts = [{ x: 395, y: 300, vx: 0, vy: 0 }, { x: 405, y: 300, vx: 0, vy: 0 }];
  forceStep(pts, [], 800, 600);
  assert.ok(Math.abs(pts[0].vx - (-4 + 5 * 0.002) * 0.85) < 1e-9);
  assert.ok(Math.abs(pts[1].vx - (4 - 5 * 0.002) * 0.85) < 1e-9);
  // A link 400 long pulls by (400-150)*0.02 = 5, against 900/(160000+60) of repulsion.
  const far = [{ x: 200, y: 300, vx: 0, vy: 0 }, { x: 600, y: 300, vx: 0, vy: 0 }];
  forceStep(far, [[0, 1]], 800, 600);
  const rep = 900 / (400 * 400 + 60);
  assert.ok(Math.abs(far[0].vx - (5 - rep + 200 * 0.002) * 0.85) < 1e-9);
  // Clamped 30 inside the left, top and bottom edges and 110 inside the right one; pinned points stay.
  const edge = [{ x: 0, y: 0, vx: -50, vy: -50 }, { x: 799, y: 599, vx: 50, vy: 50 }, { x: 400, y: 300, vx: 9, vy: 9, pinned: true }];
  forceStep(edge, [], 800, 600);
  assert.deepEqual([edge[0].x, edge[0].y, edge[1].x, edge[1].y], [30, 30, 690, 570]);
  assert.deepEqual([edge[2].x, edge[2].y], [400, 300]);
});

test('address: "tab" wins over the fragment; file and view parameters', () => {
  const cases = [
    ['', '#libraries', { tab: 'libraries', sub: '', file: '', view: false }],
    ['?tab=graph', '#peers', { tab: 'graph', sub: '', file: '', view: false }],
    ['?tab=nope', '#help/sql', { tab: 'help', sub: 'sql', file: '', view: false }],
    ['', '#pipelines/manage/p1', { tab: 'pipelines', sub: 'manage/p1', file: '', view: false }],
    ['?file=abc&view=1', '', { tab: '', sub: '', file: 'abc', view: true }],
    ['?file=abc&view=', '#unknown', { tab: '', sub: '', file: 'abc', view: false }],
  ];
  for (const [search, hash, want] of cases) assert.deepEqual(readAddress(search, hash), want, search + hash);
});

test('escaping and the fetch summary', () => {
  assert.equal(esc('<img src=x onerror="a">&\''), '&lt;img src=x onerror=&quot;a&quot;&gt;&amp;&#39;');
  assert.equal(esc(null), '');
  assert.equal(fetchSummary(10 * 1048576, 2000, 8_000_000), 'fetched 10.0 MB in 2.0 s, 5.2 MB/s average, 8.0 MB/s peak');
  assert.equal(fetchSummary(500, 1000, 0), 'fetched 500 B in 1.0 s');
});

test('graph labels never overlap one another or another dot', () => {
  const at = (x, y, w = 60) => ({ x, y, w, h: 14 });
  const box = (p, s) => ({ l: s.x, r: s.x + p.w, t: s.y + 2 - p.h, b: s.y + 2 });
  const cases = [
    ['apart', [at(10, 10), at(200, 200)], [true, true]],
    ['side by side: the second goes left or around', [at(100, 100), at(130, 100)], [true, true]],
    ['a pile of one spot: the first four places, then none', [at(50, 50), at(50, 50), at(50, 50), at(50, 50), at(50, 50)],
      [true, true, true, true, false]],
  ];
  for (const [name, items, shown] of cases) {
    const spots = placeLabels(items);
    assert.deepEqual(spots.map(Boolean), shown, name);
    const boxes = spots.map((s, i) => s && box(items[i], s)).filter(Boolean);
    for (let a = 0; a < boxes.length; a++)
      for (let b = a + 1; b < boxes.length; b++)
        assert.ok(!(boxes[a].l < boxes[b].r && boxes[b].l < boxes[a].r && boxes[a].t < boxes[b].b && boxes[b].t < boxes[a].b), name);
  }
  // A seeded crowd: every label shown is clear of every other and of every other dot.
  let seed = 7;
  const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const crowd = Array.from({ length: 80 }, () => at(rnd() * 400, rnd() * 300, 20 + rnd() * 80));
  const spots = placeLabels(crowd);
  spots.forEach((s, i) => {
    if (!s) return;
    const b = box(crowd[i], s);
    crowd.forEach((p, j) => {
      if (j !== i) assert.ok(!(p.x + 6 > b.l && p.x - 6 < b.r && p.y + 6 > b.t && p.y - 6 < b.b), `label ${i} covers dot ${j}`);
    });
  });
  assert.ok(spots.filter(Boolean).length > 20);
});
