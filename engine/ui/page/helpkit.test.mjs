// The Help tab's pure helpers under Node's own test runner.
import test from 'node:test';
import assert from 'node:assert/strict';
import { HELP_DROPPED, helpLogClass, helpLogShown, helpLogTake, helpRegisterCommand, helpScaleBars } from './helpkit.js';

test('log classes: by text, any case, the first matching class wins', () => {
  const cases = [
    ['sync: round with ab12 failed', 'error'],
    ['Connection REFUSED by peer', 'error'],
    ['permission denied', 'error'],
    ['could not open the store', 'error'],
    ['PANIC in handler', 'error'],
    ['retrying the fetch after a timeout', 'warning'],
    ['subs: queue full — dropping', 'warning'],
    ['manifest cache is stale', 'warning'],
    ['sync-trace: have 12 ops', 'sync'],
    ['sync: listening on :47910', 'sync'],
    ['a sync round moved 3 ops', 'sync'],
    ['update: v1.2.3 is the newest', 'update'],
    ['pipe orders: pass 4', 'pipeline'],
    ['the pipeline orders is landing rows', 'pipeline'],
    ['debug: sync trace on (from the page)', 'sync'], // "sync " comes before "debug:"
    ['debug: garbage collected from the page', 'debug'],
    ['ui: http://127.0.0.1:7500/', 'plain'],
    ['asynchronous', 'plain'],
  ];
  for (const [text, want] of cases) assert.equal(helpLogClass(text), want, text);
});

const line = (seq) => ({ seq, ms: 1000 + seq, text: 'line ' + seq });
const answer = (from, to, extra = {}) => ({ lines: Array.from({ length: to - from + 1 }, (_, i) => line(from + i)), next: to, dropped: false, installed: false, ...extra });

test('log tail: cursor from the answer, the dropped marker, at most 4000 kept', () => {
  let t = helpLogTake([], 0, answer(1, 3));
  assert.deepEqual([t.lines.length, t.seq], [3, 3]);
  // An empty answer keeps the cursor, and never moves it back.
  t = helpLogTake(t.lines, t.seq, { lines: [], next: 3 });
  assert.equal(t.seq, 3);
  t = helpLogTake(t.lines, t.seq, { lines: [], next: 1 });
  assert.equal(t.seq, 3);
  // Lines were lost: the marker comes before the new lines.
  t = helpLogTake(t.lines, t.seq, answer(50, 51, { dropped: true }));
  assert.deepEqual(t.lines.map((l) => l.text), ['line 1', 'line 2', 'line 3', HELP_DROPPED, 'line 50', 'line 51']);
  // A full page (1000 lines) continues from its last line, not from "next".
  t = helpLogTake([], 0, { ...answer(1, 1000), next: 1500 });
  assert.equal(t.seq, 1000);
  // Five full pages keep the newest 4000.
  let kept = [];
  let seq = 0;
  for (let p = 0; p < 5; p++) ({ lines: kept, seq } = helpLogTake(kept, seq, answer(seq + 1, seq + 1000)));
  assert.deepEqual([kept.length, kept[0].seq, kept.at(-1).seq, seq], [4000, 1001, 5000, 5000]);
});

test('log view: the filter (any case) and "errors and warnings only"; the marker always shows', () => {
  const lines = [{ text: 'sync: fine' }, { text: 'fetch FAILED' }, { text: 'slow peer' }, { text: HELP_DROPPED, marker: true }];
  assert.deepEqual(helpLogShown(lines, '', true).map((l) => l.text), ['fetch FAILED', 'slow peer', HELP_DROPPED]);
  assert.deepEqual(helpLogShown(lines, 'Failed', false).map((l) => l.text), ['fetch FAILED', HELP_DROPPED]);
});

test('registration command: program and folder from the status, the three settings as variables when known', () => {
  const full = { bin: '/opt/orv/bin/orvantis', node: '/opt/orv/bin/orvantis', dir: "/home/ann/my lib's", duckdb: '/usr/bin/duckdb',
    embedder: 'http://127.0.0.1:8080', embedModel: 'minilm' };
  assert.equal(helpRegisterCommand(full), 'claude mcp add orvantis -e QUORL_DUCKDB=/usr/bin/duckdb ' +
    "-e QUORL_EMBEDDER=http://127.0.0.1:8080 -e QUORL_EMBED_MODEL=minilm -- /opt/orv/bin/orvantis mcp --dir '/home/ann/my lib'\\''s'");
  assert.equal(helpRegisterCommand({ bin: '', node: '/x/node', dir: '/d', duckdb: null, embedder: '', embedModel: '' }),
    'claude mcp add orvantis -- /x/node mcp --dir /d');
});

test('scaling bars: failed queries left out; a query without participants ran on one node', () => {
  const qs = [{ secs: 1 }, { secs: 3 }, { secs: 9, err: 'x' }, { secs: 2, participants: [{}, {}] }];
  assert.deepEqual(helpScaleBars(qs), [{ nodes: 1, count: 2, meanSecs: 2 }, { nodes: 2, count: 1, meanSecs: 2 }]);
});
