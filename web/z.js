// The main page: the page query read once at load, the page state and its drawing, and the
// events the program pushes through window.__vlEvent.
'use strict';

(function () {
  const q = new URLSearchParams(location.search);
  // The product flavour: "c" (or none) the full product, "f" the file manager, "v" the VPN
  // edition. Only the full product has terminal sessions.
  const prod = q.get('prod') || 'c';
  const hasSessions = prod !== 'f' && prod !== 'v';

  const st = {
    mode: 'files',
    act: 'L',
    folded: false,
    // The device each panel shows; the local device until the daemon's model names others.
    dev: { L: '', R: '' },
  };

  const $ = (sel) => document.querySelector(sel);
  const $$ = (sel) => Array.from(document.querySelectorAll(sel));

  function apply(name, arg) {
    switch (name) {
      case 'mode':
        st.mode = hasSessions && arg === 'sess' ? 'sess' : 'files';
        break;
      case 'focusPanel':
        st.act = arg === 'R' && prod !== 'v' ? 'R' : 'L';
        break;
      case 'devGo':
        st.mode = 'files';
        st.dev[st.act] = String(arg);
        break;
      case 'fold':
        st.folded = !st.folded;
        break;
      default:
        throw new Error('없는 전이: ' + name);
    }
    draw();
  }

  function draw() {
    document.body.classList.toggle('mode-sess', st.mode === 'sess');
    document.body.classList.toggle('treehid', st.folded);
    for (const b of $$('#modesw button')) b.classList.toggle('on', b.dataset.mode === st.mode);
    for (const side of ['L', 'R']) {
      const name = st.dev[side] || '이 기기';
      const cell = $(`.devcell[data-side="${side}"]`);
      cell.classList.toggle('act', side === st.act);
      cell.querySelector('.name').textContent = name;
      const pane = $(`.pane[data-side="${side}"]`);
      pane.classList.toggle('act', side === st.act);
      pane.querySelector('.panebar').textContent = name + ':';
    }
    $('#sdev').textContent = st.dev[st.act] || '이 기기';
    $('#slink').textContent = '엔진을 기다리는 중';
  }

  // Events the program pushes: the name, the payload and, for device-bound events, the device.
  const events = {
    openDev: (name) => apply('devGo', name),
    front: () => {},
  };
  window.__vlEvent = function (name, payload) {
    const on = events[name];
    if (on) on(payload);
  };

  document.documentElement.classList.add('prod-' + prod);
  if (!hasSessions) $('#modesw').setAttribute('aria-hidden', 'true');
  $('#ttog').addEventListener('click', () => apply('fold'));
  for (const b of $$('#modesw button')) b.addEventListener('click', () => apply('mode', b.dataset.mode));
  for (const side of ['L', 'R']) {
    $(`.pane[data-side="${side}"]`).addEventListener('mousedown', () => apply('focusPanel', side));
  }
  document.addEventListener('keydown', (e) => {
    if (e.ctrlKey && e.shiftKey && e.code === 'KeyB') {
      e.preventDefault();
      apply('fold');
    }
  });

  if (q.get('mode')) st.mode = hasSessions && q.get('mode') === 'sess' ? 'sess' : 'files';
  if (q.get('dev')) st.dev.L = q.get('dev');
  draw();
})();
