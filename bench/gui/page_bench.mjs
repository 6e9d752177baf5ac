// The main page in headless Chromium, in the same run:
//   - first paint of z.html on the stand-in bridge (first contentful paint, and the moment its
//     tree is drawn) beside a bare page of the same stylesheet and markup without scripts;
//   - the tree of 500 devices redrawn after one change by the reconciling renderer, beside
//     rebuilding its markup whole (page/reconcile.js).
// node bench/gui/page_bench.mjs [--rounds N] [--devices N]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import * as H from '../../tests/gui/page/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, d) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : d;
};
const rounds = arg('--rounds', 60);
const devices = arg('--devices', 500);
const why = H.missing();
if (why) {
  console.error('page_bench: ' + why);
  process.exit(1);
}
const states = path.join(H.ROOT, 'tests/gui/page/states');
const HOME = JSON.parse(fs.readFileSync(path.join(states, 'home.json')));
const PLACES = JSON.parse(fs.readFileSync(path.join(states, 'places.json')));
const srv = await H.serve([path.join(here, 'page')]);
const browser = await H.launch();
const median = (t) => t.slice().sort((a, b) => a - b)[Math.floor(t.length / 2)];

// One cold load: a context of its own, so nothing is cached.
async function load(page, drawn) {
  const ctx = await browser.newContext({ viewport: { width: 1200, height: 760 } });
  const p = await ctx.newPage();
  await p.addInitScript(H.standIn({ 'daemon.state': HOME, 'fs.places': PLACES, 'pins.get': {}, 'daemon.settings': {} }));
  await p.addInitScript(() => {
    new MutationObserver((_, o) => {
      if (document.querySelector('#tree .trow')) {
        window.__drawn = performance.now();
        o.disconnect();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  await p.goto(srv.base + page, { waitUntil: 'load' });
  await p.waitForFunction(() => window.__drawn && performance.getEntriesByName('first-contentful-paint').length);
  const r = await p.evaluate(() => ({ fcp: performance.getEntriesByName('first-contentful-paint')[0].startTime, drawn: window.__drawn }));
  await ctx.close();
  return drawn ? r : { fcp: r.fcp, drawn: r.fcp };
}

const main = { fcp: [], drawn: [] };
const bare = { fcp: [], drawn: [] };
for (let i = 0; i < 7; i++) {
  const a = await load('z.html?prod=c', true);
  const b = await load('bare.html', false);
  if (i < 2) continue;  // warm-up of the browser itself
  main.fcp.push(a.fcp);
  main.drawn.push(a.drawn);
  bare.fcp.push(b.fcp);
}
const page = await browser.newPage({ viewport: { width: 1200, height: 760 } });
await page.addInitScript(H.standIn({ 'daemon.state': { hold: true }, 'fs.places': { hold: true } }));
await page.goto(srv.base + 'z.html?prod=c');
const src = fs.readFileSync(path.join(here, 'page/reconcile.js'), 'utf8');
const fig = await page.evaluate(`${src}(${devices}, ${rounds}, 5)`);
const version = browser.version();
await browser.close();
await srv.close();

const f = (x) => x.toFixed(1).padStart(7);
console.log(`Chromium ${version} (headless), same run`);
console.log('first paint of the main page (ms, median of 5 cold loads)');
console.log(`  z.html on the stand-in bridge   first contentful paint ${f(median(main.fcp))}   tree drawn ${f(median(main.drawn))}`);
console.log(`  bare page, same css, no script  first contentful paint ${f(median(bare.fcp))}`);
console.log(`tree of ${devices} devices (${fig.rows} rows) redrawn after one change (ms per redraw, median / p99 of ${rounds})`);
console.log(`  reconciled                 ${fig.reconcile.median.toFixed(3)} / ${fig.reconcile.p99.toFixed(3)}    with layout ${fig.reconcileLayout.median.toFixed(3)} / ${fig.reconcileLayout.p99.toFixed(3)}`);
console.log(`  markup rebuilt whole (ref) ${fig.rebuild.median.toFixed(3)} / ${fig.rebuild.p99.toFixed(3)}    with layout ${fig.rebuildLayout.median.toFixed(3)} / ${fig.rebuildLayout.p99.toFixed(3)}`);
if (!fig.same) {
  console.error('page_bench: the reconciled tree lost rows');
  process.exit(1);
}
