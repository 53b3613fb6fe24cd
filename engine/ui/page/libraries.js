// The Libraries tab: the shared list of other libraries ("Mine"), the
// public directory ("Public"), this library's own listing, the guest view
// of a library (a peek that downloads nothing) and a second node started
// beside this one to join it.
import { esc, humanBytes } from './util.js';
import { $, defineTab, failText, getJSON, postJSON, orFail, say } from './shell.js';
import { libBadge, libBareAddress, libCapacityLine, libJoinKey, libJoinQuestion, libJoinRunning, libMachines, libResources, libSeen } from './libkit.js';

const LIB_JOIN_EVERY = 2000;
const libTab = {
  mine: [],
  listed: [],
  self: '',
  sel: null, // the library the guest view shows: {library, address, link, node_id, unverified}
  asked: 0, // bumped whenever the guest view changes library, so a late answer is dropped
  peek: null,
  joins: new Map(), // library → {text, kind, code, timer}
};

function libHTML() {
  return `<div class="pane lib">
  <div class="lib-side">
    <h3>Mine</h3>
    <ul id="lib-mine" class="lib-list"></ul>
    <form id="lib-add" class="lib-form">
      <input id="lib-add-link" placeholder="invite link" autocomplete="off">
      <div class="lib-pair"><input id="lib-add-name" placeholder="library name" autocomplete="off">
      <input id="lib-add-addr" placeholder="host:port" autocomplete="off"></div>
      <input id="lib-add-note" placeholder="note" autocomplete="off">
      <button type="submit">Add to my list</button>
    </form>
    <p id="lib-add-msg" class="msg"></p>
    <h3>Public <span id="lib-dir" class="sub"></span></h3>
    <ul id="lib-public" class="lib-list"></ul>
    <p id="lib-public-msg" class="msg"></p>
    <h3>This library in the public directory</h3>
    <form id="lib-pub" class="lib-form">
      <input id="lib-pub-desc" placeholder="one line about this library" autocomplete="off">
      <input id="lib-pub-addr" placeholder="host:port a guest can reach (empty: the node's public address)" autocomplete="off">
      <div class="bar"><button type="submit" id="lib-publish">Publish</button><button type="button" id="lib-unpublish">Unpublish</button></div>
    </form>
    <p id="lib-pub-msg" class="msg"></p>
  </div>
  <div id="lib-guest" class="lib-guest" hidden>
    <div class="lib-guest-head"><h2 id="lib-guest-title"></h2><span class="sub">guest view \u00b7 read-only \u00b7 nothing downloaded</span></div>
    <p id="lib-sigfail" class="msg error" hidden>directory signature failed</p>
    <p id="lib-guest-msg" class="msg"></p>
    <div id="lib-guest-body"></div>
    <div class="bar"><button type="button" id="lib-catalog">Load catalog</button><button type="button" id="lib-join">Join as a new node here\u2026</button></div>
    <p id="lib-join-msg" class="msg"></p>
    <div id="lib-cat"></div>
  </div>
  <p id="lib-pick" class="none lib-pick">Choose a library to look at it as a guest.</p>
</div>`;
}

// ---- the two lists

function libDrawMine() {
  const ul = $('#lib-mine');
  if (!libTab.mine.length) {
    ul.innerHTML = '<li class="none">none yet</li>';
    return;
  }
  ul.innerHTML = libTab.mine.map((r, i) => `<li title="${esc(r.note)}"><button type="button" class="x" data-rm="${esc(r._id)}"
    title="remove from the list">\u00d7</button><a href="#libraries" data-mine="${i}">${esc(r.library)}</a>
    <span class="sub">${esc(r.address)}</span></li>`).join('');
}

