import test from 'node:test';
import assert from 'node:assert/strict';
import {
  NB_DELETE_ONE, NB_FORM_ERROR, nbCopyName, nbMarkdown, nbNoSQLResult, nbParseNoSQL, nbPollDelay, nbProgram,
  nbRefValue, nbRuntime, nbShownOutput, nbSplitArgs, nbSQLResult,
} from './notebookkit.js';

const UNKNOWN = (op) => `unknown op "${op}" — try find, findOne, count, insertOne, insertMany, updateOne, updateMany, deleteMany`;

test('document cells: the request each form sends, or the refusal that sends nothing', () => {
  const cases = [
    ['db.t.find({"a":{"$gt":1}})', '/api/doc/find', { collection: 't', filter: { a: { $gt: 1 } }, limit: 0 }],
    ['db.t.find()', '/api/doc/find', { collection: 't', filter: {}, limit: 0 }],
    ['db.t.find({}, {"limit": 5});', '/api/doc/find', { collection: 't', filter: {}, limit: 5 }],
    ['  db.my.users.findOne({"n": "a,b"})  ', '/api/doc/find', { collection: 'my.users', filter: { n: 'a,b' }, limit: 1 }],
    ['db.t.count({"a":1})', '/api/doc/count', { collection: 't', filter: { a: 1 } }],
    ['db.t.countDocuments()', '/api/doc/count', { collection: 't', filter: {} }],
    ['db.t.insertOne({"a":[1,2]})', '/api/doc/put', { collection: 't', documents: [{ a: [1, 2] }] }],
    ['db.t.insertMany([{"a":1},{"a":2}])', '/api/doc/put', { collection: 't', documents: [{ a: 1 }, { a: 2 }] }],
    ['db.t.deleteMany({})', '/api/doc/delete', { collection: 't', filter: {} }],
    ['db.t.updateOne({"a":1}, {"$set":{"b":2}})', '/api/doc/update',
      { collection: 't', filter: { a: 1 }, update: { $set: { b: 2 } }, multi: false, upsert: false }],
    ['db.t.updateMany({}, {"$inc":{"n":1}}, {"upsert": true})', '/api/doc/update',
      { collection: 't', filter: {}, update: { $inc: { n: 1 } }, multi: true, upsert: true }],
    ['db.t.deleteOne({})', null, NB_DELETE_ONE],
    ['db.t.drop()', null, UNKNOWN('drop')],
    ['db.t.aggregate([])', null, UNKNOWN('aggregate')],
    ['users.find({})', null, NB_FORM_ERROR],
    ['db.t.find({}', null, NB_FORM_ERROR],
    ['', null, NB_FORM_ERROR],
    ['db.t.find({a: 1})', null, /^filter is not valid JSON \(use double-quoted keys\): /],
    ['db.t.find({}, {limit: 1})', null, /^options is not valid JSON \(use double-quoted keys\): /],
    ["db.t.insertOne({'a': 1})", null, /^document is not valid JSON \(use double-quoted keys\): /],
    ['db.t.updateMany({}, {"$set": {"a": 1}}, {}, x)', null, /^argument 4 is not valid JSON/],
  ];
  for (const [src, path, want] of cases) {
    const got = nbParseNoSQL(src);
    if (path) {
      assert.equal(got.error, undefined, src);
      assert.equal(got.path, path, src);
      assert.deepEqual(got.body, want, src);
    } else {
      assert.equal(got.path, undefined, src);
      if (want instanceof RegExp) assert.match(got.error, want, src);
      else assert.equal(got.error, want, src);
    }
  }
});

test('arguments split at top-level commas only', () => {
  assert.deepEqual(nbSplitArgs(''), []);
  assert.deepEqual(nbSplitArgs(' {"a": [1, 2]} , "x,y", ({)}) '), ['{"a": [1, 2]}', '"x,y"', '({)})']);
  assert.deepEqual(nbSplitArgs('"a\\",b", 2'), ['"a\\",b"', '2']);
});

test('document results as the cell shows them', () => {
  const find = nbNoSQLResult('find', { documents: [{ _id: 'x', a: 1 }, { _id: 'y', b: 2 }] });
  assert.deepEqual(find.columns, ['_id', 'a', 'b']);
  assert.equal(find.count, 2);
  assert.equal(nbNoSQLResult('count', { count: 3 }).text, '3 document(s)');
  assert.equal(nbNoSQLResult('insertMany', { ids: ['a', 'b'] }).text, 'inserted 2 document(s)');
  assert.equal(nbNoSQLResult('deleteMany', { deleted: 0 }).text, 'deleted 0 document(s)');
  assert.equal(nbNoSQLResult('updateOne', { matched: 0, modified: 0, upsertedId: 'u1' }).text, 'matched 0, modified 0, upserted u1');
  // A filter cell's lookup answers documents as JSON texts.
  // Rows come as lists; a repeated name is told apart for the references.
  assert.deepEqual(nbSQLResult({ columns: ['a', 'a', 'b'], rows: [[1, 2, 3]] }),
    { columns: ['a', 'a_1', 'b'], rows: [{ a: 1, a_1: 2, b: 3 }], count: 1 });
  const doc = nbSQLResult({ rows: [{ doc: '{"_id":"1","a":2}' }], columns: ['doc'] });
  assert.deepEqual(doc.rows, [{ _id: '1', a: 2 }]);
});

