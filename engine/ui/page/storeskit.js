// Pure helpers of the Stores tab: the words and figures it shows for
// manifests, checks, jobs, deletions and queries, and the lineage layout.
// No page, no network, no clock of their own.
import { humanBytes } from './util.js';

// A whole number with comma thousands separators.
export function stCommas(n) {
  const v = Math.trunc(Number(n) || 0);
  const s = String(Math.abs(v)).replace(/\B(?=(\d{3})+(?!\d))/g, ',');
  return v < 0 ? '-' + s : s;
}

// The expected files of a point query: whole numbers plain, else one decimal.
export function stReads(r) {
  const v = Number(r) || 0;
  return Number.isInteger(v) ? String(v) : v.toFixed(1);
}

const ST_VERDICTS = ['excellent', 'useful', 'weak', 'none'];

// The verdict's class: its first word ("none — ranges span the table" is "none").
export function stVerdictClass(verdict) {
  const w = String(verdict || '').split(/[\s—]/)[0];
  return ST_VERDICTS.includes(w) ? w : 'none';
}

// One line over a manifest's prune verdicts: how many columns got each
// verdict, best first, and the column a point query reads the fewest files
// on. A manifest without statistics prunes nothing.
export function stVerdictSummary(columns) {
  const cols = Array.isArray(columns) ? columns : [];
  if (!cols.length) return 'no column ranges recorded: every query reads every file';
  const n = Object.fromEntries(ST_VERDICTS.map((v) => [v, 0]));
  for (const c of cols) n[stVerdictClass(c.verdict)]++;
  const counts = ST_VERDICTS.filter((v) => n[v]).map((v) => `${n[v]} ${v}`).join(' · ');
  let best = cols[0];
  for (const c of cols) {
    const r = Number(c.reads);
    const b = Number(best.reads);
    if (r < b || (r === b && String(c.column) < String(best.column))) best = c;
  }
  return `${counts} — best: ${best.column} (${stReads(best.reads)} of ${best.total} file(s))`;
}

// What a manifest says of itself: files, rows and bytes.
export function stManifestLine(m) {
  return `${stCommas(m.members)} file(s) · ${stCommas(m.rows)} row(s) · ${humanBytes(m.bytes)}`;
}

// How a derived dataset was cut, or '' for a source; a source recorded
// without a name bears the dataset's own.
export function stDerivedLine(d, name = '') {
  if (!d || !d.sourceRoot) return '';
  let s = `cut from ${d.sourceName || name} under ${d.sourceRoot}`;
  if (d.by) s += ` by ${d.by}`;
  s += ` at ${stCommas(d.sourceRows)} row(s)`;
  if (d.keysPath) s += ` · keys ${d.keysPath}`;
  return s;
}

// How much of the library table of the same name a dataset mirrors, or ''.
export function stMirrorLine(c) {
  if (!c || !c.table) return '';
  let s = `mirrors ${Number(c.percent || 0).toFixed(1)}% of table ${c.table} (${stCommas(c.datasetRows)} of ${stCommas(c.tableRows)} row(s)`;
  if (c.unheld) s += `; ${stCommas(c.unheld)} of ${stCommas(c.tableMembers)} member(s) not held here`;
  return s + ')';
}

// The answer of a check in words; `kind` is the message line's class.
export function stCheckText(r) {
  const stale = Array.isArray(r.stale) ? r.stale : [];
  if (stale.length) {
    const first = stale.slice(0, 3).join(', ') + (stale.length > 3 ? ', …' : '');
    return { kind: 'warn', text: `${stale.length} of ${r.members} member file(s) changed since the analysis: ${first} — analyse again` };
  }
  if (r.sourceUnreadable) return { kind: 'warn', text: `all ${r.members} member file(s) match; the source ${r.sourceUnreadable} cannot be read` };
  if (r.sourceChanged) {
    return { kind: 'warn',
      text: `all ${r.members} member file(s) match; the source moved since the cut: ${stCommas(r.cutAt)} row(s) then, ${stCommas(r.sourceNow)} now` };
  }
  return { kind: 'ok', text: `all ${r.members} member file(s) match the data` };
}

// The action of a store job's key ("store:" + action + ":" + root + ":" + into);
// '' for a key that names no store job.
export function stJobAction(key) {
  const m = /^store:([a-z]+):/.exec(String(key || ''));
  return m ? m[1] : '';
}

// The root a finished job adds to the list: the target of a copy, cluster or
// extract when one was given.
export function stJobTarget(action, into) {
  const t = String(into || '').trim();
  return ['copy', 'cluster', 'extract'].includes(action) ? t : '';
}

