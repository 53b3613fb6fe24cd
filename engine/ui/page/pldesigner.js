// The pipeline designer: steps dragged from a palette onto a canvas, wired
// output to input, their properties edited in a form after the stored
// format; designs saved into and opened from the "pipelines" collection.
import { esc } from './util.js';
import { $, $$, failText, getJSON, orFail, postJSON, say } from './shell.js';
import { PL_FORMS, PL_TYPES, plCapacity, plGraphFromSpec, plKindSwitchWarns, plLinkCheck, plLiveOf, plNewId, plPorts, plRouteNames, plRunnable, plSpecDoc, plSpecFromGraph } from './pipelinekit.js';
import { plNameShown, plTab } from './pipelines.js';

// The step box, as pipelines.css draws it.
const PL_NODE_W = 150;
const PL_NODE_H = 48;

const plD = {
  graph: plGraphFromSpec({}),
  sel: null, // {node: id} or {link: index}
  loaded: '', // the name the canvas was opened from
  opened: false, // choices read once the designer was first shown
  designs: [],
  choices: { tables: [], collections: [], roots: [], models: [], manifests: new Map() },
  wire: null, // a wire being drawn: {from, x, y}
  move: null, // a step being moved: {id, dx, dy}
};

const plDMsg = () => $('#pl-dmsg');
const plCanvas = () => $('#pl-canvas');

const PL_SWITCH_WARNING = 'Moving this target between a table and a store leaves the rows that landed meanwhile on one side only: '
  + 'rows written to the table live only in the table, rows written to the store only in the store. Switch anyway?';

export function plDesignBind() {
  $('#pl-design').innerHTML = `<div class="bar">
    <input id="pl-dname" placeholder="pipeline name" autocomplete="off">
    <button type="button" id="pl-dsave">Save</button>
    <select id="pl-dlist"><option value="">open a design\u2026</option></select>
    <button type="button" id="pl-drefresh" title="read the list again">\u21bb</button>
    <label><input type="checkbox" id="pl-drealtime"> stream (realtime)</label>
    <label><input type="checkbox" id="pl-dstrict"> run only on the pinned node</label>
  </div>
  <p id="pl-dmsg" class="msg"></p>
  <div class="pl-work">
    <div id="pl-palette" class="pl-palette">${PL_TYPES.map(({ type }) =>
    `<div class="pl-pitem k-${type}" draggable="true" data-pl-type="${type}">${type}</div>`).join('')}</div>
    <div id="pl-canvas" class="pl-canvas"><svg id="pl-wires" class="pl-wires"></svg><div id="pl-steps"></div></div>
    <div id="pl-props" class="pl-props"></div>
  </div>
  <div id="pl-lists"></div>`;

  for (const item of $$('.pl-pitem')) {
    item.addEventListener('dragstart', (e) => {
      e.dataTransfer.setData('text/pl-type', item.dataset.plType);
      e.dataTransfer.effectAllowed = 'copy';
    });
  }
  const canvas = plCanvas();
  canvas.addEventListener('dragover', (e) => {
    if ([...e.dataTransfer.types].includes('text/pl-type')) {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
    }
  });
  canvas.addEventListener('drop', (e) => {
    const type = e.dataTransfer.getData('text/pl-type');
    if (!type) return;
    e.preventDefault();
    if (!plPorts(type)) return;
    const [x, y] = plCanvasPoint(e);
    const id = plNewId(type, plD.graph.nodes);
    plD.graph.nodes.push({ id, type, x: Math.max(0, Math.round(x - PL_NODE_W / 2)), y: Math.max(0, Math.round(y - PL_NODE_H / 2)), attrs: {} });
    plD.sel = { node: id };
    plDrawCanvas();
    plDrawProps();
  });
  canvas.addEventListener('pointerdown', plPointerDown);
  canvas.addEventListener('pointermove', plPointerMove);
  canvas.addEventListener('pointerup', plPointerUp);
  canvas.addEventListener('pointercancel', () => {
    plD.wire = null;
    plD.move = null;
    plDrawWires();
  });

  $('#pl-dsave').addEventListener('click', plSave);
  $('#pl-dname').addEventListener('input', (e) => { plD.graph.name = e.target.value; });
  $('#pl-drealtime').addEventListener('change', (e) => { plD.graph.realtime = e.target.checked; });
  $('#pl-dstrict').addEventListener('change', (e) => { plD.graph.pinStrict = e.target.checked; });
  $('#pl-dlist').addEventListener('change', (e) => {
    const name = e.target.value;
    e.target.value = '';
    if (name) plOpenDesign(name);
  });
  $('#pl-drefresh').addEventListener('click', plListDesigns);
  $('#pl-props').addEventListener('input', plPropInput);
  $('#pl-props').addEventListener('change', plPropChange);
  $('#pl-props').addEventListener('click', plPropClick);
}

