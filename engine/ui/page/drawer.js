// The file detail drawer: the record, its edits, push and fetch with their
// job polls, the versions and the bittorrent section. Every edit reopens
// the drawer and reloads the list; an answer for a file the drawer no
// longer shows is dropped.
import { esc, fetchSummary, humanBytes, fmtRate } from './util.js';
import { $, copyText, failText, getJSON, orFail, postJSON, say, status } from './shell.js';
import { transferOf } from './transfers.js';
import { openViewer } from './viewer.js';
import { reloadFiles } from './files.js';

const d = { hash: '', rec: null };

export function drawerOpen() {
  return !$('#drawer').hidden;
}

export function drawerHash() {
  return drawerOpen() ? d.hash : '';
}

export function closeDrawer() {
  $('#drawer').hidden = true;
  d.hash = '';
  d.rec = null;
}

const drawerMsg = () => $('#drawer-msg');
const enc = encodeURIComponent;

// Opens (or reopens) the drawer on a file; resolves with its record, or
// null when it could not be read or another file was chosen meanwhile.
export async function openDrawer(hash, { keepMsg = false } = {}) {
  d.hash = hash;
  $('#drawer').hidden = false;
  if (!keepMsg) say(drawerMsg(), '');
  try {
    const rec = await getJSON('/api/file/' + enc(hash));
    if (d.hash !== hash) return null;
    d.rec = rec;
    renderDrawer(rec);
    return rec;
  } catch (err) {
    if (d.hash === hash) say(drawerMsg(), failText(err), 'error');
    return null;
  }
}

function renderDrawer(r) {
  const img = /^image\/(png|jpeg|gif|webp)$/.test(r.mime || '') && r.local
    ? `<img class="thumb" alt="" src="/api/blob/${esc(r.hash)}">` : '';
  const holders = (r.holders || []).map((h) => esc(h.name ?? String(h.nodeId || '').slice(0, 10))).join(', ');
  const partial = r.partial ? ` · ${esc(r.partial.have)}/${esc(r.partial.total)} pieces here` : '';
  const meta = Object.keys(r.meta || {}).sort().map((k) =>
    `<li><b>${esc(k)}</b> = ${esc(r.meta[k])} <button type="button" class="x" data-meta-del="${esc(k)}" title="delete">\u00d7</button></li>`).join('');
  const tags = (r.tags || []).map((t) =>
    `<span class="chip">${esc(t)} <button type="button" class="x" data-tag-rm="${esc(t)}" title="remove">\u00d7</button></span>`).join('');
  const rels = (r.relations || []).map((x) =>
    `<li>${x.dir === 'out' ? '\u2192' : '\u2190'} <i>${esc(x.type)}</i> <a href="#" data-open="${esc(x.hash)}">${esc(x.name)}</a>
      <button type="button" class="x" data-unlink="${esc(x.dir)}|${esc(x.hash)}|${esc(x.type)}" title="unlink">\u00d7</button></li>`).join('');
  const vers = (r.versions || []).map((x) =>
    `<li class="${x.hash === r.hash ? 'cur' : ''}"><a href="#" data-open="${esc(x.hash)}">${esc(x.name)}</a>
      ${esc(humanBytes(x.length))} · ${esc(new Date(x.ts).toLocaleString())}${x.head ? ' · head' : ''}${x.local ? '' : ' · not here'}</li>`).join('');
  const move = r.local
    ? '<button type="button" id="d-push">Send to peers</button>'
    : '<button type="button" id="d-fetch">Fetch</button>';
  $('#drawer-body').innerHTML = `
    <h2 id="d-name">${esc(r.name)}</h2>
    ${img}
    <p class="sub">${esc(r.kind)}${r.parent ? ' of ' + esc(r.parent) : ''} · ${esc(humanBytes(r.length))} · ${esc(r.mime)}
      · ${r.local ? 'held here' : 'not here'}${partial}</p>
    <p class="sub">${esc(new Date(r.ts).toLocaleString())} · <code>${esc(r.hash)}</code></p>
    <p class="sub">${holders ? 'also held by ' + holders : 'no other holder known'} · ${status.seedOpen ? 'this node seeds to any peer that asks' : 'this node seeds to known peers only'}</p>
    <div class="actions">
      <button type="button" id="d-view">View</button>
      ${r.local ? `<a class="button" id="d-download" href="/api/blob/${esc(r.hash)}?dl=1">Download</a>` : ''}
      ${move}
      <button type="button" id="d-rename">Rename</button>
      <button type="button" id="d-rm" class="danger">Remove</button>
    </div>
    <div id="d-progress" class="progress" hidden><div class="bar"></div><span class="rate"></span></div>
    <h3>Tags</h3><div id="d-tags">${tags || '<span class="none">none</span>'}</div>
    <form id="d-tag-form"><input id="d-tag" placeholder="new tag" autocomplete="off"><button>Add tag</button></form>
    <h3>Metadata</h3><ul id="d-meta">${meta || '<li class="none">none</li>'}</ul>
    <form id="d-meta-form"><input id="d-meta-key" placeholder="key" autocomplete="off"><input id="d-meta-value" placeholder="value" autocomplete="off"><button>Set</button></form>
    <h3>Relations</h3><ul id="d-rels">${rels || '<li class="none">none</li>'}</ul>
    <form id="d-link-form"><input id="d-link-to" placeholder="other file's hash" autocomplete="off"><input id="d-link-type" placeholder="type" autocomplete="off"><button>Link</button></form>
    <h3>Versions</h3><ul id="d-versions">${vers}</ul>
    <h3>BitTorrent</h3>
    <p class="magnet"><code id="d-magnet">${esc(r.magnet)}</code></p>
    <div class="actions"><button type="button" id="d-copy-magnet">Copy magnet</button>
      ${r.local ? `<a class="button" id="d-torrent" href="/api/file/${esc(r.hash)}/torrent">.torrent</a>` : ''}</div>`;
}

