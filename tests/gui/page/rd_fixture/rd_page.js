// The remote desktop tab alone on a page, as the sessions view mounts it, on the stand-in bridge.
import * as RD from '/rdtab.js';

window.RD = RD;
window.__logs = [];
window.__toasts = [];
window.__sess = true;
window.__cur = 'dev1';
RD.rdInit({
  call: (m, ...a) => window.vantrel(m, ...a),
  log: (t) => window.__logs.push(t),
  toast: (t) => window.__toasts.push(t),
  sessions: () => window.__sess,
  current: () => window.__cur,
  live: () => true,
});
window.__vlEvent = (n, p, d) => RD.rdEvent(n, p, d);
const body = document.getElementById('body');
window.__v = RD.rdMount(body, { id: 'dev1', name: 'far' });
// Keys reach the view while its body has the focus, as the sessions view offers them.
window.addEventListener('keydown', (e) => {
  RD.rdKeyDownAnywhere(e);
  if (document.activeElement === window.__v.view.root) window.__v.keyDown(e);
}, true);
window.addEventListener('keyup', (e) => {
  RD.rdKeyUp(e);
  if (document.activeElement === window.__v.view.root) window.__v.keyUp(e);
}, true);
window.addEventListener('blur', () => RD.rdBlur());
document.getElementById('snd').addEventListener('click', () => window.__v.sound(!window.__v.soundOn()));
window.rdReady = true;
