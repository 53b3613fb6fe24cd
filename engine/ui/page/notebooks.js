// The Notebooks tab: the rail of notebooks, one open notebook with its
// cells, saves 600 ms after the last edit, and the kernel line with the
// variables box for notebooks that run Python on the node.
import { esc, humanBytes } from './util.js';
import { $, $$, defineTab, failText, getJSON, loadSetting, orFail, postJSON, saveSetting, say, shownTab } from './shell.js';
import { NB_TYPES, nbCopyName, nbMarkdown, nbRuntime, nbShownOutput, nbTable } from './notebookkit.js';

const NB_SAVE_MS = 600;
const nb = {
  list: [], // rail rows
  cur: null, // {id, name, cells, runtime}
  token: 0, // bumps on every open, so a late reply for another notebook is dropped
  saveTimer: 0,
  running: new Map(), // cell -> {stop}
  collections: [],
  dragFrom: -1,
};

const nbMsg = (text, kind = 'error') => say($('#nb-msg'), text, kind);
const nbEffRuntime = () => nbRuntime(nb.cur && nb.cur.runtime, nbPy.status);

function nbBuild() {
  $('#view-notebooks').innerHTML = `
    <aside class="rail nb-rail">
      <div class="nb-railbar"><button type="button" id="nb-new">+ New</button>
        <button type="button" id="nb-refresh" title="read the list again">↻ Refresh</button></div>
      <div id="nb-list"></div>
    </aside>
    <div class="pane nb-pane">
      <p id="nb-msg" class="msg"></p>
      <div id="nb-none" class="none">Open a notebook from the list, or make a new one.</div>
      <div id="nb-open" hidden>
        <div class="bar">
          <input id="nb-title" class="nb-title" autocomplete="off" aria-label="notebook title">
          <select id="nb-runtime" aria-label="where Python runs"></select>
          <button type="button" id="nb-runall">▶ Run all</button>
          <button type="button" id="nb-dup">Duplicate</button>
          <button type="button" id="nb-del" class="danger">Delete</button>
          <span id="nb-state" class="sub"></span>
        </div>
        <div id="nb-kernel" class="nb-kernel sub" hidden></div>
        <details id="nb-vars" hidden><summary>variables</summary><div id="nb-vars-body" class="sub">none yet</div></details>
        <div id="nb-cells"></div>
        <div class="nb-add"><span class="sub">add a cell:</span>
          ${NB_TYPES.map((t) => `<button type="button" data-add="${t}">+ ${t}</button>`).join('')}</div>
        <datalist id="nb-colls"></datalist>
      </div>
    </div>`;
}

// ---- the rail

async function nbLoadList({ user = false } = {}) {
  try {
    const rep = await getJSON('/api/notebooks');
    if (rep.error && user) nbMsg(rep.error);
    nb.list = Array.isArray(rep.notebooks) ? rep.notebooks : [];
    nbDrawList();
  } catch (e) {
    if (user) nbMsg(failText(e));
  }
}

function nbDrawList() {
  const el = $('#nb-list');
  if (!nb.list.length) {
    el.innerHTML = '<div class="none">— none —</div>';
    return;
  }
  el.innerHTML = nb.list.map((r) => `<button type="button" data-id="${esc(r.id)}"${nb.cur && nb.cur.id === r.id ? ' class="on"' : ''}>`
    + `${esc(r.name)}<span class="count">${esc(r.cells ?? 0)}</span></button>`).join('');
  for (const b of $$('button', el)) b.addEventListener('click', () => nbOpen(b.dataset.id));
}

async function nbTables() {
  try {
    const rep = await getJSON('/api/tables');
    nb.collections = (rep.collections || []).map((c) => c.name).filter(Boolean);
    $('#nb-colls').innerHTML = nb.collections.map((n) => `<option value="${esc(n)}"></option>`).join('');
  } catch {
    /* the filter cells keep what they had */
  }
}

// The runtime choice and its labels, from the status of both runtimes.
async function nbStatus() {
  try {
    await nbPythonStatus();
  } catch {
    /* labelled without versions */
  }
  nbDrawRuntime();
  // The automatic choice may only now turn out to be the host.
  if (nb.cur) nbKernelRefresh();
}

