// The main page's tree of n devices redrawn after one change, timed inside a page of web/ (the
// module addresses are the page's own): the reconciling renderer beside rebuilding the tree's
// markup whole, each with and without the layout that follows. An expression: a function of
// (n, rounds, k, only) that answers the figures in ms per redraw, median and p99 over `rounds`
// samples, each sample the mean of k redraws (a page clock may tick in whole milliseconds);
// with `only`, just that one of them (a driver may bound how long one script runs).
(async (n, rounds, k, only) => {
  const { list } = await import('./render.js');
  const T = await import('./tree.js');
  const S = await import('./state.js');
  const VL = S.newVL(true);
  VL.link = 'live';
  const model = { devices: [] };
  for (let i = 0; i < n; i++) {
    model.devices.push({
      device_id: 'd' + i, name: 'device-' + i, self: i === 0, online: i % 3 !== 0, version: '1.4.0',
      capabilities: ['SESS', 'FILES', 'EXIT'], status: i % 5 === 0 ? 'lan' : 'idle', status_label: 'LAN',
    });
  }
  let devs = S.applyModel(model, [], VL, {}, '', 0);
  const c = { mode: 'files', open: new Set(), conn: '', failed: '', tabPos: () => '', folders: () => [] };
  const host = document.createElement('div');
  host.className = 'benchtree';
  host.style.cssText = 'position:fixed;left:0;top:0;width:210px;height:600px;overflow:auto;z-index:99;background:#181818';
  document.body.appendChild(host);
  const html = (r) => T.treeHtml(r, { cur: '', VL, now: 0 });
  const reconcile = () => list(host, T.treeItems(devs, VL, c), T.rowKey, html);
  const rebuild = () => { host.innerHTML = T.treeItems(devs, VL, c).map(html).join(''); };
  let turn = 0;
  const change = () => {
    const m = model.devices[1 + (turn++ % (n - 1))];
    m.online = !m.online;
    devs = S.applyModel(model, devs, VL, {}, '', 0);
  };
  const stats = (t) => {
    t.sort((a, b) => a - b);
    return { median: +t[Math.floor(t.length / 2)].toFixed(3), p99: +t[Math.min(t.length - 1, Math.floor(t.length * 0.99))].toFixed(3) };
  };
  const sample = (draw, layout) => {
    const s = performance.now();
    for (let j = 0; j < k; j++) {
      change();
      if (draw) draw();
      if (layout) void host.offsetHeight;
    }
    return (performance.now() - s) / k;
  };
  const measure = (draw, layout) => {
    const t = [];
    for (let r = 0; r < rounds; r++) t.push(Math.max(0, sample(draw, layout) - sample(null, false)));
    return stats(t);
  };
  reconcile();
  for (let i = 0; i < 5; i++) sample(reconcile, true);
  const runs = {
    reconcile: () => measure(reconcile, false),
    rebuild: () => measure(rebuild, false),
    reconcileLayout: () => measure(reconcile, true),
    rebuildLayout: () => measure(rebuild, true),
  };
  const out = { rows: host.children.length };
  for (const [name, run] of Object.entries(runs)) {
    if (!only || only === name) out[name] = run();
  }
  reconcile();
  out.same = host.children.length === out.rows;
  host.remove();
  return out;
})
