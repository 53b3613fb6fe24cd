// Pure helpers of the Notebooks tab: the document-cell grammar, the copy
// name of a duplicate, the runtime choice, cell output, and markdown with
// its references to earlier results. No page, no network, no clock.
import { esc } from './util.js';

export const NB_TYPES = ['sql', 'nosql', 'filter', 'py', 'md'];

// ---- duplicate names: "<base> (copy)", else "<base> (copy <n>)" with the
// lowest free n from 2; a copy suffix already on the name is dropped first.
export function nbCopyName(name, taken) {
  const used = new Set(taken);
  const base = String(name ?? '').replace(/ \(copy(?: \d+)?\)$/, '');
  if (!used.has(base + ' (copy)')) return base + ' (copy)';
  for (let n = 2; ; n++) if (!used.has(`${base} (copy ${n})`)) return `${base} (copy ${n})`;
}

// ---- where a notebook's Python runs: its own choice, else the browser when
// the node holds the browser runtime, else the host when host Python is
// allowed, else the browser (which then offers the install).
export function nbRuntime(own, status) {
  if (own === 'browser' || own === 'host') return own;
  if (status && status.browser && status.browser.installed) return 'browser';
  if (status && status.host && status.host.allowed) return 'host';
  return 'browser';
}

// ---- the document cell: db.<collection>.<op>(<arguments>)
export const NB_FORM_ERROR = 'expected  db.<collection>.<op>(...)  e.g.  db.users.find({ "age": { "$gt": 21 } })';
export const NB_DELETE_ONE = "deleteOne isn't supported — use deleteMany (delete removes every match)";
const NB_OPS = {
  find: ['filter', 'options'],
  findOne: ['filter'],
  count: ['filter'],
  countDocuments: ['filter'],
  insertOne: ['document'],
  insertMany: ['documents'],
  deleteMany: ['filter'],
  updateOne: ['filter', 'update', 'options'],
  updateMany: ['filter', 'update', 'options'],
};

// Splits at the commas outside quotes, brackets and parentheses. An empty
// text has no arguments.
export function nbSplitArgs(text) {
  const out = [];
  let depth = 0;
  let quote = '';
  let start = 0;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quote) {
      if (c === '\\') i++;
      else if (c === quote) quote = '';
    } else if (c === '"' || c === "'") quote = c;
    else if (c === '{' || c === '[' || c === '(') depth++;
    else if (c === '}' || c === ']' || c === ')') depth--;
    else if (c === ',' && depth === 0) {
      out.push(text.slice(start, i));
      start = i + 1;
    }
  }
  out.push(text.slice(start));
  if (out.length === 1 && out[0].trim() === '') return [];
  return out.map((a) => a.trim());
}

const nbIsObj = (v) => v != null && typeof v === 'object' && !Array.isArray(v);

// The request a document cell makes: {op, path, body}, or {error} with the
// text the cell shows (and nothing is sent).
export function nbParseNoSQL(text) {
  const m = /^db\.([^()\s]+)\.([A-Za-z_$][\w$]*)\s*\(([\s\S]*)\)\s*;?$/.exec(String(text ?? '').trim());
  if (!m) return { error: NB_FORM_ERROR };
  const [, collection, op, inner] = m;
  if (op === 'deleteOne') return { error: NB_DELETE_ONE };
  const names = NB_OPS[op];
  if (!names) {
    return { error: `unknown op "${op}" — try find, findOne, count, insertOne, insertMany, updateOne, updateMany, deleteMany` };
  }
  const args = [];
  const raw = nbSplitArgs(inner);
  for (let i = 0; i < raw.length; i++) {
    try {
      args.push(JSON.parse(raw[i]));
    } catch (e) {
      const what = names[i] || 'argument ' + (i + 1);
      return { error: `${what} is not valid JSON (use double-quoted keys): ${e.message}` };
    }
  }
  const opts = nbIsObj(args[names.indexOf('options')]) ? args[names.indexOf('options')] : {};
  const filter = args[0] === undefined ? {} : args[0];
  switch (op) {
    case 'find':
      return { op, path: '/api/doc/find', body: { collection, filter, limit: Number(opts.limit) || 0 } };
    case 'findOne':
      return { op, path: '/api/doc/find', body: { collection, filter, limit: 1 } };
    case 'count':
    case 'countDocuments':
      return { op, path: '/api/doc/count', body: { collection, filter } };
    case 'insertOne':
      if (args[0] === undefined) return { error: 'insertOne needs a document: insertOne({ "name": "x" })' };
      return { op, path: '/api/doc/put', body: { collection, documents: [args[0]] } };
    case 'insertMany':
      if (!Array.isArray(args[0])) return { error: 'insertMany needs a list of documents: insertMany([{ … }, { … }])' };
      return { op, path: '/api/doc/put', body: { collection, documents: args[0] } };
    case 'deleteMany':
      if (args[0] === undefined) return { error: 'deleteMany needs a filter ({} deletes every document)' };
      return { op, path: '/api/doc/delete', body: { collection, filter } };
    default: {
      const body = { collection, filter, multi: op === 'updateMany', upsert: opts.upsert === true };
      if (args[1] !== undefined) body.update = args[1];
      return { op, path: '/api/doc/update', body };
    }
  }
}

