// The Help tab: documentation views, the Debug view of the running process
// (snapshot, jobs, the log tail with classes, trace switches) and About.
// The Debug view polls only while it is open; each poll first checks that
// it still is, and stops both timers when not.
import { canvasContext, esc, humanBytes } from './util.js';
import { $, $$, copyText, defineTab, failText, getJSON, postJSON, orFail, say, shownTab } from './shell.js';
import { HELP_LOG_PAGE, HELP_NOT_INSTALLED, HELP_VIEWS, helpLogClass, helpLogCopy, helpLogShown, helpLogTake, helpRegisterCommand, helpScaleBars, helpScaleLine, helpUptime, helpViewOf } from './helpkit.js';

const HELP_SNAP_EVERY = 5000;
const HELP_LOG_EVERY = 1500;
// The names the debug routes take from the runtime: the stack dump's last
// path segment, and the snapshot's keys of the thread count and compiler.
const HELP_DUMP = '/api/debug/threads';
const HELP_THREADS_KEY = 'threads';
const HELP_RUNTIME_KEY = 'compiler';
const HELP_SAMPLE = 'The quick brown fox jumps over the lazy dog.';

const helpTab = { view: '', queries: null };
const helpDebug = { seq: 0, lines: [], snapT: 0, logT: 0, reading: false, installed: null, tracing: false };

