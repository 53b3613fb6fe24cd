// Running notebook cells: SQL and filter cells through /api/sql, document
// cells through the document routes, Python on the node's kernel or in the
// browser's own runtime, and markdown.
import { failText, getJSON, orFail, postJSON } from './shell.js';
import { nbNoSQLResult, nbParseNoSQL, nbPollDelay, nbProgram, nbPyResult, nbSQLResult, nbSplitResult } from './notebookkit.js';

// Host-side failures that mean "this node runs no host Python".
function nbHostDisabled(text) {
  return /disabled/i.test(text) && /QUORL_ALLOW_PYTHON/.test(text);
}

// A failure the view shows in the cell, with an optional offer beside it.
class NbCellError extends Error {
  constructor(text, offer = null) {
    super(text);
    this.offer = offer;
  }
}

const nbSleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Failed output polls in a row after which a run is given up on.
const NB_POLL_LOST = 10;

// ---- SQL, filter and document cells

async function nbRunSQL(cell) {
  return nbSQLResult(orFail(await postJSON('/api/sql', { query: cell.source || '' })));
}

async function nbRunFilter(cell) {
  let filter = {};
  const text = (cell.source || '').trim();
  if (text) {
    try {
      filter = JSON.parse(text);
    } catch (e) {
      throw new NbCellError('invalid JSON filter: ' + e.message);
    }
  }
  return nbSQLResult(orFail(await postJSON('/api/sql', { collection: cell.collection || '', filter })));
}

async function nbRunNoSQL(cell) {
  const req = nbParseNoSQL(cell.source || '');
  if (req.error) throw new NbCellError(req.error);
  return nbNoSQLResult(req.op, orFail(await postJSON(req.path, req.body)));
}

// ---- host cells: queued in the notebook's kernel, output followed by
// offsets while the run goes on. `live` is told each new piece of output
// and whether the run waits for an earlier one; `still()` says whether the
// notebook is still the one shown (a run for one the user left is no
// longer followed).
async function nbRunHost(nb, cell, live, still) {
  const rep = await postJSON('/api/kernel/run', { source: cell.source || '', notebook: nb.id, name: nb.name, async: true });
  if (rep && rep.error) {
    const t = String(rep.error);
    throw new NbCellError(t, nbHostDisabled(t) ? 'browser' : null);
  }
  // An older node answers the whole result at once.
  if (rep.run == null) return nbPyResult(rep);
  let out = 0;
  let err = 0;
  let stdout = '';
  let stderr = '';
  let lost = 0;
  for (let polls = 0; ; polls++) {
    await nbSleep(nbPollDelay(polls));
    if (!still()) throw new NbCellError('left the notebook; the run goes on in its kernel');
    let r;
    try {
      r = await getJSON(`/api/kernel/output?run=${encodeURIComponent(rep.run)}&out=${out}&err=${err}`);
      lost = 0;
    } catch (e) {
      // A poll that fails is tried again at the next tick; a node that
      // stays away ends the wait.
      if (++lost >= NB_POLL_LOST) throw e;
      continue;
    }
    if (r.error) throw new NbCellError(String(r.error));
    if (r.state === 'done') {
      const res = r.result || {};
      if (res.error) throw new NbCellError(String(res.error), nbHostDisabled(String(res.error)) ? 'browser' : null);
      return nbPyResult(res);
    }
    if (r.state === 'running') {
      if (typeof r.stdout === 'string') stdout += r.stdout;
      if (typeof r.stderr === 'string') stderr += r.stderr;
      if (typeof r.out === 'number') out = r.out;
      if (typeof r.err === 'number') err = r.err;
    }
    live({ stdout, stderr, queued: r.state === 'queued' });
  }
}

async function nbInterrupt(nb) {
  return orFail(await postJSON('/api/kernel/interrupt', { notebook: nb.id }));
}

async function nbRestart(nb) {
  return orFail(await postJSON('/api/kernel/restart', { notebook: nb.id }));
}

// ---- browser cells: one worker for the page, loading the runtime from the
// node's /pyodide/ once; cells go to it with an id and come back by it, one
// after another.
const nbPy = { status: null, prelude: null, worker: null, seq: 0, pending: new Map(), installing: null };