function libDrawPublic(rep) {
  const ul = $('#lib-public');
  $('#lib-dir').textContent = rep.directory ? 'at ' + libBareAddress(rep.directory) : rep.note || '';
  if (!libTab.listed.length) {
    ul.innerHTML = '<li class="none">nothing published</li>';
    return;
  }
  ul.innerHTML = libTab.listed.map((l, i) => {
    const e = l.entry || {};
    const b = libBadge(l);
    const mine = e.node_id && e.node_id === libTab.self ? ' (this node)' : '';
    return `<li data-node="${esc(e.node_id)}"><span class="badge ${b.cls}" title="${esc(b.title)}">${b.badge}</span>
      <a href="#libraries" data-listed="${i}">${esc(e.library)}</a>${esc(mine)}
      <span class="sub">${esc(e.description)}${e.description ? ' \u00b7 ' : ''}${esc(e.address)} \u00b7 ${Number(e.nodes) || 0} node(s)</span></li>`;
  }).join('');
}

async function libLoadMine() {
  try {
    const rows = await getJSON('/api/libraries');
    libTab.mine = Array.isArray(rows) ? rows : [];
  } catch {
    /* the list keeps what it showed */
  }
  libDrawMine();
}

async function libLoadPublic() {
  const msg = $('#lib-public-msg');
  try {
    const rep = orFail(await getJSON('/api/libraries/public'));
    libTab.listed = Array.isArray(rep.entries) ? rep.entries : [];
    libTab.self = rep.self || '';
    say(msg, '');
    libDrawPublic(rep);
  } catch (err) {
    say(msg, failText(err), 'error');
  }
}

async function libAdd(ev) {
  ev.preventDefault();
  const fields = ['#lib-add-link', '#lib-add-name', '#lib-add-addr', '#lib-add-note'];
  const [link, library, address, note] = fields.map((s) => $(s).value.trim());
  const msg = $('#lib-add-msg');
  try {
    orFail(await postJSON('/api/libraries', { link, library, address, note }));
    for (const s of fields) $(s).value = '';
    say(msg, 'added', 'ok');
    libLoadMine();
  } catch (err) {
    say(msg, failText(err), 'error');
  }
}

async function libRemove(id) {
  const msg = $('#lib-add-msg');
  try {
    orFail(await postJSON('/api/libraries/remove', { id }));
    say(msg, '');
  } catch (err) {
    say(msg, failText(err), 'error');
  }
  libLoadMine();
}

async function libPublish(unpublish) {
  const msg = $('#lib-pub-msg');
  say(msg, unpublish ? 'unpublishing\u2026' : 'publishing\u2026');
  try {
    const body = unpublish ? { unpublish: true }
      : { description: $('#lib-pub-desc').value.trim(), address: $('#lib-pub-addr').value.trim() };
    const rep = orFail(await postJSON('/api/library/publish', body));
    say(msg, unpublish ? 'unpublished' : 'published as ' + (rep.entry?.address || ''), 'ok');
    libLoadPublic();
  } catch (err) {
    say(msg, failText(err), 'error');
  }
}

// ---- the guest view

function libTarget(t) {
  return { link: t.link || '', library: t.library || '', address: t.address || '', node_id: t.node_id || '' };
}

function libOpenGuest(t) {
  libTab.sel = t;
  libTab.asked++;
  libTab.peek = null;
  $('#lib-pick').hidden = true;
  $('#lib-guest').hidden = false;
  $('#lib-guest-title').textContent = t.library;
  $('#lib-sigfail').hidden = !t.unverified;
  $('#lib-guest-body').innerHTML = '';
  $('#lib-cat').innerHTML = '';
  libShowJoin();
  libPeek(false);
}

async function libPeek(catalog) {
  const asked = libTab.asked;
  const msg = $('#lib-guest-msg');
  say(msg, catalog ? 'reading the catalogue\u2026' : 'asking\u2026');
  try {
    const rep = orFail(await postJSON('/api/library/peek', { ...libTarget(libTab.sel), catalog }));
    if (asked !== libTab.asked) return; // the user has moved to another library
    libTab.peek = rep;
    say(msg, '');
    libDrawGuest(rep);
    if (catalog) {
      if (rep.catalog_error) say(msg, rep.catalog_error, 'error');
      else libDrawCatalog(rep.catalog);
    }
  } catch (err) {
    if (asked === libTab.asked) say(msg, failText(err), 'error');
  }
}

const libCount = (v) => (Array.isArray(v) ? v.length : Number(v) || 0);

