// The Data tab: the library's tables and collections (databases, schema,
// holders, members, field shape), SQL and document-filter queries with
// history and export, the filter builder, saved filters, memory recall, and
// the file relations. The entity-relationship view is erd.js.
import { dataBadges, dataBuiltFilter, dataDatabases, dataDocsOfRows, dataDocTable, dataExportName, dataFieldShape, dataLocalFiltersOf, dataPushRecent, dataReadLocalFilters, dataRecallRow, dataRecentLabel, dataTableLabel, dataToCSV, dataToJSON, dataWithLocalFilter, dataWithoutLocalFilter, dataCellText, exactJSON, DATA_OPERATORS } from './datakit.js';
import { esc, humanBytes } from './util.js';
import { $, $$, defineTab, failText, getJSON, loadSetting, orFail, postJSON, saveSetting, say, shownTab } from './shell.js';
import { erdHide, erdShow } from './erd.js';

const DATA_HOLDERS_EVERY = 10000;
const DATA_FETCH_EVERY = 5000;
const DATA_FETCH_CHECKS = 41;
const DATA_SHAPE_DOCS = 200;
const DATA_FILTERS_KEY = 'quorl.filters.v1';

const dt = {
  tables: [],
  collections: [],
  duckdb: true,
  read: false, // the list was read at least once
  db: 'main', // the chosen database when the rail lists databases
  sel: null, // {kind: 'table' | 'collection' | 'relations' | 'erd', name}
  gen: 0, // bumped on every selection: replies for an older one are dropped
  holdersTimer: 0,
  fetchTimer: 0,
  running: false,
  tick: 0,
  result: null, // {name, columns, rows} of the last query
  recent: [],
  texts: new Map(), // the query box's text per table or collection
  saved: { mode: '', list: [] },
  groups: [],
  join: 'and',
};

const dataMsg = () => $('#d-msg');
const dataQMsg = () => $('#d-qmsg');

function dataFreshGroups() {
  return [{ not: false, conds: [{ field: '', op: '=', value: '' }] }];
}

// ---- the list and the rail

async function dataReadTables({ user = false } = {}) {
  try {
    const rep = orFail(await getJSON('/api/tables'));
    dt.tables = Array.isArray(rep.tables) ? rep.tables : [];
    dt.collections = Array.isArray(rep.collections) ? rep.collections : [];
    dt.duckdb = rep.duckdb !== false;
    dt.read = true;
    say(dataMsg(), '');
    $('#d-duck').hidden = dt.duckdb;
    $('#d-run').disabled = dt.running || !dt.duckdb;
    return true;
  } catch (err) {
    if (user || !dt.read) say(dataMsg(), failText(err), 'error');
    return false;
  }
}

const dataTableOf = (name) => dt.tables.find((t) => t.name === name);
const dataCollOf = (name) => dt.collections.find((c) => c.name === name);

function dataEntityButton(kind, e) {
  const on = dt.sel && dt.sel.kind === kind && dt.sel.name === e.name ? ' on' : '';
  const label = kind === 'table' ? dataTableLabel(e.name) : e.name;
  const badges = kind === 'table'
    ? dataBadges(e).map((b) => `<span class="badge ${b.cls}" title="${esc(b.title)}">${esc(b.text)}</span>`).join('')
    : '';
  const count = kind === 'collection' && e.local < e.members ? `${e.local}/${e.members}` : String(e.members ?? 0);
  return `<button type="button" class="entity${on}" data-kind="${kind}" data-name="${esc(e.name)}" title="${esc(e.name)}">` +
    `${esc(label)} ${badges}<span class="count">${esc(count)}</span></button>`;
}

function dataSection(db) {
  const inDb = (e) => db == null || (e.database || 'main') === db;
  const tables = dt.tables.filter(inDb);
  const colls = dt.collections.filter(inDb);
  let html = '<h4>Tables</h4>';
  html += tables.length ? tables.map((t) => dataEntityButton('table', t)).join('') : '<p class="none">none</p>';
  html += '<h4>Collections</h4>';
  html += colls.length ? colls.map((c) => dataEntityButton('collection', c)).join('') : '<p class="none">none</p>';
  return html;
}

