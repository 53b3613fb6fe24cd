// The Stores tab: the blob tier's card, the store roots (this node's and
// those peers shared), the dataset manifests of the chosen root with their
// prune verdicts and actions, the store jobs followed under their keys, the
// query box over a root, and the lineage graph of derived datasets.
import { esc, humanBytes } from './util.js';
import { $, defineTab, failText, getJSON, orFail, postJSON, say, shownTab } from './shell.js';
import { ST_BOX, ST_SHOWN_ROWS, stCheckText, stCommas, stDeleteQuestion, stDerivedLine, stJobTarget, stJobView, stLineageLayout, stManifestLine, stMirrorLine, stQueryColumns, stQueryNote, stQueryOf, stReads, stVerdictClass, stVerdictSummary } from './storeskit.js';

const ST_JOB_EVERY = 1000;
const st = {
  root: '', // the chosen root
  roots: [],
  manifests: [],
  notes: new Map(), // dataset name → [text, kind] of its card's message line
  jobs: new Map(), // job key → {key, action, root, name, into, rec, view}
  polling: false,
  querying: false,
  asked: 0, // answers for a root the user has since left are dropped
  loaderSaid: '', // the manifest loader's words in the message line
  rootsAsked: 0, // root listings asked, answered in order of asking
  rootsShown: 0,
  chosenAt: 0, // the listing asked last when the root was chosen
};

function stBuild() {
  $('#view-stores').innerHTML = `
  <div class="pane st">
    <div id="st-tier" class="st-tier st-box"></div>
    <div class="st-cols2">
      <aside class="st-rootbox">
        <h3>Stores</h3>
        <div id="st-roots"></div>
        <form id="st-add" class="st-add">
          <input id="st-add-root" placeholder="/folder or s3://bucket/prefix" autocomplete="off">
          <button type="submit">Add</button>
        </form>
        <p id="st-roots-msg" class="msg"></p>
      </aside>
      <div class="st-main">
        <div class="bar">
          <h3 id="st-title" class="st-title">Choose or add a store</h3>
          <form id="st-analyze" class="st-inline" hidden>
            <input id="st-analyze-name" placeholder="dataset name (default: the folder's)" autocomplete="off">
            <button type="submit">Analyse</button>
          </form>
        </div>
        <p id="st-msg" class="msg"></p>
        <div id="st-manifests"></div>
        <div id="st-jobs"></div>
        <div id="st-querybox" class="st-box" hidden>
          <h4>Query the store</h4>
          <textarea id="st-q" rows="3" spellcheck="false" placeholder="SELECT … FROM <dataset> WHERE …"></textarea>
          <div class="bar"><button type="button" id="st-run">Run</button><span class="sub">Ctrl+Enter runs</span>
            <span id="st-q-note" class="sub"></span></div>
          <p id="st-q-msg" class="msg"></p>
          <div class="st-result"><table id="st-q-result" class="files"></table></div>
        </div>
      </div>
    </div>
    <div class="st-box st-lineage">
      <h4>Lineage</h4>
      <p id="st-graph-note" class="sub"></p>
      <div id="st-graph"></div>
    </div>
  </div>`;
}

// ---------------------------------------------------------------- tier

async function stLoadTier() {
  try {
    stShowTier(await getJSON('/api/store/tier'));
  } catch {
    /* next visit */
  }
}

function stShowTier(t) {
  const el = $('#st-tier');
  if (!t || !t.attached) {
    el.innerHTML = `<b>Blob tier</b> <span class="sub">none attached: every blob stays on this node's disk.
      A blob tier (an s3:// location where blobs are kept, with only a cache here) is attached by the program
      that embeds this engine; this console and the node's settings cannot attach one.</span>`;
    return;
  }
  const fact = (label, v, cls = '') => `<span class="${cls}">${label} <b>${esc(v)}</b></span>`;
  el.innerHTML = `<b>Blob tier</b> <code>${esc(t.root)}</code>
    ${fact('objects', stCommas(t.objects))}
    ${fact('local blobs', stCommas(t.localBlobs))}
    ${fact('local', humanBytes(t.localBytes))}
    ${fact('evicted', stCommas(t.evicted))}
    ${fact('pending uploads', stCommas(t.pending), t.pending > 0 ? 'st-pending' : '')}
    ${fact('cache budget', humanBytes(t.budget))}
    ${t.lastFailure ? `<span class="st-fail">last failure: ${esc(t.lastFailure)}</span>` : ''}`;
}

