// The Data tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  dataBuiltFilter, dataCondition, dataCsvCell, dataDatabases, dataExportName, dataFieldShape, dataPushRecent,
  dataReadValue, dataRecentLabel, dataToCSV, dataToJSON, exactJSON, dataCellText, dataWithLocalFilter, dataWithoutLocalFilter,
  erdBoxHeight, erdCollectionColumns, erdEngineCollection, erdFlows, erdJoins, erdLayout,
} from './datakit.js';

test('CSV cells, lines and file names', () => {
  const cells = [
    ['plain', 'plain'],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['cr\rhere', '"cr\rhere"'],
    [12.5, '12.5'],
    [true, 'true'],
    [null, ''],
    [{ a: 1, b: 'x,y' }, '"{""a"":1,""b"":""x,y""}"'],
    [[1, 2], '"[1,2]"'],
  ];
  for (const [v, want] of cells) assert.equal(dataCsvCell(v), want, JSON.stringify(v));

  // Every line, the last too, ends in CR LF; a missing cell is empty.
  assert.equal(dataToCSV(['id', 'note'], [[1, 'a, "b"\nc'], [2]]),
    'id,note\r\n1,"a, ""b""\nc"\r\n2,\r\n');
  // The JSON export writes what JSON.stringify would, and a repeated name
  // twice, as DuckDB's own JSON does.
  assert.equal(dataToJSON(['a', 'b'], [[1, { c: [2] }]]), JSON.stringify([{ a: 1, b: { c: [2] } }], null, 2));
  assert.equal(dataToJSON(['a', 'a'], [[1, 2]]), '[\n  {\n    "a": 1,\n    "a": 2\n  }\n]');
  assert.equal(dataToJSON(['a'], []), '[]');

  const names = [
    ['people', 'csv', 'people.csv'],
    ['sales.orders', 'csv', 'sales.orders.csv'],
    ['my table/é 2024', 'json', 'my_table___2024.json'],
    ['a-b_c', 'csv', 'a-b_c.csv'],
  ];
  for (const [name, ext, want] of names) assert.equal(dataExportName(name, ext), want, name);
});

test('filter builder: values and operators', () => {
  const values = [
    ['true', true],
    ['false', false],
    ['null', null],
    ['"true"', 'true'],
    ['-1.5', -1.5],
    ['42', 42],
    ['1.', '1.'],
    ['1e3', '1e3'],
    ['"7"', '7'],
    ['text', 'text'],
  ];
  for (const [text, want] of values) assert.deepEqual(dataReadValue(text), want, text);

  const conds = [
    ['=', 'true', true],
    ['=', '"true"', 'true'],
    ['≠', '-1.5', { $ne: -1.5 }],
    ['>', '3', { $gt: 3 }],
    ['≥', '3', { $gte: 3 }],
    ['<', '3', { $lt: 3 }],
    ['≤', '3', { $lte: 3 }],
    ['in', 'a,b', { $in: ['a', 'b'] }],
    ['in', '1, "2",x', { $in: [1, '2', 'x'] }],
    ['contains', 'ab', { $contains: 'ab' }],
    ['regex', '^a.*', { $regex: '^a.*' }],
    ['exists', 'true', { $exists: true }],
    ['exists', 'false', { $exists: false }],
    ['exists', 'yes', { $exists: false }],
  ];
  for (const [op, text, want] of conds) assert.deepEqual(dataCondition('f', op, text), ['f', want], op + ' ' + text);
});

test('filter builder: groups, negation and the join', () => {
  const g1 = { conds: [{ field: 'n', op: '>', value: '1' }, { field: 'n', op: '<', value: '5' }, { field: '', op: '=', value: 'x' }] };
  const g2 = { not: true, conds: [{ field: 'tag', op: '=', value: 'a' }] };
  const empty = { conds: [{ field: ' ', op: '=', value: '1' }] };
  assert.deepEqual(dataBuiltFilter([]), {});
  assert.deepEqual(dataBuiltFilter([empty]), {});
  assert.deepEqual(dataBuiltFilter([g1, empty]), { n: { $gt: 1, $lt: 5 } });
  assert.deepEqual(dataBuiltFilter([g2]), { $not: { tag: 'a' } });
  assert.deepEqual(dataBuiltFilter([g1, g2], 'or'), { $or: [{ n: { $gt: 1, $lt: 5 } }, { $not: { tag: 'a' } }] });
  assert.deepEqual(dataBuiltFilter([g1, g2], 'and').$and.length, 2);
});