function dataRenderRail() {
  const dbs = dataDatabases(dt.tables, dt.collections);
  let html = '';
  if (dbs) {
    if (!dbs.includes(dt.db)) dt.db = 'main';
    html += '<h4>Databases</h4>';
    for (const db of dbs) {
      html += `<button type="button" class="db${db === dt.db ? ' on' : ''}" data-db="${esc(db)}">${esc(db)}</button>`;
      if (db === dt.db) html += `<div class="dbin">${dataSection(db)}</div>`;
    }
  } else {
    html += dataSection(null);
  }
  const view = (v, label) => `<button type="button" data-view="${v}" class="${dt.sel && dt.sel.kind === v ? 'on' : ''}">${label}</button>`;
  html += '<h4>Views</h4>' + view('relations', 'Relations') + view('erd', 'Entity relations');
  $('#d-rail').innerHTML = html;
}

// ---- choosing what the tab shows

function dataStopTimers() {
  clearInterval(dt.holdersTimer);
  clearInterval(dt.fetchTimer);
  dt.holdersTimer = 0;
  dt.fetchTimer = 0;
}

function dataWriteAddress(sub) {
  const frag = '#data' + (sub ? '/' + sub : '');
  if (location.hash !== frag) history.replaceState(null, '', location.pathname + location.search + frag);
}

function dataSelect(kind, name = '') {
  dataStopTimers();
  dt.gen++;
  dt.sel = { kind, name };
  dataRenderRail();
  if (kind === 'erd') {
    dataWriteAddress('erd');
    $('#d-browse').hidden = true;
    erdShow();
    return;
  }
  dataWriteAddress('');
  erdHide();
  $('#d-browse').hidden = false;
  say(dataQMsg(), '');
  $('#d-result').innerHTML = '';
  $('#d-elapsed').textContent = '';
  dt.result = null;
  dataExportButtons();
  if (kind === 'table') dataShowTable(dataTableOf(name));
  else if (kind === 'collection') dataShowCollection(dataCollOf(name));
  else if (kind === 'relations') dataShowRelations();
  else {
    // Nothing chosen (a fresh library has nothing to choose): SQL over the
    // library as it is, DuckDB's own functions included.
    $('#d-detail').innerHTML = '<p class="none">Choose a table or a collection, or ask SQL of the library below.</p>';
    dataQueryCard('sql', '');
  }
}

function dataQueryCard(kind, name) {
  const box = $('#d-q');
  const isTable = kind === 'table' || kind === 'sql';
  $('#d-querybox').hidden = false;
  $('#d-qtitle').textContent = isTable ? 'SQL' : 'Filter (JSON)';
  $('#d-scatter-l').hidden = !isTable;
  box.placeholder = isTable ? 'SELECT …' : '{}  (empty: every document)';
  const key = kind + ':' + name;
  if (!dt.texts.has(key)) {
    const row = isTable ? dataTableOf(name) : null;
    dt.texts.set(key, isTable && row && row.view ? `SELECT * FROM ${row.view} LIMIT 100` : kind === 'sql' ? 'SELECT 42 AS answer' : '');
  }
  box.value = dt.texts.get(key);
  $('#d-builder').hidden = isTable;
  $('#d-saved').hidden = isTable;
}

// ---- a table: schema and holders

function dataShowTable(t) {
  if (!t) {
    $('#d-detail').innerHTML = '<p class="none">This table is no longer listed.</p>';
    $('#d-querybox').hidden = true;
    return;
  }
  const badges = dataBadges(t).map((b) => `<span class="badge ${b.cls}" title="${esc(b.title)}">${esc(b.text)}</span>`).join(' ');
  let schema;
  if (t.oversized) schema = `<p class="none">The manifest (${esc(humanBytes(t.manifestBytes))}) is over the listing cap; its schema is not read here.</p>`;
  else if (!Array.isArray(t.schema) || !t.schema.length) schema = '<p class="none">no schema</p>';
  else {
    schema = '<table class="grid" id="d-schema"><thead><tr><th>Column</th><th>Type</th></tr></thead><tbody>' +
      t.schema.map((c) => `<tr><td>${esc(c.name)}</td><td>${esc(c.type)}</td></tr>`).join('') + '</tbody></table>';
  }
  const extra = [];
  if (t.union) extra.push(`union of <code>${esc(t.union)}</code>: ${(t.stripes || []).map((s) => esc(s)).join(', ') || 'no stripes'}`);
  if (t.stripeOf) extra.push(`one lane of <code>${esc(t.stripeOf)}</code>`);
  $('#d-detail').innerHTML = `<h2>${esc(dataTableLabel(t.name))} ${badges}</h2>
    <p class="sub">SQL name <code>${esc(t.view)}</code> · database ${esc(t.database || 'main')} · ${esc(t.members ?? 0)} member(s)</p>
    ${extra.map((x) => `<p class="sub">${x}</p>`).join('')}
    <h3>Schema</h3>${schema}
    <h3>Holders</h3><div id="d-holders" class="none">asking…</div><p id="d-hmsg" class="msg"></p>`;
  dataQueryCard('table', t.name);
  const gen = dt.gen;
  dataHolders(t.name, gen);
  dt.holdersTimer = setInterval(() => {
    if (gen !== dt.gen || shownTab() !== 'data') {
      if (gen === dt.gen) dataStopTimers();
      return;
    }
    dataHolders(t.name, gen);
  }, DATA_HOLDERS_EVERY);
}