// ---- results: every runnable cell leaves one of these for the view and
// for the markdown references: {columns, rows, count} for a table, {text}
// for a message, and for Python also {stdout, stderr, code}.
export function nbDocColumns(docs) {
  const cols = [];
  const seen = new Set();
  for (const d of docs) {
    if (!nbIsObj(d)) continue;
    for (const k of Object.keys(d)) if (!seen.has(k)) { seen.add(k); cols.push(k); }
  }
  return cols;
}

export function nbDocsResult(docs) {
  const rows = docs.map((d) => (nbIsObj(d) ? d : { value: d }));
  return { columns: nbDocColumns(rows), rows, count: rows.length };
}

const nbPlural = (n, what) => `${n} ${what}(s)`;

// A document route's reply as the cell's result.
export function nbNoSQLResult(op, rep) {
  if (op === 'find' || op === 'findOne') return nbDocsResult(rep.documents || []);
  if (op === 'count' || op === 'countDocuments') return { text: nbPlural(rep.count ?? 0, 'document'), count: rep.count ?? 0 };
  if (op === 'insertOne' || op === 'insertMany') {
    const ids = rep.ids || [];
    return { text: `inserted ${nbPlural(ids.length, 'document')}`, ids, count: ids.length };
  }
  if (op === 'deleteMany') return { text: `deleted ${nbPlural(rep.deleted ?? 0, 'document')}`, count: rep.deleted ?? 0 };
  let t = `matched ${rep.matched ?? 0}, modified ${rep.modified ?? 0}`;
  if (rep.upsertedId) t += ', upserted ' + rep.upsertedId;
  return { text: t, count: rep.modified ?? 0 };
}

// The SQL route's reply; a document lookup ({"doc": text} rows) is opened
// into its documents.
export function nbSQLResult(rep) {
  let rows = rep.rows || [];
  let cols = rep.columns || [];
  // A query's rows come as lists in the columns' order; a cell's table and
  // its references read fields by name, so a name the answer repeats gets
  // the suffix "_1", "_2"… here (as DuckDB names such columns in a table).
  if (rows.some(Array.isArray)) {
    const taken = new Set();
    cols = cols.map((c) => {
      let name = c;
      for (let k = 1; taken.has(name); k++) name = `${c}_${k}`;
      taken.add(name);
      return name;
    });
    rows = rows.map((r) => (Array.isArray(r) ? Object.fromEntries(cols.map((c, i) => [c, r[i]])) : r));
  }
  if (cols.length === 1 && cols[0] === 'doc' && rows.every((r) => typeof r.doc === 'string')) {
    return nbDocsResult(rows.map((r) => {
      try {
        return JSON.parse(r.doc);
      } catch {
        return { doc: r.doc };
      }
    }));
  }
  return { columns: cols.length ? cols : nbDocColumns(rows), rows, count: rows.length };
}

// Python output as shown: the "data:" lines and result lines are for the
// page, not the reader.
export function nbShownOutput(text) {
  return String(text ?? '').split('\n').filter((l) => !l.startsWith('data:') && !l.startsWith('__QUORL_RESULT__')).join('\n');
}

// Splits the result line (the last one wins) off a program's output.
export function nbSplitResult(stdout) {
  let result;
  const keep = [];
  for (const l of String(stdout ?? '').split('\n')) {
    if (l.startsWith('__QUORL_RESULT__')) {
      try {
        result = JSON.parse(l.slice('__QUORL_RESULT__'.length));
      } catch {
        /* a broken result line is dropped */
      }
    } else keep.push(l);
  }
  return { text: keep.join('\n'), result };
}