function libTable(head, rows) {
  if (!rows.length) return '<p class="none">none</p>';
  return `<table class="files lib-table"><thead><tr>${head.map((h) => `<th>${h}</th>`).join('')}</tr></thead>
    <tbody>${rows.join('')}</tbody></table>`;
}

function libDrawGuest(rep) {
  const sh = rep.shape || {};
  const now = Date.now();
  const shape = `<p class="lib-shape"><b>${Number(sh.files) || 0}</b> files, <b>${humanBytes(sh.bytes)}</b> \u2014 fetched only on request
    \u00b7 <b>${libCount(sh.tables)}</b> tables \u00b7 <b>${libCount(sh.collections)}</b> collections
    \u00b7 catalogue: <b>${Number(sh.ops) || 0}</b> operations, ${humanBytes(sh.catalog_bytes)}
    \u00b7 answered by <b>${esc(rep.peer_name)}</b> ${esc(rep.peer_version || '')}</p>`;
  const groups = libMachines(rep.nodes);
  const rows = [];
  groups.forEach((g, gi) => g.nodes.forEach((n, i) => {
    rows.push(`<tr class="${gi % 2 ? 'alt' : ''}" data-machine="${esc(g.machine)}"><td>${i === 0 ? esc(g.machine || '\u2014') : ''}</td>
      <td>${esc(n.name)} <code>${esc(String(n.node_id || '').slice(0, 8))}</code></td><td>${esc(n.version)}</td>
      <td>${esc(libResources(n))}</td><td class="num">${n.has_res && n.slots >= 0 ? Number(n.slots) : '\u2014'}</td>
      <td>${esc(libSeen(n, rep.peer_node, now))}</td></tr>`);
  }));
  const nodes = '<h3>Nodes</h3>' + (rows.length
    ? `<p id="lib-capacity" class="sub">${esc(libCapacityLine(rep.nodes))}</p>` +
      libTable(['Machine', 'Node', 'Version', 'Resources', 'Daemon slots', 'Seen'], rows)
    : '<p id="lib-capacity" class="none">the answering node lists no nodes</p>');
  const pipes = (rep.pipelines || []).map((p) => `<tr><td>${esc(p.name)}</td><td>${esc(p.state)}</td><td>${esc(p.mode)}</td><td>${esc(p.priority)}</td></tr>`);
  const books = (rep.notebooks || []).map((n) => `<tr><td>${esc(n.name)}</td><td class="num">${Number(n.cells) || 0}</td>
    <td>${n.ts ? esc(new Date(n.ts).toLocaleString()) : ''}</td></tr>`);
  const stores = (rep.stores || []).map((s) => `<tr><td>${esc(s.root)}</td><td>${esc(s.by)}</td></tr>`);
  $('#lib-guest-body').innerHTML = shape + nodes +
    '<h3>Pipelines</h3>' + libTable(['Name', 'State', 'Mode', 'Priority'], pipes) +
    '<h3>Notebooks</h3>' + libTable(['Name', 'Cells', 'Saved'], books) +
    '<h3>Shared stores</h3>' + libTable(['Root', 'Shared by'], stores);
}

function libDrawCatalog(c) {
  if (!c) {
    $('#lib-cat').innerHTML = '';
    return;
  }
  const kinds = Object.keys(c.kinds || {}).sort().map((k) => `<tr><td>${esc(k)}</td><td class="num">${Number(c.kinds[k]) || 0}</td>
    <td class="num">${humanBytes((c.bytes_by_kind || {})[k])}</td></tr>`);
  const tables = (c.tables || []).map((t) => `<span class="chip">${esc(t.name)}</span>`).join('') || '<span class="none">none</span>';
  const colls = (c.collections || []).map((g) => `<tr><td>${esc(g.name)}</td><td class="num">${Number(g.members) || 0}</td>
    <td class="num">${humanBytes(g.bytes)}</td></tr>`);
  const top = (c.top_files || []).map((f) => `<tr><td>${esc(f.name)}</td><td class="num">${humanBytes(f.length)}</td><td>${esc(f.mime)}</td></tr>`);
  $('#lib-cat').innerHTML = `<h3>Catalogue</h3><p id="lib-cat-sum"><b>${Number(c.files) || 0}</b> live records, <b>${humanBytes(c.bytes)}</b>,
    held by <b>${Number(c.holders) || 0}</b> node(s)</p>` +
    libTable(['Kind', 'Records', 'Bytes'], kinds) + '<h3>Tables</h3><p>' + tables + '</p>' +
    '<h3>Collections</h3>' + libTable(['Collection', 'Deltas', 'Bytes'], colls) +
    '<h3>Largest files</h3>' + libTable(['Name', 'Size', 'Type'], top);
}

