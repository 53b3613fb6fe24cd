// The Pipelines tab: the Manage view (stored pipelines with what the serve
// daemons report, steering per pipeline and per lane, the placement box and
// a small drawing of each), the History view, and the address
// "#pipelines/<view>[/<name>]". The designer is in pldesigner.js.
import { esc } from './util.js';
import { $, $$, defineTab, failText, getJSON, loadSetting, postJSON, orFail, saveSetting, say, shownTab } from './shell.js';
import { PL_FILTERS, PL_VIEWS, plFilterKeep, plFragment, plHeadLabel, plLiveOf, plOneCore, plPacketRadius, plParseFragment, plRunnable, plSavedLine } from './pipelinekit.js';
import { plDesignBind, plDesignLoaded, plDesignNew, plDesignOpen } from './pldesigner.js';

const PL_EVERY = 5000;

// The tab's state; `placement` is shared with the designer's estimate.
export const plTab = {
  view: 'manage',
  name: '', // the pipeline the address names
  filter: 'all',
  rows: [],
  placement: null,
  asked: 0, // manage reads, so a late answer for a left view is dropped
  historyAsked: 0,
  frame: 0,
  drawings: [], // {canvas, nodes, links, status, rate, oneCore}
};

const plMsg = () => $('#pl-msg');
const plStamp = new Intl.DateTimeFormat(undefined, { dateStyle: 'short', timeStyle: 'medium' });
const plWhen = (ms) => (ms > 0 ? plStamp.format(ms) : '—');
const plNum = (v, digits = 1) => (Number(v) ? Number(v).toFixed(digits) : '0');

function plBuild() {
  const filters = PL_FILTERS.map(([k, label]) => `<option value="${k}">${esc(label)}</option>`).join('');
  $('#view-pipelines').innerHTML = `<div class="pane pl-pane">
  <div class="bar pl-views">
    ${PL_VIEWS.map(([v, label]) => `<button type="button" data-plview="${v}">${label}</button>`).join('')}
    <button type="button" id="pl-new">+ New pipeline</button>
  </div>
  <p id="pl-msg" class="msg"></p>
  <div id="pl-manage" class="pl-sub">
    <div class="bar">
      <label>show <select id="pl-mfilter">${filters}</select></label>
      <span id="pl-hidden" class="sub"></span>
    </div>
    <table class="pl-table" id="pl-table">
      <thead><tr><th>Pipeline</th><th>Mode</th><th>Priority</th><th>State</th><th>Owner</th><th>Pin</th>
        <th>Last pass</th><th>Rates in/out</th><th>Lag</th><th>CPU</th><th class="num">Rows</th></tr></thead>
    </table>
    <div id="pl-placement" class="pl-placement"></div>
  </div>
  <div id="pl-design" class="pl-sub" hidden></div>
  <div id="pl-history" class="pl-sub" hidden><div id="pl-cards" class="pl-cards"></div></div>
</div>`;
}

// ---- views and the address

function plWriteAddress() {
  const frag = '#pipelines/' + plFragment(plTab.view, plTab.name);
  if (location.hash !== frag) history.replaceState(null, '', location.pathname + location.search + frag);
}

export function plShowView(view, name = '', { write = true } = {}) {
  // The designer keeps its canvas across views, and the address names it.
  if (view === 'design' && !name) name = plDesignLoaded();
  plTab.view = view;
  plTab.name = name;
  for (const b of $$('[data-plview]')) b.classList.toggle('on', b.dataset.plview === view);
  for (const [v] of PL_VIEWS) $('#pl-' + v).hidden = v !== view;
  if (write) plWriteAddress();
  say(plMsg(), '');
  if (view === 'manage') {
    plManageLoad();
    plAnimate();
  } else if (view === 'design') {
    plDesignOpen(name);
  } else {
    plHistoryLoad();
  }
}

// The designer names what it shows, so the address follows a save or a load.
export function plNameShown(name) {
  plTab.name = name;
  plWriteAddress();
}

