// The Peers tab: this node's reachability and its peers, invitations and
// reply codes, joining a friend's node, and the connection guard's card.
// The peers are read every 5 s while the tab is shown, the card every 5 s
// once it has been opened; a join is followed every second until it ends.
import { esc } from './util.js';
import { peersDrop, peersLimit, peersPlace, peersPolicyBody, peersSeenAgo, peersShortId, peersSummary, peersSummaryLine, peersTransport, peersVersion } from './peerskit.js';
import { $, copyText, defineTab, failText, getJSON, orFail, postJSON, say, shownTab } from './shell.js';

const PEERS_EVERY = 5000;
const PEERS_JOIN_EVERY = 1000;
const PEERS_AFTER_ACCEPT = 20000;
const PEERS_FIXED_HINT = "Your friend pastes this link on their Peers tab (Join a friend's node), or runs the engine's " +
  'join command with it in an empty directory.';

const peersState = {
  rows: [], // the peer rows last shown, for their update buttons
  policy: null, // the guard's policy last reported
  accessOpened: false,
  limitsShown: false, // the limit fields were filled from the guard once
  joinTimer: 0,
};

const peersShown = () => shownTab() === 'peers';

function peersBuild() {
  $('#view-peers').innerHTML = `
<div class="pane pr">
  <section class="pr-card">
    <h3>This node</h3>
    <div id="peers-self" class="pr-self"></div>
    <div class="bar"><button type="button" id="peers-update-self">Update this node</button><span id="peers-self-msg" class="msg"></span></div>
  </section>
  <section class="pr-card">
    <h3>Peers</h3>
    <p id="peers-summary" class="sub"></p>
    <table class="pr-table">
      <thead><tr><th>Name</th><th>Address</th><th>Transport</th><th>Version</th><th>Node</th><th class="num">Last seen</th></tr></thead>
      <tbody id="peers-rows"></tbody>
    </table>
    <ul id="peers-notes" class="pr-notes"></ul>
    <p id="peers-msg" class="msg"></p>
  </section>
  <div class="pr-two">
    <section class="pr-card">
      <h3>Invite a friend</h3>
      <form id="peers-invite-form" class="bar">
        <input id="peers-invite-host" placeholder="host:port your friend can reach (optional)" autocomplete="off">
        <button type="submit">Make an invite link</button>
      </form>
      <p id="peers-invite-msg" class="msg"></p>
      <div id="peers-invite-out" hidden>
        <div class="pr-code"><code id="peers-invite-link"></code><button type="button" id="peers-invite-copy">copy</button></div>
        <p id="peers-invite-note" class="sub"></p>
      </div>
      <h4>Their node could not get through?</h4>
      <form id="peers-accept-form" class="bar">
        <input id="peers-accept-code" placeholder="reply code from your friend" autocomplete="off">
        <button type="submit">Accept</button>
      </form>
      <p id="peers-accept-msg" class="msg"></p>
    </section>
    <section class="pr-card">
      <h3>Join a friend's node</h3>
      <form id="peers-join-form" class="bar">
        <input id="peers-join-link" placeholder="invite link from your friend" autocomplete="off">
        <button type="submit">Join</button>
      </form>
      <p id="peers-join-msg" class="msg"></p>
      <div id="peers-join-code-box" hidden>
        <p class="sub">Send this reply code to your friend:</p>
        <div class="pr-code"><code id="peers-join-code"></code><button type="button" id="peers-join-copy">copy</button></div>
      </div>
    </section>
  </div>
  <details id="peers-access" class="pr-card">
    <summary>Access control</summary>
    <p id="peers-acc-msg" class="msg"></p>
    <div id="peers-acc-body" hidden>
      <div class="pr-two">
        <div><h4>Allow</h4><div id="peers-acc-allow" class="pr-list"></div></div>
        <div><h4>Deny</h4><div id="peers-acc-deny" class="pr-list"></div></div>
      </div>
      <form id="peers-acc-form" class="bar">
        <input id="peers-acc-entry" placeholder="address, CIDR, loopback, lan, tailscale or node:<id>" autocomplete="off">
        <button type="submit" data-to="allow" id="peers-acc-to-allow">Add to allow</button>
        <button type="submit" data-to="deny" id="peers-acc-to-deny">Add to deny</button>
      </form>
      <h4>Limits per source</h4>
      <form id="peers-lim-form" class="bar">
        <label>connections <input id="peers-lim-conns" inputmode="numeric" size="6"></label>
        <label>new per minute <input id="peers-lim-rate" inputmode="numeric" size="6"></label>
        <label>ban minutes <input id="peers-lim-ban" inputmode="numeric" size="6"></label>
        <button type="submit" id="peers-lim-save">Save limits</button>
      </form>
      <p id="peers-acc-note" class="sub"></p>
      <div class="pr-three">
        <div><h4>Open connections</h4><table class="pr-table"><tbody id="peers-acc-open"></tbody></table></div>
        <div><h4>Bans</h4><table class="pr-table"><tbody id="peers-acc-bans"></tbody></table></div>
        <div><h4>Refused</h4><table class="pr-table"><tbody id="peers-acc-denied"></tbody></table></div>
      </div>
    </div>
  </details>
</div>`;
}

