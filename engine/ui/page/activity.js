// The Activity tab: CPU, memory and network charts with the queries' spans
// drawn over them, the query log in bursts, the Kafka sink's box and the
// agent-memory box. Read every 5 s while the tab is shown and again on
// every window resize, which also redraws the charts at the new size.
import { canvasContext, esc, humanBytes } from './util.js';
import { actAge, actAgentTokens, actAxisTexts, actCut, actKafkaLive, actKafkaRates, actKafkaTopics, actLogRows, actNoNetwork, actQueryEnd, actSpanKind, actTimeRange } from './activitykit.js';
import { $, defineTab, failText, getJSON, say, shownTab } from './shell.js';

const ACT_EVERY = 5000;
const ACT_QUERIES = 100;
const ACT_MEMORY_ROWS = 15;
// The page's own colours for the spans, the series and the two rails.
const ACT_COLOURS = { error: '#b91c1c', warn: '#d97706', good: '#047857', accent: '#2563eb' };

const actState = {
  samples: [],
  queries: [],
  kafka: null,
  read: 0, // reads started, so an older answer never overwrites a newer one
  resizeTimer: 0,
};

const actShown = () => shownTab() === 'activity';

function actBuild() {
  $('#view-activity').innerHTML = `
<div class="pane act">
  <section class="act-card">
    <div class="act-head"><h3>Resources</h3>
      <span class="act-legend"><i class="act-sw accent"></i>query <i class="act-sw good"></i>pgwire <i class="act-sw warn"></i>partial <i class="act-sw error"></i>failed</span></div>
    <p id="act-chart-note" class="sub"></p>
    <div class="act-charts">
      <figure><figcaption>CPU %</figcaption><canvas id="act-cpu" class="act-chart"></canvas></figure>
      <figure><figcaption>Memory (resident)</figcaption><canvas id="act-mem" class="act-chart"></canvas></figure>
      <figure><figcaption>Network in / out</figcaption><canvas id="act-net" class="act-chart"></canvas>
        <p id="act-net-note" class="sub" hidden>no network counters on this host (needs /proc/net/dev)</p></figure>
    </div>
  </section>
  <section id="act-kafka" class="act-card" hidden>
    <div class="act-head"><h3>Kafka sink</h3><span id="act-kafka-state" class="act-state"></span><span id="act-kafka-who" class="sub"></span></div>
    <table class="act-table">
      <thead><tr><th>Topic</th><th>Target</th><th class="num">Rows/s</th><th class="num">Rows</th><th class="num">Batches</th><th>Last flush</th><th class="num">Compactions</th></tr></thead>
      <tbody id="act-kafka-rows"></tbody>
    </table>
    <figure><figcaption id="act-kafka-caption">rows per second</figcaption><canvas id="act-kafka-chart" class="act-chart act-small"></canvas></figure>
  </section>
  <section id="act-memory" class="act-card" hidden>
    <h3>Agent memory</h3>
    <div id="act-mem-agents" class="act-agents"></div>
    <table class="act-table">
      <thead><tr><th>Age</th><th>Agent</th><th>Node</th><th>Operation</th><th>Route</th><th>Text</th><th class="num">Hits</th><th class="num">ms</th><th class="num">Tokens</th></tr></thead>
      <tbody id="act-mem-rows"></tbody>
    </table>
  </section>
  <section class="act-card">
    <div class="act-head"><h3>Query log</h3><span id="act-q-count" class="sub"></span></div>
    <p id="act-msg" class="msg"></p>
    <table class="act-table act-log">
      <thead><tr><th></th><th>Age</th><th>Origin</th><th class="num">Seconds</th><th class="num">Rows</th><th>Query</th></tr></thead>
      <tbody id="act-queries"></tbody>
    </table>
  </section>
</div>`;
}

// ---- charts

// A canvas sized to its box in device pixels, with a context that draws in
// CSS pixels; null while the canvas is not laid out (its tab hidden).
function actCanvas(sel) {
  const c = $(sel);
  const w = c.clientWidth;
  const h = c.clientHeight;
  if (!w || !h) return null;
  return { x: canvasContext(c, w, h), w, h };
}

const ACT_PAD = { l: 52, r: 8, t: 8, b: 18 };