// The designer shown: choices and the list of designs on the first visit;
// a named design is opened unless it is already on the canvas.
export function plDesignOpen(name) {
  if (!plD.opened) {
    plD.opened = true;
    plReadChoices();
    plListDesigns();
    plDesignDraw();
  }
  if (!plTab.placement) plReadPlacement();
  if (name && name !== plD.loaded) plOpenDesign(name);
}

export function plDesignLoaded() {
  return plD.loaded;
}

export function plDesignNew() {
  plD.graph = plGraphFromSpec({});
  plD.loaded = '';
  plD.sel = null;
  plNameShown('');
  plDesignDraw();
  say(plDMsg(), 'a new design: drag steps from the palette onto the canvas');
}

async function plReadPlacement() {
  try {
    plTab.placement = await getJSON('/api/pipeline/placement');
    const est = $('#pl-estimate');
    if (est) est.textContent = plEstimateText();
  } catch {
    /* the estimate goes without this node's clock */
  }
}

const plNames = (list) => (Array.isArray(list) ? list.map((x) => (typeof x === 'string' ? x : x && x.name)).filter(Boolean) : []);

// Choices for the forms; a route that fails leaves its list empty.
async function plReadChoices() {
  const [tables, roots, models] = await Promise.allSettled([getJSON('/api/tables'), getJSON('/api/store/roots'),
    getJSON('/api/models')]);
  if (tables.status === 'fulfilled' && tables.value) {
    plD.choices.tables = plNames(tables.value.tables);
    plD.choices.collections = plNames(tables.value.collections);
  }
  if (roots.status === 'fulfilled' && roots.value) {
    plD.choices.roots = [...new Set((roots.value.roots || []).map((r) => r && r.root).filter(Boolean))];
  }
  if (models.status === 'fulfilled' && models.value) plD.choices.models = plNames(models.value.models);
  plDrawLists();
}

// The datasets of a store root, read once per root.
async function plReadManifests(root) {
  root = String(root || '').trim();
  if (!root || plD.choices.manifests.has(root)) return;
  plD.choices.manifests.set(root, []);
  try {
    const rep = await getJSON('/api/store/manifests?root=' + encodeURIComponent(root));
    plD.choices.manifests.set(root, plNames(rep && rep.manifests));
    plDrawLists();
  } catch {
    /* no datasets offered for this root */
  }
}

async function plListDesigns() {
  try {
    const rep = orFail(await postJSON('/api/doc/find', { collection: 'pipelines', filter: { kind: 'pipeline-spec' }, limit: 200 }));
    plD.designs = (rep.documents || []).map((d) => d && d._id).filter((x) => typeof x === 'string').sort();
  } catch {
    plD.designs = [];
  }
  $('#pl-dlist').innerHTML = '<option value="">open a design\u2026</option>'
    + plD.designs.map((n) => `<option value="${esc(n)}">${esc(n)}</option>`).join('');
}

async function plOpenDesign(name) {
  plD.loaded = name;
  say(plDMsg(), `opening ${name}\u2026`);
  try {
    const rep = orFail(await postJSON('/api/doc/find', { collection: 'pipelines', filter: { _id: name }, limit: 1 }));
    if (plD.loaded !== name) return;
    const doc = (rep.documents || [])[0];
    if (!doc || !doc.spec) {
      say(plDMsg(), `no pipeline named ${name}`, 'error');
      return;
    }
    plD.graph = plGraphFromSpec(doc.spec);
    plD.graph.name = name;
    plD.sel = null;
    plNameShown(name);
    plDesignDraw();
    say(plDMsg(), `opened ${name}`, 'ok');
  } catch (err) {
    if (plD.loaded === name) say(plDMsg(), failText(err), 'error');
  }
}