async function dataHolders(name, gen) {
  let rep;
  try {
    rep = orFail(await getJSON('/api/table/' + encodeURIComponent(name) + '/holders'));
  } catch {
    return; // background: the view keeps what it showed
  }
  if (gen !== dt.gen) return;
  const el = $('#d-holders');
  if (!el) return;
  const rows = Array.isArray(rep.holders) ? rep.holders : [];
  if (!rep.dht) {
    el.className = 'none';
    el.textContent = 'This node keeps no list of holders.';
    return;
  }
  if (!rows.length) {
    el.className = 'none';
    el.textContent = 'No holder known.';
    return;
  }
  el.className = '';
  el.innerHTML = '<table class="grid"><thead><tr><th>Node</th><th>Address</th><th>Members</th><th></th></tr></thead><tbody>' +
    rows.map((h) => {
      const held = h.of == null ? '' : (h.members < 0 ? '?' : h.members) + ' of ' + h.of;
      const acts = h.self ? '<span class="sub">this node</span>'
        : `<button type="button" data-rep data-host="${esc(h.host)}" data-port="${esc(h.port)}">replicate here</button>` +
          (h.known ? '' : ` <button type="button" data-addholder data-host="${esc(h.host)}" data-port="${esc(h.port)}">add as peer</button>`);
      return `<tr><td>${esc(h.name || h.node_id || '')}</td><td>${esc(h.host)}:${esc(h.port)}</td><td>${esc(held)}</td><td>${acts}</td></tr>`;
    }).join('') + '</tbody></table>';
}

async function dataHolderAction(b) {
  const sel = dt.sel;
  const gen = dt.gen;
  const host = b.dataset.host;
  const port = Number(b.dataset.port);
  const msg = $('#d-hmsg');
  b.disabled = true;
  try {
    if (b.hasAttribute('data-rep')) {
      const rep = orFail(await postJSON('/api/table/replicate', { table: sel.name, host, port }));
      if (gen === dt.gen) say(msg, rep.msg || 'asked', 'ok');
    } else {
      const rep = orFail(await postJSON('/api/table/holders/add', { host, port }));
      if (gen === dt.gen) say(msg, 'added ' + (rep.name || host) + ' as a peer', 'ok');
      if (gen === dt.gen) dataHolders(sel.name, gen);
    }
  } catch (err) {
    if (gen === dt.gen) say(msg, failText(err), 'error');
  } finally {
    b.disabled = false;
  }
}

// ---- a collection: members, indexes, field shape, fetch, recall

function dataShowCollection(c) {
  if (!c) {
    $('#d-detail').innerHTML = '<p class="none">This collection is no longer listed.</p>';
    $('#d-querybox').hidden = true;
    $('#d-builder').hidden = true;
    $('#d-saved').hidden = true;
    return;
  }
  const missing = (c.members || 0) - (c.local || 0);
  const offloaded = Math.max(0, (c.bytes || 0) - (c.localBytes || 0));
  const indexes = (c.indexes || []).length
    ? c.indexes.map((i) => `<span class="chip">${esc(i)}</span>`).join('') : '<span class="none">none</span>';
  $('#d-detail').innerHTML = `<h2>${esc(c.name)}</h2>
    <p class="sub">database ${esc(c.database || 'main')}</p>
    <p id="d-members"><b>${esc(c.local ?? 0)}</b> of <b>${esc(c.members ?? 0)}</b> member(s) here ·
      ${esc(humanBytes(c.localBytes))} local · ${esc(humanBytes(offloaded))} offloaded to the fleet</p>
    ${missing > 0 ? `<p><button type="button" id="d-fetch">Fetch the ${missing} missing member(s)</button></p>` : ''}
    <p id="d-fmsg" class="msg"></p>
    <h3>Indexes</h3><p>${indexes}</p>
    <h3>Field shape</h3><p id="d-shapenote" class="sub"></p><div id="d-shape" class="none">reading…</div>
    <div id="d-recall" hidden>
      <h3>Memory search</h3>
      <div class="bar"><input id="d-rtext" placeholder="recall notes by meaning" autocomplete="off">
        <select id="d-rk"><option>3</option><option selected>5</option><option>10</option></select>
        <button type="button" id="d-rgo">Recall</button></div>
      <p id="d-rmsg" class="msg"></p><div id="d-rhits"></div>
    </div>`;
  dataQueryCard('collection', c.name);
  dt.groups = dataFreshGroups();
  dt.join = 'and';
  dataRenderBuilder([]);
  const gen = dt.gen;
  dataShape(c, gen);
  dataSavedLoad(c.name, gen);
}