// A store job's line from its record at `now` (Unix milliseconds):
// {state, text, fraction (null without a per-file count), cancellable}.
export function stJobView(action, job, now) {
  const secs = (Math.max(0, now - (Number(job.startedAt) || now)) / 1000).toFixed(1);
  if (job.status === 'running') {
    const total = Number(job.total) || 0;
    const done = Number(job.done) || 0;
    if (total > 1) {
      return { state: 'running', text: `${action} ${done}/${total} files · ${secs}s`, fraction: Math.min(1, done / total),
        cancellable: !!job.cancellable };
    }
    return { state: 'running', text: `${action} running… ${secs}s (no per-file count — one statement)`, fraction: null,
      cancellable: !!job.cancellable };
  }
  if (job.status === 'error') return { state: 'error', text: `${action}: ${job.error || 'failed'}`, fraction: null, cancellable: false };
  return { state: 'done', text: `${action}: ${job.note || 'done'} · ${secs}s`, fraction: null, cancellable: false };
}

// The confirmation after a deletion's dry run.
export function stDeleteQuestion(dry) {
  return `Delete ${stCommas(dry.files)} file(s), ${humanBytes(dry.bytes)}, under ${dry.root} (${dry.how})? ` +
    'This cannot be undone. To stop listing the store and keep its data, remove the root from the list instead.';
}

export const ST_SHOWN_ROWS = 200;

// The note under a store query's result: files read, what the requests
// cost when they were counted, and how many rows are shown.
export function stQueryNote(r) {
  const rows = Array.isArray(r.rows) ? r.rows.length : 0;
  let s = `read ${r.filesRead} of ${r.filesTotal} file(s)`;
  if (r.cost) s += ` · ${stCommas(r.cost.requests)} request(s), ${humanBytes(r.cost.bytes)}`;
  s += rows > ST_SHOWN_ROWS ? ` · showing ${ST_SHOWN_ROWS} of ${rows} rows` : ` · ${rows} row(s)`;
  return s;
}

// The result's columns: the reply's, else the keys of the first row.
export function stQueryColumns(r) {
  if (Array.isArray(r.columns) && r.columns.length) return r.columns;
  return Array.isArray(r.rows) && r.rows.length ? Object.keys(r.rows[0]) : [];
}

// A query that reads a whole dataset, its name quoted as an identifier.
export function stQueryOf(name) {
  return `SELECT * FROM "${String(name).replace(/"/g, '""')}"`;
}

export const ST_BOX = { w: 230, h: 62, gapX: 90, gapY: 22, margin: 20 };

// The lineage drawing: datasets left to right by their distance from a
// source (the longest chain of derivations leading to them), each column in
// key order. Returns {boxes, links, loose, width, height}: a box per node
// with its place and whether it is behind (a derivation into it is behind),
// a link per edge whose two ends are listed, and the number of edges that
// point at a dataset the graph does not list.
export function stLineageLayout(nodes, edges) {
  const list = Array.isArray(nodes) ? nodes : [];
  const rels = Array.isArray(edges) ? edges : [];
  const at = new Map(list.map((n, i) => [n.key, i]));
  const depth = list.map(() => 0);
  const known = rels.filter((e) => at.has(e.from) && at.has(e.to) && e.from !== e.to);
  // Longest path by relaxation; as many passes as nodes bounds a cycle.
  for (let pass = 0; pass < list.length; pass++) {
    let moved = false;
    for (const e of known) {
      const d = depth[at.get(e.from)] + 1;
      if (d > depth[at.get(e.to)]) {
        depth[at.get(e.to)] = Math.min(d, list.length);
        moved = true;
      }
    }
    if (!moved) break;
  }
  const behind = new Set(rels.filter((e) => e.behind).map((e) => e.to));
  const rows = new Map();
  const order = list.map((n, i) => i).sort((a, b) => depth[a] - depth[b] || (list[a].key < list[b].key ? -1 : list[a].key > list[b].key ? 1 : 0));
  const boxes = new Array(list.length);
  let width = 0;
  let height = 0;
  for (const i of order) {
    const row = rows.get(depth[i]) || 0;
    rows.set(depth[i], row + 1);
    const x = ST_BOX.margin + depth[i] * (ST_BOX.w + ST_BOX.gapX);
    const y = ST_BOX.margin + row * (ST_BOX.h + ST_BOX.gapY);
    boxes[i] = { ...list[i], x, y, depth: depth[i], behind: behind.has(list[i].key) };
    width = Math.max(width, x + ST_BOX.w + ST_BOX.margin);
    height = Math.max(height, y + ST_BOX.h + ST_BOX.margin);
  }
  const links = known.map((e) => {
    const a = boxes[at.get(e.from)];
    const b = boxes[at.get(e.to)];
    return { ...e, x1: a.x + ST_BOX.w, y1: a.y + ST_BOX.h / 2, x2: b.x, y2: b.y + ST_BOX.h / 2 };
  });
  return { boxes, links, loose: rels.length - known.length, width, height };
}
