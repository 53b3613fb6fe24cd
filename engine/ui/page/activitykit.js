// Pure helpers of the Activity tab: the bursts of the query log, the span
// colours, the chart ranges, the Kafka sink's report and the agent-memory
// totals. No page, no network, no clock of their own.

// A report of the sink older than this is stale.
export const ACT_KAFKA_LIVE_MS = 180000;

// When a logged query ended: its start plus its duration, at least 1 ms.
export function actQueryEnd(q) {
  return (Number(q.started) || 0) + Math.max((Number(q.secs) || 0) * 1000, 1);
}

// The query log in bursts. Walking the list as given (newest first), a
// query joins the current group when its end reaches past the group's
// earliest start, which then moves down to its start; otherwise it opens a
// new group. Returns the groups in order, each {queries, start}.
export function actBursts(queries) {
  const groups = [];
  let cur = null;
  for (const q of queries) {
    const start = Number(q.started) || 0;
    if (cur && actQueryEnd(q) > cur.start) {
      cur.queries.push(q);
      cur.start = Math.min(cur.start, start);
    } else {
      cur = { queries: [q], start };
      groups.push(cur);
    }
  }
  return groups;
}

// The rows of the log: each query with its group's size, whether it is the
// group's first row (which carries the badge), and the rail colour (0 or 1)
// of a group of more than one, alternating by the count of groups drawn
// before it; null for a query on its own.
export function actLogRows(queries) {
  const rows = [];
  actBursts(queries).forEach((g, i) => {
    const n = g.queries.length;
    g.queries.forEach((q, j) => rows.push({ q, size: n, first: j === 0, rail: n > 1 ? i % 2 : null,
      badge: n > 1 && j === 0 ? `∥ ${n} overlapping` : '' }));
  });
  return rows;
}

// The colour of a query's span: failures first, then by origin.
export function actSpanKind(q) {
  if (q.err) return 'error';
  if (q.origin === 'partial') return 'warn';
  if (q.origin === 'pgwire') return 'good';
  return 'accent';
}

// The shortest time axis the charts draw: a query of a few milliseconds is a
// thin band on it, never the whole chart.
export const ACT_MIN_SPAN_MS = 5 * 60 * 1000;

// The time axis of the charts: from the first sample or query start to the
// last sample or query end, or to `now` when that is later, and at least
// ACT_MIN_SPAN_MS long (ending at its end); null when there is nothing to
// draw.
export function actTimeRange(samples, queries, now = -Infinity) {
  let from = Infinity;
  let to = -Infinity;
  for (const s of samples) {
    from = Math.min(from, s.at);
    to = Math.max(to, s.at);
  }
  for (const q of queries) {
    from = Math.min(from, Number(q.started) || 0);
    to = Math.max(to, actQueryEnd(q));
  }
  if (!Number.isFinite(from) || !Number.isFinite(to)) return null;
  to = Math.max(to, Number.isFinite(now) ? now : to);
  return { from: Math.min(from, to - ACT_MIN_SPAN_MS), to };
}

// Whether the host keeps no network counters: it sent samples and none of
// them had any.
export function actNoNetwork(samples) {
  return samples.length > 0 && samples.every((s) => !s.netOk);
}

// Whether the sink's report is live (younger than 180 s).
export function actKafkaLive(ageMs) {
  return (Number(ageMs) || 0) < ACT_KAFKA_LIVE_MS;
}

// The topics of the sink's report, each {name, target, rowsPerSec, rows,
// batches, lastFlushMs, compactions, history}. The report is the sink's own
// format: "topics" is an object keyed by topic name or a list whose entries
// carry "topic" (or "name").
export function actKafkaTopics(report) {
  const t = report && report.topics;
  let list = [];
  if (Array.isArray(t)) list = t.map((x) => [String(x.topic ?? x.name ?? ''), x]);
  else if (t && typeof t === 'object') list = Object.entries(t);
  return list.filter(([, x]) => x && typeof x === 'object').map(([name, x]) => ({
    name,
    target: String(x.target ?? ''),
    rowsPerSec: Number(x.rowsPerSec) || 0,
    rows: Number(x.rows) || 0,
    batches: Number(x.batches) || 0,
    lastFlushMs: Number(x.lastFlushMs) || 0,
    compactions: Number(x.compactions) || 0,
    history: Array.isArray(x.history) ? x.history : [],
  }));
}

// Rows per second between consecutive points of a topic's history (each
// {ms, rows} with the rows counted so far, or [ms, rows]); a pair whose
// time does not move forward is skipped.
export function actKafkaRates(history) {
  const pts = history.map((p) => (Array.isArray(p) ? { ms: Number(p[0]), rows: Number(p[1]) }
    : { ms: Number(p.ms ?? p.at), rows: Number(p.rows) })).filter((p) => Number.isFinite(p.ms) && Number.isFinite(p.rows));
  const out = [];
  for (let i = 1; i < pts.length; i++) {
    const secs = (pts[i].ms - pts[i - 1].ms) / 1000;
    if (secs > 0) out.push({ at: pts[i].ms, rate: (pts[i].rows - pts[i - 1].rows) / secs });
  }
  return out;
}

// The token estimate of each agent's memory operations, largest first.
export function actAgentTokens(events) {
  const sum = new Map();
  for (const e of events) {
    const a = e.agent || '(no agent)';
    sum.set(a, (sum.get(a) || 0) + (Number(e.tokens) || 0));
  }
  return [...sum].map(([agent, tokens]) => ({ agent, tokens })).sort((a, b) => b.tokens - a.tokens || (a.agent < b.agent ? -1 : 1));
}

// A text cut to n characters, with an ellipsis when it was longer.
export function actCut(text, n) {
  const s = String(text ?? '');
  return s.length > n ? s.slice(0, n) + '…' : s;
}

// How long ago: seconds under two minutes, then minutes, hours, days.
export function actAge(ms, nowMs) {
  const s = Math.max(0, Math.round((nowMs - ms) / 1000));
  if (s < 120) return s + ' s ago';
  if (s < 7200) return Math.round(s / 60) + ' min ago';
  if (s < 172800) return Math.round(s / 3600) + ' h ago';
  return Math.round(s / 86400) + ' d ago';
}

// The value axis of a chart, top first: none while no series has a sample,
// since an axis over nothing would read as a measured "0 B–1 B".
export function actAxisTexts(series, top, label) {
  return series.some((s) => s.values.length) ? [label(top), label(0)] : [];
}
