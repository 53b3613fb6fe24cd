// Pure helpers of the Data tab: the rail's databases, badges, field shapes,
// result columns, CSV and JSON export, the filter builder, recent queries,
// the browser's saved filters and the entity-relationship view's boxes,
// arrows, joins and layout. No page, no network, no clock.

// ---- the rail

// The databases to list first: null when every entity lies in "main" (the
// rail then shows Tables and Collections directly), else "main" first and
// the rest by name.
export function dataDatabases(tables, collections) {
  const names = new Set(['main']);
  let other = false;
  for (const e of [...tables, ...collections]) {
    const db = e.database || 'main';
    names.add(db);
    if (db !== 'main') other = true;
  }
  if (!other) return null;
  return ['main', ...[...names].filter((n) => n !== 'main').sort()];
}

// A table's name as the rail shows it: without its ".table" ending.
export function dataTableLabel(name) {
  return String(name).endsWith('.table') ? String(name).slice(0, -6) : String(name);
}

// The marks a table row earns: an oversized manifest, a lane target's union
// table, one lane's stripe.
export function dataBadges(row) {
  const out = [];
  if (row.oversized) out.push({ cls: 'big', text: 'oversized manifest', title: `manifest of ${row.manifestBytes} bytes is over the listing cap` });
  if (row.union) out.push({ cls: 'union', text: `union of ${(row.stripes || []).length} lane(s)`, title: String(row.union) });
  if (row.stripeOf) out.push({ cls: 'stripe', text: 'lane stripe', title: 'one lane of ' + row.stripeOf });
  return out;
}

// ---- documents

// The shape's type name of a value.
export function dataShapeType(v) {
  if (v === null || v === undefined) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'number') return Number.isInteger(v) ? 'int' : 'float';
  if (typeof v === 'string') return 'string';
  if (typeof v === 'boolean') return 'boolean';
  return 'object';
}

// A value shown as an example: a text cut to 44 characters, an array or an
// object cut to its first three elements or keys.
export function dataShapeExample(v) {
  if (typeof v === 'string') return v.length > 44 ? v.slice(0, 44) + '…' : v;
  if (Array.isArray(v)) return JSON.stringify(v.slice(0, 3)) + (v.length > 3 ? '…' : '');
  if (v && typeof v === 'object') {
    const keys = Object.keys(v);
    const head = Object.fromEntries(keys.slice(0, 3).map((k) => [k, v[k]]));
    return JSON.stringify(head) + (keys.length > 3 ? '…' : '');
  }
  return JSON.stringify(v);
}

// The field shape of sampled documents: each top-level field in first-seen
// order with the types seen, the share of the documents that hold it and
// its first non-null value as an example.
export function dataFieldShape(docs) {
  const fields = new Map();
  const list = docs.filter((d) => d && typeof d === 'object' && !Array.isArray(d));
  for (const d of list) {
    for (const [k, v] of Object.entries(d)) {
      if (!fields.has(k)) fields.set(k, { name: k, types: [], held: 0, example: undefined });
      const f = fields.get(k);
      f.held++;
      const t = dataShapeType(v);
      if (!f.types.includes(t)) f.types.push(t);
      if (f.example === undefined && v !== null && v !== undefined) f.example = v;
    }
  }
  return [...fields.values()].map((f) => ({
    name: f.name,
    types: f.types,
    share: list.length ? f.held / list.length : 0,
    example: f.example === undefined ? '' : dataShapeExample(f.example),
  }));
}

// The columns of documents: the union of their top-level keys, first seen
// first.
export function dataDocColumns(docs) {
  const seen = new Set();
  for (const d of docs) if (d && typeof d === 'object' && !Array.isArray(d)) for (const k of Object.keys(d)) seen.add(k);
  return [...seen];
}

// The documents of a collection query, parsed from their "doc" texts (a
// text that does not parse is kept as it is).
export function dataDocsOfRows(rows) {
  return (rows || []).map((r) => {
    const t = r && r.doc;
    if (typeof t !== 'string') return t ?? null;
    try {
      return JSON.parse(t);
    } catch {
      return t;
    }
  });
}

// A number kept as the text DuckDB printed (see exactJSON), or null.
export function dataRawNumber(v) {
  return v !== null && typeof v === 'object' && typeof JSON.isRawJSON === 'function' && JSON.isRawJSON(v)
    ? v.rawJSON : null;
}

