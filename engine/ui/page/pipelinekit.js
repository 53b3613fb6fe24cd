// Pure helpers of the Pipelines tab: the step kinds and their forms, the
// designer's graph and the stored document, wiring rules, the address, the
// manage view's state filter and the capacity estimate. No page, no
// network, no clock of their own.

// The 19 step kinds in palette order, with their ports.
export const PL_TYPES = [
  ['source', false, true], ['filter', true, true], ['rename', true, true], ['select', true, true],
  ['coerce', true, true], ['compute', true, true], ['mask', true, true], ['route', true, true],
  ['sample', true, true], ['dedupe', true, true], ['set', true, true], ['extract', true, true],
  ['explode', true, true], ['enrich', true, true], ['rollup', true, true], ['command', true, true],
  ['model', true, true], ['decide', true, true], ['target', true, false],
].map(([type, hasIn, hasOut]) => ({ type, in: hasIn, out: hasOut }));

export function plPorts(type) {
  return PL_TYPES.find((t) => t.type === type) || null;
}

// The three views of the tab and their labels.
export const PL_VIEWS = [['manage', 'Manage'], ['design', 'Design'], ['history', 'History']];

// Property forms. kind: "text" (one line), "lines" (one entry per line),
// "select" (fixed options, the first the default), "choice" (free text
// offered names from the node: collections, tables, roots, manifests,
// models).
const plTextField = (key, label, extra = {}) => ({ key, label, kind: 'text', ...extra });
const plLinesField = (key, label, hint = '') => ({ key, label, kind: 'lines', hint });
const plSelectField = (key, label, options) => ({ key, label, kind: 'select', options });
const plChoiceField = (key, label, choices) => ({ key, label, kind: 'choice', choices });
const PL_DLQ = plChoiceField('dlq', 'dead-letter collection', 'collections');

export const PL_FORMS = {
  source: [plTextField('library', 'library (blank: this one)'), plSelectField('type', 'type', ['collection', 'table', 'store']),
    plChoiceField('collection', 'name', 'sources'), plChoiceField('store', 'dataset root', 'roots'), plTextField('cursorField', 'cursor column'),
    plTextField('idField', 'id column'), plTextField('group', 'group pattern'), plTextField('partition', 'partition field'), plTextField('shards', 'lanes')],
  filter: [plTextField('field', 'field'), plSelectField('op', 'op', ['==', '!=', '>', '<', '>=', '<=', 'contains', 'regex']),
    plTextField('value', 'value'), plTextField('logic', 'free predicate (SQL)')],
  rename: [plLinesField('pairs', 'pairs', 'from -> to')],
  select: [plSelectField('mode', 'mode', ['keep', 'drop']), plTextField('fields', 'fields (comma-separated)')],
  coerce: [plTextField('field', 'field'), plSelectField('type', 'type', ['BIGINT', 'DOUBLE', 'VARCHAR', 'BOOLEAN', 'TIMESTAMP']),
    plSelectField('onfail', 'on failure', ['dead-letter', 'skip record', 'fail batch']), PL_DLQ],
  compute: [plTextField('field', 'field'), plTextField('expr', 'expression')],
  mask: [plTextField('field', 'field'), plSelectField('strategy', 'strategy', ['last 4', 'hash', 'redact', 'null'])],
  route: [plLinesField('routes', 'routes', 'name: field op value, or name: default')],
  sample: [plTextField('every', 'keep one in'), plTextField('fraction', 'or a fraction 0..1')],
  dedupe: [plTextField('field', 'key field (blank: _id)')],
  set: [plLinesField('pairs', 'pairs', 'field = value')],
  extract: [plLinesField('pairs', 'pairs', 'path -> field')],
  explode: [plTextField('field', 'array field'), plTextField('as', 'element field'), plTextField('index', 'position field')],
  enrich: [plChoiceField('collection', 'lookup collection', 'collections'), plTextField('key', 'key field'),
    plTextField('lookup', 'lookup field (blank: _id)'), plTextField('fields', 'fields (blank: all)'), plTextField('prefix', 'prefix'),
    plSelectField('onmiss', 'on no match', ['keep', 'drop', 'dead-letter']), PL_DLQ],
  rollup: [plTextField('group', 'group fields'), plLinesField('aggs', 'aggregates', 'name = expression')],
  command: [plTextField('command', 'command line'), plTextField('timeout', 'time-out (e.g. 60s)'), PL_DLQ],
  model: [plChoiceField('model', 'model', 'models'), plTextField('version', 'version (blank: latest)'),
    plLinesField('inputs', 'inputs', 'column = field'), plTextField('prefix', 'prefix'),
    plSelectField('onerror', 'on error', ['fail', 'dead-letter', 'keep']), PL_DLQ, plTextField('batch', 'rows per call'),
    plTextField('timeout', 'time-out')],
  decide: [plTextField('decision', 'decision'), plTextField('field', 'text field'), plTextField('prefix', 'prefix'), plTextField('head', 'head hash'),
    plSelectField('onabstain', 'on abstain', ['keep', 'escalate', 'drop', 'dead-letter']), PL_DLQ],
  target: [plSelectField('kind', 'kind', ['collection', 'table', 'store']), plChoiceField('collection', 'name', 'targets'),
    plChoiceField('store', 'store root', 'roots')],
};