async function dataShape(c, gen) {
  let docs;
  let note = '';
  try {
    docs = orFail(await postJSON('/api/doc/find', { collection: c.name, filter: {}, limit: DATA_SHAPE_DOCS })).documents;
  } catch {
    try {
      const rep = orFail(await postJSON('/api/doc/sample', { collection: c.name, limit: DATA_SHAPE_DOCS }));
      docs = rep.documents;
      note = `sampled from the local members only (${rep.local ?? 0} of ${rep.members ?? 0})`;
    } catch (err) {
      if (gen !== dt.gen) return;
      $('#d-shape').className = 'msg error';
      $('#d-shape').textContent = 'documents cannot be sampled: ' + failText(err);
      return;
    }
  }
  if (gen !== dt.gen) return;
  docs = Array.isArray(docs) ? docs : [];
  const shape = dataFieldShape(docs);
  $('#d-shapenote').textContent = `${docs.length} document(s) read` + (note ? ' · ' + note : '');
  const el = $('#d-shape');
  if (!shape.length) {
    el.className = 'none';
    el.textContent = 'no fields seen';
  } else {
    el.className = '';
    el.innerHTML = '<table class="grid"><thead><tr><th>Field</th><th>Types</th><th class="num">Share</th><th>Example</th></tr></thead><tbody>' +
      shape.map((f) => `<tr><td>${esc(f.name)}</td><td>${f.types.map((t) => `<span class="chip">${esc(t)}</span>`).join('')}</td>` +
        `<td class="num">${Math.round(f.share * 100)} %</td><td class="ex">${esc(f.example)}</td></tr>`).join('') + '</tbody></table>';
  }
  $('#d-fields').innerHTML = shape.map((f) => `<option value="${esc(f.name)}"></option>`).join('');
  const emb = shape.find((f) => f.name === 'emb');
  $('#d-recall').hidden = !(emb && emb.types.includes('array'));
}

// Asks this node to bring the collection's members here, then follows the
// list every 5 s until they all are (at most 41 checks) while the
// collection stays selected.
async function dataFetchMembers() {
  const sel = dt.sel;
  const gen = dt.gen;
  const msg = $('#d-fmsg');
  const b = $('#d-fetch');
  b.disabled = true;
  try {
    const rep = orFail(await postJSON('/api/table/replicate', { table: sel.name }));
    if (gen !== dt.gen) return;
    say(msg, rep.msg || 'asked', 'ok');
  } catch (err) {
    if (gen === dt.gen) {
      say(msg, failText(err), 'error');
      b.disabled = false;
    }
    return;
  }
  let checks = 0;
  clearInterval(dt.fetchTimer);
  dt.fetchTimer = setInterval(async () => {
    if (gen !== dt.gen || shownTab() !== 'data' || ++checks > DATA_FETCH_CHECKS) {
      if (gen === dt.gen) {
        clearInterval(dt.fetchTimer);
        if (b.isConnected) b.disabled = false;
      }
      return;
    }
    if (!(await dataReadTables()) || gen !== dt.gen) return;
    const c = dataCollOf(sel.name);
    if (!c) return;
    say(msg, `${c.local} of ${c.members} fetched…`);
    if (c.local >= c.members) {
      clearInterval(dt.fetchTimer);
      dataSelect('collection', sel.name);
    }
  }, DATA_FETCH_EVERY);
}

async function dataRecall() {
  const sel = dt.sel;
  const gen = dt.gen;
  const text = $('#d-rtext').value.trim();
  const msg = $('#d-rmsg');
  if (!text) return say(msg, 'text required', 'error');
  say(msg, 'asking…');
  try {
    const rep = orFail(await postJSON('/api/doc/recall', { collection: sel.name, text, agent: 'ui', k: Number($('#d-rk').value) }));
    if (gen !== dt.gen) return;
    const hits = (rep.documents || []).map(dataRecallRow);
    say(msg, `${hits.length} note(s)` + (rep.answeredBy ? ' · answered by ' + rep.answeredBy : ''), 'ok');
    $('#d-rhits').innerHTML = hits.map((h) => `<div class="hit"><span class="sim">${esc(h.sim)}<span class="simbar"><span></span></span></span>
      <code>${esc(h.id)}</code> <span class="sub">${esc(h.agent)} · ${esc(h.kind)} · ${esc(h.ts)}</span><div>${esc(h.text)}</div></div>`).join('');
    $$('#d-rhits .simbar span').forEach((s, i) => { s.style.width = Math.round(hits[i].bar * 100) + '%'; });
  } catch (err) {
    if (gen === dt.gen) say(msg, failText(err), 'error');
  }
}