// The reply of the query box read with every number as DuckDB printed it:
// one that a JavaScript number would change (beyond 2^53, a HUGEINT, a
// DECIMAL's trailing zeros) stays its own text, which JSON.stringify writes
// back unchanged, through the browser's own parser (a reviver that sees
// each number's source).
export function exactJSON(text) {
  return JSON.parse(text, (key, value, context) => {
    if (typeof value !== 'number' || !context || typeof context.source !== 'string') return value;
    return String(value) === context.source ? value : JSON.rawJSON(context.source);
  });
}

// A cell as the result table shows it.
export function dataCellText(v) {
  if (v === null || v === undefined) return '';
  const raw = dataRawNumber(v);
  if (raw !== null) return raw;
  if (typeof v === 'object') return JSON.stringify(v);
  return String(v);
}

// ---- export

// One CSV cell: objects as JSON; quoted, inner quotes doubled, when it holds
// a double quote, a comma, a carriage return or a line feed.
export function dataCsvCell(v) {
  const s = dataCellText(v);
  return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}

// The CSV text of a result (rows as lists in the columns' order): a header
// line and one line per row, each ended by CR LF.
export function dataToCSV(columns, rows) {
  const lines = [columns.map(dataCsvCell).join(',')];
  for (const r of rows) lines.push(columns.map((c, i) => dataCsvCell(r == null ? null : r[i])).join(','));
  return lines.map((l) => l + '\r\n').join('');
}

// The JSON export of a query's answer: one object per row, indented by two
// spaces, its keys the columns in order; a name the answer repeats is
// written again, as DuckDB's own JSON output writes it, so no column is
// lost or renamed. Numbers kept as DuckDB's text are written as that text.
export function dataToJSON(columns, rows) {
  if (!rows.length) return '[]';
  const value = (v) => JSON.stringify(v === undefined ? null : v, null, 2).replace(/\n/g, '\n    ');
  const objs = rows.map((r) => '  {' + (columns.length
    ? '\n' + columns.map((c, i) => `    ${JSON.stringify(c)}: ${value(r == null ? null : r[i])}`).join(',\n') + '\n  }'
    : '}'));
  return '[\n' + objs.join(',\n') + '\n]';
}

// A collection's documents as the result table holds them: the columns
// found in the documents, and each document as a list in their order.
export function dataDocTable(docs) {
  const columns = dataDocColumns(docs);
  const rows = docs.map((d) => columns.map((c) => (d !== null && typeof d === 'object' && !Array.isArray(d) ? d[c] : undefined)));
  return { columns, rows };
}

// A download's name after the table or collection: characters other than
// letters, digits, ".", "_" and "-" become "_".
export function dataExportName(name, ext) {
  return String(name || 'result').replace(/[^A-Za-z0-9._-]/g, '_') + '.' + ext;
}

// ---- the filter builder

export const DATA_OPERATORS = ['=', '≠', '>', '≥', '<', '≤', 'in', 'contains', 'regex', 'exists'];
const DATA_OP_KEYS = { '≠': '$ne', '>': '$gt', '≥': '$gte', '<': '$lt', '≤': '$lte', contains: '$contains', regex: '$regex' };

// A typed value: true, false, null, a number (an optional minus, digits, an
// optional fraction), a text in double quotes (quotes removed), else the
// text itself.
export function dataReadValue(text) {
  const s = String(text ?? '').trim();
  if (s === 'true') return true;
  if (s === 'false') return false;
  if (s === 'null') return null;
  if (/^-?\d+(\.\d+)?$/.test(s)) return Number(s);
  if (s.length >= 2 && s.startsWith('"') && s.endsWith('"')) return s.slice(1, -1);
  return s;
}

// One condition as [field, what the field must match].
export function dataCondition(field, op, text) {
  if (op === '=') return [field, dataReadValue(text)];
  if (op === 'in') return [field, { $in: String(text ?? '').split(',').map(dataReadValue) }];
  if (op === 'exists') return [field, { $exists: dataReadValue(text) === true }];
  if (!(op in DATA_OP_KEYS)) throw new Error('unknown operator ' + op);
  return [field, { [DATA_OP_KEYS[op]]: dataReadValue(text) }];
}

const dataIsOps = (v) => v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v).every((k) => k.startsWith('$'));

// A group's conditions as one object (two operator conditions on one field
// share its object); conditions without a field are left out.
export function dataGroupObject(conds) {
  const out = {};
  for (const c of conds) {
    const field = String(c.field ?? '').trim();
    if (!field) continue;
    const [, want] = dataCondition(field, c.op, c.value);
    out[field] = dataIsOps(out[field]) && dataIsOps(want) ? { ...out[field], ...want } : want;
  }
  return out;
}

