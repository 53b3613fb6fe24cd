// The floating transfers panel: GET /api/transfers every 5 s from start to
// end. Per transfer the page keeps its last byte count, time and rate, the
// last 48 rates of an active one, and when it was first seen ended; what is
// older than 120 s is forgotten. A file's fetch reads its live rate and its
// summary here.
import { esc, fmtRate, humanBytes, nextRate, transferShown } from './util.js';
import { $, getJSON } from './shell.js';

const FORGET_MS = 120000;
const RATES_KEPT = 48;
const xfers = new Map(); // key → {t, at, bytes, rate, rates, peak, endedAt, seenAt, startedAt}

function keyOf(t) {
  return String(t.id ?? t.hash ?? '');
}

// Folds one answer of the route into the kept state.
export function foldTransfers(list, now) {
  for (const t of Array.isArray(list) ? list : []) {
    const k = keyOf(t);
    if (!k) continue;
    const bytes = Number(t.bytes) || 0;
    let s = xfers.get(k);
    if (!s) {
      s = { at: now, bytes, rate: null, rates: [], peak: 0, endedAt: null, startedAt: now };
      xfers.set(k, s);
    } else {
      s.rate = nextRate(s, bytes, now);
      s.at = now;
      s.bytes = bytes;
    }
    s.t = t;
    s.seenAt = now;
    if (t.state === 'active') {
      s.endedAt = null;
      if (s.rate != null) {
        s.rates.push(s.rate);
        if (s.rates.length > RATES_KEPT) s.rates.splice(0, s.rates.length - RATES_KEPT);
        s.peak = Math.max(s.peak, s.rate);
      }
    } else if (s.endedAt == null) {
      s.endedAt = now;
    }
  }
  for (const [k, s] of xfers) if (now - s.seenAt > FORGET_MS) xfers.delete(k);
}

// The live rate and the finished summary's figures of a file's fetch.
export function transferOf(hash) {
  for (const s of xfers.values()) {
    if (s.t && s.t.hash === hash && s.t.dir !== 'out') {
      return { rate: s.rate, peak: s.peak, bytes: s.bytes, ms: (s.endedAt ?? s.at) - s.startedAt };
    }
  }
  return null;
}

function spark(rates) {
  const c = document.createElement('canvas');
  c.width = 96;
  c.height = 18;
  const g = c.getContext('2d');
  const top = Math.max(...rates, 1);
  g.strokeStyle = '#3b82f6';
  g.beginPath();
  rates.forEach((r, i) => {
    const x = (i / Math.max(RATES_KEPT - 1, 1)) * c.width;
    const y = c.height - 1 - (r / top) * (c.height - 2);
    if (i) g.lineTo(x, y); else g.moveTo(x, y);
  });
  g.stroke();
  return c;
}

export function renderTransfers(now) {
  const panel = $('#transfers');
  const rows = [];
  for (const s of xfers.values()) if (s.t && transferShown(s.t, s.endedAt, now)) rows.push(s);
  panel.hidden = rows.length === 0;
  const body = $('#transfers-rows');
  body.textContent = '';
  for (const s of rows) {
    const t = s.t;
    const tr = document.createElement('div');
    tr.className = 'xfer ' + esc(t.state);
    const total = Number(t.total) || 0;
    const pct = total > 0 ? Math.min(100, Math.floor((s.bytes / total) * 100)) + ' %' : '';
    const who = t.sidecar ? (t.conns || 0) + ' connection(s)' : t.peer || '';
    const dir = t.dir === 'out' ? '\u2191' : t.dir === 'seed' ? '\u21c5' : '\u2193';
    const pieces = t.piecesTotal ? ` · ${Number(t.pieces) || 0}/${Number(t.piecesTotal)} pieces` : '';
    tr.innerHTML = `<span class="dir">${dir}</span> <b>${esc(t.name || t.hash || '')}</b> <span>${esc(who)}</span>
      <span>${esc(pct)}</span> <span>${esc(humanBytes(s.bytes))}${total ? ' of ' + esc(humanBytes(total)) : ''}${esc(pieces)}</span>
      <span class="peak">${s.peak ? 'peak ' + esc(fmtRate(s.peak)) : ''}</span> <span class="rate">${esc(fmtRate(s.rate))}</span>`;
    if (t.state === 'active' && s.rates.length > 1) tr.appendChild(spark(s.rates));
    body.appendChild(tr);
  }
}

// Background poll: a failure keeps the panel as it was.
export async function pollTransfers() {
  try {
    const list = await getJSON('/api/transfers');
    const now = Date.now();
    foldTransfers(list, now);
    renderTransfers(now);
  } catch {
    /* next tick */
  }
}