// ---- the file relations

async function dataShowRelations() {
  const gen = dt.gen;
  $('#d-querybox').hidden = true;
  $('#d-builder').hidden = true;
  $('#d-saved').hidden = true;
  $('#d-detail').innerHTML = '<h2>Relations</h2><div id="d-rel" class="none">reading…</div>';
  let g;
  try {
    g = await getJSON('/api/graph');
  } catch (err) {
    if (gen === dt.gen) say(dataMsg(), failText(err), 'error');
    return;
  }
  if (gen !== dt.gen) return;
  const names = new Map((g.nodes || []).map((n) => [n.hash, n.name]));
  const edges = (g.edges || []).filter((e) => !e.version);
  const el = $('#d-rel');
  if (!edges.length) {
    el.textContent = 'No relations between files.';
    return;
  }
  el.className = '';
  el.innerHTML = '<table class="grid"><thead><tr><th>From</th><th>Relation</th><th>To</th></tr></thead><tbody>' +
    edges.map((e) => `<tr><td>${esc(names.get(e.from) || e.from)}</td><td>${esc(e.type)}</td><td>${esc(names.get(e.to) || e.to)}</td></tr>`).join('') +
    '</tbody></table>';
}

// ---- the query box

function dataElapsed(start) {
  $('#d-elapsed').textContent = ((performance.now() - start) / 1000).toFixed(1) + ' s';
}

async function dataRun() {
  const sel = dt.sel;
  if (dt.running || !sel || !['table', 'collection', 'none'].includes(sel.kind) || !dt.duckdb) return;
  const gen = dt.gen;
  const text = $('#d-q').value;
  let body;
  if (sel.kind === 'collection') {
    let filter = {};
    if (text.trim()) {
      try {
        filter = JSON.parse(text);
      } catch (err) {
        say(dataQMsg(), 'invalid JSON filter: ' + err.message, 'error');
        return;
      }
      if (!filter || typeof filter !== 'object' || Array.isArray(filter)) {
        say(dataQMsg(), 'invalid JSON filter: not an object', 'error');
        return;
      }
    }
    body = { collection: sel.name, filter };
  } else {
    if (!text.trim()) return say(dataQMsg(), 'query required', 'error');
    body = { query: text, scatter: $('#d-scatter').checked };
  }
  dt.recent = dataPushRecent(dt.recent, { kind: sel.kind === 'none' ? 'sql' : sel.kind, target: sel.name, text });
  dataRenderRecent();
  dt.running = true;
  $('#d-run').disabled = true;
  const start = performance.now();
  dataElapsed(start);
  dt.tick = setInterval(() => { if (gen === dt.gen) dataElapsed(start); }, 100);
  say(dataQMsg(), 'running…');
  try {
    const rep = orFail(await postJSON('/api/sql', body, exactJSON));
    if (gen !== dt.gen) return;
    let columns;
    let rows;
    let docs = null;
    if (sel.kind === 'collection') {
      docs = dataDocsOfRows(rep.rows);
      ({ columns, rows } = dataDocTable(docs));
    } else {
      rows = Array.isArray(rep.rows) ? rep.rows : [];
      columns = Array.isArray(rep.columns) ? rep.columns : [];
    }
    dt.result = { name: sel.kind === 'table' ? dataTableLabel(sel.name) : sel.name || 'query', columns, rows, docs };
    say(dataQMsg(), `${rows.length} ${sel.kind === 'collection' ? 'document' : 'row'}(s)` + (rep.note ? ' · ' + rep.note : ''), 'ok');
    dataRenderResult();
  } catch (err) {
    if (gen === dt.gen) say(dataQMsg(), failText(err), 'error');
  } finally {
    clearInterval(dt.tick);
    dt.running = false;
    $('#d-run').disabled = !dt.duckdb;
    if (gen === dt.gen) dataElapsed(start);
    dataExportButtons();
  }
}