function nbDrawRuntime() {
  const st = nbPy.status || {};
  const br = st.browser || {};
  const host = st.host || {};
  const browser = 'python: browser ' + (br.installed ? br.version || '' : '(runtime not installed)');
  const hosted = 'python: host ' + (host.allowed ? host.version || '' : '(disabled on this node)');
  const auto = nbRuntime('', st);
  const sel = $('#nb-runtime');
  sel.innerHTML = `<option value="">automatic (${auto})</option><option value="browser">${esc(browser)}</option>`
    + `<option value="host">${esc(hosted)}</option>`;
  sel.value = (nb.cur && nb.cur.runtime) || '';
}

// ---- open, new, duplicate, delete

async function nbOpen(id) {
  await nbFlush();
  const token = ++nb.token;
  try {
    const rep = orFail(await getJSON('/api/notebook?id=' + encodeURIComponent(id)));
    if (token !== nb.token) return;
    const n = rep.notebook;
    nb.cur = { id: n.id, name: n.name, cells: Array.isArray(n.cells) ? n.cells.filter((c) => c && typeof c === 'object') : [],
      runtime: typeof n.runtime === 'string' ? n.runtime : '' };
    for (const c of nb.cur.cells) {
      if (!NB_TYPES.includes(c.type)) c.type = 'sql';
      if (typeof c.source !== 'string') c.source = '';
    }
    nbMsg('');
    nbDrawOpen();
  } catch (e) {
    if (token === nb.token) nbMsg(failText(e));
  }
}

async function nbCreate(body) {
  const rep = orFail(await postJSON('/api/notebook', body));
  await nbLoadList();
  await nbOpen(rep.id);
}

async function nbNew() {
  try {
    await nbCreate({ name: 'Untitled notebook', cells: [] });
  } catch (e) {
    nbMsg(failText(e));
  }
}

async function nbDuplicate() {
  const c = nb.cur;
  if (!c) return;
  try {
    await nbFlush();
    await nbCreate({ name: nbCopyName(c.name, nb.list.map((r) => r.name)), cells: nbCellsOut(c.cells), runtime: c.runtime || '' });
  } catch (e) {
    nbMsg(failText(e));
  }
}

async function nbDelete() {
  const c = nb.cur;
  if (!c || !window.confirm(`Delete the notebook "${c.name}"?`)) return;
  clearTimeout(nb.saveTimer);
  nb.saveTimer = 0;
  try {
    orFail(await postJSON('/api/notebook/delete', { id: c.id }));
    nb.cur = null;
    nb.token++;
    nbDrawOpen();
    nbMsg('Deleted.', 'ok');
    await nbLoadList();
  } catch (e) {
    nbMsg(failText(e));
  }
}

// ---- saves: the whole notebook, 600 ms after the last edit

function nbCellsOut(cells) {
  return cells.map((c) => {
    const o = { type: c.type, source: c.source || '' };
    if (c.name) o.name = c.name;
    if (c.type === 'filter' && c.collection) o.collection = c.collection;
    return o;
  });
}

function nbEdited() {
  if (!nb.cur) return;
  $('#nb-state').textContent = 'editing…';
  clearTimeout(nb.saveTimer);
  nb.saveTimer = setTimeout(nbSaveNow, NB_SAVE_MS);
}

async function nbSaveNow() {
  nb.saveTimer = 0;
  const c = nb.cur;
  if (!c) return;
  // An empty runtime is the automatic choice; the node keeps none for it.
  const body = { id: c.id, name: c.name, cells: nbCellsOut(c.cells), runtime: c.runtime || '' };
  try {
    orFail(await postJSON('/api/notebook', body));
    if (nb.cur === c && !nb.saveTimer) $('#nb-state').textContent = 'saved';
    nbLoadList();
  } catch (e) {
    if (nb.cur === c) {
      $('#nb-state').textContent = 'not saved';
      nbMsg('saving: ' + failText(e));
    }
  }
}

