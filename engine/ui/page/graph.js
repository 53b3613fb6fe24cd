// The Graph tab: the files of one kind and their relations, laid out by a
// force simulation that runs every animation frame while the tab is shown.
import { KINDS, circleStart, esc, forceStep, graphPick, kindCounts, placeLabels } from './util.js';
import { $, defineTab, failText, getJSON, loadSetting, saveSetting, say, shownTab } from './shell.js';
import { openDrawer } from './drawer.js';

const g = {
  data: null,
  kind: '',
  touched: false, // "connected only" was set by the user
  only: false,
  pick: null,
  pts: [],
  links: [],
  frame: 0,
  drag: null,
  visit: 0,
};

const canvas = () => $('#g-canvas');

function chooseKind(counts) {
  const kept = loadSetting('graph.kind', '');
  if (kept && counts[kept] > 0) return kept;
  const first = KINDS.find(([k]) => counts[k] > 0);
  return first ? first[0] : kept || 'file';
}

function layout() {
  const c = canvas();
  const w = c.clientWidth || 800;
  const h = c.clientHeight || 520;
  c.width = w;
  c.height = h;
  const p = graphPick(g.data.nodes, g.data.edges, { kind: g.kind, q: $('#g-q').value,
    connectedOnly: g.touched ? g.only : null });
  g.pick = p;
  g.only = p.connectedOnly;
  $('#g-only').checked = p.connectedOnly;
  const at = new Map(p.nodes.map((n, i) => [n.hash, i]));
  g.pts = circleStart(p.nodes.length, w, h);
  g.links = p.edges.map((e) => [at.get(e.from), at.get(e.to), e.version]);
  const counts = kindCounts(g.data.nodes);
  $('#g-rail').innerHTML = KINDS.map(([k, label]) =>
    `<button type="button" data-kind="${k}" class="${k === g.kind ? 'on' : ''}">${esc(label)} <span class="count">${counts[k]}</span></button>`).join('');
  $('#g-note').textContent = `${p.nodes.length} shown` +
    (p.hidden ? ` · ${p.hidden} hidden (${p.why.join(', ')})` : '');
  if (!g.frame) g.frame = requestAnimationFrame(tick);
}

function draw() {
  const c = canvas();
  const x = c.getContext('2d');
  x.clearRect(0, 0, c.width, c.height);
  x.lineWidth = 1;
  for (const [a, b, version] of g.links) {
    x.strokeStyle = version ? '#94a3b8' : '#64748b';
    x.setLineDash(version ? [5, 4] : []);
    x.beginPath();
    x.moveTo(g.pts[a].x, g.pts[a].y);
    x.lineTo(g.pts[b].x, g.pts[b].y);
    x.stroke();
  }
  x.setLineDash([]);
  x.font = '12px system-ui, sans-serif';
  const names = g.pick.nodes.map((n) => String(n.name).slice(0, 18));
  const spots = placeLabels(names.map((t, i) => ({ x: g.pts[i].x, y: g.pts[i].y, w: x.measureText(t).width, h: 14 })));
  g.pick.nodes.forEach((n, i) => {
    const p = g.pts[i];
    x.fillStyle = n.local ? '#2563eb' : '#a3a3a3';
    x.beginPath();
    x.arc(p.x, p.y, 6, 0, 2 * Math.PI);
    x.fill();
  });
  // A label that would overlap another is left out; the drawer names any
  // file clicked.
  x.fillStyle = '#1f2937';
  names.forEach((t, i) => {
    if (spots[i]) x.fillText(t, spots[i].x, spots[i].y);
  });
}

function tick() {
  g.frame = 0;
  if (shownTab() !== 'graph' || !g.pick) return;
  const c = canvas();
  forceStep(g.pts, g.links, c.width, c.height);
  draw();
  g.frame = requestAnimationFrame(tick);
}

function hit(e) {
  const r = canvas().getBoundingClientRect();
  const x = e.clientX - r.left;
  const y = e.clientY - r.top;
  let best = -1;
  let bestD = 12 * 12;
  g.pts.forEach((p, i) => {
    const d = (p.x - x) ** 2 + (p.y - y) ** 2;
    if (d < bestD) { bestD = d; best = i; }
  });
  return { i: best, x, y };
}

async function loadGraph() {
  const visit = ++g.visit;
  say($('#g-msg'), '');
  try {
    const data = await getJSON('/api/graph');
    if (visit !== g.visit || shownTab() !== 'graph') return;
    g.data = { nodes: data.nodes || [], edges: data.edges || [] };
    g.kind = chooseKind(kindCounts(g.data.nodes));
    layout();
  } catch (err) {
    if (visit === g.visit) say($('#g-msg'), failText(err), 'error');
  }
}

function bindGraph() {
  $('#g-rail').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-kind]');
    if (!b || !g.data) return;
    g.kind = b.dataset.kind;
    saveSetting('graph.kind', g.kind);
    layout();
  });
  $('#g-q').addEventListener('input', () => { if (g.data) layout(); });
  $('#g-only').addEventListener('change', () => {
    g.touched = true;
    g.only = $('#g-only').checked;
    if (g.data) layout();
  });
  const c = canvas();
  c.addEventListener('pointerdown', (e) => {
    const h = hit(e);
    if (h.i < 0) return;
    g.drag = { i: h.i, x: h.x, y: h.y, moved: false };
    g.pts[h.i].pinned = true;
    c.setPointerCapture(e.pointerId);
  });
  c.addEventListener('pointermove', (e) => {
    if (!g.drag) return;
    const r = c.getBoundingClientRect();
    const p = g.pts[g.drag.i];
    const x = e.clientX - r.left;
    const y = e.clientY - r.top;
    if (Math.abs(x - g.drag.x) + Math.abs(y - g.drag.y) > 3) g.drag.moved = true;
    p.x = x;
    p.y = y;
  });
  c.addEventListener('pointerup', () => {
    if (!g.drag) return;
    const { i, moved } = g.drag;
    g.pts[i].pinned = false;
    g.drag = null;
    if (!moved && g.pick.nodes[i]) openDrawer(g.pick.nodes[i].hash);
  });
}

export function registerGraph() {
  defineTab('graph', { bind: bindGraph, load: loadGraph });
}