// ---------------------------------------------------------------- roots

async function stLoadRoots() {
  const seq = ++st.rootsAsked;
  try {
    const r = await getJSON('/api/store/roots');
    if (seq < st.rootsShown) return;
    st.rootsShown = seq;
    st.roots = Array.isArray(r.roots) ? r.roots : [];
    // A chosen root that left the list (removed, or its store deleted) is
    // no longer chosen; a listing asked before the choice cannot know it.
    if (st.root && seq > st.chosenAt && !st.roots.some((x) => x.mine && x.root === st.root)) stUnchoose();
    stShowRoots();
  } catch (err) {
    say($('#st-roots-msg'), failText(err), 'error');
  }
}

function stShowRoots() {
  const mine = st.roots.filter((r) => r.mine);
  const theirs = st.roots.filter((r) => !r.mine);
  let html = mine.map((r) => `<div class="st-root${r.root === st.root ? ' on' : ''}" data-root="${esc(r.root)}">
      <button type="button" class="st-pick" data-pick="${esc(r.root)}" title="${esc(r.root)}">${esc(r.root)}</button>
      <button type="button" class="st-share${r.shared ? ' shared' : ''}" data-share="${esc(r.root)}"
        title="${r.shared ? 'shared with the library\'s other nodes: click to keep it private' : 'private to this node: click to share it'}">${r.shared ? 'shared' : 'private'}</button>
      <button type="button" class="x" data-unlist="${esc(r.root)}" title="remove from the list (the data stays)">&times;</button>
    </div>`).join('');
  html += theirs.map((r) => `<div class="st-root theirs"><button type="button" class="st-pick" data-adopt="${esc(r.root)}"
      title="${esc(r.root)}">${esc(r.root)}<br><span class="sub">shared by ${esc(r.by)} — click to add</span></button></div>`).join('');
  $('#st-roots').innerHTML = html || '<p class="none">No stores yet: add a folder of Parquet files or an object-store prefix.</p>';
}

async function stRootAction(path, body, after) {
  say($('#st-roots-msg'), '');
  try {
    const r = orFail(await postJSON(path, body));
    if (after) await after(r);
  } catch (err) {
    say($('#st-roots-msg'), failText(err), 'error');
  }
  await stLoadRoots();
}

// Adds a root (typed, shared by a peer, or clicked in the lineage) and
// chooses it as the node normalised it.
async function stAdopt(root) {
  await stRootAction('/api/store/roots', { root }, (r) => stChoose(r.root || root));
}

function stUnchoose() {
  st.root = '';
  st.asked++;
  st.manifests = [];
  st.notes.clear();
  $('#st-manifests').innerHTML = '';
  $('#st-title').textContent = 'Choose or add a store';
  $('#st-analyze').hidden = true;
  $('#st-querybox').hidden = true;
}

function stChoose(root) {
  st.chosenAt = st.rootsAsked;
  if (st.root !== root) {
    st.root = root;
    st.notes.clear();
    st.manifests = [];
    $('#st-manifests').innerHTML = '';
    $('#st-q-result').innerHTML = '';
    say($('#st-msg'), '');
    say($('#st-q-note'), '');
    say($('#st-q-msg'), '');
  }
  $('#st-title').textContent = root;
  $('#st-analyze').hidden = false;
  $('#st-querybox').hidden = false;
  stShowRoots();
  return stLoadManifests();
}

// ---------------------------------------------------------------- manifests

async function stLoadManifests() {
  const root = st.root;
  if (!root) return;
  const ask = ++st.asked;
  try {
    const r = await getJSON('/api/store/manifests?' + new URLSearchParams({ root }));
    if (ask !== st.asked || root !== st.root) return;
    st.manifests = Array.isArray(r.manifests) ? r.manifests : [];
    // The loader's own words ("… run analyze first") stand until a listing
    // succeeds; a message of the user's last action stays.
    const why = r.error && !st.manifests.length ? String(r.error) : '';
    if (why) say($('#st-msg'), why, 'warn');
    else if (st.loaderSaid && $('#st-msg').textContent === st.loaderSaid) say($('#st-msg'), '');
    st.loaderSaid = why;
    stShowManifests();
  } catch (err) {
    if (ask === st.asked) say($('#st-msg'), failText(err), 'error');
  }
}

