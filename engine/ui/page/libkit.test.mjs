// The Libraries tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import { libBadge, libBareAddress, libCapacity, libJoinQuestion, libJoinRunning, libMachines, libSeen } from './libkit.js';

const GB = 1073741824;
const node = (id, res) => ({ node_id: id, name: 'n' + id, ...(res ? { has_res: true, cores: 0, spare: 0, mem_free: -1, disk_free: -1, slots: -1, ...res } : { has_res: false }) });

test('guest view: nodes with resources and one machine id are one machine; every other node its own', () => {
  const cases = [
    ['two nodes on one machine, one elsewhere',
      [node('a', { machine: 'm1' }), node('b', { machine: 'm2' }), node('c', { machine: 'm1' })], [['m1', 'a', 'c'], ['m2', 'b']]],
    // The same id without resource figures proves nothing: separate machines.
    ['no resources: no grouping', [{ node_id: 'a', machine: 'm1' }, { node_id: 'b', machine: 'm1' }], [['', 'a'], ['', 'b']]],
    ['resources without a machine id', [node('a', {}), node('b', {})], [['', 'a'], ['', 'b']]],
    ['none', [], []],
  ];
  for (const [name, nodes, want] of cases) {
    assert.deepEqual(libMachines(nodes).map((g) => [g.machine, ...g.nodes.map((n) => n.node_id)]), want, name);
  }
});

test('capacity: machine figures once per machine, daemon slots per node, unmeasured figures add nothing', () => {
  const nodes = [
    node('a', { machine: 'm1', cores: 8, spare: 6.5, mem_free: 4 * GB, disk_free: 100 * GB, slots: 2 }),
    node('b', { machine: 'm1', cores: 8, spare: 6.5, mem_free: 4 * GB, disk_free: 100 * GB, slots: 3 }),
    node('c', { machine: 'm2', cores: 4, spare: 1, mem_free: -1, disk_free: GB, slots: -1 }),
    node('d'),
  ];
  assert.deepEqual(libCapacity(nodes), { machines: 3, cores: 12, spare: 7.5, memFree: 4 * GB, diskFree: 101 * GB, slots: 5 });
});

test('public listings: "P" when verified, "!" with the reason otherwise', () => {
  assert.equal(libBadge({ entry: { description: 'lab' }, verified: true }).badge, 'P');
  const bad = libBadge({ entry: { description: 'lab' }, verified: false, problem: 'signature does not verify' });
  assert.deepEqual([bad.badge, bad.title], ['!', 'lab \u2014 SIGNATURE FAILED: signature does not verify']);
  assert.equal(libBareAddress('https://dir.example:8443/base'), 'dir.example:8443/base');
  assert.equal(libBareAddress('HTTP://h:1'), 'h:1');
});

test('joins: the question names how the node joins; a running record is told from a fresh start', () => {
  assert.match(libJoinQuestion({ library: 'lab', link: 'quorl://h:1/lab#x' }), /^Start a new node for lab beside this one\? It joins with the invite link\.$/);
  assert.match(libJoinQuestion({ library: 'lab', link: '' }), /without an invitation/);
  assert.equal(libJoinRunning({ job: 'join:lab', dir: '/x', port: 1, ui: 'u', note: 'n' }), false);
  assert.equal(libJoinRunning({ status: 'running', done: 0, total: 0, error: null, note: 'starting' }), true);
  assert.equal(libSeen({ node_id: 'a', last_seen: 1000 }, 'a', 99999), 'answering now');
  assert.equal(libSeen({ node_id: 'b', last_seen: 1000 }, 'a', 62500), '61 s ago');
});