// An edit still waiting goes out before another notebook opens.
async function nbFlush() {
  if (!nb.saveTimer) return;
  clearTimeout(nb.saveTimer);
  await nbSaveNow();
}

// ---- the open notebook

function nbDrawOpen() {
  const c = nb.cur;
  $('#nb-none').hidden = !!c;
  $('#nb-open').hidden = !c;
  nbDrawList();
  if (!c) return;
  $('#nb-title').value = c.name;
  $('#nb-state').textContent = '';
  nbDrawRuntime();
  nbDrawCells();
  nbKernelRefresh();
}

function nbDrawCells() {
  const box = $('#nb-cells');
  box.textContent = '';
  nb.cur.cells.forEach((cell, i) => box.appendChild(nbCellEl(cell, i)));
}

function nbCellEl(cell, i) {
  const el = document.createElement('div');
  el.className = 'nbcell nbcell-' + cell.type;
  el.dataset.i = String(i);
  const ph = { sql: 'SELECT …', nosql: 'db.users.find({ "age": { "$gt": 21 } })', filter: '{ "field": "value" }  (empty: every document)',
    py: 'x = 21', md: '# Heading — {{ prev table }}' }[cell.type];
  el.innerHTML = `
    <div class="nbcell-head">
      <span class="nbgrip" draggable="true" title="drag to move">⠿</span>
      <span class="nbnum">${i + 1}</span>
      <select class="nbtype" aria-label="cell type">${NB_TYPES.map((t) => `<option${t === cell.type ? ' selected' : ''}>${t}</option>`).join('')}</select>
      <input class="nbname" placeholder="name" autocomplete="off" aria-label="cell name">
      ${cell.type === 'filter' ? '<input class="nbcoll" list="nb-colls" placeholder="collection" autocomplete="off" aria-label="collection">' : ''}
      <button type="button" class="nbrun">${cell.type === 'md' ? 'Render' : '▶ Run'}</button>
      <button type="button" class="nbstop" hidden>■ stop</button>
      <span class="nbtime sub"></span>
      <span class="nbtools">
        <button type="button" class="nbup" title="move up">↑</button>
        <button type="button" class="nbdown" title="move down">↓</button>
        <button type="button" class="nbdel x" title="delete the cell">✕</button>
      </span>
    </div>
    <textarea class="nbsrc" spellcheck="false" rows="${Math.min(16, Math.max(2, (cell.source || '').split('\n').length))}"></textarea>
    <div class="nbres"></div>`;
  $('.nbsrc', el).placeholder = ph;
  $('.nbsrc', el).value = cell.source || '';
  $('.nbname', el).value = cell.name || '';
  if (cell.type === 'filter') $('.nbcoll', el).value = cell.collection || '';
  nbBindCell(el, cell);
  if (nb.running.has(cell)) {
    // Drawn again while it runs (a cell added, moved or deleted): the run
    // fills it in at its next poll.
    $('.nbres', el).innerHTML = '<div class="sub">running…</div>';
    $('.nbstop', el).hidden = cell.type !== 'py';
    $('.nbrun', el).disabled = true;
  } else nbShowResult(el, cell);
  return el;
}

const nbIndex = (cell) => nb.cur.cells.indexOf(cell);

