import test from 'node:test';
import assert from 'node:assert/strict';
import {
  PL_FORMS, PL_TYPES, plCapacity, plFilterKeep, plFragment, plGraphFromSpec, plHeadLabel, plKindSwitchWarns,
  plLinkCheck, plLiveOf, plNewId, plParseFragment, plRouteNames, plSpecDoc, plSpecFromGraph, plWindowMs,
  plRunnable,
} from './pipelinekit.js';

test('every step kind has ports and a property form', () => {
  assert.equal(PL_TYPES.length, 19);
  for (const { type } of PL_TYPES) {
    if (type !== 'dedupe') assert.ok(PL_FORMS[type]?.length, type);
  }
  assert.deepEqual(PL_TYPES.filter((x) => !x.in).map((x) => x.type), ['source']);
  assert.deepEqual(PL_TYPES.filter((x) => !x.out).map((x) => x.type), ['target']);
});

test('a drawn graph becomes the stored spec and comes back the same', () => {
  const g = {
    name: '  orders ',
    nodes: [
      { id: 'source1', type: 'source', x: 40.4, y: 80.6, attrs: { collection: 'orders', type: 'collection', cursorField: '' } },
      { id: 'route1', type: 'route', x: 200, y: 80, attrs: { routes: 'big: amount > 5\nrest: default' } },
      { id: 'target1', type: 'target', x: 400, y: 60, attrs: { collection: 'big_orders' } },
      { id: 'target2', type: 'target', x: 400, y: 120, attrs: {} },
    ],
    links: [{ from: 'source1', to: 'route1', port: '' }, { from: 'route1', to: 'target1', port: 'big' },
      { from: 'route1', to: 'target2', port: 'rest' }],
    budget: { threads: '4', rssMax: '', priority: 'high', window: ' 20ms ', rate: '' },
    realtime: true,
    pinStrict: false,
    extras: { state: 'paused', pin: 'n1', lanes: { 'orders#orders#0/2': { state: 'paused' } } },
  };
  const spec = plSpecFromGraph(g);
  assert.deepEqual(spec, {
    state: 'paused', pin: 'n1', lanes: { 'orders#orders#0/2': { state: 'paused' } },
    version: 1, name: 'orders',
    nodes: [
      { id: 'source1', type: 'source', x: 40, y: 81, attrs: { collection: 'orders', type: 'collection' } },
      { id: 'route1', type: 'route', x: 200, y: 80, attrs: { routes: 'big: amount > 5\nrest: default' } },
      { id: 'target1', type: 'target', x: 400, y: 60, attrs: { collection: 'big_orders' } },
      { id: 'target2', type: 'target', x: 400, y: 120, attrs: {} },
    ],
    links: [{ from: 'source1', to: 'route1' }, { from: 'route1', to: 'target1', port: 'big' },
      { from: 'route1', to: 'target2', port: 'rest' }],
    budget: { threads: 4, priority: 'high', window: '20ms' },
    realtime: true,
  });
  // Through JSON, as the document store keeps it, and back.
  const back = plGraphFromSpec(JSON.parse(JSON.stringify(spec)));
  assert.deepEqual(plSpecFromGraph(back), spec);
  assert.deepEqual(back.extras, g.extras);
  assert.equal(back.budget.threads, '4');
  assert.equal(back.budget.rate, '');

  const doc = plSpecDoc(spec, 1234);
  assert.deepEqual(Object.keys(doc), ['_id', 'kind', 'spec', 'ts']);
  assert.equal(doc._id, 'orders');
  assert.equal(doc.kind, 'pipeline-spec');
});

test('a bare design writes no budget, mode or strict pin', () => {
  const spec = plSpecFromGraph({ name: 'p', nodes: [], links: [], budget: { threads: '0', rate: '0' } });
  assert.deepEqual(spec, { version: 1, name: 'p', nodes: [], links: [] });
  // A steering flag stored by the console is turned off when the author clears it.
  const off = plSpecFromGraph({ ...plGraphFromSpec({ name: 'p', realtime: true, pinStrict: true }), realtime: false, pinStrict: false });
  assert.equal('realtime' in off || 'pinStrict' in off, false);
});

test('which wires can be drawn', () => {
  const nodes = [{ id: 's', type: 'source' }, { id: 'a', type: 'filter' }, { id: 'b', type: 'filter' },
    { id: 't', type: 'target' }];
  const links = [{ from: 's', to: 'a' }, { from: 'a', to: 'b' }];
  const cases = [
    ['b', 't', ''],
    ['s', 't', ''],
    ['a', 'a', 'a step cannot feed itself'],
    ['t', 'a', 'a target has no output'],
    ['a', 's', 'a source has no input'],
    ['s', 'a', 'already wired'],
    ['b', 'a', 'that wire would close a loop'],
    ['x', 'a', 'no such step'],
  ];
  for (const [from, to, want] of cases) assert.equal(plLinkCheck(nodes, links, from, to), want, `${from} -> ${to}`);
});