// One chart: the query spans as bands under the series, each series a line
// over the samples' times. `series` is [{values, colour}], `top` the axis's
// top value, `label` how an axis value reads.
function actChart(sel, range, series, top, label) {
  const cv = actCanvas(sel);
  if (!cv) return;
  const { x, w, h } = cv;
  const iw = w - ACT_PAD.l - ACT_PAD.r;
  const ih = h - ACT_PAD.t - ACT_PAD.b;
  x.strokeStyle = '#e5e7eb';
  x.strokeRect(ACT_PAD.l, ACT_PAD.t, iw, ih);
  x.fillStyle = '#6b7280';
  x.font = '11px system-ui, sans-serif';
  const [topText, zeroText] = actAxisTexts(series, top, label);
  if (topText !== undefined) {
    x.fillText(topText, 4, ACT_PAD.t + 9);
    x.fillText(zeroText, 4, ACT_PAD.t + ih);
  }
  if (!range) return;
  const px = (t) => ACT_PAD.l + ((t - range.from) / (range.to - range.from)) * iw;
  const py = (v) => ACT_PAD.t + ih - (Math.max(0, v) / (top || 1)) * ih;
  x.globalAlpha = 0.22;
  for (const q of actState.queries) {
    const a = px(Number(q.started) || 0);
    const b = px(actQueryEnd(q));
    x.fillStyle = ACT_COLOURS[actSpanKind(q)];
    x.fillRect(a, ACT_PAD.t, Math.max(b - a, 2), ih);
  }
  x.globalAlpha = 1;
  const t0 = new Date(range.from).toLocaleTimeString();
  const t1 = new Date(range.to).toLocaleTimeString();
  x.fillStyle = '#6b7280';
  x.fillText(t0, ACT_PAD.l, h - 4);
  x.fillText(t1, w - ACT_PAD.r - x.measureText(t1).width, h - 4);
  for (const s of series) {
    x.strokeStyle = s.colour;
    x.lineWidth = 1.5;
    x.beginPath();
    actState.samples.forEach((p, i) => {
      const X = px(p.at);
      const Y = py(s.values[i]);
      if (i === 0) x.moveTo(X, Y);
      else x.lineTo(X, Y);
    });
    x.stroke();
  }
}

function actDrawCharts() {
  const samples = actState.samples;
  const range = actTimeRange(samples, actState.queries, Date.now());
  const cpu = samples.map((s) => Number(s.cpu) || 0);
  const rss = samples.map((s) => Number(s.rss) || 0);
  const nin = samples.map((s) => Number(s.netIn) || 0);
  const nout = samples.map((s) => Number(s.netOut) || 0);
  actChart('#act-cpu', range, [{ values: cpu, colour: '#0f766e' }], Math.max(100, ...cpu), (v) => Math.round(v) + '%');
  actChart('#act-mem', range, [{ values: rss, colour: '#7c3aed' }], Math.max(1, ...rss), humanBytes);
  const noNet = actNoNetwork(samples);
  $('#act-net-note').hidden = !noNet;
  actChart('#act-net', range, noNet ? [] : [{ values: nin, colour: '#0369a1' }, { values: nout, colour: '#c2410c' }],
    Math.max(1, ...nin, ...nout), (v) => humanBytes(v) + '/s');
  $('#act-chart-note').textContent = samples.length ? '' : 'this node has taken no resource samples; the bands are the logged queries';
}

// ---- the query log

function actParticipants(q) {
  const parts = Array.isArray(q.participants) ? q.participants : [];
  return parts.map((p) => {
    const bits = [esc(p.name), `${esc(p.members)} member(s)`];
    if (p.inRows) bits.push(`${esc(p.inRows)} rows in`);
    bits.push(`${(Number(p.secs) || 0).toFixed(2)} s`);
    if (p.basis) bits.push(esc(p.basis));
    if (p.err) bits.push(`<span class="act-err">${esc(p.err)}</span>`);
    return `<li>${bits.join(' · ')}</li>`;
  }).join('');
}

function actRowHTML(r, now) {
  const q = r.q;
  const parts = actParticipants(q);
  const inRows = (Array.isArray(q.participants) ? q.participants : []).reduce((s, p) => s + (Number(p.inRows) || 0), 0);
  let badges = '';
  if (r.badge) badges += `<span class="act-burst">${esc(r.badge)}</span>`;
  if (q.scattered) badges += '<span class="chip act-scattered">scattered</span>';
  if (inRows) badges += `<span class="sub">${esc(inRows)} input rows</span>`;
  const detail = q.err ? `<div class="act-err">${esc(q.err)}</div>` : parts ? `<ul class="act-parts">${parts}</ul>` : '';
  const rail = r.rail == null ? '' : ` act-rail${r.rail}`;
  return `<tr class="act-q act-${actSpanKind(q)}${rail}"><td class="act-railcell"></td><td>${esc(actAge(q.started, now))}</td>` +
    `<td>${esc(q.origin || '')}</td><td class="num">${(Number(q.secs) || 0).toFixed(3)}</td>` +
    `<td class="num">${q.err ? '—' : esc(q.rows)}</td><td><div class="act-badges">${badges}</div><code>${esc(q.sql)}</code>${detail}</td></tr>`;
}

function actDrawLog() {
  const now = Date.now();
  const rows = actLogRows(actState.queries);
  $('#act-q-count').textContent = `${actState.queries.length} most recent`;
  $('#act-queries').innerHTML = rows.length ? rows.map((r) => actRowHTML(r, now)).join('')
    : '<tr><td></td><td colspan="5" class="none">no queries logged yet</td></tr>';
}

// ---- the Kafka sink and agent memory

