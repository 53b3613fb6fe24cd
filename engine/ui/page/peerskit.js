// Pure helpers of the Peers tab: what a peer row shows, the summary, the
// access policy's lists and limits. No page, no network, no clock of their
// own, so Node's test runner checks them as they are.

// How a peer is dialled: QUIC first when it announced candidates, else TCP.
export function peersTransport(p) {
  const quic = Array.isArray(p.quic) ? p.quic : [];
  return quic.length ? { text: 'QUIC then TCP', quic } : { text: 'TCP only', quic: [] };
}

// The version cell: the version, marked when it is the newest release, or
// the update offer for a peer that runs an older one. The offer's body is
// what /api/update-peer takes; the secure wire is asked for only when the
// peer's row says it speaks it (the mark 1), never for a null or other mark.
export function peersVersion(p) {
  const version = String(p.version || '');
  const latest = String(p.latest || '');
  if (p.stale) {
    return { version, latest: false, offer: latest, update: { host: String(p.host || ''), port: Number(p.port) || 0,
      node_id: String(p.node_id || ''), wire_tls: p.wire_tls === 1 ? 1 : 0 } };
  }
  return { version, latest: latest !== '' && version === latest, offer: '', update: null };
}

export const peersShortId = (id) => String(id || '').slice(0, 12);

// Seconds since a peer was last seen; "never" for a peer never heard.
export function peersSeenAgo(lastSeenMs, nowMs) {
  if (!(lastSeenMs > 0)) return 'never';
  return Math.max(0, Math.round((nowMs - lastSeenMs) / 1000)) + ' s ago';
}

// The counts above the table: peers, those with QUIC candidates, those
// heard in the last 60 s and those on the newest release.
export function peersSummary(peers, nowMs) {
  const s = { peers: peers.length, quic: 0, recent: 0, latest: 0 };
  for (const p of peers) {
    if (peersTransport(p).quic.length) s.quic++;
    if (p.last_seen > 0 && nowMs - p.last_seen <= 60000) s.recent++;
    if (peersVersion(p).latest) s.latest++;
  }
  return s;
}

export function peersSummaryLine(s) {
  return `${s.peers} peer(s) · ${s.quic} over QUIC · ${s.recent} heard in the last 60 s · ${s.latest} on the latest release`;
}

// A limit typed by the user: a number (cut to a whole one); empty or
// anything else is 0, which lets the guard use its default.
export function peersLimit(text) {
  const t = String(text ?? '').trim();
  if (!/^[+-]?(\d+\.?\d*|\.\d+)$/.test(t)) return 0;
  return Math.trunc(Number(t));
}

// The guard writes aliases and node ids in lower case, so "LAN" and "lan"
// are one entry.
const peersSameEntry = (a, b) => a.trim().toLowerCase() === b.trim().toLowerCase();

// The whole policy with one entry put on `list` ("allow" or "deny") and
// taken off the other one.
export function peersPlace(policy, entry, list) {
  const other = list === 'allow' ? 'deny' : 'allow';
  const p = peersPolicyBody(policy);
  const e = String(entry).trim();
  p[other] = p[other].filter((x) => !peersSameEntry(x, e));
  if (!p[list].some((x) => peersSameEntry(x, e))) p[list].push(e);
  return p;
}

// The whole policy without one entry of `list`.
export function peersDrop(policy, entry, list) {
  const p = peersPolicyBody(policy);
  p[list] = p[list].filter((x) => x !== entry);
  return p;
}

// The body /api/access takes: every field of the policy, as the guard
// last reported it, with `limits` (the three numbers) laid over it.
export function peersPolicyBody(policy, limits = {}) {
  const p = policy || {};
  const num = (k) => (k in limits ? limits[k] : Number(p[k]) || 0);
  return {
    allow: Array.isArray(p.allow) ? [...p.allow] : [],
    deny: Array.isArray(p.deny) ? [...p.deny] : [],
    maxConnsPerIP: num('maxConnsPerIP'),
    ratePerMinute: num('ratePerMinute'),
    banMinutes: num('banMinutes'),
    note: String(p.note || ''),
  };
}
