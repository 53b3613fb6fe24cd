// Start: the status and the file list at once; once the whole script has
// been read, the address ("tab", else the fragment; "file" after 300 ms and
// "view" after 600 ms) and the timers.
import { readAddress } from './util.js';
import { $, buildTabs, followFragment, getJSON, onTabChange, refreshStatus, showTab } from './shell.js';
import { pollTransfers } from './transfers.js';
import { bindViewer, closeViewer, openViewer, viewerOpen } from './viewer.js';
import { bindDrawer, closeDrawer, drawerOpen, openDrawer } from './drawer.js';
import { filesCheck, registerFiles, reloadFiles } from './files.js';
import { registerGraph } from './graph.js';

const EVERY = 5000;

buildTabs();
bindViewer();
bindDrawer();
registerFiles();
registerGraph();

refreshStatus();
reloadFiles();
pollTransfers();

// The file drawer belongs to the view it was opened from.
onTabChange(() => {
  if (drawerOpen()) closeDrawer();
});

const at = readAddress(location.search, location.hash);
showTab(at.tab || 'files', { sub: at.sub });
window.addEventListener('hashchange', followFragment);
if (at.file) {
  setTimeout(() => openDrawer(at.file), 300);
  if (at.view) {
    setTimeout(async () => {
      try {
        openViewer(await getJSON('/api/file/' + encodeURIComponent(at.file)));
      } catch {
        /* the drawer shows why */
      }
    }, 600);
  }
}

window.addEventListener('keydown', (e) => {
  if (e.key !== 'Escape') return;
  if (viewerOpen()) closeViewer();
  else if (drawerOpen()) closeDrawer();
});
window.addEventListener('quorl:status', refreshStatus);

setInterval(refreshStatus, EVERY);
setInterval(pollTransfers, EVERY);
setInterval(filesCheck, EVERY);
$('#shell').classList.add('ready');
