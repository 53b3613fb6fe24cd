// Pure helpers of the Libraries tab: the public listings' badges, the guest
// view's machines and capacity, and the words of a second-node join.
import { humanBytes } from './util.js';

// A directory address without its "http://" or "https://".
export function libBareAddress(addr) {
  return String(addr ?? '').replace(/^https?:\/\//i, '');
}

// The badge of one public listing: "P" when its signature checked out,
// else "!" with the reason as its tooltip.
export function libBadge(listed) {
  const e = (listed && listed.entry) || {};
  if (listed && listed.verified) return { badge: 'P', cls: 'ok', title: e.description || 'signature verified' };
  return { badge: '!', cls: 'bad', title: (e.description || '') + ' \u2014 SIGNATURE FAILED: ' + (listed?.problem || 'unknown') };
}

// The machine a node runs on: nodes that report resources and the same
// machine identifier share one; every other node is a machine of its own.
function libMachineKey(n, i) {
  return n.has_res && n.machine ? 'm:' + n.machine : 'n:' + (n.node_id || '') + ':' + i;
}

// The guest view's nodes grouped by machine, in the order each machine is
// first met: [{machine (the identifier, '' when none), nodes}].
export function libMachines(nodes) {
  const groups = new Map();
  (nodes || []).forEach((n, i) => {
    const k = libMachineKey(n, i);
    if (!groups.has(k)) groups.set(k, { machine: n.has_res && n.machine ? n.machine : '', nodes: [] });
    groups.get(k).nodes.push(n);
  });
  return [...groups.values()];
}

// What the machines offer together: cores, spare cores, free memory and
// free disk counted once per machine (from its first node that reports
// resources; a figure of -1 was not measured and adds nothing), daemon
// slots per node.
export function libCapacity(nodes) {
  const c = { machines: 0, cores: 0, spare: 0, memFree: 0, diskFree: 0, slots: 0 };
  for (const g of libMachines(nodes)) {
    c.machines++;
    const r = g.nodes.find((n) => n.has_res);
    if (r) {
      c.cores += Math.max(0, Number(r.cores) || 0);
      c.spare += Math.max(0, Number(r.spare) || 0);
      c.memFree += Math.max(0, Number(r.mem_free) || 0);
      c.diskFree += Math.max(0, Number(r.disk_free) || 0);
    }
    for (const n of g.nodes) if (n.has_res) c.slots += Math.max(0, Number(n.slots) || 0);
  }
  return c;
}

export function libCapacityLine(nodes) {
  const c = libCapacity(nodes);
  const spare = Math.round(c.spare * 10) / 10;
  return `${c.machines} machine(s): ${c.cores} cores, ${spare} spare, ${humanBytes(c.memFree)} free memory, ` +
    `${humanBytes(c.diskFree)} free disk; ${c.slots} daemon slot(s)`;
}

// A node's resources in one line; "not reported" without them.
export function libResources(n) {
  if (!n.has_res) return 'not reported';
  const parts = [`${n.cores} cores`, `${Math.round((Number(n.spare) || 0) * 10) / 10} spare`];
  if (n.mem_free >= 0) parts.push(humanBytes(n.mem_free) + ' free memory');
  if (n.disk_free >= 0) parts.push(humanBytes(n.disk_free) + ' free disk');
  return parts.join(', ');
}

// When a node was last heard of: "answering now" for the node that answers
// the peek, else whole seconds since it was seen (Unix ms), "never" for 0.
export function libSeen(n, answering, nowMs) {
  if (n.self || (answering && n.node_id === answering)) return 'answering now';
  if (!n.last_seen) return 'never';
  return Math.max(0, Math.floor((nowMs - n.last_seen) / 1000)) + ' s ago';
}

// The question asked before a second node is started for a library.
export function libJoinQuestion(t) {
  const how = t.link ? 'It joins with the invite link.'
    : 'It joins without an invitation, as a guest that the library\'s nodes serve no bytes to.';
  return `Start a new node for ${t.library} beside this one? ${how}`;
}

// A join answer that is the record of a join of that library still running
// (it has a status and no job key), rather than a join just started.
export function libJoinRunning(rep) {
  return !!rep && typeof rep === 'object' && rep.status != null && rep.job == null;
}

// The job key a join of `library` runs under.
export function libJoinKey(library) {
  return 'join:' + library;
}