async function plSave() {
  const name = plD.graph.name.trim();
  if (!name) {
    say(plDMsg(), 'name it first', 'error');
    $('#pl-dname').focus();
    return;
  }
  if (!plRunnable(plD.graph.nodes)) {
    say(plDMsg(), `${name}: a pipeline needs a source step and a target step before it is saved`, 'error');
    return;
  }
  const spec = plSpecFromGraph(plD.graph);
  say(plDMsg(), `saving ${name}\u2026`);
  try {
    orFail(await postJSON('/api/doc/put', { collection: 'pipelines', documents: [plSpecDoc(spec, Date.now())] }));
    plD.loaded = name;
    plNameShown(name);
    say(plDMsg(), `saved ${name}`, 'ok');
    plListDesigns();
  } catch (err) {
    say(plDMsg(), `${name}: ${failText(err)}`, 'error');
  }
}

// ---- drawing

function plDesignDraw() {
  $('#pl-dname').value = plD.graph.name;
  $('#pl-drealtime').checked = plD.graph.realtime;
  $('#pl-dstrict').checked = plD.graph.pinStrict;
  plDrawCanvas();
  plDrawProps();
}

function plNodeNote(n) {
  const a = n.attrs || {};
  return a.collection || a.group || a.model || a.decision || a.field || a.command || '';
}

function plDrawCanvas() {
  const steps = $('#pl-steps');
  steps.innerHTML = plD.graph.nodes.map((n) => {
    const ports = plPorts(n.type) || { in: false, out: false };
    const on = plD.sel && plD.sel.node === n.id ? ' on' : '';
    return `<div class="pl-step k-${esc(n.type)}${on}" data-id="${esc(n.id)}">
      ${ports.in ? '<span class="pl-port pl-in" data-port="in" title="input"></span>' : ''}
      <b>${esc(n.id)}</b><span class="sub">${esc(plNodeNote(n))}</span>
      ${ports.out ? '<span class="pl-port pl-out" data-port="out" title="drag to a step to wire it"></span>' : ''}</div>`;
  }).join('');
  for (const el of $$('.pl-step', steps)) {
    const n = plD.graph.nodes.find((x) => x.id === el.dataset.id);
    el.style.left = n.x + 'px';
    el.style.top = n.y + 'px';
  }
  plDrawWires();
}

function plPortAt(n, side) {
  return side === 'out' ? [n.x + PL_NODE_W, n.y + PL_NODE_H / 2] : [n.x, n.y + PL_NODE_H / 2];
}

function plCurve([x1, y1], [x2, y2]) {
  const dx = Math.max(40, Math.abs(x2 - x1) / 2);
  return `M${x1},${y1} C${x1 + dx},${y1} ${x2 - dx},${y2} ${x2},${y2}`;
}

function plDrawWires() {
  const byId = new Map(plD.graph.nodes.map((n) => [n.id, n]));
  let svg = '';
  plD.graph.links.forEach((l, i) => {
    const a = byId.get(l.from);
    const b = byId.get(l.to);
    if (!a || !b) return;
    const d = plCurve(plPortAt(a, 'out'), plPortAt(b, 'in'));
    const on = plD.sel && plD.sel.link === i ? ' on' : '';
    svg += `<path class="pl-wire${on}" d="${d}"></path><path class="pl-hit" data-link="${i}" d="${d}"></path>`;
    if (l.port) {
      const [x1, y1] = plPortAt(a, 'out');
      const [x2, y2] = plPortAt(b, 'in');
      svg += `<text class="pl-portname" x="${(x1 + x2) / 2}" y="${(y1 + y2) / 2 - 6}">${esc(l.port)}</text>`;
    }
  });
  if (plD.wire) {
    const a = byId.get(plD.wire.from);
    if (a) svg += `<path class="pl-wire draft" d="${plCurve(plPortAt(a, 'out'), [plD.wire.x, plD.wire.y])}"></path>`;
  }
  $('#pl-wires').innerHTML = svg;
}