// A Python reply ({stdout, stderr, code, result}) as the cell's result.
export function nbPyResult(rep) {
  const r = { stdout: rep.stdout ?? '', stderr: rep.stderr ?? '', code: rep.code ?? 0 };
  if (rep.result && Array.isArray(rep.result.rows)) {
    r.rows = rep.result.rows;
    r.columns = rep.result.columns || nbDocColumns(rep.result.rows);
    r.count = rep.result.count ?? rep.result.rows.length;
  }
  return r;
}

// The kernel output poll: 250 ms apart for the first 20, then 1 s.
export function nbPollDelay(polls) {
  return polls < 20 ? 250 : 1000;
}

// The browser program: the prelude with the page's origin and the cell's
// source put in as string literals, in one pass so that a source holding a
// placeholder word stays as it is.
export function nbProgram(prelude, origin, source) {
  return String(prelude).replace(/__QUORL_API_LITERAL__|__QUORL_SRC_LITERAL__/g,
    (w) => JSON.stringify(w === '__QUORL_API_LITERAL__' ? origin : source));
}

// ---- tables
const nbCellText = (v) => (v == null ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v));

export function nbTable(columns, rows, limit = Infinity) {
  const shown = rows.slice(0, limit);
  let h = '<table class="nbtable"><thead><tr>' + columns.map((c) => `<th>${esc(c)}</th>`).join('') + '</tr></thead><tbody>';
  for (const r of shown) h += '<tr>' + columns.map((c) => `<td>${esc(nbCellText(r == null ? null : r[c]))}</td>`).join('') + '</tr>';
  h += '</tbody></table>';
  if (rows.length > shown.length) h += `<div class="nbmore">… ${rows.length - shown.length} more row(s)</div>`;
  return h;
}

// ---- markdown references: {{ target [accessor] }}
// target: prev | above | cell(<n>) | a cell's name. `ctx.cells` are the
// notebook's cells ({type, name, result}); `ctx.at` the markdown cell's index.
function nbTarget(t, ctx) {
  const { cells, at } = ctx;
  if (t === 'prev' || t === 'above') {
    for (let i = at - 1; i >= 0; i--) if (cells[i].type !== 'md') return cells[i];
    return null;
  }
  const m = /^cell\(\s*(\d+)\s*\)$/.exec(t);
  if (m) return cells[Number(m[1]) - 1] || null;
  return cells.find((c) => c.name && c.name === t) || null;
}

const nbNumbers = (rows, col) => rows.map((r) => r && r[col]).filter((v) => typeof v === 'number' && Number.isFinite(v));
const nbRound6 = (x) => String(Math.round(x * 1e6) / 1e6);

// The value of one reference as markup, or null when it finds nothing.
export function nbRefValue(expr, ctx) {
  const e = expr.trim();
  const acc = /(?:^|\s+|\.)(table|count|cols|columns|stdout|stderr|code|rows\[\s*(\d+)\s*\]\.([\w$-]+)|value\(\s*(\d+)\s*,\s*"([^"]*)"\s*\)|(list|sum|avg|min|max)\(\s*"([^"]*)"\s*\))$/.exec(e);
  const target = acc ? e.slice(0, acc.index).trim() : e;
  const cell = nbTarget(target, ctx);
  const r = cell && cell.result;
  if (!r) return null;
  const rows = Array.isArray(r.rows) ? r.rows : null;
  const word = acc ? acc[1] : '';
  if (!word || word === 'table') {
    if (rows) return nbTable(r.columns || nbDocColumns(rows), rows, 50);
    if (r.text != null) return esc(r.text);
    if (r.stdout != null) return `<pre class="nbout">${esc(nbShownOutput(r.stdout))}</pre>`;
    return null;
  }
  if (word === 'count') return r.count != null ? esc(r.count) : rows ? esc(rows.length) : null;
  if (word === 'cols' || word === 'columns') return rows ? esc((r.columns || nbDocColumns(rows)).join(', ')) : null;
  if (word === 'stdout' || word === 'stderr' || word === 'code') return r[word] != null ? esc(word === 'stdout' ? nbShownOutput(r[word]) : r[word]) : null;
  if (!rows) return null;
  if (acc[2] != null || acc[4] != null) {
    const row = rows[Number(acc[2] ?? acc[4])];
    const col = acc[3] ?? acc[5];
    if (!row || !(col in row)) return null;
    return esc(nbCellText(row[col]));
  }
  const fn = acc[6];
  const col = acc[7];
  if (fn === 'list') return esc(rows.map((x) => nbCellText(x && x[col])).join(', '));
  const xs = nbNumbers(rows, col);
  if (!xs.length) return null;
  if (fn === 'sum') return nbRound6(xs.reduce((s, x) => s + x, 0));
  if (fn === 'avg') return nbRound6(xs.reduce((s, x) => s + x, 0) / xs.length);
  if (fn === 'min') return nbRound6(Math.min(...xs));
  return nbRound6(Math.max(...xs));
}

