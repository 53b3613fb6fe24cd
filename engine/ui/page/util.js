// Pure helpers of the console page: no page, no network, no clock of their
// own, so Node's test runner checks them as they are.

// The eleven tabs in the order of the header.
export const TABS = ['files', 'graph', 'peers', 'activity', 'data', 'stores', 'notebooks', 'pipelines',
  'libraries', 'import', 'help'];

// The five kinds of the Files and Graph rails, with their labels.
export const KINDS = [['file', 'Your files'], ['table', 'Tables'], ['collection', 'Collections'],
  ['release', 'Releases'], ['engine', 'Engine']];

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Text from the node, made safe to place in markup (also inside attributes).
export function esc(v) {
  return String(v ?? '').replace(/[&<>"']/g, (c) => ESC[c]);
}

// A byte count as the node writes it: GB and MB with one decimal, whole KB,
// plain bytes below 1024.
// Sizes a canvas's pixels to a box of w × h CSS pixels at the screen's pixel
// ratio and returns its cleared 2-D context, which draws in CSS pixels.
export function canvasContext(c, w, h) {
  const ratio = globalThis.devicePixelRatio || 1;
  c.width = Math.round(w * ratio);
  c.height = Math.round(h * ratio);
  const x = c.getContext('2d');
  x.setTransform(ratio, 0, 0, ratio, 0, 0);
  x.clearRect(0, 0, w, h);
  return x;
}

export function humanBytes(n) {
  n = Number(n) || 0;
  if (n >= 1073741824) return (n / 1073741824).toFixed(1) + ' GB';
  if (n >= 1048576) return (n / 1048576).toFixed(1) + ' MB';
  if (n < 1024) return Math.trunc(n) + ' B';
  return Math.round(n / 1024) + ' KB';
}

// A transfer rate in bytes per second: Gbit/s from 125,000,000 B/s (1 Gbit/s),
// MB/s from 1,000,000, whole KB/s from 1,000; slower rates are not shown ("").
export function fmtRate(bps) {
  if (!(bps >= 1000)) return '';
  if (bps >= 125e6) return (bps * 8 / 1e9).toFixed(1) + ' Gbit/s';
  if (bps >= 1e6) return (bps / 1e6).toFixed(1) + ' MB/s';
  return Math.round(bps / 1e3) + ' KB/s';
}

const hex2 = (b) => b.toString(16).padStart(2, '0');

// One line of the hex view: the offset in 8 hexadecimal digits, up to 16
// bytes in two-digit hexadecimal (an extra space after the eighth; a short
// last line padded so the characters stay in their column), then the bytes
// 32 to 126 as characters and every other byte as ".".
export function hexLine(bytes, offset) {
  let hexs = '';
  let chars = '';
  for (let i = 0; i < 16; i++) {
    if (i === 8) hexs += ' ';
    if (i < bytes.length) {
      const b = bytes[i];
      hexs += hex2(b) + ' ';
      chars += b >= 32 && b <= 126 ? String.fromCharCode(b) : '.';
    } else {
      hexs += '   ';
    }
  }
  return offset.toString(16).padStart(8, '0') + '  ' + hexs + ' ' + chars;
}

// The hex view of bytes that begin at `base` in the file.
export function hexLines(bytes, base = 0) {
  const out = [];
  for (let i = 0; i < bytes.length; i += 16) out.push(hexLine(bytes.subarray(i, i + 16), base + i));
  return out;
}

// The viewer's first mode: hex when a zero byte is among the first 1024
// bytes, text otherwise.
export function firstMode(bytes) {
  const n = Math.min(bytes.length, 1024);
  for (let i = 0; i < n; i++) if (bytes[i] === 0) return 'hex';
  return 'text';
}

// The kind a catalogue row counts under: a member under its parent's kind
// ("collection" for a parent named *.collection, "table" for another
// parent), and under "engine" when no parent is known.
export function countKind(row) {
  if (row.kind !== 'member') return row.kind;
  if (!row.parent) return 'engine';
  return row.parent.endsWith('.collection') ? 'collection' : 'table';
}

// How many rows count under each of the five kinds.
export function kindCounts(rows) {
  const n = Object.fromEntries(KINDS.map(([k]) => [k, 0]));
  for (const r of rows) {
    const k = countKind(r);
    if (k in n) n[k]++;
  }
  return n;
}

// The three numbers of a release version ("v1.2.3" or "1.2.3"); null when
// the text is not one.
export function versionParts(v) {
  const m = /^v?(\d+)\.(\d+)\.(\d+)$/.exec(String(v ?? ''));
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

// Release groups newest first; "unversioned" (any text that is no version)
// after every version.
export function compareReleases(a, b) {
  const pa = versionParts(a);
  const pb = versionParts(b);
  if (!pa || !pb) return (pa ? -1 : 0) - (pb ? -1 : 0) || String(a).localeCompare(String(b));
  for (let i = 0; i < 3; i++) if (pa[i] !== pb[i]) return pb[i] - pa[i];
  return 0;
}

const newestFirst = (a, b) => (b.ts || 0) - (a.ts || 0);

function sumBytes(rows) {
  return rows.reduce((s, r) => s + (Number(r.length) || 0), 0);
}

// The Files list of one kind: plain rows, and groups that the page shows as
// one row each ({group, record, members, bytes}; `record` is the group's own
// manifest row when there is one, its head version preferred; members
// newest first).
//  - table, collection: one group per manifest name, in name order;
//  - release: one group per release version, newest first, "unversioned"
//    last;
//  - engine: its own rows flat, and the members no manifest names in one
//    group of their own;
//  - file: the rows as they are.
export function groupRows(rows, kind) {
  const mine = rows.filter((r) => countKind(r) === kind);
  if (kind === 'file') return mine.map((r) => ({ row: r }));
  const groups = new Map();
  const group = (name) => {
    if (!groups.has(name)) groups.set(name, { group: name, record: null, members: [] });
    return groups.get(name);
  };
  const flat = [];
  for (const r of mine) {
    if (kind === 'release') {
      group(r.release || 'unversioned').members.push(r);
    } else if (kind === 'engine') {
      if (r.kind === 'member') group('members no manifest names').members.push(r);
      else flat.push({ row: r });
    } else if (r.kind === kind) {
      const g = group(r.name);
      if (!g.record || (r.head && !g.record.head) || (r.head === g.record.head && r.ts > g.record.ts)) g.record = r;
    } else {
      group(r.parent).members.push(r);
    }
  }
  const list = [...groups.values()];
  for (const g of list) {
    g.members.sort(newestFirst);
    g.bytes = sumBytes(g.members);
  }
  if (kind === 'release') list.sort((a, b) => compareReleases(a.group, b.group));
  else list.sort((a, b) => (a.group < b.group ? -1 : a.group > b.group ? 1 : 0));
  return [...flat, ...list];
}

// Whether "connected only" starts ticked: when more than 40 nodes would be
// drawn.
export function connectedOnlyDefault(count) {
  return count > 40;
}

// The Graph's nodes for one kind and search text: the connected ones only
// when asked, at most `cap` of them, the best connected first and among
// equals the newest. Returns {nodes, edges, hidden, why, degree}.
export function graphPick(rows, edges, { kind, q = '', connectedOnly = null, cap = 200 }) {
  let nodes = rows.filter((r) => countKind(r) === kind);
  const needle = q.trim().toLowerCase();
  if (needle) nodes = nodes.filter((r) => String(r.name).toLowerCase().includes(needle));
  const present = new Set(nodes.map((r) => r.hash));
  const inside = edges.filter((e) => present.has(e.from) && present.has(e.to) && e.from !== e.to);
  const degree = new Map();
  for (const e of inside) {
    degree.set(e.from, (degree.get(e.from) || 0) + 1);
    degree.set(e.to, (degree.get(e.to) || 0) + 1);
  }
  const only = connectedOnly ?? connectedOnlyDefault(nodes.length);
  let hidden = 0;
  const why = [];
  if (only) {
    const before = nodes.length;
    nodes = nodes.filter((r) => degree.has(r.hash));
    if (before > nodes.length) why.push(before - nodes.length + ' without links');
    hidden += before - nodes.length;
  }
  nodes.sort((a, b) => (degree.get(b.hash) || 0) - (degree.get(a.hash) || 0) || newestFirst(a, b));
  if (nodes.length > cap) {
    why.push(nodes.length - cap + ' past the first ' + cap);
    hidden += nodes.length - cap;
    nodes = nodes.slice(0, cap);
  }
  const kept = new Set(nodes.map((r) => r.hash));
  return { nodes, edges: inside.filter((e) => kept.has(e.from) && kept.has(e.to)), hidden, why, connectedOnly: only, degree };
}

// Nodes placed evenly on a circle of radius a third of the height.
export function circleStart(count, width, height) {
  const r = height / 3;
  const out = [];
  for (let i = 0; i < count; i++) {
    const a = (2 * Math.PI * i) / Math.max(count, 1);
    out.push({ x: width / 2 + r * Math.cos(a), y: height / 2 + r * Math.sin(a), vx: 0, vy: 0 });
  }
  return out;
}

// Where each point's label goes so that no two labels overlap and no label
// covers another point's dot: to the right of its dot, else left, above or
// below; a label with no free place is left out (null), earlier points
// first. `items` are {x, y, w, h}: the dot's centre and the label's size;
// `r` the dots' radius. Answers, per item, the label's left edge and
// baseline, or null.
export function placeLabels(items, r = 6) {
  const gap = 3;
  const boxes = [];
  const hits = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
  const dots = items.map((p) => ({ l: p.x - r, r: p.x + r, t: p.y - r, b: p.y + r }));
  return items.map((p, i) => {
    const spots = [
      [p.x + r + gap, p.y - p.h / 2],
      [p.x - r - gap - p.w, p.y - p.h / 2],
      [p.x - p.w / 2, p.y - r - gap - p.h],
      [p.x - p.w / 2, p.y + r + gap],
    ];
    for (const [l, t] of spots) {
      const box = { l, r: l + p.w, t, b: t + p.h };
      if (boxes.some((o) => hits(o, box)) || dots.some((d, j) => j !== i && hits(d, box))) continue;
      boxes.push(box);
      return { x: l, y: t + p.h - 2 };
    }
    return null;
  });
}

// One frame of the force layout over points {x, y, vx, vy, pinned}: pairs
// repel by min(4, 900 / (d² + 60)), each link pulls by (d - 150) × 0.02,
// every point drifts to the centre by 0.002 of its offset, velocities keep
// 0.85 of themselves, and points stay 30 inside the left, top and bottom
// edges and 110 inside the right one. A pinned point (being dragged) stays.
// `links` are index pairs.
export function forceStep(pts, links, width, height) {
  const n = pts.length;
  const fx = new Float64Array(n);
  const fy = new Float64Array(n);
  for (let i = 0; i < n; i++) {
    for (let j = i + 1; j < n; j++) {
      let dx = pts[i].x - pts[j].x;
      let dy = pts[i].y - pts[j].y;
      let d = Math.hypot(dx, dy);
      if (d === 0) { dx = 1e-3 * (i - j); dy = 1e-3; d = Math.hypot(dx, dy); }
      const f = Math.min(4, 900 / (d * d + 60));
      fx[i] += (f * dx) / d; fy[i] += (f * dy) / d;
      fx[j] -= (f * dx) / d; fy[j] -= (f * dy) / d;
    }
  }
  for (const [a, b] of links) {
    const dx = pts[b].x - pts[a].x;
    const dy = pts[b].y - pts[a].y;
    const d = Math.hypot(dx, dy) || 1e-3;
    const f = (d - 150) * 0.02;
    fx[a] += (f * dx) / d; fy[a] += (f * dy) / d;
    fx[b] -= (f * dx) / d; fy[b] -= (f * dy) / d;
  }
  const cx = width / 2;
  const cy = height / 2;
  for (let i = 0; i < n; i++) {
    const p = pts[i];
    if (p.pinned) { p.vx = 0; p.vy = 0; continue; }
    fx[i] += (cx - p.x) * 0.002;
    fy[i] += (cy - p.y) * 0.002;
    p.vx = (p.vx + fx[i]) * 0.85;
    p.vy = (p.vy + fy[i]) * 0.85;
    p.x = Math.min(Math.max(p.x + p.vx, 30), width - 110);
    p.y = Math.min(Math.max(p.y + p.vy, 30), height - 30);
  }
}

// A transfer's rate after a new poll: the mean of the previous rate and the
// instant rate (bytes since the last poll over the seconds between), the
// instant rate alone when there was none before.
export function nextRate(prev, bytes, nowMs) {
  if (!prev || !(nowMs > prev.at)) return prev ? prev.rate : null;
  const instant = Math.max(0, bytes - prev.bytes) / ((nowMs - prev.at) / 1000);
  return prev.rate == null ? instant : (prev.rate + instant) / 2;
}

// Whether the panel shows a transfer: while active (a seeding sidecar only
// while it has connections), 60 s after it finished, 5 s after it failed,
// and a sidecar's last session 60 s after it ended. `endedAt` is when the
// page first saw it end.
export function transferShown(t, endedAt, nowMs) {
  if (t.state === 'active') return !t.sidecar || (t.conns || 0) > 0;
  if (endedAt == null) return false;
  const keep = t.state === 'failed' ? 5000 : 60000;
  return nowMs - endedAt <= keep;
}

// The query parameters and fragment of the page's address, read at start:
// the tab ("tab" wins over the fragment), the file to open and whether to
// open its viewer. The fragment names a tab ("#peers"), a Help view
// ("#help/<view>"), "#data/erd" or "#pipelines/<view>[/<name>]".
export function readAddress(search, hash) {
  const p = new URLSearchParams(search || '');
  const fromHash = tabOfFragment(hash);
  const t = p.get('tab');
  return {
    tab: t && TABS.includes(t) ? t : fromHash,
    sub: t && TABS.includes(t) ? '' : subOfFragment(hash),
    file: p.get('file') || '',
    view: !!p.get('view'),
  };
}

export function tabOfFragment(hash) {
  const name = String(hash || '').replace(/^#/, '').split('/')[0];
  return TABS.includes(name) ? name : '';
}

function subOfFragment(hash) {
  const parts = String(hash || '').replace(/^#/, '').split('/');
  return parts.length > 1 ? parts.slice(1).join('/') : '';
}

// The summary shown 1.2 s after a fetch ends.
export function fetchSummary(bytes, ms, peak) {
  const secs = Math.max(ms, 1) / 1000;
  const avg = bytes / secs;
  let s = 'fetched ' + humanBytes(bytes) + ' in ' + secs.toFixed(1) + ' s';
  if (fmtRate(avg)) s += ', ' + fmtRate(avg) + ' average';
  if (fmtRate(peak)) s += ', ' + fmtRate(peak) + ' peak';
  return s;
}