test('the database rail, the field shape and recent queries', () => {
  assert.equal(dataDatabases([{ database: 'main' }], [{ database: 'main' }]), null);
  assert.deepEqual(dataDatabases([{ database: 'zeta' }, { database: 'main' }], [{ database: 'alpha' }]),
    ['main', 'alpha', 'zeta']);

  const shape = dataFieldShape([
    { a: 1, b: null, c: 'x'.repeat(50) },
    { a: 1.5, b: [1, 2, 3, 4], d: { p: 1, q: 2, r: 3, s: 4 } },
    { a: 'two', b: true },
    { e: false },
  ]);
  assert.deepEqual(shape.map((f) => [f.name, f.types, f.share]), [
    ['a', ['int', 'float', 'string'], 0.75],
    ['b', ['null', 'array', 'boolean'], 0.75],
    ['c', ['string'], 0.25],
    ['d', ['object'], 0.25],
    ['e', ['boolean'], 0.25],
  ]);
  assert.deepEqual(shape.map((f) => f.example), ['1', '[1,2,3]…', 'x'.repeat(44) + '…', '{"p":1,"q":2,"r":3}…', 'false']);

  let recent = [];
  for (let i = 0; i < 25; i++) recent = dataPushRecent(recent, { kind: 'table', target: 't', text: 'select ' + i });
  assert.equal(recent.length, 20);
  recent = dataPushRecent(recent, { kind: 'table', target: 't', text: 'select 10' });
  assert.equal(recent.length, 20);
  assert.deepEqual(recent.slice(0, 2).map((q) => q.text), ['select 10', 'select 24']);
  assert.equal(dataRecentLabel({ kind: 'collection', target: 'things', text: '{"n": {"$gt": 1}}' }), '[things] {"n": {"$gt": 1}}');
  const long = dataRecentLabel({ kind: 'table', target: 't', text: 'select ' + 'x'.repeat(80) });
  assert.equal(long, ('select ' + 'x'.repeat(80)).slice(0, 52) + '…');
});

test('saved filters kept in the browser', () => {
  let s = dataWithLocalFilter({}, 'things', 'b', '{"n":2}');
  s = dataWithLocalFilter(s, 'things', 'a', '{}');
  s = dataWithLocalFilter(s, 'things', 'b', '{"n":3}');
  assert.deepEqual(s, { things: [{ name: 'a', filter: '{}' }, { name: 'b', filter: '{"n":3}' }] });
  s = dataWithoutLocalFilter(dataWithoutLocalFilter(s, 'things', 'a'), 'things', 'b');
  assert.deepEqual(s, {});
});