// ---- markdown: headings (levels past 3 as 3), bullet lists, fenced code,
// inline code, bold, italics, links (only http and https targets become
// links, opened in a new tab); every other text escaped.
function nbInline(text, ctx, refs) {
  // References first, each kept out of the escaping by a stand-in made of
  // characters that escaping leaves alone and no markdown rule touches.
  let s = String(text).replace(/\{\{([\s\S]*?)\}\}/g, (all, expr) => {
    const v = ctx ? nbRefValue(expr, ctx) : null;
    refs.push(v == null ? esc('«' + expr.trim() + '»') : v);
    return `\u0000${refs.length - 1}\u0000`;
  });
  const codes = [];
  s = s.replace(/`([^`]+)`/g, (all, c) => {
    codes.push(`<code>${esc(c)}</code>`);
    return `\u0001${codes.length - 1}\u0001`;
  });
  const links = [];
  s = s.replace(/\[([^\]]*)\]\(([^)\s]*)\)/g, (all, label, href) => {
    if (!/^https?:\/\//i.test(href)) return all;
    links.push([label, href]);
    return `\u0002${links.length - 1}\u0002`;
  });
  s = esc(s);
  const emph = (t) => t.replace(/\*\*([^*]+)\*\*/g, '<b>$1</b>').replace(/__([^_]+)__/g, '<b>$1</b>')
    .replace(/\*([^*\s][^*]*)\*/g, '<i>$1</i>').replace(/(^|[^\w])_([^_\s][^_]*)_(?!\w)/g, '$1<i>$2</i>');
  s = emph(s);
  s = s.replace(/\u0002(\d+)\u0002/g, (all, i) => {
    const [label, href] = links[Number(i)];
    return `<a href="${esc(href)}" target="_blank" rel="noopener noreferrer">${emph(esc(label))}</a>`;
  });
  s = s.replace(/\u0001(\d+)\u0001/g, (all, i) => codes[Number(i)]);
  return s;
}

export function nbMarkdown(text, ctx = null) {
  const lines = String(text ?? '').replace(/\u0000|\u0001|\u0002/g, '').split('\n');
  const out = [];
  const refs = [];
  let list = false;
  let para = [];
  const flushPara = () => {
    if (para.length) out.push('<p>' + nbInline(para.join(' '), ctx, refs) + '</p>');
    para = [];
  };
  const closeList = () => {
    if (list) out.push('</ul>');
    list = false;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (/^\s*```/.test(line)) {
      flushPara();
      closeList();
      const body = [];
      for (i++; i < lines.length && !/^\s*```/.test(lines[i]); i++) body.push(lines[i]);
      out.push('<pre class="nbcode">' + esc(body.join('\n')) + '</pre>');
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      flushPara();
      closeList();
      const n = Math.min(h[1].length, 3);
      out.push(`<h${n}>${nbInline(h[2], ctx, refs)}</h${n}>`);
      continue;
    }
    const b = /^\s*[-*+]\s+(.*)$/.exec(line);
    if (b) {
      flushPara();
      if (!list) out.push('<ul>');
      list = true;
      out.push('<li>' + nbInline(b[1], ctx, refs) + '</li>');
      continue;
    }
    if (line.trim() === '') {
      flushPara();
      closeList();
      continue;
    }
    closeList();
    para.push(line);
  }
  flushPara();
  closeList();
  return out.join('\n').replace(/\u0000(\d+)\u0000/g, (all, i) => refs[Number(i)]);
}