function plBind() {
  plBuild();
  plDesignBind();
  plTab.filter = loadSetting('pl.mfilter', 'all');
  if (!PL_FILTERS.some(([k]) => k === plTab.filter)) plTab.filter = 'all';
  $('#pl-mfilter').value = plTab.filter;
  $('#pl-mfilter').addEventListener('change', (e) => {
    plTab.filter = e.target.value;
    saveSetting('pl.mfilter', plTab.filter);
    plRender();
  });
  for (const b of $$('[data-plview]')) b.addEventListener('click', () => plShowView(b.dataset.plview));
  $('#pl-new').addEventListener('click', () => {
    plShowView('design');
    plDesignNew();
  });
  $('#pl-table').addEventListener('click', plRowClick);
  $('#pl-table').addEventListener('change', plRowChange);
  // An edited address or back and forward within the tab.
  window.addEventListener('hashchange', () => {
    if (shownTab() !== 'pipelines' || !location.hash.startsWith('#pipelines')) return;
    const at = plParseFragment(location.hash.replace(/^#pipelines\/?/, ''));
    if (at.view !== plTab.view || at.name !== plTab.name) plShowView(at.view, at.name, { write: false });
  });
  setInterval(() => {
    if (shownTab() === 'pipelines' && plTab.view === 'manage') plManageLoad();
  }, PL_EVERY);
}

function plLoad(sub) {
  // A switch from another tab by an edited address brings no sub of its own.
  if (!sub && location.hash.startsWith('#pipelines/')) sub = location.hash.slice('#pipelines/'.length);
  const at = sub ? plParseFragment(sub) : { view: plTab.view, name: plTab.view === 'design' ? plTab.name : '' };
  plShowView(at.view, at.name);
}

defineTab('pipelines', { bind: plBind, load: plLoad });

// ---- manage

// Both reads at once; a failure keeps what the view showed.
export async function plManageLoad({ user = false } = {}) {
  const asked = ++plTab.asked;
  try {
    const [rows, placement] = await Promise.all([getJSON('/api/pipelines'), getJSON('/api/pipeline/placement')]);
    if (asked !== plTab.asked || plTab.view !== 'manage') return;
    plTab.rows = Array.isArray(rows) ? rows : [];
    plTab.placement = placement && typeof placement === 'object' ? placement : null;
    // A choice the user is making is not pulled from under the pointer.
    const active = document.activeElement;
    if (!(active && active.tagName === 'SELECT' && $('#pl-table').contains(active))) plRender();
    plPlacementRender();
  } catch (err) {
    if (user) say(plMsg(), failText(err), 'error');
  }
}

// The nodes a pipeline can be pinned to: this node and the known peers,
// plus a pin to a node that is no longer listed.
function plPinOptions(current) {
  const p = plTab.placement || {};
  const opts = [['', 'automatic']];
  if (p.self && p.self.node_id) opts.push([p.self.node_id, (p.self.name || 'this node') + ' (this node)']);
  for (const peer of p.peers || []) if (peer && peer.node_id) opts.push([peer.node_id, peer.name || peer.node_id.slice(0, 12)]);
  if (current && !opts.some(([v]) => v === current)) opts.push([current, current.slice(0, 12)]);
  return opts.map(([v, label]) => `<option value="${esc(v)}"${v === (current || '') ? ' selected' : ''}>${esc(label)}</option>`).join('');
}

const plOptions = (list, current) => list.map((v) => `<option value="${v}"${v === current ? ' selected' : ''}>${v}</option>`).join('');

function plNodeName(id) {
  const p = plTab.placement || {};
  if (!id) return 'automatic';
  if (p.self && p.self.node_id === id) return p.self.name || id.slice(0, 12);
  const peer = (p.peers || []).find((x) => x && x.node_id === id);
  return peer && peer.name ? peer.name : id.slice(0, 12);
}

function plFigures(live) {
  if (!live) return '<td>—</td><td>—</td><td>—</td><td>—</td><td class="num">—</td>';
  return `<td>${esc(plWhen(live.lastPass))}</td><td>${esc(plNum(live.inRate))}/${esc(plNum(live.outRate))} per s</td>
    <td>${esc(live.lagMs)} ms</td><td>${esc(plNum(live.cpuCores, 2))} core(s)</td><td class="num">${esc(live.rows)}</td>`;
}

function plRowHTML(r, st, drawAt) {
  const name = r.name;
  const paused = r.state === 'paused';
  const mode = r.realtime ? 'stream' : 'batch';
  const lanes = Array.isArray(r.lanes) ? r.lanes : [];
  const plans = r.lanePlan || {};
  let out = `<tbody class="pl-item${plTab.name === name ? ' named' : ''}" data-name="${esc(name)}">
  <tr class="pl-fig"><td class="pl-name"><b>${esc(name)}</b>${r.shardsError ? ` <span class="pl-bad">${esc(r.shardsError)}</span>` : ''}</td>
    <td>${mode}</td><td>${esc(r.priority || 'normal')}</td>
    <td><span class="pl-state s-${esc(st.status)}">${esc(st.status)}</span></td><td>${esc(st.owner || '—')}</td>
    <td>${esc(plNodeName(r.pin))}</td>${plFigures(st.live)}</tr>
  <tr class="pl-ctl"><td colspan="11"><div class="pl-ctlrow">
    <canvas class="pl-mini" width="240" height="64" data-draw="${drawAt}"></canvas>
    <div class="pl-acts">
      <button type="button" data-act="${paused ? 'start' : 'pause'}">${paused ? 'start' : 'pause'}</button>
      ${plRunnable(r.nodes) ? '<button type="button" data-act="run-now">run now</button>' : '<span class="sub" title="a pipeline runs from a source step to a target step">nothing to run: no source or no target</span>'}
      <label>mode <select data-act="mode">${plOptions(['batch', 'stream'], mode)}</select></label>
      <label>priority <select data-act="priority">${plOptions(['low', 'normal', 'high'], r.priority || 'normal')}</select></label>
      <label>pin <select data-act="pin">${plPinOptions(r.pin)}</select></label>
      <a href="#pipelines/${esc(plFragment('design', name))}" data-design="${esc(name)}">design</a>
      ${st.live && st.live.lastErr ? `<span class="pl-bad">${esc(st.live.lastErr)}</span>` : ''}
    </div></div></td></tr>`;
  for (const lane of lanes) {
    const plan = plans[lane] || {};
    const lst = plLiveOf(lane, plTab.placement, plan.state || r.state || '');
    const lanePaused = plan.state === 'paused';
    out += `<tr class="pl-lane" data-lane="${esc(lane)}"><td class="pl-name">${esc(lane)}</td>
      <td colspan="2"><button type="button" data-act="${lanePaused ? 'start' : 'pause'}" data-lane="${esc(lane)}">${lanePaused
  ? 'start lane' : 'pause lane'}</button></td>
      <td><span class="pl-state s-${esc(lst.status)}">${esc(lst.status)}</span></td><td>${esc(lst.owner || '—')}</td>
      <td><select data-act="pin" data-lane="${esc(lane)}">${plPinOptions(plan.pin)}</select></td>${plFigures(lst.live)}</tr>`;
  }
  return out + '</tbody>';
}

function plRender() {
  const shown = [];
  let hidden = 0;
  for (const r of plTab.rows) {
    const st = plLiveOf(r.name, plTab.placement, r.state || '');
    if (plFilterKeep(plTab.filter, st)) shown.push([r, st]);
    else hidden++;
  }
  const mhz = (plTab.placement && plTab.placement.self && plTab.placement.self.res && plTab.placement.self.res.mhz) || 0;
  plTab.drawings = [];
  const body = shown.map(([r, st]) => {
    const types = (r.nodes || []).map((n) => n.type);
    plTab.drawings.push({ nodes: r.nodes || [], links: r.links || [], status: st.status,
      rate: st.live ? st.live.inRate : 0, oneCore: plOneCore(types, mhz) });
    return plRowHTML(r, st, plTab.drawings.length - 1);
  }).join('');
  const table = $('#pl-table');
  for (const tb of $$('tbody', table)) tb.remove();
  table.insertAdjacentHTML('beforeend', body || `<tbody><tr><td colspan="11" class="none">${plTab.rows.length
    ? 'the filter hides every pipeline' : 'no pipelines stored'}</td></tr></tbody>`);
  $('#pl-hidden').textContent = hidden ? `the filter hides ${hidden} of ${plTab.rows.length} pipeline(s)` : `${plTab.rows.length} pipeline(s)`;
  for (const c of $$('canvas.pl-mini', table)) plTab.drawings[Number(c.dataset.draw)].canvas = c;
  plDrawAll(performance.now());
}

function plPlacementRender() {
  const p = plTab.placement || {};
  const self = p.self || {};
  const res = self.res || {};
  const d = self.daemon;
  let html = `<h4>Placement</h4><div class="pl-node"><b>${esc(self.name || 'this node')}</b>
    <span class="sub">${esc(String(self.node_id || '').slice(0, 12))}</span>
    <span>${esc(res.cores ?? '?')} cores, ${res.load1 >= 0 ? 'load ' + esc(plNum(res.load1, 2)) : 'load not measured'}</span>`;
  if (d) {
    const pipes = (d.pipelines || []).map((x) => `${esc(x.name)} <span class="pl-state s-${esc(x.status)}">${esc(x.status)}</span>`);
    html += `<div>serve daemon (pid ${esc(d.pid)}): ${esc(d.free ?? 0)} of ${esc(d.slots ?? 0)} slots free; runs ${pipes.length ? pipes.join(', ') : 'nothing'}</div>`;
  } else {
    html += '<div class="sub">no serve daemon runs on this node</div>';
  }
  html += '</div>';
  const peers = p.peers || [];
  html += `<h4>Fleet</h4>${peers.length ? '' : '<div class="sub">no known peers</div>'}`;
  for (const peer of peers) {
    const r = peer.res;
    const pipes = r && r.pipes ? Object.keys(r.pipes) : [];
    html += `<div class="pl-node"><b>${esc(peer.name || String(peer.node_id).slice(0, 12))}</b>
      <span class="sub">seen ${esc(plWhen(peer.last_seen))}${peer.version ? ', ' + esc(peer.version) : ''}</span>
      ${r ? `<span>${esc(r.cores)} cores, ${esc(r.slots)} slots${pipes.length ? '; runs ' + pipes.map(esc).join(', ') : ''}</span>` : '<span class="sub">advertises nothing</span>'}</div>`;
  }
  $('#pl-placement').innerHTML = html;
}

async function plControl(name, action, value, lane) {
  const body = { name, action, value: value ?? '' };
  if (lane) body.lane = lane;
  say(plMsg(), `${lane || name}: ${action}\u2026`);
  try {
    orFail(await postJSON('/api/pipeline/control', body));
    say(plMsg(), plSavedLine(lane || name, action, value), 'ok');
  } catch (err) {
    say(plMsg(), `${lane || name}: ${failText(err)}`, 'error');
  }
  plManageLoad();
}

function plRowClick(e) {
  const link = e.target.closest('[data-design]');
  if (link) {
    e.preventDefault();
    plShowView('design', link.dataset.design);
    return;
  }
  const b = e.target.closest('button[data-act]');
  if (!b) return;
  const item = b.closest('tbody.pl-item');
  plControl(item.dataset.name, b.dataset.act, '', b.dataset.lane || '');
}

function plRowChange(e) {
  const s = e.target.closest('select[data-act]');
  if (!s) return;
  const item = s.closest('tbody.pl-item');
  plControl(item.dataset.name, s.dataset.act, s.value, s.dataset.lane || '');
  s.blur();
}

// ---- the small drawings: packets move from source to target while a
// pipeline runs or streams, stand still while paused and trickle while
// idle; no motion at all when the browser asks for less.

const plReduced = () => window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

function plDraw(d, now) {
  const c = d.canvas;
  if (!c) return;
  const ctx = c.getContext('2d');
  ctx.clearRect(0, 0, c.width, c.height);
  const nodes = d.nodes;
  if (!nodes.length) return;
  const xs = nodes.map((n) => Number(n.x) || 0);
  const ys = nodes.map((n) => Number(n.y) || 0);
  const [x0, x1, y0, y1] = [Math.min(...xs), Math.max(...xs), Math.min(...ys), Math.max(...ys)];
  const sx = (c.width - 24) / Math.max(x1 - x0, 1);
  const sy = (c.height - 20) / Math.max(y1 - y0, 1);
  const at = new Map(nodes.map((n) => [n.id, [12 + ((Number(n.x) || 0) - x0) * (x1 > x0 ? sx : 0) + (x1 > x0 ? 0 : (c.width - 24) / 2),
    10 + ((Number(n.y) || 0) - y0) * (y1 > y0 ? sy : 0) + (y1 > y0 ? 0 : (c.height - 20) / 2)]]));
  ctx.strokeStyle = '#cbd5e1';
  ctx.lineWidth = 1.5;
  const moving = d.status === 'running' || d.status === 'streaming';
  const speed = moving ? 0.45 : d.status === 'paused' ? 0 : 0.06;
  const radius = Math.min(plPacketRadius(d.rate, d.oneCore), 16) / 2;
  for (const l of d.links) {
    const a = at.get(l.from);
    const b = at.get(l.to);
    if (!a || !b) continue;
    ctx.beginPath();
    ctx.moveTo(a[0], a[1]);
    ctx.lineTo(b[0], b[1]);
    ctx.stroke();
    const count = moving ? 3 : 1;
    for (let i = 0; i < count; i++) {
      const t = ((now / 1000) * speed + i / count) % 1;
      ctx.fillStyle = d.status === 'paused' ? '#9ca3af' : '#2563eb';
      ctx.beginPath();
      ctx.arc(a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, Math.max(1.5, radius), 0, 2 * Math.PI);
      ctx.fill();
    }
  }
  for (const n of nodes) {
    const [x, y] = at.get(n.id);
    ctx.fillStyle = n.type === 'source' ? '#047857' : n.type === 'target' ? '#7c3aed' : '#475569';
    ctx.fillRect(x - 4, y - 4, 8, 8);
  }
}

function plDrawAll(now) {
  for (const d of plTab.drawings) plDraw(d, now);
}

function plAnimate() {
  if (plTab.frame || plReduced()) return;
  const step = (now) => {
    if (shownTab() !== 'pipelines' || plTab.view !== 'manage') {
      plTab.frame = 0;
      return;
    }
    plDrawAll(now);
    plTab.frame = requestAnimationFrame(step);
  };
  plTab.frame = requestAnimationFrame(step);
}

// ---- history

export async function plHistoryLoad() {
  const asked = ++plTab.historyAsked;
  $('#pl-cards').innerHTML = '<p class="sub">reading the history\u2026</p>';
  try {
    const list = await getJSON('/api/pipeline/history');
    if (asked !== plTab.historyAsked || plTab.view !== 'history') return;
    plHistoryRender(Array.isArray(list) ? list : []);
  } catch (err) {
    if (asked === plTab.historyAsked) {
      $('#pl-cards').innerHTML = '';
      say(plMsg(), failText(err), 'error');
    }
  }
}

function plTargetHTML(t) {
  const heads = t.heads || [];
  const rows = heads.map((h, i) => `<tr>${t.forked ? `<td class="pl-fork">${plHeadLabel(i)}</td>` : ''}
    <td><code>${esc(h.hash)}</code></td><td class="num">${esc(h.members)}</td><td class="num">${esc(h.local)}</td>
    <td>${esc(plWhen(h.at))}</td></tr>`).join('');
  return `<div class="pl-target"><b>${esc(t.name)}</b> <span class="chip">${esc(t.kind)}</span>
    ${t.forked ? '<span class="pl-badge bad">forked</span>' : ''}
    ${heads.length ? `<table class="pl-heads"><thead><tr>${t.forked ? '<th></th>' : ''}<th>head</th><th class="num">members</th>
      <th class="num">here</th><th>last commit</th></tr></thead><tbody>${rows}</tbody></table>` : '<div class="sub">no head on this node</div>'}</div>`;
}

function plHistoryRender(list) {
  if (!list.length) {
    $('#pl-cards').innerHTML = '<p class="none">no pipelines stored</p>';
    return;
  }
  $('#pl-cards').innerHTML = list.map((p) => `<div class="pl-card${plTab.name === p.name ? ' named' : ''}" data-name="${esc(p.name)}">
    <h3>${esc(p.name)}
      ${p.state === 'paused' ? '<span class="pl-badge">paused</span>' : ''}
      ${p.pin ? `<span class="pl-badge" title="${esc(p.pin)}">pinned</span>` : ''}
      ${p.realtime ? '<span class="pl-badge">stream</span>' : ''}</h3>
    <div class="sub">saved ${esc(plWhen(p.ts))}${p.runAt ? ', run now asked ' + esc(plWhen(p.runAt)) : ''}</div>
    <div><span class="sub">sources</span> ${(p.sources || []).map((s) => `<span class="chip">${esc(s)}</span>`).join('') || '<span class="none">none</span>'}</div>
    ${p.warn ? `<p class="msg warn">${esc(p.warn)}</p>` : ''}
    <div class="pl-targets">${(p.targets || []).map(plTargetHTML).join('') || '<span class="none">no targets</span>'}</div>
  </div>`).join('');
}