function nbBindCell(el, cell) {
  const src = $('.nbsrc', el);
  src.addEventListener('input', () => {
    cell.source = src.value;
    src.rows = Math.min(16, Math.max(2, src.value.split('\n').length));
    nbEdited();
  });
  src.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.shiftKey || e.ctrlKey)) {
      e.preventDefault();
      nbRunOne(cell);
    }
  });
  $('.nbname', el).addEventListener('input', (e) => {
    cell.name = e.target.value.trim();
    nbEdited();
  });
  const coll = $('.nbcoll', el);
  if (coll) coll.addEventListener('input', () => { cell.collection = coll.value.trim(); nbEdited(); });
  $('.nbtype', el).addEventListener('change', (e) => {
    cell.type = e.target.value;
    cell.result = null;
    nbEdited();
    nbDrawCells();
  });
  $('.nbrun', el).addEventListener('click', () => nbRunOne(cell));
  $('.nbstop', el).addEventListener('click', () => {
    const r = nb.running.get(cell);
    if (r) r.stop();
  });
  $('.nbup', el).addEventListener('click', () => nbMove(nbIndex(cell), nbIndex(cell) - 1));
  $('.nbdown', el).addEventListener('click', () => nbMove(nbIndex(cell), nbIndex(cell) + 1));
  $('.nbdel', el).addEventListener('click', () => {
    nb.cur.cells.splice(nbIndex(cell), 1);
    nbEdited();
    nbDrawCells();
  });
  const grip = $('.nbgrip', el);
  grip.addEventListener('dragstart', (e) => {
    nb.dragFrom = nbIndex(cell);
    e.dataTransfer.setData('text/nb-cell', String(nb.dragFrom));
    e.dataTransfer.effectAllowed = 'move';
    e.dataTransfer.setDragImage(el, 10, 10);
  });
  grip.addEventListener('dragend', () => { nb.dragFrom = -1; });
  el.addEventListener('dragover', (e) => {
    if (nb.dragFrom < 0) return;
    e.preventDefault();
    e.stopPropagation();
    el.classList.add('nbdrop');
  });
  el.addEventListener('dragleave', () => el.classList.remove('nbdrop'));
  el.addEventListener('drop', (e) => {
    if (nb.dragFrom < 0) return;
    e.preventDefault();
    e.stopPropagation();
    el.classList.remove('nbdrop');
    const from = nb.dragFrom;
    nb.dragFrom = -1;
    nbMove(from, nbIndex(cell));
  });
}

function nbMove(from, to) {
  const cells = nb.cur.cells;
  if (from < 0 || to < 0 || from >= cells.length || to >= cells.length || from === to) return;
  const [c] = cells.splice(from, 1);
  cells.splice(to, 0, c);
  nbEdited();
  nbDrawCells();
}

function nbAdd(type) {
  if (!nb.cur) return;
  nb.cur.cells.push({ type, source: '' });
  nbEdited();
  nbDrawCells();
  const last = $$('#nb-cells .nbcell').at(-1);
  if (last) $('.nbsrc', last).focus();
}

// ---- results

function nbCellElOf(cell) {
  const i = nb.cur ? nbIndex(cell) : -1;
  return i < 0 ? null : $(`#nb-cells .nbcell[data-i="${i}"]`);
}

function nbResultHTML(cell) {
  const r = cell.result;
  if (cell.type === 'md') {
    return `<div class="nbmd">${nbMarkdown(cell.source, { cells: nb.cur.cells, at: nbIndex(cell) })}</div>`;
  }
  if (!r) return '';
  let h = '';
  if (r.stdout != null) {
    const out = nbShownOutput(r.stdout);
    if (out.trim()) h += `<pre class="nbout">${esc(out)}</pre>`;
    if (r.stderr) h += `<pre class="nbout nberr">${esc(r.stderr)}</pre>`;
    if (r.code) h += `<div class="nbfail">exit code ${esc(r.code)}</div>`;
  }
  if (Array.isArray(r.rows)) {
    h += nbTable(r.columns || [], r.rows);
    if (r.count != null && r.stdout == null) h += `<div class="sub">${esc(r.count)} row(s)</div>`;
  } else if (r.text != null) {
    h += `<div class="nbtext">${esc(r.text)}</div>`;
    if (r.ids && r.ids.length) h += `<div class="sub">ids: ${r.ids.map(esc).join(', ')}</div>`;
  }
  return h;
}

function nbShowResult(el, cell) {
  const res = $('.nbres', el);
  res.innerHTML = nbResultHTML(cell);
  if (cell.error) {
    const d = document.createElement('div');
    d.className = 'nbfail';
    d.textContent = cell.error;
    res.prepend(d);
    if (cell.offer) res.appendChild(nbOfferEl(cell));
  }
  const t = $('.nbtime', el);
  t.textContent = cell.took || '';
  t.classList.toggle('bad', !!cell.error);
}