function dataRenderResult() {
  const r = dt.result;
  if (!r) return;
  const head = r.columns.map((c) => `<th>${esc(c)}</th>`).join('');
  const body = r.rows.map((row) => '<tr>' + r.columns.map((c, i) => {
    const v = row == null ? null : row[i];
    return `<td${v === null || v === undefined ? ' class="null"' : ''}>${esc(dataCellText(v))}</td>`;
  }).join('') + '</tr>').join('');
  $('#d-result').innerHTML = r.columns.length ? `<table class="grid" id="d-rows"><thead><tr>${head}</tr></thead><tbody>${body}</tbody></table>` : '';
}

function dataExportButtons() {
  const none = !dt.result || !dt.result.columns.length;
  $('#d-csv').disabled = none;
  $('#d-json').disabled = none;
}

function dataDownload(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
}

function dataRenderRecent() {
  $('#d-recent').innerHTML = '<option value="">recent queries…</option>' +
    dt.recent.map((q, i) => `<option value="${i}">${esc(dataRecentLabel(q))}</option>`).join('');
}

function dataPickRecent(i) {
  const q = dt.recent[i];
  $('#d-recent').value = '';
  if (!q) return;
  if (!dt.sel || dt.sel.kind !== q.kind || dt.sel.name !== q.target) {
    const known = q.kind === 'table' ? dataTableOf(q.target) : dataCollOf(q.target);
    if (!known) return say(dataQMsg(), `${q.target} is no longer listed`, 'error');
    dt.db = known.database || 'main';
    dataSelect(q.kind, q.target);
  }
  $('#d-q').value = q.text;
  dt.texts.set(q.kind + ':' + q.target, q.text);
}

// ---- the filter builder

function dataRenderBuilder(fields) {
  if (fields) $('#d-fields').innerHTML = fields.map((f) => `<option value="${esc(f)}"></option>`).join('');
  $('#d-join').value = dt.join;
  const ops = (cur) => DATA_OPERATORS.map((o) => `<option${o === cur ? ' selected' : ''}>${esc(o)}</option>`).join('');
  $('#d-groups').innerHTML = dt.groups.map((g, gi) => `<div class="fgroup" data-g="${gi}">
    <div class="bar"><label><input type="checkbox" data-not${g.not ? ' checked' : ''}> not</label>
      <button type="button" class="x" data-delgroup title="remove the group">remove group</button></div>
    ${g.conds.map((c, ci) => `<div class="cond" data-c="${ci}">
      <input data-f list="d-fields" placeholder="field" value="${esc(c.field)}" autocomplete="off">
      <select data-op>${ops(c.op)}</select>
      <input data-v placeholder="value" value="${esc(c.value)}" autocomplete="off">
      <button type="button" class="x" data-delcond title="remove the condition">&times;</button></div>`).join('')}
    <button type="button" data-addcond>+ condition</button></div>`).join('');
}

function dataBuilderInput(e) {
  const g = e.target.closest('[data-g]');
  if (!g) return;
  const group = dt.groups[Number(g.dataset.g)];
  if (e.target.hasAttribute('data-not')) {
    group.not = e.target.checked;
    return;
  }
  const c = e.target.closest('[data-c]');
  if (!c) return;
  const cond = group.conds[Number(c.dataset.c)];
  if (e.target.hasAttribute('data-f')) cond.field = e.target.value;
  else if (e.target.hasAttribute('data-op')) cond.op = e.target.value;
  else if (e.target.hasAttribute('data-v')) cond.value = e.target.value;
}

function dataBuilderClick(e) {
  const b = e.target.closest('button');
  if (!b) return;
  if (b.id === 'd-addgroup') dt.groups.push(dataFreshGroups()[0]);
  else if (b.id === 'd-usefilter') {
    const text = JSON.stringify(dataBuiltFilter(dt.groups, dt.join));
    $('#d-q').value = text;
    if (dt.sel) dt.texts.set(dt.sel.kind + ':' + dt.sel.name, text);
    return;
  } else {
    const g = b.closest('[data-g]');
    if (!g) return;
    const gi = Number(g.dataset.g);
    if (b.hasAttribute('data-delgroup')) dt.groups.splice(gi, 1);
    else if (b.hasAttribute('data-addcond')) dt.groups[gi].conds.push({ field: '', op: '=', value: '' });
    else if (b.hasAttribute('data-delcond')) dt.groups[gi].conds.splice(Number(b.closest('[data-c]').dataset.c), 1);
    else return;
    if (!dt.groups.length) dt.groups = dataFreshGroups();
  }
  dataRenderBuilder();
}

// ---- saved filters: the server's shared store, else the browser's