// ---- second-node joins, one follower per library

function libShowJoin() {
  const msg = $('#lib-join-msg');
  const j = libTab.sel && libTab.joins.get(libTab.sel.library);
  if (!j) {
    say(msg, '');
    return;
  }
  say(msg, j.text, j.kind);
  if (j.code) {
    const a = document.createElement('a');
    a.id = 'lib-join-link';
    a.href = j.code;
    a.target = '_blank';
    a.rel = 'noopener';
    a.textContent = 'open the new node\u2019s console';
    msg.append(' ', a);
  }
}

function libJoinSay(library, text, kind = 'info', code = '') {
  const j = libTab.joins.get(library) || {};
  Object.assign(j, { text, kind, code });
  libTab.joins.set(library, j);
  if (libTab.sel && libTab.sel.library === library) libShowJoin();
}

function libFollow(library) {
  const j = libTab.joins.get(library);
  if (j.timer) return; // already followed
  const key = libJoinKey(library);
  const tick = async () => {
    let job;
    try {
      job = (await getJSON('/api/jobs'))[key];
    } catch {
      return; // next tick
    }
    if (!job) return;
    if (job.status === 'running') {
      libJoinSay(library, job.note || 'running\u2026');
      return;
    }
    clearInterval(j.timer);
    j.timer = 0;
    if (job.status === 'done') libJoinSay(library, job.note || 'done', 'ok', job.code || '');
    else libJoinSay(library, [job.error, job.note].filter(Boolean).join(' \u2014 '), 'error');
  };
  j.timer = setInterval(tick, LIB_JOIN_EVERY);
}

async function libJoin() {
  const t = libTab.sel;
  if (!t || !window.confirm(libJoinQuestion(t))) return;
  const library = t.library;
  try {
    const rep = orFail(await postJSON('/api/library/join', libTarget(t)));
    if (libJoinRunning(rep)) {
      libJoinSay(library, rep.note || 'a join of ' + library + ' is already running');
    } else {
      libJoinSay(library, `${rep.note} \u2014 directory ${rep.dir}, wire port ${rep.port}`);
    }
    libFollow(library);
  } catch (err) {
    libJoinSay(library, failText(err), 'error');
  }
}

// ---- the tab

function libBind() {
  $('#view-libraries').innerHTML = libHTML();
  $('#lib-add').addEventListener('submit', libAdd);
  $('#lib-pub').addEventListener('submit', (ev) => {
    ev.preventDefault();
    libPublish(false);
  });
  $('#lib-unpublish').addEventListener('click', () => libPublish(true));
  $('#lib-mine').addEventListener('click', (ev) => {
    const rm = ev.target.closest('button[data-rm]');
    if (rm) return libRemove(rm.dataset.rm);
    const a = ev.target.closest('a[data-mine]');
    if (!a) return undefined;
    ev.preventDefault();
    const r = libTab.mine[Number(a.dataset.mine)];
    if (r) libOpenGuest({ library: r.library, address: r.address, link: r.link, node_id: r.node_id });
    return undefined;
  });
  $('#lib-public').addEventListener('click', (ev) => {
    const a = ev.target.closest('a[data-listed]');
    if (!a) return;
    ev.preventDefault();
    const l = libTab.listed[Number(a.dataset.listed)];
    if (!l) return;
    const e = l.entry || {};
    libOpenGuest({ library: e.library, address: e.address, link: '', node_id: e.node_id, unverified: !l.verified });
  });
  $('#lib-catalog').addEventListener('click', () => { if (libTab.sel) libPeek(true); });
  $('#lib-join').addEventListener('click', libJoin);
}

defineTab('libraries', {
  bind: libBind,
  load: () => {
    libLoadMine();
    libLoadPublic();
  },
});