// A fresh step id: the kind and the lowest number from 1 that no step uses.
export function plNewId(type, nodes) {
  const used = new Set(nodes.map((n) => n.id));
  let i = 1;
  while (used.has(type + i)) i++;
  return type + i;
}

// The route names of a route step's rules, in rule order.
export function plRouteNames(routes) {
  const out = [];
  for (const line of String(routes ?? '').split('\n')) {
    const at = line.indexOf(':');
    if (at < 0) continue;
    const name = line.slice(0, at).trim();
    if (name) out.push(name);
  }
  return out;
}

// Why a wire from one step to another cannot be drawn; "" when it can. A
// wire that would close a loop is refused: a pipeline is a DAG.
export function plLinkCheck(nodes, links, from, to) {
  const a = nodes.find((n) => n.id === from);
  const b = nodes.find((n) => n.id === to);
  if (!a || !b) return 'no such step';
  if (from === to) return 'a step cannot feed itself';
  if (!plPorts(a.type)?.out) return `a ${a.type} has no output`;
  if (!plPorts(b.type)?.in) return `a ${b.type} has no input`;
  if (links.some((l) => l.from === from && l.to === to)) return 'already wired';
  const seen = new Set([to]);
  const queue = [to];
  while (queue.length) {
    const id = queue.shift();
    if (id === from) return 'that wire would close a loop';
    for (const l of links) {
      if (l.from === id && !seen.has(l.to)) {
        seen.add(l.to);
        queue.push(l.to);
      }
    }
  }
  return '';
}

// The keys the designer owns; every other key of a loaded pipeline (steering,
// lanes, lane scaling) is carried through a save unchanged.
const PL_OWNED = new Set(['version', 'name', 'nodes', 'links', 'budget', 'realtime', 'pinStrict']);
const PL_BUDGET_TEXT = ['rssMax', 'priority', 'window'];

const plTrim = (v) => String(v ?? '').trim();

// The stored pipeline of a designer graph {name, nodes, links, budget, realtime,
// pinStrict, extras}: attribute values as text with empty ones left out,
// coordinates rounded, "port" only when set, the budget's set parts only.
export function plSpecFromGraph(g) {
  const spec = { ...(g.extras || {}) };
  spec.version = 1;
  spec.name = plTrim(g.name);
  spec.nodes = (g.nodes || []).map((n) => {
    const attrs = {};
    for (const [k, v] of Object.entries(n.attrs || {})) {
      const s = String(v ?? '');
      if (s.trim() !== '') attrs[k] = s;
    }
    return { id: n.id, type: n.type, x: Math.round(Number(n.x) || 0), y: Math.round(Number(n.y) || 0), attrs };
  });
  spec.links = (g.links || []).map((l) => (l.port ? { from: l.from, to: l.to, port: l.port } : { from: l.from, to: l.to }));
  const b = g.budget || {};
  const budget = {};
  const threads = Math.trunc(Number(plTrim(b.threads)));
  if (plTrim(b.threads) !== '' && Number.isFinite(threads) && threads !== 0) budget.threads = threads;
  for (const k of PL_BUDGET_TEXT) if (plTrim(b[k]) !== '') budget[k] = plTrim(b[k]);
  const rate = Number(plTrim(b.rate));
  if (plTrim(b.rate) !== '' && Number.isFinite(rate) && rate !== 0) budget.rate = rate;
  if (Object.keys(budget).length) spec.budget = budget; else delete spec.budget;
  if (g.realtime) spec.realtime = true; else delete spec.realtime;
  if (g.pinStrict) spec.pinStrict = true; else delete spec.pinStrict;
  return spec;
}