async function dataSavedLoad(coll, gen) {
  let list = null;
  try {
    const rep = await getJSON('/api/filters?collection=' + encodeURIComponent(coll));
    if (rep && !rep.error && Array.isArray(rep.filters)) list = rep.filters;
  } catch {
    list = null;
  }
  if (gen !== dt.gen) return;
  if (list) dt.saved = { mode: 'shared', list: list.map((f) => ({ name: String(f.name), filter: String(f.filter) })) };
  else dt.saved = { mode: 'local', list: dataLocalFiltersOf(dataReadLocalFilters(loadSetting(DATA_FILTERS_KEY, '{}')), coll) };
  dataRenderSaved();
}

function dataRenderSaved() {
  const s = dt.saved;
  $('#d-savedmark').textContent = s.mode === 'shared' ? '⇄ shared' : s.mode === 'local' ? '(local)' : '';
  $('#d-savedmark').title = s.mode === 'shared' ? 'kept in the library, seen by every node'
    : 'the server store is unavailable: kept in this browser only';
  $('#d-savedlist').innerHTML = s.list.length
    ? s.list.map((f) => `<li><button type="button" class="link" data-use="${esc(f.name)}" title="${esc(f.filter)}">${esc(f.name)}</button>
        <code>${esc(f.filter)}</code> <button type="button" class="x" data-del="${esc(f.name)}" title="delete">&times;</button></li>`).join('')
    : '<li class="none">none saved</li>';
}

async function dataSaveFilter() {
  const sel = dt.sel;
  const gen = dt.gen;
  const msg = $('#d-smsg');
  const name = $('#d-sname').value.trim();
  const filter = $('#d-q').value.trim() || '{}';
  if (!name) return say(msg, 'name the filter first', 'error');
  try {
    JSON.parse(filter);
  } catch (err) {
    return say(msg, 'invalid JSON filter: ' + err.message, 'error');
  }
  if (dt.saved.mode === 'local') {
    const store = dataReadLocalFilters(loadSetting(DATA_FILTERS_KEY, '{}'));
    saveSetting(DATA_FILTERS_KEY, JSON.stringify(dataWithLocalFilter(store, sel.name, name, filter)));
    say(msg, `saved "${name}" in this browser`, 'ok');
    $('#d-sname').value = '';
    return dataSavedLoad(sel.name, gen);
  }
  try {
    orFail(await postJSON('/api/filters', { collection: sel.name, name, filter }));
    if (gen !== dt.gen) return;
    say(msg, `saved "${name}"`, 'ok');
    $('#d-sname').value = '';
    await dataSavedLoad(sel.name, gen);
  } catch (err) {
    if (gen === dt.gen) say(msg, failText(err), 'error');
  }
}

async function dataDeleteFilter(name) {
  const sel = dt.sel;
  const gen = dt.gen;
  const msg = $('#d-smsg');
  if (dt.saved.mode === 'local') {
    const store = dataReadLocalFilters(loadSetting(DATA_FILTERS_KEY, '{}'));
    saveSetting(DATA_FILTERS_KEY, JSON.stringify(dataWithoutLocalFilter(store, sel.name, name)));
    say(msg, `deleted "${name}"`, 'ok');
    return dataSavedLoad(sel.name, gen);
  }
  try {
    orFail(await postJSON('/api/filters/delete', { collection: sel.name, name }));
    if (gen !== dt.gen) return;
    say(msg, `deleted "${name}"`, 'ok');
    await dataSavedLoad(sel.name, gen);
  } catch (err) {
    if (gen === dt.gen) say(msg, failText(err), 'error');
  }
}

// ---- the tab