function actDrawKafka() {
  const k = actState.kafka;
  const box = $('#act-kafka');
  box.hidden = !(k && k.present === true);
  if (box.hidden) return;
  const now = Date.now();
  const live = actKafkaLive(k.ageMs);
  const state = $('#act-kafka-state');
  const secs = Math.round((Number(k.ageMs) || 0) / 1000);
  state.textContent = live ? `live · reported ${secs} s ago` : 'STALE';
  state.title = live ? '' : `last report ${actAge(now - (Number(k.ageMs) || 0), now)}`;
  state.className = 'act-state ' + (live ? 'live' : 'stale');
  $('#act-kafka-who').textContent = [k.group ? 'group ' + k.group : '', k.version ? 'version ' + k.version : '']
    .filter(Boolean).join(' · ');
  const topics = actKafkaTopics(k);
  $('#act-kafka-rows').innerHTML = topics.length ? topics.map((t) => `<tr><td>${esc(t.name)}</td><td>${esc(t.target)}</td>` +
    `<td class="num">${esc(t.rowsPerSec.toFixed(1))}</td><td class="num">${esc(t.rows)}</td><td class="num">${esc(t.batches)}</td>` +
    `<td>${t.lastFlushMs ? esc(actAge(t.lastFlushMs, now)) : '—'}</td><td class="num">${esc(t.compactions)}</td></tr>`).join('')
    : '<tr><td colspan="7" class="none">no topics reported</td></tr>';
  const first = topics[0];
  const rates = first ? actKafkaRates(first.history) : [];
  $('#act-kafka-caption').textContent = first ? `rows per second of ${first.name}` : 'rows per second';
  const cv = actCanvas('#act-kafka-chart');
  if (!cv || rates.length === 0) return;
  const { x, w, h } = cv;
  const top = Math.max(1, ...rates.map((r) => r.rate));
  const from = rates[0].at;
  const span = Math.max(1, rates[rates.length - 1].at - from);
  x.fillStyle = '#6b7280';
  x.font = '11px system-ui, sans-serif';
  x.fillText(Math.round(top) + ' rows/s', 4, 12);
  x.strokeStyle = ACT_COLOURS.accent;
  x.lineWidth = 1.5;
  x.beginPath();
  rates.forEach((r, i) => {
    const X = 60 + ((r.at - from) / span) * (w - 68);
    const Y = h - 6 - (Math.max(0, r.rate) / top) * (h - 20);
    if (i === 0) x.moveTo(X, Y);
    else x.lineTo(X, Y);
  });
  x.stroke();
}

function actDrawMemory(events) {
  const list = Array.isArray(events) ? events : [];
  $('#act-memory').hidden = list.length === 0;
  if (!list.length) return;
  const now = Date.now();
  $('#act-mem-agents').innerHTML = actAgentTokens(list).map((a) =>
    `<span class="chip">${esc(a.agent)} · ~${esc(a.tokens)} tokens</span>`).join('');
  $('#act-mem-rows').innerHTML = list.slice(0, ACT_MEMORY_ROWS).map((e) => `<tr><td>${esc(actAge(e.ms, now))}</td>` +
    `<td>${esc(e.agent || '')}</td><td>${esc(e.node || '')}</td><td>${esc(e.op || '')}</td><td>${esc(e.via || '')}</td>` +
    `<td>${esc(actCut(e.text, 60))}</td><td class="num">${esc(e.results ?? '')}</td><td class="num">${esc(e.tookMs ?? '')}</td>` +
    `<td class="num">${esc(e.tokens ?? '')}</td></tr>`).join('');
}

// ---- reading

// The four routes together; a background read that fails keeps the view,
// and only a visit's own read says why the log could not be read.
async function actLoad(visit = false) {
  const read = ++actState.read;
  const [util, queries, kafka, memory] = await Promise.allSettled([getJSON('/api/utilization'),
    getJSON('/api/queries?limit=' + ACT_QUERIES), getJSON('/api/kafka'), getJSON('/api/memory')]);
  if (read !== actState.read || !actShown()) return;
  if (util.status === 'fulfilled') actState.samples = Array.isArray(util.value.samples) ? util.value.samples : [];
  if (queries.status === 'fulfilled') {
    actState.queries = Array.isArray(queries.value.queries) ? queries.value.queries : [];
    say($('#act-msg'), '');
  } else if (visit === true) {
    say($('#act-msg'), failText(queries.reason), 'error');
  }
  if (util.status === 'fulfilled' || queries.status === 'fulfilled') {
    actDrawCharts();
    actDrawLog();
  }
  if (kafka.status === 'fulfilled') {
    actState.kafka = kafka.value;
    actDrawKafka();
  }
  if (memory.status === 'fulfilled') actDrawMemory(memory.value.events);
}

function actBind() {
  actBuild();
  setInterval(() => { if (actShown()) actLoad(); }, ACT_EVERY);
  window.addEventListener('resize', () => {
    if (!actShown()) return;
    // The charts follow the new size at once; the data is read again once
    // the resizing settles.
    actDrawCharts();
    actDrawKafka();
    clearTimeout(actState.resizeTimer);
    actState.resizeTimer = setTimeout(() => { if (actShown()) actLoad(); }, 200);
  });
}

defineTab('activity', { bind: actBind, load: () => actLoad(true) });
