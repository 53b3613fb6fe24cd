// What the two notebook browser tests share: a console-harness node that
// allows host Python (Debian's python3), whose browser-runtime folder starts
// empty and whose runtime install fails at once (its download address is a
// closed port), one chromium tab on it, and the steps of driving cells.
import { copyFileSync, mkdirSync, statSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { env, openBrowser, removeDir, scratchDir, startHarness } from './testkit.mjs';

const npmPyodide = path.join(env('PLAYWRIGHT', '.'), '..', 'pyodide', 'node_modules', 'pyodide');
const coreFiles = ['pyodide-lock.json', 'pyodide.asm.mjs', 'pyodide.asm.wasm', 'pyodide.mjs', 'python_stdlib.zip'];

// A port nothing listens on.
const closedPort = () => new Promise((resolve) => {
  const srv = net.createServer().listen(0, '127.0.0.1', () => {
    const { port } = srv.address();
    srv.close(() => resolve(port));
  });
});

export async function notebookNode(prefix) {
  const scratch = scratchDir(prefix);
  const runtimeDir = path.join(scratch, 'pyodide');
  const node = await startHarness(path.join(scratch, 'library'), [], {
    ...process.env, QUORL_ALLOW_PYTHON: '1', QUORL_PYTHON: '/usr/bin/python3', QUORL_PYODIDE_DIR: runtimeDir,
    QUORL_PYODIDE_BASE: `http://127.0.0.1:${await closedPort()}/`,
    // Far past the 30 s sleep of the interrupt test: only the interrupt can
    // end that cell early.
    QUORL_PYTHON_TIMEOUT: '300',
  });
  const tab = await openBrowser(node.base);
  const { page } = tab;
  page.on('dialog', (d) => d.accept());
  // Kernels and the browser runtime start slowly on a busy machine; every
  // wait is for an event, so a long bound costs nothing when things go well.
  page.setDefaultTimeout(60000);

  const cells = () => page.locator('#nb-cells .nbcell');
  const cellAt = (i) => cells().nth(i);
  return {
    node, tab, page, base: node.base, cells, cellAt,
    close: async () => {
      await tab.close();
      await node.stop();
      removeDir(scratch);
    },
    // The runtime's core files as an install leaves them (no package wheels).
    placeRuntime() {
      mkdirSync(runtimeDir, { recursive: true });
      let bytes = 0;
      for (const f of coreFiles) {
        copyFileSync(path.join(npmPyodide, f), path.join(runtimeDir, f));
        bytes += statSync(path.join(runtimeDir, f)).size;
      }
      writeFileSync(path.join(runtimeDir, 'installed.json'), JSON.stringify({ version: '314.0.7', packages: [],
        files: coreFiles, bytes, installed: '2026-12-18T00:00:00Z' }));
    },
    // Adds a cell of the type with the source (and name); returns its index.
    async addCell(type, source, name = '') {
      const n = await cells().count();
      await page.click(`#view-notebooks [data-add="${type}"]`);
      await page.waitForFunction((k) => document.querySelectorAll('#nb-cells .nbcell').length === k, n + 1);
      await cellAt(n).locator('.nbsrc').fill(source);
      if (name) await cellAt(n).locator('.nbname').fill(name);
      return n;
    },
    // Runs one cell and waits until its run has ended (its time shows "s");
    // answers the text of its result.
    async runCell(i, timeout = 60000) {
      await cellAt(i).locator('.nbrun').click();
      await page.waitForFunction((k) => {
        const c = document.querySelectorAll('#nb-cells .nbcell')[k];
        return !c.querySelector('.nbrun').disabled && / s$/.test(c.querySelector('.nbtime').textContent);
      }, i, { timeout });
      return (await cellAt(i).locator('.nbres').textContent()).trim();
    },
    // No edit waits for its save.
    // On a time-out it says what the page showed, so a save that failed
    // reads as such rather than as a slow page.
    async settled() {
      try {
        await page.waitForFunction(() => ['saved', ''].includes(document.querySelector('#nb-state').textContent));
      } catch (e) {
        const shown = await page.evaluate(() => [document.querySelector('#nb-state').textContent,
          document.querySelector('#nb-msg').textContent]).catch(() => ['?', '?']);
        throw new Error(`${e.message}; the notebook's state read ${JSON.stringify(shown[0])}, its message ${JSON.stringify(shown[1])}`);
      }
    },
    async newNotebook() {
      const made = page.waitForResponse((r) => r.url().endsWith('/api/notebook') && r.request().method() === 'POST');
      await page.click('#nb-new');
      const { id } = await (await made).json();
      await page.waitForSelector(`#nb-list button.on[data-id="${id}"]`);
      await page.waitForFunction(() => document.querySelector('#nb-title').value === 'Untitled notebook'
        && document.querySelectorAll('#nb-cells .nbcell').length === 0);
      return id;
    },
  };
}