// The worker's own text. It runs as a module worker of the page's origin,
// so the runtime's module and every request of the prelude go to the node.
const nbWorkerText = `
let ready = null;
let chain = Promise.resolve();
async function boot(base, packages) {
  const mod = await import(base + '/pyodide/pyodide.mjs');
  const py = await mod.loadPyodide({ indexURL: base + '/pyodide/', packageBaseUrl: base + '/pyodide/' });
  if (packages.length) await py.loadPackage(packages, { messageCallback: () => {}, errorCallback: () => {} });
  return py;
}
async function run(m) {
  let py;
  try {
    ready = ready || boot(m.base, m.packages || []);
    py = await ready;
  } catch (e) {
    ready = null;
    postMessage({ id: m.id, error: 'the browser runtime did not load: ' + (e && e.message ? e.message : String(e)) });
    return;
  }
  const out = [];
  const err = [];
  py.setStdout({ batched: (s) => out.push(s) });
  py.setStderr({ batched: (s) => err.push(s) });
  let code = 0;
  try {
    py.runPython(m.program, { globals: py.globals });
  } catch (e) {
    const t = e && e.message ? e.message : String(e);
    const exit = /SystemExit(?:: (\\d+))?\\s*$/.exec(t);
    code = exit ? Number(exit[1] || 0) : 1;
    if (!exit) err.push(t.replace(/\\n$/, ''));
  }
  const lines = (xs) => (xs.length ? xs.join('\\n') + '\\n' : '');
  postMessage({ id: m.id, stdout: lines(out), stderr: lines(err), code });
}
onmessage = (e) => { chain = chain.then(() => run(e.data)); };
`;

function nbWorker() {
  if (nbPy.worker) return nbPy.worker;
  const url = URL.createObjectURL(new Blob([nbWorkerText], { type: 'text/javascript' }));
  const w = new Worker(url, { type: 'module', name: 'python' });
  URL.revokeObjectURL(url);
  w.onmessage = (e) => {
    const p = nbPy.pending.get(e.data.id);
    if (!p) return;
    nbPy.pending.delete(e.data.id);
    if (e.data.error) p.reject(new NbCellError(e.data.error));
    else p.resolve(e.data);
  };
  w.onerror = (e) => {
    e.preventDefault();
    nbStopWorker(new NbCellError('the browser runtime failed: ' + (e.message || 'worker error')));
  };
  nbPy.worker = w;
  return w;
}

// The stop button: the worker goes, with every cell waiting in it; the next
// cell loads the runtime again.
function nbStopWorker(why = new NbCellError('stopped')) {
  if (nbPy.worker) nbPy.worker.terminate();
  nbPy.worker = null;
  const waiting = [...nbPy.pending.values()];
  nbPy.pending.clear();
  for (const p of waiting) p.reject(why);
}

async function nbPythonStatus() {
  nbPy.status = await getJSON('/api/python/status');
  return nbPy.status;
}

// POST /api/python/install, then the status every 2 s while the node
// installs; resolves with the status once installed.
function nbInstallRuntime(progress) {
  if (nbPy.installing) return nbPy.installing;
  nbPy.installing = (async () => {
    try {
      orFail(await postJSON('/api/python/install', {}));
      for (;;) {
        await nbSleep(2000);
        const st = await nbPythonStatus();
        const b = st.browser || {};
        if (b.installing) {
          progress(b.progress || 'installing…');
          continue;
        }
        if (b.installed && !b.error) return st;
        throw new Error('install failed: ' + (b.error || b.progress || 'unknown'));
      }
    } finally {
      nbPy.installing = null;
    }
  })();
  return nbPy.installing;
}

async function nbRunBrowser(cell) {
  if (!nbPy.worker) {
    const st = await nbPythonStatus();
    if (!(st.browser && st.browser.installed)) {
      throw new NbCellError('the browser Python runtime is not installed on this node', 'install');
    }
  }
  if (nbPy.prelude == null) {
    const r = await fetch('/api/python/prelude');
    if (!r.ok) throw new NbCellError('prelude: HTTP ' + r.status);
    nbPy.prelude = await r.text();
  }
  const program = nbProgram(nbPy.prelude, location.origin, cell.source || '');
  const packages = (nbPy.status && nbPy.status.browser && nbPy.status.browser.packages) || [];
  const w = nbWorker();
  const id = ++nbPy.seq;
  const answer = await new Promise((resolve, reject) => {
    nbPy.pending.set(id, { resolve, reject });
    w.postMessage({ id, program, base: location.origin, packages });
  });
  const split = nbSplitResult(answer.stdout);
  return nbPyResult({ stdout: split.text, stderr: answer.stderr, code: answer.code, result: split.result });
}

// One cell of any type; resolves with its result or throws (an NbCellError
// may carry an offer: 'browser' to switch the notebook, 'install' for the
// runtime).
async function nbExec(nb, cell, runtime, live, still) {
  try {
    switch (cell.type) {
      case 'sql': return await nbRunSQL(cell);
      case 'filter': return await nbRunFilter(cell);
      case 'nosql': return await nbRunNoSQL(cell);
      case 'py': return runtime === 'host' ? await nbRunHost(nb, cell, live, still) : await nbRunBrowser(cell);
      default: return null;
    }
  } catch (e) {
    if (e instanceof NbCellError) throw e;
    throw new NbCellError(failText(e));
  }
}
