// The Peers tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import { peersLimit, peersPlace, peersSummary, peersVersion } from './peerskit.js';

test('peers: the update offer asks for the secure wire only for the mark 1', () => {
  const row = { host: 'h', port: 4000, node_id: 'abc', version: '1.0.0', latest: '1.2.0', stale: true };
  const cases = [[1, 1], [0, 0], [null, 0], [2, 0], [undefined, 0]];
  for (const [mark, want] of cases) {
    assert.deepEqual(peersVersion({ ...row, wire_tls: mark }).update,
      { host: 'h', port: 4000, node_id: 'abc', wire_tls: want }, String(mark));
  }
  assert.deepEqual(peersVersion({ ...row, stale: false, version: '1.2.0' }), { version: '1.2.0', latest: true, offer: '', update: null });
  assert.equal(peersVersion({ version: 'dev', latest: '', stale: false }).latest, false);
  const now = 100000;
  assert.deepEqual(peersSummary([
    { quic: ['h:1'], last_seen: now - 60000, version: '1.2.0', latest: '1.2.0' },
    { quic: [], last_seen: now - 60001, version: '1.0.0', latest: '1.2.0', stale: true },
    { last_seen: 0 },
  ], now), { peers: 3, quic: 1, recent: 1, latest: 1 });
});

test('access: an entry moves between the lists; limits read as whole numbers or 0', () => {
  const policy = { allow: ['10.0.0.0/8', 'lan'], deny: [], maxConnsPerIP: 5, ratePerMinute: 0, banMinutes: 3, note: 'n' };
  const denied = peersPlace(policy, ' LAN ', 'deny');
  assert.deepEqual(denied, { allow: ['10.0.0.0/8'], deny: ['LAN'], maxConnsPerIP: 5, ratePerMinute: 0, banMinutes: 3, note: 'n' });
  assert.deepEqual(peersPlace(denied, 'lan', 'deny').deny, ['LAN']);
  assert.deepEqual(policy.allow, ['10.0.0.0/8', 'lan'], 'the shown policy is left as it was');
  const cases = [['', 0], ['abc', 0], ['12', 12], [' 7 ', 7], ['2.9', 2], ['-3', -3], ['1e3', 0], ['0x10', 0]];
  for (const [text, want] of cases) assert.equal(peersLimit(text), want, JSON.stringify(text));
});
