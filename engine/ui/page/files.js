// The Files tab: the list is always a search; the kinds rail; tables,
// collections and releases in groups; uploads by picker or drop.
import { KINDS, esc, groupRows, humanBytes, kindCounts, countKind } from './util.js';
import { $, defineTab, failText, getJSON, loadSetting, refreshStatus, saveSetting, say, shownTab, status } from './shell.js';
import { drawerOpen, openDrawer } from './drawer.js';

const GROUP_SHOWN = 100;
const f = {
  kind: 'file',
  rows: [],
  readAt: null, // opsHigh when the list was last read
  loading: 0, // overlapping loads
  debounce: 0,
  open: new Set(), // opened groups
  all: new Set(), // groups whose every member is asked for
};

// One formatter for every row: a thousand rows format in a blink.
const stamp = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });
const filesMsg = () => $('#files-msg');

// Reads the list again; overlapping loads each replace the list as they
// arrive, and one counter drives the "loading" marker, shown only once a
// load has taken 150 ms.
export async function reloadFiles({ user = false } = {}) {
  const q = $('#f-q').value;
  const tag = $('#f-tag').value.trim();
  const all = $('#f-all').checked;
  const high = status.opsHigh;
  f.loading++;
  const marker = setTimeout(() => { if (f.loading > 0) $('#f-loading').hidden = false; }, 150);
  try {
    const p = new URLSearchParams({ q, tag });
    if (all) p.set('all', '1');
    const rows = await getJSON('/api/search?' + p);
    f.rows = Array.isArray(rows) ? rows : [];
    f.readAt = high;
    renderFiles();
  } catch (err) {
    if (user) say(filesMsg(), failText(err), 'error');
  } finally {
    clearTimeout(marker);
    f.loading--;
    if (f.loading === 0) $('#f-loading').hidden = true;
  }
}

// The shared 5-second check: reload only while the tab is shown, no drawer
// is open and the catalogue's high-water mark moved since the last read.
export function filesCheck() {
  if (shownTab() !== 'files' || drawerOpen()) return;
  if (status.opsHigh == null || status.opsHigh === f.readAt) return;
  reloadFiles();
}

function searching() {
  return $('#f-q').value.trim() !== '';
}

// A row's cells follow one another with no white space between them: each
// gap would be one more text node in every row of a long list.
function rowHTML(r, cls = '') {
  const tags = (r.tags || []).map((t) => `<span class="chip">${esc(t)}</span>`).join('');
  return `<tr class="file ${cls}" data-hash="${esc(r.hash)}">`
    + `<td class="name">${esc(r.name)}${r.head ? '' : ' <span class="old">older version</span>'}</td>`
    + `<td>${tags}</td><td class="num">${esc(humanBytes(r.length))}</td>`
    + `<td>${r.local ? 'here' : r.partial ? esc(r.partial.have + '/' + r.partial.total) : 'elsewhere'}</td>`
    + `<td>${esc(stamp.format(r.ts || 0))}</td></tr>`;
}

function groupHTML(g) {
  const open = f.open.has(g.group);
  const head = g.record
    ? `<a href="#" data-open="${esc(g.record.hash)}">${esc(g.group)}</a>`
    : esc(g.group);
  let out = `<tr class="group" data-group="${esc(g.group)}"><td class="name"><button type="button" class="fold"
    data-fold="${esc(g.group)}">${open ? '\u25be' : '\u25b8'}</button> ${head}</td>
    <td>${g.members.length} member(s)</td><td class="num">${esc(humanBytes(g.bytes))}</td><td></td><td></td></tr>`;
  if (open) {
    const shown = f.all.has(g.group) ? g.members : g.members.slice(0, GROUP_SHOWN);
    out += shown.map((r) => rowHTML(r, 'member')).join('');
    if (shown.length < g.members.length) {
      out += `<tr class="member"><td colspan="5"><button type="button" data-every="${esc(g.group)}">show all ${g.members.length}</button></td></tr>`;
    }
  }
  return out;
}

