// Pure helpers of the Help tab: its views, the registration command and
// the Debug view's log (classes, the kept tail, the filter).

// The six views in the order of their buttons: [fragment name, label].
export const HELP_VIEWS = [['claude-code', 'Claude Code'], ['clients', 'Clients'], ['kafka-sink', 'Kafka sink'],
  ['scaling', 'Scaling'], ['debug', 'Debug'], ['about', 'About']];

export function helpViewOf(sub) {
  return HELP_VIEWS.some(([v]) => v === sub) ? sub : '';
}

// One word for a POSIX shell: bare when it is made of safe characters,
// else in single quotes.
export function helpShellWord(s) {
  s = String(s ?? '');
  if (s !== '' && /^[A-Za-z0-9_./:=@%+,-]+$/.test(s)) return s;
  return "'" + s.replace(/'/g, "'\\''") + "'";
}

// The command that registers this engine's MCP server with Claude Code,
// from the status fields: the program ("bin", else "node"), the library
// folder ("dir"), and the DuckDB program, the embedder and its model passed
// as QUORL_DUCKDB, QUORL_EMBEDDER and QUORL_EMBED_MODEL when known.
export function helpRegisterCommand(st) {
  const s = st || {};
  const program = s.bin || s.node || 'orvantis';
  const words = ['claude', 'mcp', 'add', 'orvantis'];
  for (const [name, v] of [['QUORL_DUCKDB', s.duckdb], ['QUORL_EMBEDDER', s.embedder], ['QUORL_EMBED_MODEL', s.embedModel]]) {
    if (v) words.push('-e', helpShellWord(name + '=' + v));
  }
  words.push('--', helpShellWord(program), 'mcp', '--dir', helpShellWord(s.dir || '.'));
  return words.join(' ');
}

// ---- the log

const HELP_ERROR = ['error', 'fail', 'refus', 'panic', 'denied', 'cannot', 'could not', 'fatal'];
const HELP_WARN = ['warn', 'retry', 'timeout', 'deadline', 'stale', 'slow', 'dropp'];

// The class of a log line, by its text, case-insensitively; the first
// matching class wins.
export function helpLogClass(text) {
  const t = String(text ?? '').toLowerCase();
  if (HELP_ERROR.some((w) => t.includes(w))) return 'error';
  if (HELP_WARN.some((w) => t.includes(w))) return 'warning';
  if (t.startsWith('sync-trace') || t.startsWith('sync:') || t.includes('sync ')) return 'sync';
  if (t.startsWith('update:')) return 'update';
  if (t.startsWith('pipe') || t.includes('pipeline') || t.includes('landing')) return 'pipeline';
  if (t.startsWith('debug:')) return 'debug';
  return 'plain';
}

export const HELP_LOG_KEEP = 4000;
export const HELP_LOG_PAGE = 1000;
export const HELP_DROPPED = '(the page fell behind; lines before this were dropped)';
export const HELP_NOT_INSTALLED = 'this node\'s build does not capture stderr; the log is in its journal or log file';

// Takes one /api/log answer into the kept lines: a "dropped" answer first
// puts the marker line in, then its lines follow; at most `keep` lines stay
// (the newest). The next cursor is the last line's number when the answer
// was cut short by the page size, else the answer's "next" (never going
// back). Returns {lines, seq}.
export function helpLogTake(kept, seq, rep, keep = HELP_LOG_KEEP) {
  const got = Array.isArray(rep?.lines) ? rep.lines : [];
  const lines = kept.slice();
  if (rep?.dropped) lines.push({ seq: 0, ms: got[0]?.ms || 0, text: HELP_DROPPED, marker: true });
  for (const l of got) lines.push({ seq: Number(l.seq) || 0, ms: Number(l.ms) || 0, text: String(l.text ?? '') });
  let next = seq;
  if (got.length) next = Math.max(next, Number(got[got.length - 1].seq) || 0);
  // A full page may leave lines between its last one and "next": read them
  // on the next poll instead of skipping them.
  if (got.length < HELP_LOG_PAGE && Number.isFinite(Number(rep?.next))) next = Math.max(next, Number(rep.next));
  return { lines: lines.length > keep ? lines.slice(lines.length - keep) : lines, seq: next };
}

// The lines the view shows: those holding the filter text (any case) and,
// with `problems`, only errors and warnings. The marker line always shows.
export function helpLogShown(lines, filter, problems) {
  const needle = String(filter ?? '').trim().toLowerCase();
  return lines.filter((l) => {
    if (l.marker) return true;
    if (needle && !l.text.toLowerCase().includes(needle)) return false;
    if (problems) {
      const c = helpLogClass(l.text);
      if (c !== 'error' && c !== 'warning') return false;
    }
    return true;
  });
}

// The lines as copied: each with its time stamp (ISO, UTC).
export function helpLogCopy(lines) {
  return lines.map((l) => (l.ms ? new Date(l.ms).toISOString() + ' ' : '') + l.text).join('\n');
}

// A duration in whole seconds as "2d 3h", "3h 4m", "4m 5s" or "5s".
export function helpUptime(sec) {
  sec = Math.max(0, Math.floor(Number(sec) || 0));
  const d = Math.floor(sec / 86400), h = Math.floor((sec % 86400) / 3600), m = Math.floor((sec % 3600) / 60), s = sec % 60;
  if (d) return `${d}d ${h}h`;
  if (h) return `${h}h ${m}m`;
  if (m) return `${m}m ${s}s`;
  return `${s}s`;
}

// ---- the scaling charts, from the query log

// Mean seconds of the successful queries by the number of nodes that took
// part (1 when the query ran here alone), fewest nodes first:
// [{nodes, count, meanSecs}].
export function helpScaleBars(queries) {
  const by = new Map();
  for (const q of queries || []) {
    if (q.err) continue;
    const n = Array.isArray(q.participants) && q.participants.length ? q.participants.length : 1;
    const g = by.get(n) || { nodes: n, count: 0, total: 0 };
    g.count++;
    g.total += Number(q.secs) || 0;
    by.set(n, g);
  }
  return [...by.values()].sort((a, b) => a.nodes - b.nodes)
    .map((g) => ({ nodes: g.nodes, count: g.count, meanSecs: g.total / g.count }));
}

// The successful queries as points of seconds against rows returned, fewest
// rows first: [{rows, secs}].
export function helpScaleLine(queries) {
  return (queries || []).filter((q) => !q.err)
    .map((q) => ({ rows: Math.max(0, Number(q.rows) || 0), secs: Math.max(0, Number(q.secs) || 0) }))
    .sort((a, b) => a.rows - b.rows || a.secs - b.secs);
}