// ---- reachability and the peers table

function peersSelfHTML(r) {
  const self = r.self || {};
  const parts = [];
  if (self.public_udp) parts.push(`public UDP address <b>${esc(self.public_udp)}</b>`);
  else if (!(self.quic_port > 0)) parts.push('no UDP transport');
  else parts.push('no public UDP address discovered');
  if (self.quic_port > 0) {
    const n = Number(self.quic_ports) || 1;
    parts.push(n > 1 ? `UDP ports ${self.quic_port}–${self.quic_port + n - 1}` : `UDP port ${self.quic_port}`);
  }
  parts.push(self.advertise ? `announces <b>${esc(self.advertise)}</b>` : 'announces no address of its own');
  const t = r.transport || {};
  parts.push(`dials so far: ${Number(t.quic) || 0} over QUIC, ${Number(t.tcp) || 0} over TCP`);
  let html = parts.join(' · ');
  if (r.self_stale && r.latest) html += ` · <span class="pr-stale">release ${esc(r.latest)} is out</span>`;
  return html;
}

function peersRowHTML(p, i, now) {
  const t = peersTransport(p);
  const v = peersVersion(p);
  let version = esc(v.version || '—');
  if (v.latest) version += ' <span class="chip pr-latest">latest</span>';
  if (v.update) version += ` <button type="button" class="pr-up" data-update="${i}" title="ask this peer to update now">↑ ${esc(v.offer)}</button>`;
  const quic = t.quic.length ? ` <span class="sub">${esc(t.quic.join(', '))}</span>` : '';
  return `<tr><td>${esc(p.name || '—')}</td><td>${esc(p.host || '?')}:${esc(p.port)}</td><td>${esc(t.text)}${quic}</td>` +
    `<td>${version}</td><td><code title="${esc(p.node_id)}">${esc(peersShortId(p.node_id))}</code></td>` +
    `<td class="num">${esc(peersSeenAgo(p.last_seen, now))}</td></tr>`;
}

function peersNotes(r) {
  const notes = [];
  const held = (r.channels || []).map((c) => c.node).filter(Boolean);
  if (held.length) notes.push(`reverse channels held: ${held.map(peersShortId).join(', ')}`);
  const keeping = Array.isArray(r.keeping) ? r.keeping : [];
  if (keeping.length) notes.push(`channels kept open: ${keeping.map((k) => peersShortId(k) + (/ \(pinned\)$/.test(k) ? ' (pinned)' : '')).join(', ')}`);
  const stuck = (r.verdicts || []).filter((v) => !v.dialable).map((v) => v.node);
  if (stuck.length) notes.push(`cannot be dialled: ${stuck.map(peersShortId).join(', ')}`);
  return notes;
}

function peersRender(r) {
  const now = Date.now();
  peersState.rows = Array.isArray(r.peers) ? r.peers : [];
  $('#peers-self').innerHTML = peersSelfHTML(r);
  $('#peers-summary').textContent = peersSummaryLine(peersSummary(peersState.rows, now));
  $('#peers-rows').innerHTML = peersState.rows.length ? peersState.rows.map((p, i) => peersRowHTML(p, i, now)).join('')
    : '<tr><td colspan="6" class="none">no peers yet: invite a friend or join one</td></tr>';
  $('#peers-notes').innerHTML = peersNotes(r).map((n) => `<li>${esc(n)}</li>`).join('');
}

// Background: a failure keeps what the table showed.
async function peersLoad() {
  try {
    const r = await getJSON('/api/reachability');
    if (peersShown()) peersRender(r);
  } catch {
    /* next tick */
  }
}

async function peersUpdatePeer(i) {
  const p = peersState.rows[i];
  const v = p && peersVersion(p);
  if (!v || !v.update) return;
  say($('#peers-msg'), `asking ${p.name || p.host} to update…`);
  try {
    const rep = orFail(await postJSON('/api/update-peer', v.update));
    say($('#peers-msg'), rep.msg || '', 'ok');
  } catch (err) {
    say($('#peers-msg'), failText(err), 'error');
  }
}

async function peersUpdateSelf() {
  say($('#peers-self-msg'), 'asking…');
  try {
    const rep = orFail(await postJSON('/api/update-self', {}));
    say($('#peers-self-msg'), rep.msg || '', 'ok');
  } catch (err) {
    say($('#peers-self-msg'), failText(err), 'error');
  }
}