// The offers a failure can carry: switch to the browser runtime, or
// install it on the node.
function nbOfferEl(cell) {
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'nboffer';
  if (cell.offer === 'browser') {
    b.textContent = 'run this notebook’s Python in the browser instead';
    b.addEventListener('click', () => {
      nb.cur.runtime = 'browser';
      nbDrawRuntime();
      nbEdited();
      cell.offer = null;
      nbRunOne(cell);
    });
  } else {
    b.textContent = 'install the browser runtime on this node';
    b.addEventListener('click', async () => {
      b.disabled = true;
      const line = document.createElement('div');
      line.className = 'sub nbinstall';
      b.after(line);
      line.textContent = 'installing…';
      try {
        await nbInstallRuntime((p) => { line.textContent = p; });
        nbDrawRuntime();
        cell.offer = null;
        cell.error = '';
        nbRunOne(cell);
      } catch (e) {
        line.textContent = failText(e);
        line.className = 'nbfail nbinstall';
        b.disabled = false;
      }
    });
  }
  return b;
}

// ---- running

const nbSecs = (ms) => (ms / 1000).toFixed(ms < 10000 ? 2 : 1) + ' s';

async function nbRunOne(cell) {
  const n = nb.cur;
  if (!n || nb.running.has(cell)) return;
  const token = nb.token;
  const still = () => nb.token === token && nb.cur === n;
  if (cell.type === 'md') {
    cell.error = '';
    const el = nbCellElOf(cell);
    if (el) nbShowResult(el, cell);
    return;
  }
  const runtime = nbEffRuntime();
  const started = performance.now();
  cell.error = '';
  cell.offer = null;
  const elNow = () => (still() ? nbCellElOf(cell) : null);
  let el = elNow();
  if (el) {
    $('.nbres', el).innerHTML = '<div class="sub">running…</div>';
    $('.nbstop', el).hidden = !(cell.type === 'py');
    $('.nbrun', el).disabled = true;
  }
  const tick = setInterval(() => {
    const e = elNow();
    if (e) $('.nbtime', e).textContent = nbSecs(performance.now() - started);
  }, 100);
  const stop = runtime === 'host'
    ? () => nbInterrupt(n).catch((e) => nbMsg(failText(e)))
    : () => nbStopWorker();
  nb.running.set(cell, { stop });
  const live = ({ stdout, stderr, queued }) => {
    const e = elNow();
    if (!e) return;
    let h = '';
    const out = nbShownOutput(stdout);
    if (out) h += `<pre class="nbout">${esc(out)}</pre>`;
    if (stderr) h += `<pre class="nbout nberr">${esc(stderr)}</pre>`;
    if (queued) h += '<div class="sub"> (waiting for the cell before it)</div>';
    $('.nbres', e).innerHTML = h || '<div class="sub">running…</div>';
  };
  let ok = true;
  try {
    cell.result = await nbExec(n, cell, runtime, live, still);
    if (cell.result && cell.result.code) ok = false;
  } catch (e) {
    ok = false;
    cell.result = null;
    cell.error = failText(e);
    cell.offer = e.offer || null;
  } finally {
    clearInterval(tick);
    nb.running.delete(cell);
  }
  const took = performance.now() - started;
  cell.took = ok ? nbSecs(took) : 'failed after ' + nbSecs(took);
  el = elNow();
  if (el) {
    $('.nbstop', el).hidden = true;
    $('.nbrun', el).disabled = false;
    nbShowResult(el, cell);
  }
  if (cell.type === 'py' && runtime === 'host' && still()) nbKernelRefresh();
  return ok;
}

async function nbRunAll() {
  const n = nb.cur;
  if (!n) return;
  for (const cell of [...n.cells]) {
    if (nb.cur !== n) return;
    await nbRunOne(cell);
  }
}

// ---- the kernel line and the variables box (host runtime)

// Refreshes asked so far: only the newest one's answer is drawn.
let nbKernelAsked = 0;