function stColumnRows(m) {
  if (!m.columns.length) return '';
  return `<table class="st-verdicts"><thead><tr><th>Column</th><th>Kind</th><th class="num">Files a point query reads</th>
    <th>Verdict</th></tr></thead><tbody>${m.columns.map((c) => `<tr data-column="${esc(c.column)}">
    <td>${esc(c.column)}</td><td>${esc(c.kind)}</td><td class="num">${esc(stReads(c.reads))} of ${esc(c.total)}</td>
    <td><span class="verdict ${stVerdictClass(c.verdict)}">${esc(c.verdict)}</span></td></tr>`).join('')}</tbody></table>`;
}

function stCardHTML(m) {
  const derived = stDerivedLine(m.derived, m.name);
  const note = st.notes.get(m.name) || ['', ''];
  const mirror = stMirrorLine(m.mirror) ? `<span class="chip">${esc(stMirrorLine(m.mirror))}</span>` : '';
  return `<div class="st-box st-card" data-name="${esc(m.name)}">
    <div class="st-card-head"><b>${esc(m.name)}</b> <span class="sub">${esc(stManifestLine(m))}</span>
      ${m.isUri ? '<span class="chip">object store</span>' : ''}${mirror}</div>
    ${derived ? `<div class="st-derived">${esc(derived)}${m.derived.refreshable ? '' : ' · not refreshable'}</div>` : ''}
    <div class="st-sum">${esc(stVerdictSummary(m.columns))}</div>
    ${stColumnRows(m)}
    <div class="st-actions">
      <button type="button" data-act="analyze">Re-analyse</button>
      <button type="button" data-act="check">Check</button>
      <button type="button" data-act="refresh">Refresh</button>
      <button type="button" data-act="query">Query</button>
      <button type="button" data-act="rm" class="danger">Delete…</button>
    </div>
    <details class="st-ops"><summary>Copy, cluster or extract into another root</summary>
      <div class="st-opsgrid">
        <input data-field="into" placeholder="into: /folder or s3://bucket/prefix" autocomplete="off">
        <input data-field="by" placeholder="by column (cluster, extract)" autocomplete="off">
        <textarea data-field="keys" rows="2" placeholder="keys, one a line (extract)"></textarea>
        <input data-field="keysPath" placeholder="or a keys file on the node (extract)" autocomplete="off">
      </div>
      <div class="st-actions">
        <button type="button" data-act="copy">Copy</button>
        <button type="button" data-act="cluster">Cluster</button>
        <button type="button" data-act="extract">Extract</button>
      </div>
    </details>
    <p class="msg ${note[1]}" data-card-msg>${esc(note[0])}</p>
  </div>`;
}

function stShowManifests() {
  // Open option panels and what was typed in them survive a reload.
  const kept = new Map();
  for (const card of $('#st-manifests').querySelectorAll('.st-card')) {
    const fields = {};
    for (const el of card.querySelectorAll('[data-field]')) fields[el.dataset.field] = el.value;
    kept.set(card.dataset.name, { open: card.querySelector('details').open, fields });
  }
  $('#st-manifests').innerHTML = st.manifests.map(stCardHTML).join('');
  for (const card of $('#st-manifests').querySelectorAll('.st-card')) {
    const k = kept.get(card.dataset.name);
    if (!k) continue;
    card.querySelector('details').open = k.open;
    for (const el of card.querySelectorAll('[data-field]')) el.value = k.fields[el.dataset.field] ?? '';
  }
}

function stCardSay(name, text, kind = 'info') {
  st.notes.set(name, [text, text ? kind : '']);
  for (const card of $('#st-manifests').querySelectorAll('.st-card')) {
    if (card.dataset.name === name) say(card.querySelector('[data-card-msg]'), text, kind);
  }
}

async function stAnalyze(root, name, sayIt) {
  try {
    const r = orFail(await postJSON('/api/store/analyze', { root, name }));
    sayIt(`manifest rewritten in ${r.ms} ms`, 'ok');
  } catch (err) {
    sayIt(failText(err), 'error');
  }
  if (root === st.root) await stLoadManifests();
  stLoadGraph();
}