test('ERD: columns, engine names, flows and joins', () => {
  assert.deepEqual(erdCollectionColumns([{ _id: 'x', a: null, b: 1 }, { a: 't', c: 2.5, d: [1], e: { z: 1 }, f: true }])
    .map((c) => c.name + ':' + c.type),
  ['_id:text', '_ts:bigint', '_deleted:boolean', 'doc:json', 'a:text', 'b:integer', 'c:number', 'd:array', 'e:object', 'f:boolean']);
  for (const n of ['_x', 'pipelines', 'pipelines_cursors_a', 'subscribers_grants', 'a_probe_b']) assert.ok(erdEngineCollection(n), n);
  for (const n of ['pipelines2', 'orders', 'probe']) assert.ok(!erdEngineCollection(n), n);
  assert.equal(erdBoxHeight(4), 30 + 64 + 8);
  assert.equal(erdBoxHeight(30), 30 + 18 * 16 + 16 + 8);

  const specs = [{ _id: 'p1', kind: 'pipeline-spec', spec: { name: 'p1', nodes: [
    { id: 's', type: 'source', attrs: { collection: 'raw' } },
    { id: 'x', type: 'filter', attrs: {} },
    { id: 't', type: 'target', attrs: { collection: 'clean' } },
    { id: 't2', type: 'target', attrs: { collection: 'raw' } },
    { id: 't3', type: 'target', attrs: { table: 'gone' } },
  ] } }];
  assert.deepEqual(erdFlows(specs, ['raw', 'clean']), [{ from: 'raw', to: 'clean', label: 'p1' }]);

  const box = (name, cols) => ({ name, columns: cols.map((c) => ({ name: c })) });
  const joins = erdJoins([
    box('a', ['_id', 'user_id', 'org', 'name']),
    box('b', ['user_id', 'org', 'id']),
    box('c', ['user_id']),
    ...['d', 'e', 'f', 'g', 'h', 'i', 'j'].map((n) => box(n, ['shared7'])),
  ]);
  assert.deepEqual(joins, [
    { a: 'a', b: 'b', label: 'user_id, org' },
    { a: 'a', b: 'c', label: 'user_id' },
    { a: 'b', b: 'c', label: 'user_id' },
  ]);
});

test('ERD layout: columns by depth, the rest apart and wrapping, kept positions win, the same input the same places', () => {
  const box = (name, cols) => ({ name, width: 230, height: erdBoxHeight(cols) });
  const boxes = [box('raw', 4), box('clean', 6), box('report', 2), ...Array.from({ length: 9 }, (_, i) => box('o' + i, 10))];
  const flows = [{ from: 'clean', to: 'report' }, { from: 'raw', to: 'clean' }];
  const pos = erdLayout(boxes, flows);
  assert.deepEqual(pos.raw, { x: 20, y: 20 });
  assert.deepEqual(pos.clean, { x: 340, y: 20 });
  assert.deepEqual(pos.report, { x: 660, y: 20 });
  // The rest: 40 past the next column (980), boxes 198 high and 24 apart;
  // the fifth would pass y = 900 and starts a column 260 on, as the ninth does.
  assert.deepEqual(['o0', 'o1', 'o3', 'o4', 'o8'].map((n) => pos[n]),
    [{ x: 1020, y: 20 }, { x: 1020, y: 242 }, { x: 1020, y: 686 }, { x: 1280, y: 20 }, { x: 1540, y: 20 }]);
  assert.deepEqual(erdLayout(boxes, flows), pos);
  assert.deepEqual(erdLayout([...boxes], [...flows].reverse()), pos);
  const kept = erdLayout(boxes, flows, { raw: { x: 5, y: 6 }, nope: { x: 1, y: 1 } });
  assert.deepEqual(kept.raw, { x: 5, y: 6 });
  assert.deepEqual({ ...kept, raw: pos.raw }, pos);
  // No flows: the boxes start at the left edge.
  assert.deepEqual(erdLayout([box('a', 1)], []).a, { x: 20, y: 20 });
});

// The browser's parser gives a reviver each number's source; Node has it
// only behind a flag, so this runs where it is there (the page's own test
// in chromium covers the page).
test('numbers a JavaScript number would change keep their digits', { skip: typeof JSON.rawJSON !== 'function' }, () => {
  const text = '{"rows":[[9007199254740993,12345678901234567890123,500.0,1.5000000000,1.5,7,[9007199254740993]]]}';
  const [row] = exactJSON(text).rows;
  assert.deepEqual(row.map(dataCellText),
    ['9007199254740993', '12345678901234567890123', '500.0', '1.5000000000', '1.5', '7', '[9007199254740993]']);
  assert.equal(typeof row[4], 'number');
  assert.equal(JSON.stringify(row), '[9007199254740993,12345678901234567890123,500.0,1.5000000000,1.5,7,[9007199254740993]]');
  assert.equal(dataToCSV(['a', 'b'], [[row[0], row[2]]]), 'a,b\r\n9007199254740993,500.0\r\n');
});