// Runs one edit: its failure text in the drawer's message line; on success
// the drawer reopens and the list reloads.
async function edit(fn, done = '') {
  const hash = d.hash;
  try {
    orFail(await fn());
  } catch (err) {
    if (d.hash === hash) say(drawerMsg(), failText(err), 'error');
    return false;
  }
  if (d.hash === hash) say(drawerMsg(), done);
  reloadFiles();
  if (d.hash === hash) await openDrawer(hash, { keepMsg: true });
  return true;
}

async function onClick(e) {
  const t = e.target.closest('button, a');
  if (!t || !d.rec) return;
  const r = d.rec;
  if (t.dataset.open) {
    e.preventDefault();
    openDrawer(t.dataset.open);
  } else if (t.dataset.tagRm != null) {
    edit(() => postJSON(`/api/file/${enc(r.hash)}/tags`, { rm: [t.dataset.tagRm] }));
  } else if (t.dataset.metaDel != null) {
    edit(() => postJSON(`/api/file/${enc(r.hash)}/meta`, { del: [t.dataset.metaDel] }));
  } else if (t.dataset.unlink) {
    // A relation type may itself hold "|": only the first two separate.
    const [dir, other, ...rest] = t.dataset.unlink.split('|');
    const type = rest.join('|');
    const [from, to] = dir === 'out' ? [r.hash, other] : [other, r.hash];
    edit(() => postJSON('/api/unlink', { from, to, type }));
  } else if (t.id === 'd-view') {
    openViewer(r);
  } else if (t.id === 'd-rename') {
    const name = window.prompt('New name', r.name);
    if (name == null) return;
    const trimmed = name.trim();
    if (trimmed === r.name) return;
    edit(() => postJSON('/api/rename', { hash: r.hash, name: trimmed }), 'renamed');
  } else if (t.id === 'd-rm') {
    if (!window.confirm('Remove this file from the library? Peers will see the removal.')) return;
    const hash = r.hash;
    try {
      orFail(await postJSON('/api/rm', { hash }));
    } catch (err) {
      if (d.hash === hash) say(drawerMsg(), failText(err), 'error');
      return;
    }
    reloadFiles();
    if (d.hash === hash) await openDrawer(hash);
  } else if (t.id === 'd-push') {
    push(r);
  } else if (t.id === 'd-fetch') {
    fetchHere(r);
  } else if (t.id === 'd-copy-magnet') {
    copyText(r.magnet, t);
  }
}

