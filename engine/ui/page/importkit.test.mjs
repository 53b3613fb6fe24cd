// The Import tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import { impJobLine, impStartBody } from './importkit.js';

test('import start: the source is checked first, then the target; nothing else is sent', () => {
  const cases = [
    [{}, { error: 'archive path (or a .bson file) required' }],
    [{ into: 'orders', db: 'shop', collection: 'orders' }, { error: 'archive path (or a .bson file) required' }],
    [{ archive: '/d/shop.archive' }, { error: 'target collection required' }],
    [{ file: ' /d/shop/orders.bson ' }, { body: { into: 'orders', batch: 20000, file: '/d/shop/orders.bson' } }],
    [{ file: '/d/x.bson', archive: '/d/a', into: 'mine', batch: '500' }, { body: { into: 'mine', batch: 500, file: '/d/x.bson' } }],
    [{ archive: '/d/a', db: 'shop', collection: 'users', batch: 'lots' },
      { body: { into: 'users', batch: 20000, archive: '/d/a', db: 'shop', collection: 'users' } }],
    [{ archive: '/d/a', collection: 'users', batch: '-3' },
      { body: { into: 'users', batch: 20000, archive: '/d/a', db: '', collection: 'users' } }],
  ];
  for (const [form, want] of cases) assert.deepEqual(impStartBody(form), want, JSON.stringify(form));
});

test('import job lines: rate only while running, the error after', () => {
  const t0 = 1_000_000;
  assert.equal(impJobLine({ status: 'running', collection: 'orders', imported: 5000, source: '/d/o.bson', startedAt: t0 }, t0 + 2000),
    'running · orders · 5000 document(s) · from /d/o.bson · 2.0s · 2500 documents/s');
  assert.equal(impJobLine({ status: 'error', collection: 'orders', imported: 10, seconds: 3, error: 'bad bson' }, t0),
    'error · orders · 10 document(s) · 3.0s — bad bson');
});