function plCanvasPoint(e) {
  const c = plCanvas();
  const r = c.getBoundingClientRect();
  return [e.clientX - r.left + c.scrollLeft, e.clientY - r.top + c.scrollTop];
}

// ---- pointer: a press on an output port draws a wire, on a step moves
// it, on a wire selects it, on the empty canvas shows the pipeline's own
// properties.

function plPointerDown(e) {
  if (e.button !== 0) return;
  const [x, y] = plCanvasPoint(e);
  const port = e.target.closest('.pl-out');
  const step = e.target.closest('.pl-step');
  const hit = e.target.closest('[data-link]');
  if (port && step) {
    plD.wire = { from: step.dataset.id, x, y };
    plCanvas().setPointerCapture(e.pointerId);
    e.preventDefault();
    return;
  }
  if (step) {
    const n = plD.graph.nodes.find((s) => s.id === step.dataset.id);
    plD.move = { id: n.id, dx: x - n.x, dy: y - n.y };
    plCanvas().setPointerCapture(e.pointerId);
    if (!plD.sel || plD.sel.node !== n.id) {
      plD.sel = { node: n.id };
      for (const el of $$('.pl-step')) el.classList.toggle('on', el.dataset.id === n.id);
      plDrawProps();
    }
    e.preventDefault();
    return;
  }
  plD.sel = hit ? { link: Number(hit.dataset.link) } : null;
  plDrawCanvas();
  plDrawProps();
}

function plPointerMove(e) {
  if (!plD.wire && !plD.move) return;
  const [x, y] = plCanvasPoint(e);
  if (plD.wire) {
    plD.wire.x = x;
    plD.wire.y = y;
    plDrawWires();
    return;
  }
  const n = plD.graph.nodes.find((s) => s.id === plD.move.id);
  if (!n) return;
  n.x = Math.max(0, Math.round(x - plD.move.dx));
  n.y = Math.max(0, Math.round(y - plD.move.dy));
  const el = $$('.pl-step').find((s) => s.dataset.id === n.id);
  if (el) {
    el.style.left = n.x + 'px';
    el.style.top = n.y + 'px';
  }
  plDrawWires();
}

function plPointerUp(e) {
  if (plD.move) {
    plD.move = null;
    return;
  }
  if (!plD.wire) return;
  const from = plD.wire.from;
  plD.wire = null;
  const under = document.elementFromPoint(e.clientX, e.clientY);
  const step = under && under.closest('.pl-step');
  if (!step || step.dataset.id === from) {
    plDrawWires();
    return;
  }
  plAddLink(from, step.dataset.id);
}

function plAddLink(from, to) {
  const g = plD.graph;
  const why = plLinkCheck(g.nodes, g.links, from, to);
  if (why) {
    say(plDMsg(), `${from} \u2192 ${to}: ${why}`, 'error');
    plDrawWires();
    return;
  }
  const a = g.nodes.find((n) => n.id === from);
  let port = '';
  if (a.type === 'route') {
    // A wire out of a route carries a route name: the first one no wire uses yet.
    const names = plRouteNames(a.attrs.routes);
    const used = new Set(g.links.filter((l) => l.from === from).map((l) => l.port));
    port = names.find((n) => !used.has(n)) || names[0] || '';
  }
  g.links.push({ from, to, port });
  plD.sel = { link: g.links.length - 1 };
  say(plDMsg(), `wired ${from} \u2192 ${to}`, 'ok');
  plDrawCanvas();
  plDrawProps();
}

// ---- properties

function plChoiceList(field, n) {
  const a = n ? n.attrs : {};
  const c = plD.choices;
  const store = () => {
    plReadManifests(a.store);
    return c.manifests.get(String(a.store || '').trim()) || [];
  };
  switch (field.choices) {
    case 'collections': return c.collections;
    case 'roots': return c.roots;
    case 'models': return c.models;
    case 'sources': return a.type === 'table' ? c.tables : a.type === 'store' ? store() : c.collections;
    case 'targets': return a.kind === 'table' ? c.tables : a.kind === 'store' ? store() : c.collections;
    default: return [];
  }
}