async function onSubmit(e) {
  e.preventDefault();
  if (!d.rec) return;
  const r = d.rec;
  const f = e.target;
  if (f.id === 'd-tag-form') {
    const tag = $('#d-tag').value.trim();
    if (tag) edit(() => postJSON(`/api/file/${enc(r.hash)}/tags`, { add: [tag] }));
  } else if (f.id === 'd-meta-form') {
    const key = $('#d-meta-key').value.trim();
    if (key) edit(() => postJSON(`/api/file/${enc(r.hash)}/meta`, { set: { [key]: $('#d-meta-value').value } }));
  } else if (f.id === 'd-link-form') {
    const to = $('#d-link-to').value.trim();
    const type = $('#d-link-type').value.trim();
    edit(() => postJSON('/api/link', { from: r.hash, to, type }));
  }
}

// A job of the table, polled every `every` ms while it runs and the drawer
// shows the file; `tick` sees each copy, `end` the last.
function pollJob(key, hash, every, tick, end) {
  const step = async () => {
    if (d.hash !== hash || !drawerOpen()) return;
    let job = null;
    try {
      job = (await getJSON('/api/jobs'))[key];
    } catch {
      /* a missed tick */
    }
    if (d.hash !== hash || !drawerOpen()) return;
    if (job && job.status !== 'running') return end(job);
    if (job) tick(job);
    setTimeout(step, every);
  };
  setTimeout(step, every);
}

export async function push(r) {
  const hash = r.hash;
  say(drawerMsg(), 'pushing\u2026');
  let job;
  try {
    job = orFail(await postJSON('/api/push', { hash }));
  } catch (err) {
    if (d.hash === hash) say(drawerMsg(), 'push failed: ' + failText(err), 'error');
    return;
  }
  const show = (j) => say(drawerMsg(), j.note || `pushing\u2026 ${j.done || 0}/${j.total || 0} peers`);
  if (job.status !== 'running') return pushEnded(hash, job);
  show(job);
  pollJob('push:' + hash, hash, 800, show, (j) => pushEnded(hash, j));
}

function pushEnded(hash, j) {
  if (j.status === 'error') {
    say(drawerMsg(), 'push failed: ' + (j.error || j.note || 'unknown error'), 'error');
    return;
  }
  let text = `sent to ${j.done || 0}/${j.total || 0} peer(s)`;
  if (j.error) text += ' \u2014 some failed: ' + j.error;
  say(drawerMsg(), text, j.error ? 'warn' : 'ok');
  reloadFiles();
  setTimeout(() => { if (d.hash === hash) openDrawer(hash, { keepMsg: true }); }, 1500);
}

export async function fetchHere(r) {
  const hash = r.hash;
  let job;
  try {
    job = orFail(await postJSON('/api/fetch', { hash }));
  } catch (err) {
    if (d.hash === hash) say(drawerMsg(), failText(err), 'error');
    return;
  }
  const started = Date.now();
  const bar = () => $('#d-progress');
  const tick = (j) => {
    const p = bar();
    if (!p) return;
    p.hidden = false;
    const pct = j.total > 0 ? Math.max(5, Math.min(100, (100 * j.done) / j.total)) : 5;
    p.querySelector('.bar').style.width = pct + '%';
    const live = transferOf(hash);
    p.querySelector('.rate').textContent = live && live.rate ? fmtRate(live.rate) : '';
    say(drawerMsg(), j.note || 'fetching\u2026');
  };
  const end = async (j) => {
    if (j.status !== 'done') {
      say(drawerMsg(), [j.error, j.note].filter(Boolean).join(' \u2014 ') || 'fetch failed', 'error');
      return;
    }
    reloadFiles();
    window.dispatchEvent(new Event('quorl:status'));
    await openDrawer(hash);
    setTimeout(() => {
      if (d.hash !== hash) return;
      const live = transferOf(hash);
      const bytes = live && live.bytes ? live.bytes : Number(r.length) || 0;
      const ms = live && live.ms > 0 ? live.ms : Date.now() - (j.startedAt || started);
      say(drawerMsg(), fetchSummary(bytes, ms, live ? live.peak : 0), 'ok');
    }, 1200);
  };
  if (job.status === 'done') return end(job);
  tick(job);
  pollJob(hash, hash, 500, tick, end);
}

export function bindDrawer() {
  $('#drawer-close').addEventListener('click', closeDrawer);
  $('#drawer-body').addEventListener('click', onClick);
  $('#drawer-body').addEventListener('submit', onSubmit);
}