// ---- invitations and reply codes

async function peersInvite() {
  const host = $('#peers-invite-host').value.trim();
  $('#peers-invite-out').hidden = true;
  say($('#peers-invite-msg'), 'making a link…');
  try {
    const rep = orFail(await postJSON('/api/invite', host ? { host } : {}));
    $('#peers-invite-link').textContent = rep.link || '';
    $('#peers-invite-note').textContent = rep.note || PEERS_FIXED_HINT;
    $('#peers-invite-out').hidden = false;
    say($('#peers-invite-msg'), '');
  } catch (err) {
    say($('#peers-invite-msg'), failText(err), 'error');
  }
}

async function peersAccept() {
  const code = $('#peers-accept-code').value.trim();
  if (!code) return say($('#peers-accept-msg'), 'paste the reply code first', 'error');
  say($('#peers-accept-msg'), 'asking this node to punch through…');
  try {
    const rep = orFail(await postJSON('/api/invite/accept', { code }));
    say($('#peers-accept-msg'), rep.msg || '', 'ok');
    // Their join needs a moment to connect; the table is read again then.
    setTimeout(peersLoad, PEERS_AFTER_ACCEPT);
  } catch (err) {
    say($('#peers-accept-msg'), failText(err), 'error');
  }
}

// ---- joining a friend's node: the job "join", followed every second

function peersJoinShow(j) {
  const box = $('#peers-join-code-box');
  if (j.status === 'running') {
    say($('#peers-join-msg'), j.note || 'joining…');
    box.hidden = !j.code;
    $('#peers-join-code').textContent = j.code || '';
    return true;
  }
  box.hidden = true;
  if (j.status === 'done') {
    say($('#peers-join-msg'), j.note || 'done', 'ok');
    peersLoad();
  } else {
    say($('#peers-join-msg'), [j.error, j.note].filter(Boolean).join(' — ') || 'the join failed', 'error');
  }
  return false;
}

function peersFollowJoin() {
  clearTimeout(peersState.joinTimer);
  peersState.joinTimer = setTimeout(async () => {
    let more = true;
    try {
      const j = (await getJSON('/api/jobs')).join;
      more = j ? peersJoinShow(j) : false;
    } catch {
      /* next tick */
    }
    if (more) peersFollowJoin();
  }, PEERS_JOIN_EVERY);
}

async function peersJoin() {
  const link = $('#peers-join-link').value.trim();
  if (!link) return say($('#peers-join-msg'), 'paste the link first', 'error');
  say($('#peers-join-msg'), 'starting the join…');
  try {
    const j = orFail(await postJSON('/api/join', { link }));
    if (peersJoinShow(j)) peersFollowJoin();
  } catch (err) {
    say($('#peers-join-msg'), failText(err), 'error');
  }
}

// ---- the connection guard

function peersChips(list, name) {
  if (!list.length) return '<span class="none">none</span>';
  return list.map((e) => `<span class="chip">${esc(e)} <button type="button" class="x" data-acc-rm="${name}" data-entry="${esc(e)}" title="remove">×</button></span>`).join('');
}

function peersTable(rows, empty) {
  return rows.length ? rows.join('') : `<tr><td class="none">${esc(empty)}</td></tr>`;
}

function peersAccessRender(st) {
  const p = st.policy || {};
  const d = st.defaults || {};
  peersState.policy = p;
  $('#peers-acc-body').hidden = false;
  $('#peers-acc-allow').innerHTML = peersChips(p.allow || [], 'allow');
  $('#peers-acc-deny').innerHTML = peersChips(p.deny || [], 'deny');
  const fields = [['#peers-lim-conns', 'maxConnsPerIP'], ['#peers-lim-rate', 'ratePerMinute'], ['#peers-lim-ban', 'banMinutes']];
  for (const [sel, k] of fields) {
    const el = $(sel);
    el.placeholder = String(d[k] ?? '');
    // A field the user is typing in is left alone by the 5-second refresh.
    if (!peersState.limitsShown) el.value = p[k] > 0 ? String(p[k]) : '';
  }
  peersState.limitsShown = true;
  $('#peers-acc-note').textContent = (p.note ? 'note: ' + p.note + ' · ' : '') + (st.path ? 'policy file ' + st.path : '');
  const now = Date.now();
  $('#peers-acc-open').innerHTML = peersTable(Object.entries(st.open || {}).map(([h, n]) =>
    `<tr><td>${esc(h)}</td><td class="num">${esc(n)}</td></tr>`), 'none');
  $('#peers-acc-bans').innerHTML = peersTable(Object.entries(st.bans || {}).map(([h, until]) =>
    `<tr><td>${esc(h)}</td><td>${esc(Math.max(0, Math.round((until - now) / 60000)))} min left</td>` +
    `<td><button type="button" data-unban="${esc(h)}">unban</button></td></tr>`), 'none');
  $('#peers-acc-denied').innerHTML = peersTable(Object.entries(st.denied || {}).map(([h, x]) =>
    `<tr><td>${esc(h)}</td><td class="num">${esc(x.count)}×</td><td>${esc(x.reason)}</td>` +
    `<td class="sub">${esc(peersSeenAgo(x.last, now))}</td></tr>`), 'nothing refused');
}