async function stCheck(root, name) {
  try {
    const c = stCheckText(orFail(await postJSON('/api/store/check', { root, name })));
    stCardSay(name, c.text, c.kind);
  } catch (err) {
    stCardSay(name, failText(err), 'error');
  }
}

// Delete is two steps: the dry run's figures, a confirmation, then the deletion.
async function stDelete(root, name) {
  try {
    const dry = orFail(await postJSON('/api/store/rm', { root, name, go: false }));
    if (!window.confirm(stDeleteQuestion(dry))) {
      stCardSay(name, 'not deleted', 'info');
      return;
    }
    const done = orFail(await postJSON('/api/store/rm', { root, name, go: true }));
    stCardSay(name, `deleted ${stCommas(done.files)} file(s), ${humanBytes(done.bytes)} (${done.how})`, 'ok');
    say($('#st-msg'), `deleted ${name}: ${stCommas(done.files)} file(s), ${humanBytes(done.bytes)}`, 'ok');
  } catch (err) {
    stCardSay(name, failText(err), 'error');
    return;
  }
  await stLoadRoots();
  if (root === st.root) await stLoadManifests();
  stLoadGraph();
}

async function stStartJob(action, root, name, card) {
  const field = (k) => card.querySelector(`[data-field="${k}"]`)?.value ?? '';
  const body = { root, name };
  if (action !== 'refresh') body.into = field('into').trim();
  if (action === 'cluster' || action === 'extract') body.by = field('by').trim();
  if (action === 'extract') {
    body.keys = field('keys');
    if (field('keysPath').trim()) body.keysPath = field('keysPath').trim();
  }
  try {
    const r = orFail(await postJSON('/api/store/' + action, body));
    stCardSay(name, r.status === 'running' ? `${action} started` : `${action}: ${r.status}`, 'info');
    stFollow(r.job, { action, root, name, into: body.into || '' });
  } catch (err) {
    stCardSay(name, failText(err), 'error');
  }
}

async function stCardClick(e) {
  const b = e.target.closest('button[data-act]');
  if (!b) return;
  const card = b.closest('.st-card');
  const name = card.dataset.name;
  const root = st.root;
  const act = b.dataset.act;
  if (act === 'analyze') return stAnalyze(root, name, (t, k) => stCardSay(name, t, k));
  if (act === 'check') return stCheck(root, name);
  if (act === 'rm') return stDelete(root, name);
  if (act === 'query') {
    $('#st-q').value = stQueryOf(name);
    return stRunQuery();
  }
  return stStartJob(act, root, name, card);
}

// ---------------------------------------------------------------- jobs

function stFollow(key, what) {
  const j = st.jobs.get(key) || { key };
  Object.assign(j, what, { rec: null, ended: false });
  st.jobs.set(key, j);
  stShowJob(j);
  const row = [...$('#st-jobs').children].find((el) => el.dataset.key === key);
  if (row) row.querySelector('.st-job-msg').textContent = '';
  stKickJobs();
}

// One poll of the job table every second while a followed job runs and the
// tab is shown; a visit to the tab picks the poll up again.
function stKickJobs() {
  if (st.polling) return;
  st.polling = true;
  stPollJobs();
}

async function stPollJobs() {
  const open = [...st.jobs.values()].filter((j) => !j.ended);
  if (!open.length || shownTab() !== 'stores') {
    st.polling = false;
    return;
  }
  try {
    const table = await getJSON('/api/jobs');
    for (const j of open) {
      const rec = table[j.key];
      if (!rec) continue;
      j.rec = rec;
      if (rec.status !== 'running') await stJobEnded(j);
      else stShowJob(j);
    }
  } catch {
    /* next tick */
  }
  setTimeout(stPollJobs, ST_JOB_EVERY);
}

async function stJobEnded(j) {
  j.ended = true;
  stShowJob(j);
  const target = j.rec.status === 'done' ? stJobTarget(j.action, j.into) : '';
  if (target) {
    try {
      await postJSON('/api/store/roots', { root: target });
    } catch {
      /* the list shows what is there */
    }
  }
  await stLoadRoots();
  if (j.root === st.root || target === st.root) await stLoadManifests();
  stLoadGraph();
}

