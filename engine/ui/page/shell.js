// The shell every tab shares: browser storage, the two request forms, the
// message lines, the address, the tabs, the header and the clipboard.
import { TABS, tabOfFragment } from './util.js';

export const $ = (sel, root = document) => root.querySelector(sel);
export const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

// ---- browser storage: a browser that refuses it simply loses the setting
export function loadSetting(key, fallback = '') {
  try {
    const v = window.localStorage.getItem(key);
    return v == null ? fallback : v;
  } catch {
    return fallback;
  }
}

export function saveSetting(key, value) {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    /* storage refused */
  }
}

// ---- requests: no time-out of our own; a failure carries the reply's
// "error" text, else the status number. `parse` reads the reply's text
// (JSON.parse unless the caller needs another reading of it).
async function reply(r, parse = JSON.parse) {
  let body = null;
  try {
    body = parse(await r.text());
  } catch {
    body = null;
  }
  if (!r.ok) throw new Error(body && typeof body.error === 'string' ? body.error : String(r.status));
  return body;
}

export async function getJSON(path) {
  return reply(await fetch(path, { headers: { accept: 'application/json' } }));
}

export async function postJSON(path, body, parse = JSON.parse) {
  return reply(await fetch(path, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(body ?? {}),
  }), parse);
}

// A 200 reply that carries {"error": text} is a failure too.
export function orFail(rep) {
  if (rep && typeof rep === 'object' && !Array.isArray(rep) && rep.error != null && rep.error !== '') {
    throw new Error(String(rep.error));
  }
  return rep;
}

// ---- message lines
export function say(el, text, kind = 'info') {
  if (!el) return;
  el.textContent = text || '';
  el.className = 'msg' + (text ? ' ' + kind : '');
}

export function failText(err) {
  return err && err.message ? err.message : String(err);
}

// ---- tabs and the address
const loaders = {};
const seen = new Set();
let current = '';

// A tab's loader runs each time the tab is chosen; `bind` runs on its first
// visit only.
export function defineTab(name, { bind, load } = {}) {
  loaders[name] = { bind, load };
}

export function shownTab() {
  return current;
}

// Called with the tab's name whenever another tab is shown.
const tabChanges = [];
export function onTabChange(fn) {
  tabChanges.push(fn);
}

export function showTab(name, { write = true, sub = '' } = {}) {
  if (!TABS.includes(name)) name = 'files';
  const changed = current !== name;
  current = name;
  if (changed) for (const fn of tabChanges) fn(name);
  for (const b of $$('#tabs button')) b.classList.toggle('on', b.dataset.tab === name);
  for (const v of $$('.view')) v.hidden = v.id !== 'view-' + name;
  if (write) {
    const frag = '#' + name + (sub ? '/' + sub : '');
    if (location.hash !== frag) history.replaceState(null, '', location.pathname + location.search + frag);
  }
  const l = loaders[name];
  if (l) {
    if (!seen.has(name)) {
      seen.add(name);
      if (l.bind) l.bind();
    }
    if (l.load) l.load(sub);
  }
}

// A fragment changed from outside (back, forward, an edited address).
export function followFragment() {
  const t = tabOfFragment(location.hash);
  if (t && t !== current) showTab(t, { write: false });
}

export function buildTabs() {
  const names = { files: 'Files', graph: 'Graph', peers: 'Peers', activity: 'Activity', data: 'Data',
    stores: 'Stores', notebooks: 'Notebooks', pipelines: 'Pipelines', libraries: 'Libraries', import: 'Import',
    help: 'Help' };
  $('#tabs').innerHTML = TABS.map((t) => `<button type="button" data-tab="${t}">${names[t]}</button>`).join('');
  for (const b of $$('#tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
}

// ---- the header, from each status answer
export const status = { opsHigh: null, seedOpen: false, library: '', last: null };
export function showStatus(s) {
  status.last = s;
  status.opsHigh = s.opsHigh;
  status.seedOpen = !!s.seedOpen;
  status.library = s.library || '';
  const v = $('#h-version');
  const ver = s.engineVersion || '';
  v.textContent = ver || 'unknown';
  v.classList.toggle('dev', ver === 'dev');
  v.title = ver === 'dev' ? 'unstamped build -- auto-update will not replace it' : 'engine version';
  $('#h-library').textContent = s.library || '';
  $('#h-node').textContent = (s.nodeName || '') + ':' + (s.wirePort ?? '');
  $('#h-files').textContent = String(s.files ?? 0);
  $('#h-local').textContent = String(s.localBytes ?? 0);
  $('#h-peers').textContent = String(s.peers ?? 0);
}

// Background: a failure keeps what the header showed.
export async function refreshStatus() {
  try {
    showStatus(await getJSON('/api/status'));
  } catch {
    /* next tick */
  }
}

// ---- the clipboard: the browser's, else a hidden text area, else a prompt
export async function copyText(text, button) {
  let done = false;
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      done = true;
    }
  } catch {
    done = false;
  }
  if (!done) {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.setAttribute('readonly', '');
    ta.className = 'offscreen';
    document.body.appendChild(ta);
    ta.select();
    try {
      done = document.execCommand('copy');
    } catch {
      done = false;
    }
    ta.remove();
  }
  if (!done) window.prompt('Copy this by hand:', text);
  if (button) {
    const was = button.dataset.label || button.textContent;
    button.dataset.label = was;
    button.textContent = done ? 'copied' : 'copy by hand';
    setTimeout(() => { button.textContent = was; }, 1500);
  }
  return done;
}

