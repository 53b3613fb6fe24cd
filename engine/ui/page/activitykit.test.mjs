// The Activity tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import { ACT_MIN_SPAN_MS, actAxisTexts, actBursts, actKafkaLive, actKafkaRates, actKafkaTopics, actLogRows, actSpanKind, actTimeRange } from './activitykit.js';

// Queries as the log lists them, newest first: [started ms, seconds].
const log = (pairs) => pairs.map(([started, secs], i) => ({ id: pairs.length - i, started, secs }));
const sizes = (pairs) => actBursts(log(pairs)).map((g) => g.queries.length);

test('bursts: a query joins while its end reaches past the group\'s earliest start', () => {
  const cases = [
    ['empty log', [], []],
    ['one query', [[1000, 0.5]], [1]],
    ['two overlapping', [[1200, 0.1], [1000, 0.5]], [2]],
    ['ends exactly at the next start: apart', [[1500, 0.1], [1000, 0.5]], [1, 1]],
    ['ends 1 ms after the next start', [[1500, 0.1], [1000, 0.501]], [2]],
    // A zero duration still lasts 1 ms: two at the same instant overlap, 1 ms apart they do not.
    ['same instant, zero seconds', [[1000, 0], [1000, 0]], [2]],
    ['zero seconds, 1 ms apart', [[1001, 0], [1000, 0]], [1, 1]],
    // The earliest start moves down: the third reaches only the second's start.
    ['a chain through the moved start', [[3000, 1], [2000, 1.5], [1000, 1.2]], [3]],
    ['short of the moved start', [[3000, 1], [2000, 1.5], [1000, 0.9]], [2, 1]],
    // A long query that began first swallows the later short ones logged before it.
    ['long first, short ones inside', [[5000, 0.1], [4000, 0.1], [1000, 10]], [1, 2]],
    ['three bursts', [[9000, 2], [8500, 1], [6000, 0.1], [3000, 1], [2500, 1]], [2, 1, 2]],
  ];
  for (const [name, pairs, want] of cases) assert.deepEqual(sizes(pairs), want, name);
});

test('log rows: the badge on the first row of a group, rails alternate by the groups drawn', () => {
  const rows = actLogRows(log([[9000, 2], [8500, 1], [6000, 0.1], [3000, 1], [2500, 1], [1000, 0.1], [900, 0.2]]));
  assert.deepEqual(rows.map((r) => [r.badge, r.rail]), [
    ['∥ 2 overlapping', 0], ['', 0], ['', null], ['∥ 2 overlapping', 0], ['', 0], ['∥ 2 overlapping', 1], ['', 1],
  ]);
});

test('span colours: failure first, then partial, pgwire, the rest', () => {
  const cases = [
    [{ origin: 'ui' }, 'accent'], [{ origin: 'partial' }, 'warn'], [{ origin: 'pgwire' }, 'good'],
    [{ origin: 'pgwire', err: 'boom' }, 'error'], [{ origin: 'flight' }, 'accent'], [{}, 'accent'],
  ];
  for (const [q, want] of cases) assert.equal(actSpanKind(q), want, JSON.stringify(q));
});

test('kafka: live under 180 s, stale from then; topics in both forms; rows per second', () => {
  const ages = [[0, true], [179999, true], [180000, false], [3600000, false], [undefined, true], ['soon', true]];
  for (const [age, live] of ages) assert.equal(actKafkaLive(age), live, String(age));

  const byName = actKafkaTopics({ topics: { clicks: { target: 'table:clicks', rows: 10, history: [] }, bad: 5 } });
  assert.deepEqual(byName.map((t) => [t.name, t.target, t.rows]), [['clicks', 'table:clicks', 10]]);
  const listed = actKafkaTopics({ topics: [{ topic: 'a', batches: 2 }, { name: 'b' }] });
  assert.deepEqual(listed.map((t) => [t.name, t.batches]), [['a', 2], ['b', 0]]);
  assert.deepEqual(actKafkaTopics({}), []);

  // Rows between consecutive points over the seconds between them; a step
  // back in time is skipped.
  const rates = actKafkaRates([{ ms: 0, rows: 0 }, { ms: 2000, rows: 100 }, [4000, 400], { ms: 4000, rows: 500 },
    { at: 5000, rows: 500 }]);
  assert.deepEqual(rates, [{ at: 2000, rate: 50 }, { at: 4000, rate: 150 }, { at: 5000, rate: 0 }]);
});

test('the time axis: never shorter than its least span, ending now at the latest', () => {
  const now = 10_000_000;
  const q = (started, secs) => ({ started, secs });
  const cases = [
    ['nothing', [], [], null],
    ['one short query', [], [q(now - 1000, 0.002)], { from: now - ACT_MIN_SPAN_MS, to: now }],
    ['one sample', [{ at: now - 5 }], [], { from: now - ACT_MIN_SPAN_MS, to: now }],
    ['a long history', [{ at: now - 2 * ACT_MIN_SPAN_MS }, { at: now - 1 }], [], { from: now - 2 * ACT_MIN_SPAN_MS, to: now }],
  ];
  for (const [name, samples, queries, want] of cases) assert.deepEqual(actTimeRange(samples, queries, now), want, name);
  // A query of two milliseconds is a sliver of the axis, not all of it.
  const r = actTimeRange([], [q(now - 1000, 0.002)], now);
  assert.ok(2 / (r.to - r.from) < 0.001);
});

test('a chart\'s value axis is drawn only over samples', () => {
  const bytes = (v) => v + ' B';
  const cases = [
    ['no samples', [{ values: [] }], []],
    ['no series (no network)', [], []],
    ['samples', [{ values: [0, 5] }], ['5 B', '0 B']],
    ['one of two series', [{ values: [] }, { values: [3] }], ['5 B', '0 B']],
  ];
  for (const [name, series, want] of cases) assert.deepEqual(actAxisTexts(series, 5, bytes), want, name);
});
