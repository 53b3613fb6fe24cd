// The file viewer: images from the blob address; any other file read in
// chunks of 16384 bytes from the preview route, shown as text or as hex.
import { esc, firstMode, hexLines, humanBytes } from './util.js';
import { $, failText, say } from './shell.js';

const CHUNK = 16384;
const v = { hash: '', bytes: new Uint8Array(0), length: 0, mode: 'text', busy: false };

export function viewerOpen() {
  return !$('#viewer').hidden;
}

export function closeViewer() {
  $('#viewer').hidden = true;
  v.hash = '';
  $('#viewer-body').textContent = '';
}

function isImage(rec) {
  return /^image\/(png|jpeg|gif|webp)$/.test(rec.mime || '');
}

export async function openViewer(rec) {
  v.hash = rec.hash;
  v.bytes = new Uint8Array(0);
  v.length = Number(rec.length) || 0;
  $('#viewer').hidden = false;
  $('#viewer-title').textContent = rec.name || rec.hash;
  $('#viewer-body').textContent = '';
  say($('#viewer-msg'), '');
  $('#viewer-mode').hidden = true;
  $('#viewer-more').hidden = true;
  if (isImage(rec)) {
    const img = document.createElement('img');
    img.alt = rec.name || '';
    img.src = '/api/blob/' + encodeURIComponent(rec.hash);
    $('#viewer-body').appendChild(img);
    return;
  }
  await readChunk(true);
}

// Reads the next chunk and appends it; the first one decides the mode.
export async function readChunk(first = false) {
  if (v.busy) return;
  const hash = v.hash;
  v.busy = true;
  say($('#viewer-msg'), 'reading\u2026');
  try {
    const r = await fetch(`/api/preview/${encodeURIComponent(hash)}?off=${v.bytes.length}&len=${CHUNK}`);
    if (!r.ok) {
      let text = String(r.status);
      try { text = (await r.json()).error || text; } catch { /* not JSON */ }
      throw new Error(text);
    }
    const chunk = new Uint8Array(await r.arrayBuffer());
    if (hash !== v.hash) return; // another file was opened meanwhile
    const len = Number(r.headers.get('x-file-length'));
    if (Number.isFinite(len)) v.length = len;
    const all = new Uint8Array(v.bytes.length + chunk.length);
    all.set(v.bytes);
    all.set(chunk, v.bytes.length);
    v.bytes = all;
    if (first) v.mode = firstMode(v.bytes);
    say($('#viewer-msg'), '');
    renderViewer();
  } catch (err) {
    if (hash === v.hash) say($('#viewer-msg'), failText(err), 'error');
  } finally {
    v.busy = false;
  }
}

function renderViewer() {
  const body = $('#viewer-body');
  const pre = document.createElement('pre');
  pre.className = v.mode === 'hex' ? 'hex' : 'text';
  pre.textContent = v.mode === 'hex' ? hexLines(v.bytes).join('\n') : new TextDecoder('utf-8').decode(v.bytes);
  body.textContent = '';
  body.appendChild(pre);
  const mode = $('#viewer-mode');
  mode.hidden = false;
  mode.textContent = v.mode === 'hex' ? 'show as text' : 'show as hex';
  const more = $('#viewer-more');
  more.hidden = v.bytes.length >= v.length;
  $('#viewer-size').innerHTML = `${esc(humanBytes(v.bytes.length))} of ${esc(humanBytes(v.length))} shown`;
}

export function bindViewer() {
  $('#viewer-close').addEventListener('click', closeViewer);
  $('#viewer-more').addEventListener('click', () => readChunk(false));
  $('#viewer-mode').addEventListener('click', () => {
    v.mode = v.mode === 'hex' ? 'text' : 'hex';
    renderViewer();
  });
}
