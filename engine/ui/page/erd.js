// The Data tab's entity-relationship view ("#data/erd"): a box per table
// and collection, the pipelines' flows between them and joins inferred from
// shared column names. Boxes can be dragged; their places are kept per
// library in the browser until "Lay out again".
import { ERD_BOX, erdBoxHeight, erdCollectionColumns, erdEngineCollection, erdFlows, erdJoins, erdLayout, dataTableLabel } from './datakit.js';
import { esc } from './util.js';
import { $, copyText, loadSetting, postJSON, orFail, refreshStatus, saveSetting, say, shownTab, status } from './shell.js';
import { dataEntities } from './data.js';

const ERD_SAMPLE = 40;
const ERD_SPECS = 200;

const erd = {
  bound: false,
  gen: 0,
  samples: new Map(), // collection → sampled documents (this visit)
  specs: null, // the stored pipelines, read once
  boxes: [],
  flows: [],
  joins: [],
  pos: {},
  drag: null,
};

const erdKey = () => 'erd.pos.' + (status.library || '');

function erdKept() {
  try {
    const v = JSON.parse(loadSetting(erdKey(), '{}'));
    return v && typeof v === 'object' ? v : {};
  } catch {
    return {};
  }
}

function erdForget() {
  try {
    window.localStorage.removeItem(erdKey());
  } catch {
    /* storage refused */
  }
}

function erdBind() {
  erd.bound = true;
  $('#d-erd').innerHTML = `<div class="bar">
      <label><input type="checkbox" id="erd-engine"> engine collections</label>
      <label><input type="checkbox" id="erd-flows" checked> pipeline flows</label>
      <label><input type="checkbox" id="erd-joins" checked> inferred joins</label>
      <button type="button" id="erd-relayout">Lay out again</button>
      <button type="button" id="erd-copy">Copy as SVG</button>
      <span id="erd-note" class="sub"></span></div>
    <p id="erd-msg" class="msg"></p>
    <div id="erd-canvas"></div>`;
  for (const id of ['#erd-engine', '#erd-flows', '#erd-joins']) $(id).addEventListener('change', erdBuild);
  $('#erd-relayout').addEventListener('click', () => {
    erdForget();
    erdPlace();
  });
  $('#erd-copy').addEventListener('click', (e) => {
    const svg = $('#erd-canvas svg');
    if (svg) copyText(new XMLSerializer().serializeToString(svg), e.currentTarget);
  });
  const canvas = $('#erd-canvas');
  canvas.addEventListener('pointerdown', (e) => {
    const g = e.target.closest('g[data-box]');
    if (!g) return;
    const name = g.dataset.box;
    const p = erd.pos[name];
    erd.drag = { name, dx: e.clientX - p.x, dy: e.clientY - p.y, moved: false };
    canvas.setPointerCapture(e.pointerId);
    e.preventDefault();
  });
  canvas.addEventListener('pointermove', (e) => {
    if (!erd.drag) return;
    const d = erd.drag;
    erd.pos[d.name] = { x: Math.max(0, Math.round(e.clientX - d.dx)), y: Math.max(0, Math.round(e.clientY - d.dy)) };
    d.moved = true;
    erdDraw();
  });
  canvas.addEventListener('pointerup', () => {
    const d = erd.drag;
    erd.drag = null;
    if (!d || !d.moved) return;
    const kept = erdKept();
    kept[d.name] = erd.pos[d.name];
    saveSetting(erdKey(), JSON.stringify(kept));
  });
}

export function erdHide() {
  erd.gen++;
  $('#d-erd').hidden = true;
}

export function erdShow() {
  if (!erd.bound) erdBind();
  $('#d-erd').hidden = false;
  erd.samples = new Map();
  erdBuild();
}

// Reads what the boxes need (a sample of each shown collection, the
// stored pipelines once), then draws.
async function erdBuild() {
  const gen = ++erd.gen;
  const msg = $('#erd-msg');
  say(msg, 'reading…');
  if (!status.library) await refreshStatus();
  const { tables, collections } = dataEntities();
  const engine = $('#erd-engine').checked;
  const colls = collections.filter((c) => engine || !erdEngineCollection(c.name));
  await Promise.all(colls.filter((c) => !erd.samples.has(c.name)).map(async (c) => {
    try {
      const rep = orFail(await postJSON('/api/doc/sample', { collection: c.name, limit: ERD_SAMPLE }));
      erd.samples.set(c.name, Array.isArray(rep.documents) ? rep.documents : []);
    } catch {
      erd.samples.set(c.name, []);
    }
  }));
  if ($('#erd-flows').checked && erd.specs == null) {
    try {
      const rep = orFail(await postJSON('/api/doc/find', { collection: 'pipelines', filter: { kind: 'pipeline-spec' }, limit: ERD_SPECS }));
      erd.specs = Array.isArray(rep.documents) ? rep.documents : [];
    } catch {
      erd.specs = [];
    }
  }
  if (gen !== erd.gen || shownTab() !== 'data') return;
  const box = (name, kind, columns) => ({ name, kind, columns, width: ERD_BOX.width, height: erdBoxHeight(columns.length) });
  erd.boxes = [
    ...tables.filter((t) => !t.oversized).map((t) => box(dataTableLabel(t.name), 'table',
      (Array.isArray(t.schema) ? t.schema : []).map((c) => ({ name: String(c.name), type: String(c.type) })))),
    ...colls.map((c) => box(c.name, 'collection', erdCollectionColumns(erd.samples.get(c.name)))),
  ];
  const names = erd.boxes.map((b) => b.name);
  erd.flows = $('#erd-flows').checked ? erdFlows(erd.specs, names) : [];
  erd.joins = $('#erd-joins').checked ? erdJoins(erd.boxes) : [];
  say(msg, '');
  $('#erd-note').textContent = `${erd.boxes.length} entities · ${erd.flows.length} flows · ${erd.joins.length} joins`;
  erdPlace();
}

