// The main page's keyboard: one table, walked in order, from a key press and where the page
// stands to the action it names. The page's listener runs the action; keys no row names are
// left to the page's other parts (the file panels, the terminal).
//
// The context `c`: flavour, mode, focus ('tree', 'L', 'R', 'cmd', 'term'), tabs (count),
// pathInput (a panel's path input has the keys), search (quick search open), xferShown,
// marks (the focused panel has marks), ink (a tool is on), row (the tree cursor's row kind).

import { splitDir } from './panes.js';

const letter = (e) => /^Key[A-Z]$/.test(e.code);
const digit = (e) => (/^Digit[0-9]$/.test(e.code) ? Number(e.code.slice(5)) : -1);
const plain = (e) => !e.ctrlKey && !e.altKey && !e.metaKey;
const ctrlOnly = (e) => e.ctrlKey && !e.shiftKey && !e.altKey;
const ctrlShift = (e) => e.ctrlKey && e.shiftKey && !e.altKey;
const inSearchPlace = (c) => c.focus === 'tree' || (c.mode === 'files' && (c.focus === 'L' || c.focus === 'R'));
const SEARCH_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Backspace', 'Delete',
  'Home', 'End', 'Enter']);

// [test, action]: the first row whose test holds gives the action.
export const KEYMAP = [
  [(e, c) => c.pathInput, () => ({ act: 'none', pass: true })],
  [(e, c) => c.search && (SEARCH_KEYS.has(e.key) || e.key === 'Escape' || (e.key.length === 1 && !e.ctrlKey && !e.altKey)),
    (e) => ({ act: 'search', key: e.key })],
  [(e, c) => e.key === 'Escape' && c.mode === 'files' && c.xferShown, () => ({ act: 'xferStop' })],
  [(e, c) => e.key === 'Escape' && c.mode === 'files' && (c.focus === 'L' || c.focus === 'R') && c.marks,
    () => ({ act: 'marksClear' })],
  [(e, c) => e.key === 'Escape' && c.mode === 'sess' && c.ink, () => ({ act: 'inkOff' })],
  [(e, c) => e.altKey && !e.ctrlKey && !e.metaKey && !e.shiftKey && letter(e) && inSearchPlace(c),
    (e) => ({ act: 'searchLetter', letter: e.code.slice(3).toLowerCase() })],
  [(e, c) => ctrlOnly(e) && e.code === 'KeyS' && inSearchPlace(c), () => ({ act: 'searchEmpty' })],
  [(e, c) => e.altKey && !e.ctrlKey && letter(e) && c.focus !== 'term', () => ({ act: 'swallow' })],
  [(e, c) => ctrlShift(e) && c.mode === 'files' && digit(e) >= 1 && digit(e) <= 3,
    (e) => ({ act: 'panelView', view: ['list', 'grid', 'rows'][digit(e) - 1] })],
  [(e) => ctrlOnly(e) && digit(e) === 0, () => ({ act: 'focusTree' })],
  [(e, c) => ctrlOnly(e) && c.mode === 'sess' && digit(e) >= 1,
    (e) => ({ act: 'tabGo', n: digit(e) })],
  [(e, c) => ctrlOnly(e) && c.mode === 'files' && c.flavour.sides.length > 1 && (digit(e) === 1 || digit(e) === 2),
    (e) => ({ act: 'focusPanel', side: digit(e) === 1 ? 'L' : 'R' })],
  [(e) => e.ctrlKey && !e.altKey && e.key === 'Tab', (e) => ({ act: 'cycle', back: e.shiftKey })],
  [(e, c) => ctrlShift(e) && e.code === 'KeyM' && c.flavour.sessions, () => ({ act: 'modeSwitch' })],
  [(e, c) => ctrlShift(e) && c.mode === 'sess' && splitDir(e) !== '', (e) => ({ act: splitDir(e) === 'h' ? 'splitH' : 'splitV' })],
  [(e, c) => ctrlShift(e) && c.mode === 'sess' && ['KeyT', 'KeyW', 'KeyK'].includes(e.code),
    (e) => ({ act: { KeyT: 'sessNew', KeyW: 'paneClose', KeyK: 'termClear' }[e.code] })],
  [(e, c) => e.altKey && !e.ctrlKey && c.mode === 'sess' && e.key.startsWith('Arrow'),
    (e) => ({ act: e.shiftKey ? 'paneGrow' : 'paneMove', dir: e.key.slice(5) })],
  [(e, c) => e.altKey && !e.ctrlKey && !e.shiftKey && c.flavour.explorer && c.mode === 'files' &&
    ['ArrowLeft', 'ArrowRight', 'ArrowUp'].includes(e.key),
  (e) => ({ act: { ArrowLeft: 'back', ArrowRight: 'forward', ArrowUp: 'up' }[e.key] })],
  [(e) => ctrlShift(e) && e.code === 'KeyB', () => ({ act: 'fold' })],
  [(e, c) => ctrlShift(e) && e.code === 'KeyN' && !(c.flavour.explorer && (c.focus === 'L' || c.focus === 'R')),
    () => ({ act: 'newWindow' })],
  [(e, c) => c.focus === 'tree' && e.key === 'Tab' && plain(e) && !e.shiftKey,
    (e, c) => ({ act: c.flavour.sessions ? 'modeSwitch' : 'focusBack' })],
  [(e, c) => c.focus === 'tree' && plain(e) && (e.key === 'ArrowUp' || e.key === 'ArrowDown'),
    (e) => ({ act: 'treeStep', by: e.key === 'ArrowUp' ? -1 : 1 })],
  [(e, c) => c.focus === 'tree' && plain(e) && !e.shiftKey && e.key === ' ' && c.row === 'dev',
    () => ({ act: 'devConn' })],
  [(e, c) => c.focus === 'tree' && e.shiftKey && !e.ctrlKey && !e.altKey && e.key === 'F6' &&
    (c.row === 'dev' || c.row === 'sess'), () => ({ act: 'rename' })],
  [(e, c) => c.focus === 'tree' && e.key === 'Enter' && e.shiftKey && !e.ctrlKey, () => ({ act: 'none' })],
  [(e, c) => c.focus === 'tree' && e.key === 'Enter' && ctrlShift(e),
    (e, c) => ({ act: c.row === 'dev' ? 'devDrop' : 'none' })],
  [(e, c) => c.focus === 'tree' && e.key === 'Enter' && ctrlOnly(e),
    (e, c) => ({ act: c.row === 'dev' ? 'devMenu' : c.row === 'dir' ? 'enterRight' : 'none' })],
  [(e, c) => c.focus === 'tree' && e.key === 'Enter' && plain(e), () => ({ act: 'enter' })],
  [(e, c) => e.key === 'F1' && c.focus !== 'term' && plain(e) && !e.shiftKey, () => ({ act: 'help' })],
];

// The action of a key press: the first row of the table that holds, else {act: 'pass'}.
export function keyAction(e, c) {
  for (const [test, action] of KEYMAP) {
    if (test(e, c)) return action(e, c);
  }
  return { act: 'pass' };
}

// The regions Ctrl+Tab cycles through: the tree and every tab in sessions mode, the tree and
// the shown panels in files mode. `tabs` are the tab keys.
export function cycleOrder(mode, flavour, tabs) {
  if (mode === 'sess') return ['tree', ...tabs.map((k) => 'tab:' + k)];
  return ['tree', ...flavour.sides];
}

// The region after (or before) `at` in the cycle; the first when `at` is not in it.
export function cycleNext(order, at, back) {
  const i = order.indexOf(at);
  if (i < 0) return order[0];
  const n = order.length;
  return order[(i + (back ? n - 1 : 1)) % n];
}