async function nbKernelRefresh() {
  const n = nb.cur;
  const asked = ++nbKernelAsked;
  const line = $('#nb-kernel');
  const vars = $('#nb-vars');
  if (!n || nbEffRuntime() !== 'host') {
    line.hidden = true;
    vars.hidden = true;
    return;
  }
  line.hidden = false;
  vars.hidden = false;
  try {
    const [ks, vs] = await Promise.all([getJSON('/api/kernels'), getJSON('/api/kernel/vars?notebook=' + encodeURIComponent(n.id))]);
    // An earlier refresh answered after a later one would draw the kernel
    // as it was, and nothing draws it again until the next change.
    if (nb.cur !== n || asked !== nbKernelAsked) return;
    nbDrawKernel(ks, n);
    nbDrawVars(vs);
  } catch {
    /* the line keeps what it showed */
  }
}

function nbDrawKernel(ks, n) {
  const line = $('#nb-kernel');
  const list = Array.isArray(ks.kernels) ? ks.kernels : [];
  if (ks.max === 0) {
    line.textContent = 'kernel: off on this node';
    return;
  }
  const k = list.find((r) => r.notebook === n.id);
  const use = `${list.length} of ${ks.max} kernels in use`;
  let text;
  if (!k) text = `kernel: not started · idle limit ${ks.idleSeconds} s · ${use}`;
  else {
    const when = new Date(k.started).toLocaleTimeString();
    text = `kernel: ${k.state} · ${humanBytes(k.rssBytes || 0)} · GPU ${k.gpuMemMB || 0} MB · started ${when}`
      + ` · ${k.runs} cell(s) run · idle limit ${ks.idleSeconds} s · ${use}`;
  }
  line.innerHTML = `<span>${esc(text)}</span> `
    + '<button type="button" class="x nbk-int" title="stop the running cell">interrupt</button> '
    + '<button type="button" class="x nbk-restart" title="restart: every variable, model and frame the process holds is gone">restart</button>';
  $('.nbk-int', line).addEventListener('click', async () => {
    try {
      await nbInterrupt(n);
    } catch (e) {
      nbMsg(failText(e));
    }
    nbKernelRefresh();
  });
  $('.nbk-restart', line).addEventListener('click', async () => {
    try {
      await nbRestart(n);
    } catch (e) {
      nbMsg(failText(e));
    }
    nbKernelRefresh();
  });
}

function nbDrawVars(vs) {
  const body = $('#nb-vars-body');
  const list = Array.isArray(vs.vars) ? vs.vars : [];
  if (!list.length) {
    body.textContent = vs.kernel ? 'no variables' : 'no kernel yet';
    return;
  }
  body.innerHTML = '<table class="nbtable nbvars"><thead><tr><th>name</th><th>type</th><th>kind</th><th>size</th><th>value</th></tr></thead><tbody>'
    + list.map((v) => `<tr><td>${esc(v.name)}</td><td>${esc(v.type)}</td><td>${esc(v.kind)}</td><td>${esc(v.size)}</td><td>${esc(v.value)}</td></tr>`).join('')
    + '</tbody></table>';
}

// ---- the tab

function nbBind() {
  nbBuild();
  $('#nb-new').addEventListener('click', nbNew);
  $('#nb-refresh').addEventListener('click', () => nbLoadList({ user: true }));
  $('#nb-title').addEventListener('input', (e) => {
    if (!nb.cur) return;
    nb.cur.name = e.target.value;
    nbEdited();
  });
  $('#nb-runtime').addEventListener('change', (e) => {
    if (!nb.cur) return;
    nb.cur.runtime = e.target.value;
    nbEdited();
    nbKernelRefresh();
  });
  $('#nb-runall').addEventListener('click', nbRunAll);
  $('#nb-dup').addEventListener('click', nbDuplicate);
  $('#nb-del').addEventListener('click', nbDelete);
  for (const b of $$('#view-notebooks [data-add]')) b.addEventListener('click', () => nbAdd(b.dataset.add));
  const vars = $('#nb-vars');
  vars.open = loadSetting('nbvars-open') === '1';
  vars.addEventListener('toggle', () => {
    saveSetting('nbvars-open', vars.open ? '1' : '');
    if (vars.open) nbKernelRefresh();
  });
  nbStatus();
}

function nbLoad() {
  nbTables();
  nbLoadList();
  if (nb.cur && shownTab() === 'notebooks') nbKernelRefresh();
}

defineTab('notebooks', { bind: nbBind, load: nbLoad });