// One datalist per choice field of the selected step, filled from the node.
function plDrawLists() {
  const n = plD.sel && plD.sel.node ? plD.graph.nodes.find((x) => x.id === plD.sel.node) : null;
  const fields = n ? (PL_FORMS[n.type] || []).filter((f) => f.kind === 'choice') : [];
  $('#pl-lists').innerHTML = fields.map((f) => `<datalist id="pl-dl-${esc(f.key)}">${plChoiceList(f, n)
    .map((v) => `<option value="${esc(v)}"></option>`).join('')}</datalist>`).join('');
}

function plFieldHTML(f, value) {
  const id = 'pl-f-' + f.key;
  const label = `<label for="${id}">${esc(f.label)}</label>`;
  if (f.kind === 'select') {
    const opts = f.options.map((o) => `<option value="${esc(o)}"${o === (value || f.options[0]) ? ' selected' : ''}>${esc(o)}</option>`).join('');
    return `${label}<select id="${id}" data-attr="${esc(f.key)}">${opts}</select>`;
  }
  if (f.kind === 'lines') {
    return `${label}<textarea id="${id}" data-attr="${esc(f.key)}" rows="4" placeholder="${esc(f.hint)}">${esc(value)}</textarea>`;
  }
  const list = f.kind === 'choice' ? ` list="pl-dl-${esc(f.key)}"` : '';
  return `${label}<input id="${id}" data-attr="${esc(f.key)}" value="${esc(value)}"${list} autocomplete="off">`;
}

function plBudgetHTML() {
  const b = plD.graph.budget;
  const field = (k, label, hint = '') => `<label for="pl-b-${k}">${label}</label><input id="pl-b-${k}" data-budget="${k}"
    value="${esc(b[k] ?? '')}" placeholder="${esc(hint)}" autocomplete="off">`;
  const pri = ['', 'low', 'normal', 'high'].map((p) => `<option value="${p}"${p === (b.priority || '') ? ' selected' : ''}>${p || 'normal (default)'}</option>`).join('');
  return `<h4>Budget</h4><div class="pl-form">
    ${field('threads', 'threads', '0..128')}${field('rssMax', 'memory cap', 'e.g. 2GB')}
    <label for="pl-b-priority">priority</label><select id="pl-b-priority" data-budget="priority">${pri}</select>
    ${field('window', 'window', '10ms')}${field('rate', 'source rate (docs/s)', 'for the estimate')}</div>
    <p id="pl-estimate" class="sub pl-estimate">${esc(plEstimateText())}</p>`;
}

// The capacity estimate of the design at the entered source rate.
function plEstimateText() {
  const types = plD.graph.nodes.map((n) => n.type);
  const b = plD.graph.budget;
  const res = (plTab.placement && plTab.placement.self && plTab.placement.self.res) || {};
  const c = plCapacity(types, b.rate, b.window, Number(res.mhz) || 0);
  if (!c) return 'enter the source rate to see the cores this design needs, and what one core can carry';
  const rate = Number(b.rate);
  let s = `at ${rate} docs/s this design needs ${c.cores.toFixed(2)} core(s): ${c.perDoc.toFixed(3)} ms a document and `
    + `${c.landings.toFixed(1)} landing(s)/s of ${c.landing.toFixed(1)} ms (window ${c.windowMs} ms)`;
  const cores = Number(res.cores) || 0;
  if (cores > 0) s += `, ${((c.cores / cores) * 100).toFixed(1)} % of this node's ${cores} cores`;
  s += `; one core carries ${Math.round(c.oneCore)} docs/s.`;
  const live = plD.graph.name ? plLiveOf(plD.graph.name.trim(), plTab.placement).live : null;
  if (live && live.cpuMsPerDoc > 0) {
    s += ` Measured where it runs: ${live.cpuMsPerDoc.toFixed(3)} ms a document, ${((rate * live.cpuMsPerDoc) / 1000).toFixed(2)} core(s) at this rate.`;
  }
  if (types.includes('model')) s += ' The model step\'s figure is a floor: the model itself costs more.';
  return s + ' Each node also spends about 0.7 core on sync and serving.';
}