function stShowJob(j) {
  let row = [...$('#st-jobs').children].find((el) => el.dataset.key === j.key);
  if (!row) {
    row = document.createElement('div');
    row.className = 'st-job st-box';
    row.dataset.key = j.key;
    row.innerHTML = `<span class="st-job-text"></span>
      <div class="progress" hidden><div class="bar"></div></div>
      <button type="button" class="st-cancel" hidden>cancel</button>
      <span class="st-job-msg sub"></span>`;
    row.querySelector('.st-cancel').addEventListener('click', () => stCancel(j.key, row));
    $('#st-jobs').prepend(row);
  }
  const v = j.rec ? stJobView(j.action, j.rec, Date.now())
    : { state: 'running', text: `${j.action} starting…`, fraction: null, cancellable: false };
  row.dataset.state = v.state;
  row.classList.toggle('error', v.state === 'error');
  row.classList.toggle('done', v.state === 'done');
  row.querySelector('.st-job-text').textContent = `${j.name ? j.name + ' — ' : ''}${v.text}`;
  const bar = row.querySelector('.progress');
  bar.hidden = v.fraction == null;
  if (v.fraction != null) bar.querySelector('.bar').style.width = (v.fraction * 100).toFixed(1) + '%';
  row.querySelector('.st-cancel').hidden = !v.cancellable;
}

async function stCancel(key, row) {
  const msg = row.querySelector('.st-job-msg');
  try {
    const r = orFail(await postJSON('/api/store/cancel', { job: key }));
    msg.textContent = r.cancellable ? 'cancelling after the file in hand…' : 'this job runs as one statement and cannot stop';
  } catch (err) {
    msg.textContent = failText(err);
  }
}

// ---------------------------------------------------------------- query

async function stRunQuery() {
  if (st.querying) return;
  const root = st.root;
  const query = $('#st-q').value.trim();
  const msg = $('#st-q-msg');
  if (!root || !query) {
    say(msg, 'choose a store and write a query', 'error');
    return;
  }
  st.querying = true;
  $('#st-run').disabled = true;
  say(msg, 'running…');
  try {
    const r = orFail(await postJSON('/api/store/query', { root, query }));
    if (root !== st.root) return;
    say(msg, '');
    stShowResult(r);
  } catch (err) {
    if (root === st.root) say(msg, failText(err), 'error');
  } finally {
    st.querying = false;
    $('#st-run').disabled = false;
  }
}

function stCell(v) {
  if (v === null || v === undefined) return '<span class="none">null</span>';
  return esc(typeof v === 'object' ? JSON.stringify(v) : String(v));
}

function stShowResult(r) {
  const cols = stQueryColumns(r);
  const rows = (Array.isArray(r.rows) ? r.rows : []).slice(0, ST_SHOWN_ROWS);
  $('#st-q-note').textContent = stQueryNote(r);
  $('#st-q-result').innerHTML = `<thead><tr>${cols.map((c) => `<th>${esc(c)}</th>`).join('')}</tr></thead>
    <tbody>${rows.map((row) => `<tr>${cols.map((c) => `<td>${stCell(row[c])}</td>`).join('')}</tr>`).join('')}</tbody>`;
}

// ---------------------------------------------------------------- lineage

async function stLoadGraph() {
  try {
    stShowGraph(await getJSON('/api/store/graph'));
  } catch {
    /* next visit */
  }
}

const stShort = (s, n) => (s.length > n ? '…' + s.slice(s.length - n + 1) : s);