function renderFiles() {
  const counts = kindCounts(f.rows);
  const s = searching();
  $('#f-rail').innerHTML = KINDS.map(([k, label]) =>
    `<button type="button" data-kind="${k}" class="${!s && k === f.kind ? 'on' : ''}">${esc(label)} <span class="count">${counts[k]}</span></button>`).join('');
  let body;
  if (s) {
    body = f.rows.map((r) => rowHTML(r)).join('');
  } else {
    body = groupRows(f.rows, f.kind).map((x) => (x.row ? rowHTML(x.row) : groupHTML(x))).join('');
  }
  $('#f-rows').innerHTML = body || '<tr><td colspan="5" class="none">nothing here</td></tr>';
  $('#f-count').textContent = s ? `${f.rows.length} hit(s)` : `${f.rows.filter((r) => countKind(r) === f.kind).length} file(s)`;
}

// Each file of a picker or a drop, one after another; a failure moves on to
// the next; the list and the status are read again after the last.
export async function uploadFiles(files) {
  const list = [...files];
  if (!list.length) return;
  let failed = 0;
  for (const [i, file] of list.entries()) {
    say(filesMsg(), `uploading ${file.name} (${i + 1}/${list.length})\u2026`);
    try {
      const r = await fetch('/api/add?name=' + encodeURIComponent(file.name), { method: 'POST', body: file });
      let body = null;
      try { body = await r.json(); } catch { body = null; }
      if (!r.ok || (body && body.error)) throw new Error((body && body.error) || String(r.status));
    } catch (err) {
      failed++;
      say(filesMsg(), `${file.name}: ${failText(err)}`, 'error');
    }
  }
  if (!failed) say(filesMsg(), list.length === 1 ? `added ${list[0].name}` : `added ${list.length} files`, 'ok');
  else if (failed < list.length) say(filesMsg(), `${list.length - failed} of ${list.length} added; ${failed} failed`, 'error');
  await Promise.all([reloadFiles(), refreshStatus()]);
}

// A drag that carries files and not the pipeline designer's own items.
function fileDrag(e) {
  const types = [...(e.dataTransfer ? e.dataTransfer.types : [])];
  return types.includes('Files') && !types.includes('text/pl-type');
}

function bindFiles() {
  f.kind = loadSetting('files.kind', 'file');
  if (!KINDS.some(([k]) => k === f.kind)) f.kind = 'file';
  const typed = () => {
    clearTimeout(f.debounce);
    f.debounce = setTimeout(() => reloadFiles({ user: true }), 200);
  };
  $('#f-q').addEventListener('input', typed);
  $('#f-tag').addEventListener('input', typed);
  $('#f-all').addEventListener('change', () => reloadFiles({ user: true }));
  $('#f-rail').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-kind]');
    if (!b) return;
    f.kind = b.dataset.kind;
    saveSetting('files.kind', f.kind);
    if (searching()) {
      $('#f-q').value = '';
      reloadFiles({ user: true });
    } else {
      renderFiles();
    }
  });
  $('#f-rows').addEventListener('click', (e) => {
    const fold = e.target.closest('[data-fold]');
    if (fold) {
      const g = fold.dataset.fold;
      if (f.open.has(g)) f.open.delete(g); else f.open.add(g);
      return renderFiles();
    }
    const every = e.target.closest('[data-every]');
    if (every) {
      f.all.add(every.dataset.every);
      return renderFiles();
    }
    const link = e.target.closest('[data-open]');
    if (link) {
      e.preventDefault();
      return openDrawer(link.dataset.open);
    }
    const tr = e.target.closest('tr.file');
    if (tr) openDrawer(tr.dataset.hash);
  });
  $('#f-pick').addEventListener('change', async (e) => {
    const files = [...e.target.files];
    e.target.value = '';
    await uploadFiles(files);
  });
  // Drops anywhere on the page.
  let depth = 0;
  const overlay = $('#drop');
  window.addEventListener('dragenter', (e) => {
    if (!fileDrag(e)) return;
    depth++;
    overlay.hidden = false;
  });
  window.addEventListener('dragleave', (e) => {
    if (!fileDrag(e)) return;
    depth = Math.max(0, depth - 1);
    if (!depth) overlay.hidden = true;
  });
  window.addEventListener('dragover', (e) => { if (fileDrag(e)) e.preventDefault(); });
  window.addEventListener('drop', (e) => {
    if (!fileDrag(e)) return;
    e.preventDefault();
    depth = 0;
    overlay.hidden = true;
    uploadFiles(e.dataTransfer.files);
  });
}

export function registerFiles() {
  bindFiles();
  // The list and the header need no tab choice: read at start.
  defineTab('files', {});
}