// The guard's answer: its statistics, or the words of a node without one.
function peersAccessReply(rep) {
  if (rep && rep.error) {
    $('#peers-acc-body').hidden = true;
    say($('#peers-acc-msg'), rep.error, 'warn');
    return false;
  }
  peersAccessRender(rep);
  return true;
}

async function peersAccessLoad() {
  try {
    const rep = await getJSON('/api/access');
    if (peersShown()) peersAccessReply(rep);
  } catch {
    /* next tick */
  }
}

// Every change posts the whole policy; the answer shows it as saved.
async function peersAccessSave(body, done) {
  say($('#peers-acc-msg'), 'saving…');
  try {
    const rep = orFail(await postJSON('/api/access', body));
    peersState.limitsShown = false;
    peersAccessRender(rep);
    say($('#peers-acc-msg'), done, 'ok');
    return true;
  } catch (err) {
    say($('#peers-acc-msg'), failText(err), 'error');
    return false;
  }
}

async function peersUnban(host) {
  try {
    peersAccessReply(orFail(await postJSON('/api/access/unban', { host })));
    say($('#peers-acc-msg'), 'unbanned ' + host, 'ok');
  } catch (err) {
    say($('#peers-acc-msg'), failText(err), 'error');
  }
}

function peersBind() {
  peersBuild();
  $('#peers-update-self').addEventListener('click', peersUpdateSelf);
  $('#peers-rows').addEventListener('click', (e) => {
    const b = e.target.closest('button[data-update]');
    if (b) peersUpdatePeer(Number(b.dataset.update));
  });
  $('#peers-invite-form').addEventListener('submit', (e) => { e.preventDefault(); peersInvite(); });
  $('#peers-invite-copy').addEventListener('click', (e) => copyText($('#peers-invite-link').textContent, e.currentTarget));
  $('#peers-accept-form').addEventListener('submit', (e) => { e.preventDefault(); peersAccept(); });
  $('#peers-join-form').addEventListener('submit', (e) => { e.preventDefault(); peersJoin(); });
  $('#peers-join-copy').addEventListener('click', (e) => copyText($('#peers-join-code').textContent, e.currentTarget));
  $('#peers-access').addEventListener('toggle', () => {
    if (!$('#peers-access').open || peersState.accessOpened) return;
    peersState.accessOpened = true;
    peersAccessLoad();
  });
  $('#peers-acc-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const entry = $('#peers-acc-entry').value.trim();
    const to = e.submitter && e.submitter.dataset.to === 'deny' ? 'deny' : 'allow';
    if (!entry) return say($('#peers-acc-msg'), 'type an entry first', 'error');
    if (!peersState.policy) return;
    peersAccessSave(peersPlace(peersState.policy, entry, to), `${entry} is on the ${to} list`).then((ok) => {
      if (ok) $('#peers-acc-entry').value = '';
    });
  });
  $('#peers-acc-body').addEventListener('click', (e) => {
    const rm = e.target.closest('button[data-acc-rm]');
    if (rm && peersState.policy) peersAccessSave(peersDrop(peersState.policy, rm.dataset.entry, rm.dataset.accRm), `removed ${rm.dataset.entry}`);
    const ub = e.target.closest('button[data-unban]');
    if (ub) peersUnban(ub.dataset.unban);
  });
  $('#peers-lim-form').addEventListener('submit', (e) => {
    e.preventDefault();
    if (!peersState.policy) return;
    peersAccessSave(peersPolicyBody(peersState.policy, {
      maxConnsPerIP: peersLimit($('#peers-lim-conns').value),
      ratePerMinute: peersLimit($('#peers-lim-rate').value),
      banMinutes: peersLimit($('#peers-lim-ban').value),
    }), 'limits saved');
  });
  setInterval(() => {
    if (!peersShown()) return;
    peersLoad();
    if (peersState.accessOpened) peersAccessLoad();
  }, PEERS_EVERY);
}

function peersVisit() {
  peersLoad();
  peersAccessLoad();
}

defineTab('peers', { bind: peersBind, load: peersVisit });