test('the copy name of a duplicate', () => {
  const cases = [
    ['Sales', [], 'Sales (copy)'],
    ['Sales', ['Sales (copy)'], 'Sales (copy 2)'],
    ['Sales (copy)', ['Sales', 'Sales (copy)'], 'Sales (copy 2)'],
    ['Sales (copy 2)', ['Sales (copy)', 'Sales (copy 2)', 'Sales (copy 4)'], 'Sales (copy 3)'],
    ['Sales (copy 3)', [], 'Sales (copy)'],
    ['Sales (copyright)', [], 'Sales (copyright) (copy)'],
  ];
  for (const [name, taken, want] of cases) assert.equal(nbCopyName(name, taken), want, name);
});

test('the runtime choice', () => {
  const st = (browser, host) => ({ browser: { installed: browser }, host: { allowed: host } });
  const cases = [
    ['host', st(true, false), 'host'],
    ['browser', st(false, true), 'browser'],
    ['', st(true, true), 'browser'],
    [undefined, st(false, true), 'host'],
    [null, st(false, false), 'browser'],
    [null, null, 'browser'],
  ];
  for (const [own, status, want] of cases) assert.equal(nbRuntime(own, status), want, JSON.stringify([own, status]));
});

test('markdown: the markup it knows, every other text escaped, only web links', () => {
  const cases = [
    ['# A\n#### deep', '<h1>A</h1>\n<h3>deep</h3>'],
    ['- one\n- **two** and *three*', '<ul>\n<li>one</li>\n<li><b>two</b> and <i>three</i></li>\n</ul>'],
    ['```\n<b>x</b>\n```', '<pre class="nbcode">&lt;b&gt;x&lt;/b&gt;</pre>'],
    ['`<i>` snake_case_name', '<p><code>&lt;i&gt;</code> snake_case_name</p>'],
    ['[x](javascript:alert(1))', '<p>[x](javascript:alert(1))</p>'],
    ['[x](data:text/html,hi) [y](//evil.example)', '<p>[x](data:text/html,hi) [y](//evil.example)</p>'],
    ['[docs](https://example.com/a?b=1&c="2")',
      '<p><a href="https://example.com/a?b=1&amp;c=&quot;2&quot;" target="_blank" rel="noopener noreferrer">docs</a></p>'],
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['[<b>](http://a.example)', '<p><a href="http://a.example" target="_blank" rel="noopener noreferrer">&lt;b&gt;</a></p>'],
  ];
  for (const [src, want] of cases) assert.equal(nbMarkdown(src), want, src);
});

test('markdown references to earlier results', () => {
  const rows = [{ name: 'a', n: 1 }, { name: '<b>', n: 2.5 }, { name: 'c', n: 'x' }];
  const cells = [
    { type: 'sql', name: 'people', result: { columns: ['name', 'n'], rows, count: 3 } },
    { type: 'py', result: { stdout: 'hello\ndata:text/html;base64,AAA\n', stderr: '', code: 0 } },
    { type: 'md', result: null },
    { type: 'nosql', result: { text: '2 document(s)', count: 2 } },
    { type: 'md' },
  ];
  const ctx = { cells, at: 2 };
  const cases = [
    ['people count', '3'],
    ['cell(1).cols', 'name, n'],
    ['people columns', 'name, n'],
    ['people rows[1].name', '&lt;b&gt;'],
    ['people value(0, "n")', '1'],
    ['people list("name")', 'a, &lt;b&gt;, c'],
    ['people sum("n")', '3.5'],
    ['people avg("n")', '1.75'],
    ['people min("n")', '1'],
    ['people max("n")', '2.5'],
    ['prev stdout', 'hello\n'],
    ['above code', '0'],
    ['people rows[7].name', null],
    ['nobody', null],
    ['cell(9)', null],
  ];
  for (const [expr, want] of cases) assert.equal(nbRefValue(expr, ctx), want, expr);
  // From the last cell, prev skips the markdown cell above it.
  assert.equal(nbRefValue('prev', { cells, at: 4 }), '2 document(s)');
  // A table shows at most 50 rows, then how many more.
  const many = Array.from({ length: 53 }, (_, i) => ({ i }));
  const big = nbMarkdown('{{ prev table }}', { cells: [{ type: 'sql', result: { columns: ['i'], rows: many } }, { type: 'md' }], at: 1 });
  assert.equal((big.match(/<tr>/g) || []).length, 51);
  assert.match(big, /… 3 more row\(s\)/);
  // Nothing found: the expression in angle quotes, escaped.
  assert.equal(nbMarkdown('see {{ <x> }}', ctx), '<p>see «&lt;x&gt;»</p>');
  assert.equal(nbMarkdown('**{{ people count }}** rows', ctx), '<p><b>3</b> rows</p>');
});

test('output the reader sees, the poll pace, the browser program', () => {
  assert.equal(nbShownOutput('a\ndata:image/png;base64,xx\n__QUORL_RESULT__{"rows":[]}\nb'), 'a\nb');
  assert.deepEqual([0, 19, 20, 50].map(nbPollDelay), [250, 250, 1000, 1000]);
  const prelude = 'API = __QUORL_API_LITERAL__\nrun(__QUORL_SRC_LITERAL__)\n';
  assert.equal(nbProgram(prelude, 'http://127.0.0.1:9', 'print("a\\b")\n# __QUORL_API_LITERAL__'),
    'API = "http://127.0.0.1:9"\nrun("print(\\"a\\\\b\\")\\n# __QUORL_API_LITERAL__")\n');
});