function stShowGraph(g) {
  const lay = stLineageLayout(g.nodes, g.edges);
  const behind = lay.boxes.filter((b) => b.behind).length;
  let note = `${lay.boxes.length} dataset(s), ${lay.links.length} derivation(s)`;
  if (behind) note += ` · ${behind} behind its source`;
  if (lay.loose) note += ` · ${lay.loose} derivation(s) name a source under another form of its root`;
  $('#st-graph-note').textContent = lay.boxes.length ? note
    : 'No lineage yet: the graph walks the store roots of the library\'s synced registry.';
  if (!lay.boxes.length) {
    $('#st-graph').innerHTML = '';
    return;
  }
  const W = ST_BOX.w;
  const H = ST_BOX.h;
  const links = lay.links.map((l) => {
    const mx = (l.x1 + l.x2) / 2;
    const label = l.kind + (l.by ? ' by ' + l.by : '');
    return `<g class="st-link${l.behind ? ' behind' : ''}" data-from="${esc(l.from)}" data-to="${esc(l.to)}">
      <title>${esc(label)}: cut at ${esc(stCommas(l.cutAt))} row(s), source now ${esc(stCommas(l.nowAt))}</title>
      <path d="M${l.x1},${l.y1} C${mx},${l.y1} ${mx},${l.y2} ${l.x2 - 6},${l.y2}" marker-end="url(#st-arrow)"/>
      <text x="${mx}" y="${(l.y1 + l.y2) / 2 - 5}" text-anchor="middle">${esc(label)}</text></g>`;
  }).join('');
  const boxes = lay.boxes.map((b) => `<g class="st-node${b.behind ? ' behind' : ''}${b.missing ? ' missing' : ''}${b.registered ? '' : ' unlisted'}"
      data-key="${esc(b.key)}" data-root="${esc(b.root)}" tabindex="0">
      <title>${esc(b.key)}${b.registered ? '' : ' (root not in the registry)'} — click to add and open its root</title>
      <rect x="${b.x}" y="${b.y}" width="${W}" height="${H}" rx="6"/>
      <text class="name" x="${b.x + 10}" y="${b.y + 18}">${esc(stShort(b.name, 24))}</text>
      <text class="root" x="${b.x + 10}" y="${b.y + 34}">${esc(stShort(b.root, 34))}</text>
      <text class="facts" x="${b.x + 10}" y="${b.y + 50}">${b.missing ? 'manifest missing'
        : esc(`${stCommas(b.rows)} rows · ${stCommas(b.members)} files · ${humanBytes(b.bytes)}`)}</text>
      ${b.behind ? `<text class="mark" x="${b.x + W - 10}" y="${b.y + 18}" text-anchor="end">behind</text>` : ''}
    </g>`).join('');
  $('#st-graph').innerHTML = `<svg class="st-svg" width="${lay.width}" height="${lay.height}" viewBox="0 0 ${lay.width} ${lay.height}">
    <defs><marker id="st-arrow" viewBox="0 0 10 10" refX="9" refY="5" markerWidth="7" markerHeight="7" orient="auto">
    <path d="M0,0 L10,5 L0,10 z"/></marker></defs>${links}${boxes}</svg>`;
}

// ---------------------------------------------------------------- the tab

function stBind() {
  stBuild();
  $('#st-add').addEventListener('submit', (e) => {
    e.preventDefault();
    const root = $('#st-add-root').value.trim();
    if (!root) return;
    $('#st-add-root').value = '';
    stAdopt(root);
  });
  $('#st-roots').addEventListener('click', (e) => {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.dataset.pick != null) stChoose(b.dataset.pick);
    else if (b.dataset.adopt != null) stAdopt(b.dataset.adopt);
    else if (b.dataset.share != null) {
      const row = st.roots.find((r) => r.mine && r.root === b.dataset.share);
      stRootAction('/api/store/roots/share', { root: b.dataset.share, shared: !(row && row.shared) });
    } else if (b.dataset.unlist != null) {
      const root = b.dataset.unlist;
      stRootAction('/api/store/roots/delete', { root }, () => {
        say($('#st-roots-msg'), `${root} removed from the list; its data stays`, 'ok');
      });
    }
  });
  $('#st-analyze').addEventListener('submit', (e) => {
    e.preventDefault();
    stAnalyze(st.root, $('#st-analyze-name').value.trim(), (t, k) => say($('#st-msg'), t, k));
  });
  $('#st-manifests').addEventListener('click', stCardClick);
  $('#st-run').addEventListener('click', stRunQuery);
  $('#st-q').addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      stRunQuery();
    }
  });
  $('#st-graph').addEventListener('click', (e) => {
    const g = e.target.closest('.st-node');
    if (g) stAdopt(g.dataset.root);
  });
}

// Read again on every visit.
function stLoad() {
  stLoadTier();
  stLoadRoots();
  stLoadGraph();
  if (st.root) stLoadManifests();
  stKickJobs();
}

defineTab('stores', { bind: stBind, load: stLoad });