// The designer graph of a stored pipeline (the reverse of plSpecFromGraph).
export function plGraphFromSpec(spec) {
  const s = spec || {};
  const extras = {};
  for (const [k, v] of Object.entries(s)) if (!PL_OWNED.has(k)) extras[k] = v;
  const b = s.budget || {};
  const budget = {};
  for (const k of ['threads', ...PL_BUDGET_TEXT, 'rate']) budget[k] = b[k] == null || b[k] === 0 ? '' : String(b[k]);
  return {
    name: String(s.name ?? ''),
    nodes: (s.nodes || []).map((n) => ({ id: String(n.id ?? ''), type: String(n.type ?? ''), x: Number(n.x) || 0,
      y: Number(n.y) || 0, attrs: Object.fromEntries(Object.entries(n.attrs || {}).map(([k, v]) => [k, String(v ?? '')])) })),
    links: (s.links || []).map((l) => ({ from: String(l.from ?? ''), to: String(l.to ?? ''), port: String(l.port ?? '') })),
    budget,
    realtime: !!s.realtime,
    pinStrict: !!s.pinStrict,
    extras,
  };
}

// The stored document of a pipeline.
export function plSpecDoc(spec, nowMs) {
  return { _id: spec.name, kind: 'pipeline-spec', spec, ts: nowMs };
}

// Whether turning a target's kind from old to next asks first: a move
// between a table and a store leaves the rows landed meanwhile on one side.
export function plKindSwitchWarns(oldKind, nextKind) {
  const k = (v) => plTrim(v) || 'collection';
  const pair = new Set([k(oldKind), k(nextKind)]);
  return pair.size === 2 && pair.has('table') && pair.has('store');
}

// The tab's address after "#pipelines/": "<view>[/<name>]", the name
// percent-encoded so a name holding "/" survives.
export function plFragment(view, name = '') {
  return view + (name ? '/' + encodeURIComponent(name) : '');
}

export function plParseFragment(sub) {
  const s = String(sub ?? '');
  const at = s.indexOf('/');
  let view = at < 0 ? s : s.slice(0, at);
  let name = at < 0 ? '' : s.slice(at + 1);
  if (!PL_VIEWS.some(([v]) => v === view)) {
    view = 'manage';
    name = '';
  }
  try {
    name = decodeURIComponent(name);
  } catch {
    /* a name that is no valid escape stays as written */
  }
  return { view, name };
}

// ---- the manage view

export const PL_FILTERS = [['all', 'all states'], ['active', 'all but paused'], ['here', 'on this node'],
  ['running', 'streaming / running'], ['standby', 'standing by'], ['paused', 'paused'],
  ['parked', 'parked / failed']];

const PL_RUNNING = new Set(['running', 'streaming']);
const PL_PARKED = new Set(['parked', 'failed', 'error']);

// What the node and the fleet say of one pipeline (or lane) name: the
// serve daemon here first, then the first peer that advertises it.
// {status, owner, here, live} with live the runner's figures or null.
export function plLiveOf(name, placement, state = '') {
  const self = (placement && placement.self) || {};
  const daemon = self.daemon || null;
  let live = null;
  let owner = '';
  let here = false;
  const mine = daemon && Array.isArray(daemon.pipelines) ? daemon.pipelines.find((p) => p && p.name === name) : null;
  if (mine) {
    live = { status: mine.status || '', lastPass: mine.lastPass || 0, inRate: mine.inRate || 0,
      outRate: mine.outRate || 0, lagMs: Math.trunc(mine.p50Ms || 0), cpuCores: mine.cpuCores || 0,
      cpuMsPerDoc: mine.cpuMsPerDoc || 0, rows: mine.rows || 0, lastErr: mine.lastErr || '' };
    owner = mine.owner || self.name || '';
    here = true;
  } else {
    for (const p of (placement && placement.peers) || []) {
      const g = p && p.res && p.res.pipes ? p.res.pipes[name] : null;
      if (!g) continue;
      live = { status: g.status || '', lastPass: g.lastPass || 0, inRate: g.inRate || 0, outRate: g.outRate || 0,
        lagMs: g.lagMs || 0, cpuCores: g.cpuCores || 0, cpuMsPerDoc: g.cpuMsPerDoc || 0, rows: g.rows || 0, lastErr: '' };
      owner = p.name || String(p.node_id || '').slice(0, 12);
      break;
    }
  }
  let status;
  if (state === 'paused') status = 'paused';
  else if (live && live.status) status = live.status;
  else status = 'idle';
  return { status, owner, here, live };
}