function helpHTML() {
  const nav = HELP_VIEWS.map(([v, label]) => `<button type="button" data-view="${v}">${label}</button>`).join('');
  return `<aside class="rail" id="help-nav">${nav}</aside>
<div class="pane help">
  <article class="help-view" id="help-claude-code" hidden>
    <h2>Using this engine from Claude Code</h2>
    <p>The engine carries an MCP server: a program that an assistant starts and talks to over its standard input and
    output, asking for the library's files, tables, collections and memory notes through the same store this console
    reads. Registering it once makes it available in every session on this computer.</p>
    <p>The command below is built from this node: its program, its library folder, and the DuckDB program, embedder and
    embedding model it runs with (those three travel as environment variables, and are left out when this node has
    none).</p>
    <div class="help-cmd"><pre id="help-cmd"></pre><button type="button" id="help-cmd-copy">copy</button></div>
    <p class="sub">Run it in a terminal on this computer. The server opens the library read-write: stop other
    programs that write the same folder first, or point it at a folder of its own.</p>
  </article>
  <article class="help-view" id="help-clients" hidden>
    <h2>Reaching the engine from SQL and BI tools</h2>
    <p>A separate SQL server program runs beside the node and serves the library's tables to outside tools. It speaks
    two protocols:</p>
    <ul>
      <li>the PostgreSQL wire protocol on port 5433: <code id="help-psql"></code>; BI tools connect with their
      PostgreSQL connector to host <b class="help-host"></b>, port 5433;</li>
      <li>Flight SQL on port 47820: <code id="help-flight"></code>, for Arrow clients that read columns without
      converting them row by row.</li>
    </ul>
    <p>Whether the two ports answer on this computer is shown in the Debug view's SQL-server card. Without the SQL
    server, the console's own JSON API at <code id="help-api"></code> runs the same queries (the Data tab uses it).</p>
  </article>
  <article class="help-view" id="help-kafka-sink" hidden>
    <h2>The Kafka sink and the direct ingest path</h2>
    <p>A record-batch sink is a separate process that reads topics and appends their records to a library table or
    collection. It posts each batch, with every record's partition and offset, to this node's ingest route; the node
    writes a batch exactly once per consumer group, topic, partition and offset, so a sink that restarts and sends a
    batch again changes nothing. Where a group stands is read back from the ingest offsets route.</p>
    <p>The sink reports what it does in <code>kafka-sink.json</code> beside the store; the Activity tab shows that
    report while it is present: live while it is less than 180 seconds old, "STALE" after, with rows per second.</p>
    <p>Any other program can take the same direct path: POST a batch (group, topic, target, mode and records) to
    <code>/api/ingest</code> on this console; no sink is needed.</p>
  </article>
  <article class="help-view" id="help-scaling" hidden>
    <h2>Scaling, measured on this node</h2>
    <p>A query over a table whose members lie on several nodes is scattered: each node that holds members runs its part,
    and this node merges the parts. The charts are drawn from this node's own query log (its last 100 queries): the mean
    time of a query by the number of nodes that took part, and the time of each query against the rows it returned.</p>
    <p id="help-scale-msg" class="msg"></p>
    <canvas id="help-scale-bars" class="help-chart"></canvas>
    <canvas id="help-scale-line" class="help-chart"></canvas>
  </article>
  <article class="help-view" id="help-debug" data-polling="0" hidden>
    <div class="help-cards">
      <section class="card"><h3>Process</h3><dl id="dbg-snap" class="help-dl"></dl>
        <p><a id="dbg-dump" href="${HELP_DUMP}" target="_blank" rel="noopener">stack dump of every thread</a></p></section>
      <section class="card"><h3>Switches</h3>
        <div class="help-traces">${['sync', 'pipe', 'pex'].map((t) => `<label><input type="checkbox" data-trace="${t}"> ${t} trace</label>`).join('')}</div>
        <div class="bar"><button type="button" id="dbg-gc">Collect garbage now</button><button type="button" id="dbg-embed">Test the embedder</button></div>
        <p id="dbg-msg" class="msg"></p><pre id="dbg-embed-out" class="help-pre" hidden></pre></section>
      <section class="card"><h3>SQL server</h3><div id="dbg-sql"></div></section>
      <section class="card"><h3>GPU and embedder</h3><div id="dbg-gpu"></div></section>
      <section class="card"><h3>Engine settings</h3><div id="dbg-env"></div></section>
      <section class="card"><h3>Jobs</h3><div id="dbg-jobs"></div></section>
    </div>
    <section class="card help-log"><h3>Log</h3>
      <div class="bar"><input id="dbg-filter" type="search" placeholder="filter" autocomplete="off">
        <label><input id="dbg-problems" type="checkbox"> errors and warnings only</label>
        <button type="button" id="dbg-clear">Clear</button><button type="button" id="dbg-copy">Copy</button>
        <span id="dbg-count" class="sub"></span></div>
      <p id="dbg-log-note" class="msg warn"></p>
      <div id="dbg-log" class="help-logbox"></div>
    </section>
  </article>
  <article class="help-view" id="help-about" hidden>
    <h2>orv<span class="brand-hi">antis</span> <span id="about-version" class="version"></span></h2>
    <p id="about-node"></p>
    <p>This engine keeps a library (the files, tables and collections of one circle of nodes) as a catalogue of
    signed operations and a store of content-addressed blobs. Its nodes sync with one another directly over an
    encrypted channel, fetch a file's bytes only when asked, run SQL over the library's tables (across nodes when the
    data is spread), and serve this console to whoever reaches its port.</p>
    <div class="card about-card"><h3>Contact</h3>
      <p>This console belongs to the node named above. Questions about its data go to whoever runs that node. To report
      a fault, copy the Debug view's log (the Copy button adds the times) and the process snapshot, and send them with
      what you did to the people who gave you this build.</p></div>
  </article>
</div>`;
}

// ---- views and the address