// The builder's filter: each non-empty group one object (a negated one
// wrapped in $not); one group is the filter itself, several are joined
// under $and or $or.
export function dataBuiltFilter(groups, join = 'and') {
  const parts = [];
  for (const g of groups) {
    const o = dataGroupObject(g.conds || []);
    if (!Object.keys(o).length) continue;
    parts.push(g.not ? { $not: o } : o);
  }
  if (!parts.length) return {};
  if (parts.length === 1) return parts[0];
  return { [join === 'or' ? '$or' : '$and']: parts };
}

// ---- recent queries

export const DATA_RECENT_MAX = 20;

// The label of a recent query: a collection's with its name in square
// brackets; cut at 52 characters.
export function dataRecentLabel(q) {
  const text = String(q.text).replace(/\s+/g, ' ').trim();
  const label = q.kind === 'collection' ? `[${q.target}] ${text}` : text;
  return label.length > 52 ? label.slice(0, 52) + '…' : label;
}

// The list after running q: q in front, a repeat moved there, at most 20.
export function dataPushRecent(list, q) {
  const same = (a) => a.kind === q.kind && a.target === q.target && a.text === q.text;
  return [q, ...list.filter((a) => !same(a))].slice(0, DATA_RECENT_MAX);
}

// ---- saved filters kept in the browser ("quorl.filters.v1": collection
// name → list of {name, filter})