// Whether a row whose live state is `st` passes the filter.
export function plFilterKeep(filter, st) {
  switch (filter) {
    case 'active': return st.status !== 'paused';
    case 'here': return st.here;
    case 'running': return PL_RUNNING.has(st.status);
    case 'standby': return st.status !== 'paused' && !PL_RUNNING.has(st.status) && !PL_PARKED.has(st.status);
    case 'paused': return st.status === 'paused';
    case 'parked': return PL_PARKED.has(st.status);
    default: return true;
  }
}

// The status line of an accepted steering request.
export function plSavedLine(name, action, value) {
  return `${name}: ${action}${value ? ' ' + value : ''} saved`;
}

// Forked heads are told apart as A, B, …, Z, AA, AB, ….
export function plHeadLabel(i) {
  let s = '';
  let n = i + 1;
  while (n > 0) {
    const r = (n - 1) % 26;
    s = String.fromCharCode(65 + r) + s;
    n = Math.floor((n - 1) / 26);
  }
  return s;
}

// ---- the capacity estimate

const PL_COST_MS = { source: 0.02, filter: 0.02, rename: 0.01, select: 0.01, coerce: 0.03, compute: 0.06, mask: 0.03,
  target: 0.06, model: 0.01 };
const PL_MEASURED_MHZ = 5700;
const PL_LANDING_MS = 30;
const PL_LANDING_DOCS = 5000;

// A micro-batch window in milliseconds: a decimal number with an optional
// "ms" or "s", blanks around allowed; 10 when empty or of another form.
export function plWindowMs(text) {
  const m = /^\s*(\d+(?:\.\d+)?|\.\d+)\s*(ms|s)?\s*$/.exec(String(text ?? ''));
  if (!m) return 10;
  const v = Number(m[1]) * (m[2] === 's' ? 1000 : 1);
  return v > 0 ? v : 10;
}

// The figures of a design at a source rate (documents per second): the
// CPU cost per document and per landing (scaled from the measuring clock
// to this node's when known), landings per second, the cores needed and
// what one core carries. Null without a positive rate.
export function plCapacity(types, rate, window, mhz = 0) {
  const r = Number(rate);
  if (!(r > 0)) return null;
  const scale = mhz > 0 ? PL_MEASURED_MHZ / mhz : 1;
  const perDoc = types.reduce((s, ty) => s + (PL_COST_MS[ty] ?? 0.05), 0) * scale;
  const landing = PL_LANDING_MS * scale;
  const win = plWindowMs(window);
  const landings = Math.max(Math.min(1000 / win, r), r / PL_LANDING_DOCS);
  const cores = (r * perDoc + landings * landing) / 1000;
  const oneCore = 1000 / (perDoc + landing / PL_LANDING_DOCS);
  return { perDoc, landing, windowMs: win, landings, cores, oneCore };
}

// What one core carries for a design, as the manage view's drawings use it.
export function plOneCore(types, mhz = 0) {
  const scale = mhz > 0 ? PL_MEASURED_MHZ / mhz : 1;
  const perDoc = types.reduce((s, ty) => s + (PL_COST_MS[ty] ?? 0.05), 0) * scale;
  return 1000 / (perDoc + (PL_LANDING_MS * scale) / PL_LANDING_DOCS);
}

// The radius of a stream's moving packets: 3 to 16 units by its speed
// against what one core carries.
export function plPacketRadius(rate, oneCore) {
  const f = oneCore > 0 ? Math.min(1, Math.max(0, Number(rate) || 0) / oneCore) : 0;
  return 3 + 13 * f;
}

// Whether a pipeline's steps can move anything: a source step and a target
// step. A design without them is not saved, and a stored one offers no run.
export function plRunnable(nodes) {
  const types = new Set((Array.isArray(nodes) ? nodes : []).map((n) => n && n.type));
  return types.has('source') && types.has('target');
}
