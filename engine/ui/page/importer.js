// The Import tab: the form that starts copying a collection out of a
// MongoDB dump, and the list of import jobs, read every 1.5 s while the tab
// is shown. The node's answers are shown as they come.
import { esc } from './util.js';
import { $, defineTab, failText, getJSON, orFail, postJSON, say, shownTab } from './shell.js';
import { IMP_BATCH, impJobLine, impStartBody } from './importkit.js';

const IMP_EVERY = 1500;
const imp = { polling: false, starting: false };

function impBuild() {
  $('#view-import').innerHTML = `
  <div class="pane imp">
    <h3>Import from a MongoDB dump</h3>
    <form id="imp-form" class="imp-form">
      <label>A .bson file on the node <input id="imp-file" placeholder="/dumps/shop/orders.bson" autocomplete="off"></label>
      <p class="sub">or a dump archive:</p>
      <label>Archive path <input id="imp-archive" placeholder="/dumps/shop.archive" autocomplete="off"></label>
      <label>Database <input id="imp-db" autocomplete="off"></label>
      <label>Collection <input id="imp-collection" autocomplete="off"></label>
      <label>Into collection <input id="imp-into" placeholder="the dump collection's name" autocomplete="off"></label>
      <label>Batch <input id="imp-batch" inputmode="numeric" placeholder="${IMP_BATCH}" autocomplete="off"></label>
      <div><button type="submit" id="imp-start">Start</button></div>
    </form>
    <p id="imp-msg" class="msg"></p>
    <h4>Import jobs</h4>
    <ul id="imp-jobs" class="imp-jobs"></ul>
  </div>`;
}

async function impStart() {
  const msg = $('#imp-msg');
  const field = (id) => $('#imp-' + id).value;
  const got = impStartBody({ file: field('file'), archive: field('archive'), db: field('db'),
    collection: field('collection'), into: field('into'), batch: field('batch') });
  if (got.error) {
    say(msg, got.error, 'error');
    return;
  }
  if (imp.starting) return;
  imp.starting = true;
  $('#imp-start').disabled = true;
  say(msg, 'starting…');
  try {
    const r = orFail(await postJSON('/api/migrate/start', got.body));
    say(msg, `started job ${r.id ?? r.job ?? ''}`, 'ok');
  } catch (err) {
    say(msg, failText(err), 'error');
  } finally {
    imp.starting = false;
    $('#imp-start').disabled = false;
  }
}

function impShowJobs(jobs) {
  const now = Date.now();
  $('#imp-jobs').innerHTML = jobs.length
    ? jobs.map((j) => `<li class="imp-job ${esc(j.status || '')}">${esc(impJobLine(j, now))}</li>`).join('')
    : '<li class="none">no import jobs</li>';
}

// Reads the job list now and every 1.5 s after, while the tab is shown; a
// failed read keeps the list as it was.
async function impPoll() {
  if (shownTab() !== 'import') {
    imp.polling = false;
    return;
  }
  try {
    const r = await getJSON('/api/migrate/list');
    impShowJobs(Array.isArray(r.jobs) ? r.jobs : []);
  } catch {
    /* next tick */
  }
  setTimeout(impPoll, IMP_EVERY);
}

function impBind() {
  impBuild();
  $('#imp-form').addEventListener('submit', (e) => {
    e.preventDefault();
    impStart();
  });
}

function impLoad() {
  if (imp.polling) return;
  imp.polling = true;
  impPoll();
}

defineTab('import', { bind: impBind, load: impLoad });