function erdPlace() {
  erd.pos = erdLayout(erd.boxes, erd.flows, erdKept());
  erdDraw();
}

// Where a line between two boxes starts and ends: facing sides when one box
// lies beside the other (a flow at the headers, a join lower down, so the
// two never share a line), else the bottom of the upper and the top of the
// lower.
function erdEnds(from, to, flow) {
  const a = { p: erd.pos[from], b: erd.boxes.find((x) => x.name === from) };
  const b = { p: erd.pos[to], b: erd.boxes.find((x) => x.name === to) };
  const mid = (o) => o.p.y + (flow ? 12 : o.b.height / 2);
  if (b.p.x >= a.p.x + a.b.width) return { x1: a.p.x + a.b.width, y1: mid(a), x2: b.p.x, y2: mid(b) };
  if (a.p.x >= b.p.x + b.b.width) return { x1: a.p.x, y1: mid(a), x2: b.p.x + b.b.width, y2: mid(b) };
  const cx = (o) => o.p.x + o.b.width / 2;
  if (b.p.y >= a.p.y) return { x1: cx(a), y1: a.p.y + a.b.height, x2: cx(b), y2: b.p.y };
  return { x1: cx(a), y1: a.p.y, x2: cx(b), y2: b.p.y + b.b.height };
}

const erdCut = (t, n) => (t.length > n ? t.slice(0, n - 1) + '…' : t);

function erdDraw() {
  let w = 400;
  let h = 200;
  for (const b of erd.boxes) {
    const p = erd.pos[b.name];
    w = Math.max(w, p.x + b.width + 20);
    h = Math.max(h, p.y + b.height + 20);
  }
  let out = `<svg xmlns="http://www.w3.org/2000/svg" width="${w}" height="${h}" viewBox="0 0 ${w} ${h}" font-family="system-ui, sans-serif" font-size="12">
    <defs><marker id="erd-arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="8" markerHeight="8" orient="auto-start-reverse">
      <path d="M0,0 L10,5 L0,10 z" fill="#2563eb"/></marker></defs><rect width="${w}" height="${h}" fill="#ffffff"/>`;
  // Labels carry a white outline so that they stay readable over lines.
  const label = (e, fill, text) => `<text x="${(e.x1 + e.x2) / 2}" y="${(e.y1 + e.y2) / 2 - 5}" fill="${fill}" text-anchor="middle"
    stroke="#ffffff" stroke-width="3" paint-order="stroke">${esc(erdCut(text, 40))}</text>`;
  for (const j of erd.joins) {
    const e = erdEnds(j.a, j.b, false);
    out += `<g class="join"><title>${esc(j.label)}</title><line x1="${e.x1}" y1="${e.y1}" x2="${e.x2}" y2="${e.y2}" stroke="#94a3b8" stroke-dasharray="5 4"/>${label(e, '#64748b', j.label)}</g>`;
  }
  for (const f of erd.flows) {
    const e = erdEnds(f.from, f.to, true);
    out += `<g class="flow"><line x1="${e.x1}" y1="${e.y1}" x2="${e.x2}" y2="${e.y2}" stroke="#2563eb" stroke-width="1.5"
      marker-end="url(#erd-arrow)"/>${label(e, '#1d4ed8', f.label)}</g>`;
  }
  for (const b of erd.boxes) {
    const p = erd.pos[b.name];
    const shown = b.columns.slice(0, ERD_BOX.maxCols);
    const head = b.kind === 'table' ? '#1e3a8a' : '#065f46';
    out += `<g data-box="${esc(b.name)}" transform="translate(${p.x},${p.y})" cursor="move">
      <rect width="${b.width}" height="${b.height}" rx="6" fill="#ffffff" stroke="#cbd5e1"/>
      <rect width="${b.width}" height="24" rx="6" fill="${head}"/>
      <text x="10" y="16" fill="#ffffff" font-weight="600">${esc(erdCut(b.name, 30))}</text>
      <text x="${b.width - 8}" y="16" fill="#cbd5e1" text-anchor="end">${b.kind}</text>`;
    shown.forEach((c, i) => {
      const y = ERD_BOX.head + ERD_BOX.line * i + 10;
      out += `<text x="10" y="${y}" fill="#1f2937">${esc(erdCut(c.name, 22))}</text>
        <text x="${b.width - 8}" y="${y}" fill="#6b7280" text-anchor="end">${esc(erdCut(c.type, 14))}</text>`;
    });
    if (b.columns.length > shown.length) {
      out += `<text x="10" y="${ERD_BOX.head + ERD_BOX.line * shown.length + 10}" fill="#6b7280">${b.columns.length - shown.length} more…</text>`;
    }
    out += '</g>';
  }
  out += '</svg>';
  $('#erd-canvas').innerHTML = out;
  if (!erd.boxes.length) say($('#erd-msg'), 'no tables or collections to draw');
}