function plDrawProps() {
  const g = plD.graph;
  let html = '';
  if (plD.sel && plD.sel.node) {
    const n = g.nodes.find((x) => x.id === plD.sel.node);
    if (n) {
      const fields = PL_FORMS[n.type] || [];
      html = `<h4>${esc(n.type)} <code>${esc(n.id)}</code></h4><div class="pl-form">${fields.map((f) => plFieldHTML(f, n.attrs[f.key] ?? '')).join('')
        || '<span class="sub">no properties</span>'}</div><button type="button" class="danger" data-remove="node">remove step</button>`;
    }
  } else if (plD.sel && plD.sel.link != null) {
    const l = g.links[plD.sel.link];
    if (l) {
      const a = g.nodes.find((x) => x.id === l.from);
      const names = a && a.type === 'route' ? plRouteNames(a.attrs.routes) : [];
      const port = names.length || l.port
        ? `<label for="pl-wport">route</label><select id="pl-wport">${[...new Set([...names, l.port])].filter((p) => p !== undefined)
          .map((p) => `<option value="${esc(p)}"${p === l.port ? ' selected' : ''}>${esc(p || '(none)')}</option>`).join('')}</select>`
        : '';
      html = `<h4>wire <code>${esc(l.from)}</code> \u2192 <code>${esc(l.to)}</code></h4><div class="pl-form">${port}</div>
        <button type="button" class="danger" data-remove="link">remove wire</button>`;
    }
  }
  if (!html) html = `<h4>Pipeline</h4><p class="sub">${g.nodes.length} step(s), ${g.links.length} wire(s). Choose a step or a wire to edit it.</p>${plBudgetHTML()}`;
  $('#pl-props').innerHTML = html;
  plDrawLists();
}

function plSelectedNode() {
  return plD.sel && plD.sel.node ? plD.graph.nodes.find((x) => x.id === plD.sel.node) : null;
}

function plPropInput(e) {
  const el = e.target;
  if (el.dataset.budget) {
    plD.graph.budget[el.dataset.budget] = el.value;
    const est = $('#pl-estimate');
    if (est) est.textContent = plEstimateText();
    return;
  }
  const n = plSelectedNode();
  if (!n || !el.dataset.attr || el.tagName === 'SELECT') return;
  n.attrs[el.dataset.attr] = el.value;
  const box = $$('.pl-step').find((s) => s.dataset.id === n.id);
  if (box) box.querySelector('.sub').textContent = plNodeNote(n);
  if (el.dataset.attr === 'routes') plDrawWires();
}

function plPropChange(e) {
  const el = e.target;
  if (el.id === 'pl-wport') {
    const l = plD.graph.links[plD.sel.link];
    if (l) l.port = el.value;
    plDrawWires();
    return;
  }
  if (el.dataset.budget === 'priority') {
    plD.graph.budget.priority = el.value;
    return;
  }
  const n = plSelectedNode();
  if (!n || !el.dataset.attr) return;
  if (el.tagName === 'SELECT') {
    const old = n.attrs[el.dataset.attr] || '';
    if (n.type === 'target' && el.dataset.attr === 'kind' && plKindSwitchWarns(old, el.value) && !window.confirm(PL_SWITCH_WARNING)) {
      el.value = old || 'collection';
      return;
    }
    n.attrs[el.dataset.attr] = el.value;
  }
  // The offered names depend on the kind and on the store root.
  if (['type', 'kind', 'store'].includes(el.dataset.attr)) plDrawLists();
}

function plPropClick(e) {
  const b = e.target.closest('[data-remove]');
  if (!b) return;
  const g = plD.graph;
  if (b.dataset.remove === 'node') {
    const id = plD.sel.node;
    g.nodes = g.nodes.filter((n) => n.id !== id);
    g.links = g.links.filter((l) => l.from !== id && l.to !== id);
  } else {
    g.links.splice(plD.sel.link, 1);
  }
  plD.sel = null;
  plDrawCanvas();
  plDrawProps();
}