export function dataReadLocalFilters(text) {
  try {
    const v = JSON.parse(text || '{}');
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function dataLocalFiltersOf(store, coll) {
  const list = Array.isArray(store[coll]) ? store[coll] : [];
  return list.filter((f) => f && typeof f.name === 'string').map((f) => ({ name: f.name, filter: String(f.filter ?? '{}') }));
}

// The store with a filter saved (the same name replaced) or deleted.
export function dataWithLocalFilter(store, coll, name, filter) {
  const list = dataLocalFiltersOf(store, coll).filter((f) => f.name !== name);
  list.push({ name, filter });
  list.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  return { ...store, [coll]: list };
}

export function dataWithoutLocalFilter(store, coll, name) {
  const list = dataLocalFiltersOf(store, coll).filter((f) => f.name !== name);
  const out = { ...store, [coll]: list };
  if (!list.length) delete out[coll];
  return out;
}

// ---- memory recall

export function dataRecallRow(d) {
  const text = String(d.text ?? '');
  const sim = typeof d.similarity === 'number' ? d.similarity : null;
  return {
    sim: sim == null ? '' : sim.toFixed(3),
    bar: sim == null ? 0 : Math.max(0, Math.min(1, sim)),
    id: d._id ?? '',
    agent: d.agent ?? '',
    kind: d.kind ?? '',
    ts: d.ts ?? '',
    text: text.length > 120 ? text.slice(0, 120) + '…' : text,
  };
}

// ---- the entity-relationship view

const ERD_ENGINE_EXACT = new Set(['pipelines', 'subscribers_grants']);

// Collections the engine keeps for itself, drawn only when asked.
export function erdEngineCollection(name) {
  const n = String(name);
  return n.startsWith('_') || ERD_ENGINE_EXACT.has(n) || n.startsWith('pipelines_cursors') || n.includes('_probe_');
}

// A column's type by the first non-null value seen.
export function erdType(v) {
  if (v === null || v === undefined) return 'null';
  if (Array.isArray(v)) return 'array';
  if (typeof v === 'object') return 'object';
  if (typeof v === 'number') return Number.isInteger(v) ? 'integer' : 'number';
  if (typeof v === 'string') return 'text';
  if (typeof v === 'boolean') return 'boolean';
  return 'text';
}

const ERD_COLL_BASE = [['_id', 'text'], ['_ts', 'bigint'], ['_deleted', 'boolean'], ['doc', 'json']];

// A collection's columns: the stored ones, then the fields of its sample,
// each typed by the first non-null value.
export function erdCollectionColumns(docs) {
  const cols = ERD_COLL_BASE.map(([name, type]) => ({ name, type }));
  const at = new Map(cols.map((c, i) => [c.name, i]));
  for (const d of docs || []) {
    if (!d || typeof d !== 'object' || Array.isArray(d)) continue;
    for (const [k, v] of Object.entries(d)) {
      if (!at.has(k)) {
        at.set(k, cols.length);
        cols.push({ name: k, type: 'null' });
      }
      const c = cols[at.get(k)];
      if (c.type === 'null' && v !== null && v !== undefined && at.get(k) >= ERD_COLL_BASE.length) c.type = erdType(v);
    }
  }
  return cols;
}

export const ERD_BOX = { width: 230, maxCols: 18, line: 16, head: 30, foot: 8 };

// The height of a box: 30 + 16 per shown column (+ 16 for "more") + 8.
export function erdBoxHeight(columns) {
  const shown = Math.min(columns, ERD_BOX.maxCols);
  return ERD_BOX.head + ERD_BOX.line * shown + (columns > ERD_BOX.maxCols ? ERD_BOX.line : 0) + ERD_BOX.foot;
}

// Arrows of the stored pipelines: from every source step's
// collection or table to every target step's, except to itself, labelled
// with the pipeline's name. Only between drawn boxes.
export function erdFlows(specDocs, boxNames) {
  const have = new Set(boxNames);
  const out = [];
  for (const d of specDocs || []) {
    const spec = d && d.spec && typeof d.spec === 'object' ? d.spec : null;
    if (!spec) continue;
    const name = String(spec.name || d._id || '');
    const ends = (type) => (spec.nodes || []).filter((n) => n && n.type === type)
      .map((n) => String((n.attrs && (n.attrs.collection || n.attrs.table)) || '')).filter(Boolean);
    for (const from of ends('source')) {
      for (const to of ends('target')) {
        if (from === to || !have.has(from) || !have.has(to)) continue;
        if (!out.some((f) => f.from === from && f.to === to && f.label === name)) out.push({ from, to, label: name });
      }
    }
  }
  return out;
}

const ERD_GENERIC = new Set(['_id', '_ts', '_deleted', 'doc', 'id', 'ts', 'name', 'status', 'description', 'kind', 'type',
  'value', 'count', 'seq', 'created', 'updated', 'time', 'date', 'text', 'key']);

// Inferred joins: a column name shared by 2 to 6 boxes, other than the
// stored and generic names, joins each pair of them; one line per pair,
// labelled with every name they share.
export function erdJoins(boxes) {
  const holders = new Map();
  for (const b of boxes) {
    for (const c of new Set(b.columns.map((col) => col.name))) {
      if (ERD_GENERIC.has(c)) continue;
      if (!holders.has(c)) holders.set(c, []);
      holders.get(c).push(b.name);
    }
  }
  const pairs = new Map();
  for (const [col, names] of holders) {
    if (names.length < 2 || names.length > 6) continue;
    for (let i = 0; i < names.length; i++) {
      for (let j = i + 1; j < names.length; j++) {
        const key = names[i] + '\u0000' + names[j];
        if (!pairs.has(key)) pairs.set(key, { a: names[i], b: names[j], names: [] });
        pairs.get(key).names.push(col);
      }
    }
  }
  return [...pairs.values()].map((p) => ({ a: p.a, b: p.b, label: p.names.join(', ') }));
}

// Box positions: depths from six passes over the flows; boxes on a flow in
// columns by depth, the rest in a last column 40 further right that wraps
// 260 on whenever the next box would pass y = 900. Columns start at x = 20,
// boxes at y = 20, 24 apart; a column is its widest box plus 90 after the
// previous one. Kept positions (dragged by the user) win.
export function erdLayout(boxes, flows, kept = {}) {
  const depth = new Map(boxes.map((b) => [b.name, 0]));
  for (let pass = 0; pass < 6; pass++) {
    for (const f of flows) {
      if (!depth.has(f.from) || !depth.has(f.to)) continue;
      const want = depth.get(f.from) + 1;
      if (depth.get(f.to) < want) depth.set(f.to, want);
    }
  }
  const onFlow = new Set();
  for (const f of flows) {
    if (depth.has(f.from) && depth.has(f.to)) {
      onFlow.add(f.from);
      onFlow.add(f.to);
    }
  }
  const columns = new Map();
  for (const b of boxes) {
    if (!onFlow.has(b.name)) continue;
    const d = depth.get(b.name);
    if (!columns.has(d)) columns.set(d, []);
    columns.get(d).push(b);
  }
  const pos = {};
  let x = 20;
  for (const d of [...columns.keys()].sort((a, b) => a - b)) {
    let y = 20;
    let widest = 0;
    for (const b of columns.get(d)) {
      pos[b.name] = { x, y };
      y += b.height + 24;
      widest = Math.max(widest, b.width);
    }
    x += widest + 90;
  }
  // The rest stand apart from the flows, in a column of their own.
  if (columns.size) x += 40;
  let y = 20;
  for (const b of boxes) {
    if (onFlow.has(b.name)) continue;
    if (y > 20 && y + b.height > 900) {
      x += 260;
      y = 20;
    }
    pos[b.name] = { x, y };
    y += b.height + 24;
  }
  for (const b of boxes) {
    const k = kept[b.name];
    if (k && Number.isFinite(k.x) && Number.isFinite(k.y)) pos[b.name] = { x: k.x, y: k.y };
  }
  return pos;
}