function dataBind() {
  const view = $('#view-data');
  view.innerHTML = `<aside class="rail" id="d-rail"></aside>
    <div class="pane">
      <p id="d-duck" class="msg warn" hidden>DuckDB not installed — queries unavailable</p>
      <p id="d-msg" class="msg"></p>
      <div id="d-browse">
        <div id="d-detail"><p class="none">Choose a table or a collection.</p></div>
        <div id="d-querybox" class="card" hidden>
          <div class="bar"><b id="d-qtitle"></b>
            <label id="d-scatter-l"><input type="checkbox" id="d-scatter"> across peers</label>
            <select id="d-recent"><option value="">recent queries…</option></select></div>
          <textarea id="d-q" rows="5" spellcheck="false" autocomplete="off"></textarea>
          <div class="bar"><button type="button" id="d-run" class="primary">Run</button>
            <span id="d-elapsed" class="sub"></span><span class="sub">Ctrl+Enter runs</span>
            <span class="grow"></span>
            <button type="button" id="d-csv" disabled>Export CSV</button>
            <button type="button" id="d-json" disabled>Export JSON</button></div>
          <p id="d-qmsg" class="msg"></p>
          <div id="d-result" class="result"></div>
        </div>
        <div id="d-builder" class="card" hidden>
          <div class="bar"><b>Filter builder</b> groups joined by
            <select id="d-join"><option value="and">and</option><option value="or">or</option></select>
            <button type="button" id="d-addgroup">+ group</button>
            <button type="button" id="d-usefilter">Write to the query box</button></div>
          <div id="d-groups"></div><datalist id="d-fields"></datalist>
        </div>
        <div id="d-saved" class="card" hidden>
          <div class="bar"><b>Saved filters</b> <span id="d-savedmark" class="mark"></span>
            <input id="d-sname" placeholder="name for the box's filter" autocomplete="off">
            <button type="button" id="d-ssave">Save</button></div>
          <p id="d-smsg" class="msg"></p>
          <ul id="d-savedlist"></ul>
        </div>
      </div>
      <div id="d-erd" hidden></div>
    </div>`;
  $('#d-rail').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.db) {
      dt.db = b.dataset.db;
      dataRenderRail();
    } else if (b.dataset.view) dataSelect(b.dataset.view);
    else if (b.dataset.kind) dataSelect(b.dataset.kind, b.dataset.name);
  });
  $('#d-detail').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.id === 'd-fetch') dataFetchMembers();
    else if (b.id === 'd-rgo') dataRecall();
    else if (b.hasAttribute('data-rep') || b.hasAttribute('data-addholder')) dataHolderAction(b);
  });
  $('#d-detail').addEventListener('keydown', (e) => {
    if (e.target.id === 'd-rtext' && e.key === 'Enter') dataRecall();
  });
  $('#d-run').addEventListener('click', dataRun);
  $('#d-q').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      dataRun();
    }
  });
  $('#d-q').addEventListener('input', () => {
    if (dt.sel) dt.texts.set(dt.sel.kind + ':' + dt.sel.name, $('#d-q').value);
  });
  $('#d-recent').addEventListener('change', (e) => { if (e.target.value !== '') dataPickRecent(Number(e.target.value)); });
  $('#d-csv').addEventListener('click', () => {
    const r = dt.result;
    if (r) dataDownload(dataExportName(r.name, 'csv'), dataToCSV(r.columns, r.rows), 'text/csv');
  });
  $('#d-json').addEventListener('click', () => {
    const r = dt.result;
    if (r) dataDownload(dataExportName(r.name, 'json'), r.docs ? JSON.stringify(r.docs, null, 2) : dataToJSON(r.columns, r.rows), 'application/json');
  });
  $('#d-builder').addEventListener('input', dataBuilderInput);
  $('#d-builder').addEventListener('change', (e) => {
    if (e.target.id === 'd-join') dt.join = e.target.value;
    else dataBuilderInput(e);
  });
  $('#d-builder').addEventListener('click', dataBuilderClick);
  $('#d-ssave').addEventListener('click', dataSaveFilter);
  $('#d-savedlist').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.del != null) dataDeleteFilter(b.dataset.del);
    else if (b.dataset.use != null) {
      const f = dt.saved.list.find((x) => x.name === b.dataset.use);
      if (f) {
        $('#d-q').value = f.filter;
        dt.texts.set(dt.sel.kind + ':' + dt.sel.name, f.filter);
      }
    }
  });
  // The entity-relationship view has an address of its own: follow an
  // edited one while the tab shows.
  window.addEventListener('hashchange', () => {
    if (shownTab() !== 'data') return;
    const erd = location.hash === '#data/erd';
    if (erd !== (dt.sel && dt.sel.kind === 'erd')) {
      if (erd) dataSelect('erd');
      else dataSelect('none');
    }
  });
}

// Every visit reads the list again and shows the view again: the
// entity-relationship view for "#data/erd", else the last selection.
async function dataLoad(sub) {
  await dataReadTables({ user: true });
  if (shownTab() !== 'data') return;
  // A fragment followed from outside arrives without its view: read it here.
  if (sub === 'erd' || location.hash === '#data/erd') return dataSelect('erd');
  const sel = dt.sel && dt.sel.kind !== 'erd' ? dt.sel : { kind: 'none', name: '' };
  dataSelect(sel.kind, sel.name);
}

defineTab('data', { bind: dataBind, load: dataLoad });

// For the entity-relationship view: what the tab has read.
export function dataEntities() {
  return { tables: dt.tables, collections: dt.collections };
}