function helpSubOfHash() {
  return helpViewOf(String(location.hash).replace(/^#/, '').split('/').slice(1).join('/'));
}

function helpShowView(view) {
  helpTab.view = view;
  const frag = '#help/' + view;
  if (location.hash !== frag) history.replaceState(null, '', location.pathname + location.search + frag);
  for (const b of $$('#help-nav button')) b.classList.toggle('on', b.dataset.view === view);
  for (const a of $$('#view-help .help-view')) a.hidden = a.id !== 'help-' + view;
  if (view !== 'debug') dbgStop();
  if (view === 'claude-code' || view === 'about') helpReadStatus();
  if (view === 'clients') helpFillClients();
  if (view === 'scaling') helpReadQueries();
  if (view === 'debug') dbgStart();
}

async function helpReadStatus() {
  try {
    const s = await getJSON('/api/status');
    $('#help-cmd').textContent = helpRegisterCommand(s);
    $('#about-version').textContent = s.engineVersion || 'unknown';
    $('#about-node').textContent = 'node ' + (s.nodeName || '') + ' in library ' + (s.library || '');
  } catch {
    /* the view keeps what it showed */
  }
}

function helpFillClients() {
  const host = location.hostname || '127.0.0.1';
  for (const b of $$('#view-help .help-host')) b.textContent = host;
  $('#help-psql').textContent = `psql "host=${host} port=5433"`;
  $('#help-flight').textContent = `grpc://${host}:47820`;
  $('#help-api').textContent = location.origin + '/api/';
}

// ---- scaling charts

async function helpReadQueries() {
  try {
    const rep = await getJSON('/api/queries?limit=100');
    helpTab.queries = Array.isArray(rep?.queries) ? rep.queries : [];
    say($('#help-scale-msg'), helpTab.queries.length ? '' : 'no queries logged on this node yet');
  } catch (err) {
    say($('#help-scale-msg'), failText(err), 'error');
  }
  helpDrawScaling();
}

function helpCanvas(c) {
  const w = c.clientWidth || 600;
  const h = c.clientHeight || 220;
  const x = canvasContext(c, w, h);
  x.font = '12px system-ui, sans-serif';
  return { x, w, h };
}

function helpAxes(x, w, h, title) {
  x.strokeStyle = '#cbd5e1';
  x.beginPath();
  x.moveTo(50, 20);
  x.lineTo(50, h - 30);
  x.lineTo(w - 10, h - 30);
  x.stroke();
  x.fillStyle = '#6b7280';
  x.fillText(title, 56, 14);
}

function helpDrawScaling() {
  if (shownTab() !== 'help' || helpTab.view !== 'scaling') return;
  const qs = helpTab.queries || [];
  {
    const { x, w, h } = helpCanvas($('#help-scale-bars'));
    helpAxes(x, w, h, 'mean seconds per query, by nodes taking part');
    const bars = helpScaleBars(qs);
    const top = Math.max(...bars.map((b) => b.meanSecs), 0.001);
    const bw = Math.max(8, Math.min(60, (w - 80) / Math.max(bars.length, 1) - 10));
    bars.forEach((b, i) => {
      const bh = ((h - 60) * b.meanSecs) / top;
      const left = 60 + i * (bw + 10);
      x.fillStyle = '#2563eb';
      x.fillRect(left, h - 30 - bh, bw, bh);
      x.fillStyle = '#1f2937';
      x.fillText(`${b.nodes} (${b.count})`, left, h - 14);
      x.fillText(b.meanSecs.toFixed(3), left, h - 34 - bh);
    });
  }
  {
    const { x, w, h } = helpCanvas($('#help-scale-line'));
    helpAxes(x, w, h, 'seconds against rows returned');
    const pts = helpScaleLine(qs);
    const maxRows = Math.max(...pts.map((p) => p.rows), 1);
    const maxSecs = Math.max(...pts.map((p) => p.secs), 0.001);
    x.strokeStyle = '#047857';
    x.beginPath();
    pts.forEach((p, i) => {
      const px = 50 + ((w - 70) * p.rows) / maxRows;
      const py = h - 30 - ((h - 60) * p.secs) / maxSecs;
      if (i) x.lineTo(px, py);
      else x.moveTo(px, py);
    });
    x.stroke();
    if (!pts.length) return;
    x.fillStyle = '#047857';
    for (const p of pts) x.fillRect(50 + ((w - 70) * p.rows) / maxRows - 2, h - 32 - ((h - 60) * p.secs) / maxSecs, 4, 4);
    x.fillStyle = '#6b7280';
    x.fillText(`${maxRows} rows`, w - 80, h - 14);
    x.fillText(`${maxSecs.toFixed(3)} s`, 4, 28);
  }
}

// ---- the Debug view

function dbgShown() {
  return shownTab() === 'help' && helpTab.view === 'debug';
}

function dbgStart() {
  if (helpDebug.logT) return;
  helpDebug.snapT = setInterval(() => dbgTick(dbgSnapshot), HELP_SNAP_EVERY);
  helpDebug.logT = setInterval(() => dbgTick(dbgLog), HELP_LOG_EVERY);
  $('#help-debug').dataset.polling = '1';
  dbgSnapshot();
  dbgLog();
  dbgSQL();
}

function dbgStop() {
  if (!helpDebug.logT) return;
  clearInterval(helpDebug.snapT);
  clearInterval(helpDebug.logT);
  helpDebug.snapT = 0;
  helpDebug.logT = 0;
  $('#help-debug').dataset.polling = '0';
}

function dbgTick(read) {
  if (!dbgShown()) {
    dbgStop();
    return;
  }
  read();
}

function dbgPairs(obj) {
  return Object.keys(obj || {}).map((k) => {
    const v = obj[k];
    const text = v && typeof v === 'object' ? JSON.stringify(v) : String(v ?? '');
    return `<dt>${esc(k)}</dt><dd>${esc(text)}</dd>`;
  }).join('');
}

async function dbgSnapshot() {
  try {
    const [s, jobs] = await Promise.all([getJSON('/api/debug'), getJSON('/api/jobs')]);
    const rows = [
      ['version', s.version || '(unstamped)'], ['pid', s.pid], ['uptime', helpUptime(s.uptimeSec)],
      [HELP_RUNTIME_KEY, s[HELP_RUNTIME_KEY]], [HELP_THREADS_KEY, s[HELP_THREADS_KEY]], ['cpus', s.cpus],
      ['os / arch', `${s.os} / ${s.arch}`], ['heap in use', humanBytes(s.heapInuse)], ['heap allocated', humanBytes(s.heapAlloc)],
      ['from the system', humanBytes(s.sys)], ['collector cycles', s.numGC],
      ['profiling', s.pprof || 'off \u2014 set QUORL_PPROF_ADDR to the host:port of a profiling endpoint run beside the node'],
      ['wire port', s.wirePort], ['console bind', s.uiBind || '127.0.0.1'], ['executable', s.exe], ['working folder', s.dir],
    ];
    $('#dbg-snap').innerHTML = rows.map(([k, v]) => `<dt>${esc(k)}</dt><dd data-key="${esc(k)}">${esc(v)}</dd>`).join('');
    if (!helpDebug.tracing) {
      for (const c of $$('#help-debug input[data-trace]')) c.checked = !!(s.traces || {})[c.dataset.trace];
    }
    const env = Array.isArray(s.env) ? s.env : [];
    $('#dbg-env').innerHTML = env.length ? `<dl class="help-dl">${env.map((e) => `<dt>${esc(e.name)}</dt><dd>${esc(e.value)}</dd>`).join('')}</dl>`
      : '<p class="none">no QUORL_ settings</p>';
    $('#dbg-gpu').innerHTML = `<h4>GPU</h4><dl class="help-dl">${dbgPairs(s.gpu)}</dl><h4>Embedder</h4><dl class="help-dl">${dbgPairs(s.embedder)}</dl>`;
    const keys = Object.keys(jobs || {});
    $('#dbg-jobs').innerHTML = keys.length ? `<table class="files"><tbody>${keys.map((k) => {
      const j = jobs[k];
      return `<tr><td>${esc(k)}</td><td>${esc(j.status)}</td><td>${esc([j.error, j.note].filter(Boolean).join(' \u2014 '))}</td></tr>`;
    }).join('')}</tbody></table>` : '<p class="none">no jobs</p>';
  } catch {
    /* the cards keep what they showed */
  }
}

async function dbgSQL() {
  try {
    const r = await getJSON('/api/sqlserve');
    const one = (up, name, port) => `<p>${name} on port ${port}: <b class="${up ? 'ok' : 'off'}">${up ? 'answering' : 'not answering'}</b></p>`;
    $('#dbg-sql').innerHTML = one(r.pg, 'PostgreSQL wire', r.pgPort) + one(r.flight, 'Flight SQL', r.flightPort);
  } catch (err) {
    $('#dbg-sql').textContent = failText(err);
  }
}

async function dbgLog() {
  if (helpDebug.reading) return; // one read at a time keeps the cursor in order
  helpDebug.reading = true;
  try {
    const rep = await getJSON(`/api/log?since=${helpDebug.seq}&limit=${HELP_LOG_PAGE}`);
    const took = helpLogTake(helpDebug.lines, helpDebug.seq, rep);
    const changed = (Array.isArray(rep.lines) && rep.lines.length > 0) || !!rep.dropped;
    helpDebug.lines = took.lines;
    helpDebug.seq = took.seq;
    if (rep.installed !== helpDebug.installed) {
      helpDebug.installed = rep.installed;
      say($('#dbg-log-note'), rep.installed ? '' : HELP_NOT_INSTALLED, 'warn');
    }
    if (changed) dbgDrawLog();
  } catch {
    /* next tick */
  } finally {
    helpDebug.reading = false;
  }
}

function dbgDrawLog() {
  const box = $('#dbg-log');
  const atEnd = box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
  const shown = helpLogShown(helpDebug.lines, $('#dbg-filter').value, $('#dbg-problems').checked);
  const stamp = (ms) => (ms ? new Date(ms).toLocaleTimeString() : '');
  box.innerHTML = shown.map((l) => (l.marker ? `<div class="ll marker">${esc(l.text)}</div>`
    : `<div class="ll ${helpLogClass(l.text)}" data-seq="${l.seq}"><span class="t">${esc(stamp(l.ms))}</span>${esc(l.text)}</div>`)).join('');
  $('#dbg-count').textContent = `${shown.length} of ${helpDebug.lines.length} line(s)`;
  if (atEnd) box.scrollTop = box.scrollHeight;
}

async function dbgTrace(box) {
  helpDebug.tracing = true;
  const name = box.dataset.trace;
  try {
    const r = orFail(await postJSON('/api/debug/trace', { name, on: box.checked }));
    say($('#dbg-msg'), `${r.name} trace ${r.on ? 'on' : 'off'}`, 'ok');
  } catch (err) {
    box.checked = !box.checked;
    say($('#dbg-msg'), failText(err), 'error');
  } finally {
    helpDebug.tracing = false;
  }
}

async function dbgGC() {
  try {
    const r = orFail(await postJSON('/api/debug/gc', {}));
    say($('#dbg-msg'), `heap in use ${humanBytes(r.heapInuseBefore)} \u2192 ${humanBytes(r.heapInuseAfter)}; ` +
      `${humanBytes(r.sysAfter)} from the system`, 'ok');
  } catch (err) {
    say($('#dbg-msg'), failText(err), 'error');
  }
}

async function dbgEmbed() {
  const out = $('#dbg-embed-out');
  say($('#dbg-msg'), 'embedding a sample sentence\u2026');
  try {
    const r = await postJSON('/api/debug/embed', { text: HELP_SAMPLE });
    out.textContent = JSON.stringify(r, null, 2);
    out.hidden = false;
    say($('#dbg-msg'), r && r.error ? String(r.error) : '', r && r.error ? 'error' : 'ok');
  } catch (err) {
    say($('#dbg-msg'), failText(err), 'error');
  }
}

// ---- the tab

function helpBind() {
  $('#view-help').innerHTML = helpHTML();
  $('#help-nav').addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-view]');
    if (b) helpShowView(b.dataset.view);
  });
  $('#help-cmd-copy').addEventListener('click', (ev) => copyText($('#help-cmd').textContent, ev.currentTarget));
  for (const c of $$('#help-debug input[data-trace]')) c.addEventListener('change', () => dbgTrace(c));
  $('#dbg-gc').addEventListener('click', dbgGC);
  $('#dbg-embed').addEventListener('click', dbgEmbed);
  $('#dbg-filter').addEventListener('input', dbgDrawLog);
  $('#dbg-problems').addEventListener('change', dbgDrawLog);
  $('#dbg-clear').addEventListener('click', () => {
    helpDebug.lines = [];
    dbgDrawLog();
  });
  $('#dbg-copy').addEventListener('click', (ev) => copyText(helpLogCopy(helpLogShown(helpDebug.lines, $('#dbg-filter').value,
    $('#dbg-problems').checked)), ev.currentTarget));
  // A fragment edited from outside while the tab shows: another view.
  window.addEventListener('hashchange', () => {
    if (shownTab() !== 'help') return;
    const v = helpSubOfHash();
    if (v && v !== helpTab.view) helpShowView(v);
  });
  window.addEventListener('resize', helpDrawScaling);
}

defineTab('help', {
  bind: helpBind,
  // A fragment edited from another tab arrives without its view: read it.
  load: (sub) => helpShowView(helpViewOf(sub) || helpSubOfHash() || helpTab.view || HELP_VIEWS[0][0]),
});