test('step ids and route names', () => {
  assert.equal(plNewId('filter', [{ id: 'filter1' }, { id: 'filter3' }]), 'filter2');
  assert.equal(plNewId('source', []), 'source1');
  assert.deepEqual(plRouteNames('hot: t > 5\n\nbad line\n rest : default\n: x'), ['hot', 'rest']);
});

test('the address of a view', () => {
  const cases = [
    ['', { view: 'manage', name: '' }],
    ['design', { view: 'design', name: '' }],
    ['design/orders', { view: 'design', name: 'orders' }],
    ['history/a%2Fb', { view: 'history', name: 'a/b' }],
    ['design/50%', { view: 'design', name: '50%' }],
    ['elsewhere/x', { view: 'manage', name: '' }],
  ];
  for (const [sub, want] of cases) assert.deepEqual(plParseFragment(sub), want, sub);
  assert.equal(plFragment('design', 'a/b c'), 'design/a%2Fb%20c');
  assert.deepEqual(plParseFragment(plFragment('design', 'a/b c')), { view: 'design', name: 'a/b c' });
  assert.equal(plFragment('manage'), 'manage');
});

test('the state filter over what the node and the fleet report', () => {
  const placement = {
    self: { name: 'here', daemon: { pipelines: [{ name: 'p-run', status: 'streaming', owner: 'here', inRate: 5 },
      { name: 'p-park', status: 'parked' }] } },
    peers: [{ name: 'far', node_id: 'abc', res: { pipes: { 'p-far': { status: 'running', inRate: 2 } } } }],
  };
  const rows = [['p-run', ''], ['p-park', ''], ['p-far', ''], ['p-idle', ''], ['p-paused', 'paused'], ['p-run', 'paused']];
  const st = rows.map(([name, state]) => plLiveOf(name, placement, state));
  assert.deepEqual(st.map((s) => s.status), ['streaming', 'parked', 'running', 'idle', 'paused', 'paused']);
  assert.equal(st[2].owner, 'far');
  assert.equal(st[2].here, false);
  const kept = (f) => st.map((s, i) => (plFilterKeep(f, s) ? rows[i][0] + (rows[i][1] ? '*' : '') : null)).filter(Boolean);
  assert.deepEqual(kept('all').length, 6);
  assert.deepEqual(kept('active'), ['p-run', 'p-park', 'p-far', 'p-idle']);
  assert.deepEqual(kept('here'), ['p-run', 'p-park', 'p-run*']);
  assert.deepEqual(kept('running'), ['p-run', 'p-far']);
  assert.deepEqual(kept('standby'), ['p-idle']);
  assert.deepEqual(kept('paused'), ['p-paused*', 'p-run*']);
  assert.deepEqual(kept('parked'), ['p-park']);
  assert.equal(plLiveOf('x', null).status, 'idle');
});

test('a target moving between a table and a store asks first', () => {
  const cases = [['table', 'store', true], ['store', 'table', true], ['', 'store', false], ['collection', 'table', false],
    ['table', 'table', false], ['store', '', false]];
  for (const [a, b, want] of cases) assert.equal(plKindSwitchWarns(a, b), want, `${a} -> ${b}`);
});

test('forked heads are lettered', () => {
  assert.deepEqual([0, 1, 25, 26, 27].map(plHeadLabel), ['A', 'B', 'Z', 'AA', 'AB']);
});

test('the capacity estimate', () => {
  const cases = [['', 10], ['25ms', 25], [' 2 s ', 2000], ['1.5', 1.5], ['1m', 10], ['fast', 10], ['0', 10]];
  for (const [w, want] of cases) assert.equal(plWindowMs(w), want, w);
  assert.equal(plCapacity(['source', 'target'], 0, ''), null);
  // source + filter + target = 0.1 ms a document; 1000 documents a second
  // at a 10 ms window land 100 times a second at 30 ms each.
  const c = plCapacity(['source', 'filter', 'target'], 1000, '');
  assert.ok(Math.abs(c.perDoc - 0.1) < 1e-12);
  assert.equal(c.landings, 100);
  assert.ok(Math.abs(c.cores - 3.1) < 1e-9);
  assert.ok(Math.abs(c.oneCore - 1000 / (0.1 + 30 / 5000)) < 1e-9);
  // At half the measuring clock everything costs twice; unknown kinds cost 0.05.
  const slow = plCapacity(['rollup'], 1e6, '1s', 2850);
  assert.ok(Math.abs(slow.perDoc - 0.1) < 1e-12);
  assert.equal(slow.landings, 200);
});

test('only a design with a source and a target can run', () => {
  const cases = [
    ['empty', [], false],
    ['not a list', null, false],
    ['a source alone', [{ type: 'source' }], false],
    ['a target alone', [{ type: 'target' }], false],
    ['source, filter and target', [{ type: 'source' }, { type: 'filter' }, { type: 'target' }], true],
  ];
  for (const [name, nodes, want] of cases) assert.equal(plRunnable(nodes), want, name);
});
