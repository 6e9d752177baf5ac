// The main page's state: the page query, the product flavours, the state object `st` with its
// named transitions and the repair after each (`clamp`), the device records built from the
// daemon's status model, and the page's model of its link to the daemon (`VL`). Nothing here
// touches the document.

export const NUL = '\u0000';
export const SIDES = ['L', 'R'];
export const SIDE_W = 210;
export const REPAIR_WAIT_MS = 3000;

// The page query the app window passes, read once at load.
export function readQuery(search) {
  const q = new URLSearchParams(search || '');
  const mode = q.get('mode');
  return {
    prod: q.get('prod') || 'c',
    fresh: q.get('fresh') === '1',
    mode: mode === 'files' || mode === 'sess' ? mode : '',
    dev: q.get('dev') || '',
    settings: q.get('settings') === '1',
    update: q.get('update') === '1',
    login: q.get('login') === '1',
    org: q.get('org') || '',
  };
}

// What a product letter makes of the page: only the full product ("c", also any unknown letter)
// has sessions; "v" has one explorer-style panel.
export function flavourOf(prod) {
  const p = prod === 'f' || prod === 'v' ? prod : 'c';
  return { prod: p, sessions: p === 'c', explorer: p === 'v', sides: p === 'v' ? ['L'] : SIDES };
}

export function newState() {
  return {
    mode: 'files',
    focus: 'L',
    act: 'L',
    tab: '',
    openBy: { sess: new Set(), files: new Set() },
    get open() {
      return this.openBy[this.mode];
    },
    places: { L: '', R: '' },
    curKey: '',
    colw: null,
    search: null,
    pan: { L: newPan(), R: newPan() },
    view: null,
    ink: null,
    statusDev: 'local',
  };
}

export function newPan() {
  return { cur: '', marks: new Set(), anchor: '', sort: null };
}

export function newVL(bridge) {
  return {
    link: bridge ? 'asking' : 'mock',
    why: '',
    selfID: 'local',
    sess: '',
    everLive: false,
    outdated: false,
    auth: '',
    email: '',
    accounts: [],
    google: null,
    orgs: null,
    update: null,
    registered: false,
    suggestedName: '',
    web: null,
    exit: { device: '', on: false, lost: false, dpend: '', pending: null },
    pdAt: {},
    diagRecord: false,
  };
}

// ---- Device records -----------------------------------------------------------------------

export function osOf(type) {
  if (type === 'WINDOWS') return 'windows';
  if (type === 'ANDROID') return 'android';
  return 'linux';
}

const UP = new Set(['lan', 'hairpin', 'p2p', 'relay']);

// Whether the page's own connect attempt (its device id, or '') makes this device connecting.
export function tunnelOf(d, connId) {
  if (d.local) return true;
  if (UP.has(d.status)) return true;
  if (d.status === 'connecting' || (connId && connId === d.id)) return 'connecting';
  if (d.status === 'failed') return 'failed';
  return false;
}

// One device record from a device of the status model.
export function devFromModel(m) {
  const caps = new Set(Array.isArray(m.capabilities) ? m.capabilities : []);
  const self = !!m.self;
  const ver = m.version || '';
  const stale = !self && ver === '';
  const sinceAt = m.since ? Date.parse(m.since) || 0 : 0;
  return {
    id: self ? 'local' : String(m.device_id || ''),
    realID: String(m.device_id || ''),
    type: m.device_type || '',
    name: String(m.name || ''),
    tag: String(m.tag || ''),
    online: !!m.online,
    local: self,
    os: osOf(m.device_type),
    ver,
    stale,
    can: {
      term: self || stale || caps.has('SESS'),
      rd: caps.has('RD'),
      files: self || stale || caps.has('FILES'),
    },
    sessions: null,
    sessGot: false,
    linkDown: false,
    knock: null,
    exit: caps.has('EXIT') ? 'can' : 'no',
    status: m.status || '',
    link: m.status_label || '',
    sinceAt,
    la: m.local_addr || '',
    ra: m.remote_addr || '',
    pq: !!m.path_quiet,
    pd: !!m.path_dead,
    pdl: !!m.path_deadlocked,
    pr: !!m.path_repairing,
    ns: !!m.no_signaling,
    problem: m.last_problem || '',
    tunnel: false,
    folders: null,
    mounts: null,
    home: '',
    trash: false,
  };
}

// The local device when the model has none: named from the places answer, else "이 기기".
export function ensureLocal(devs, places) {
  if (devs.some((d) => d.local)) return devs;
  const d = devFromModel({ self: true, online: true, name: (places && places.name) || '이 기기' });
  d.os = (places && places.os) || 'linux';
  d.type = '';
  d.ver = '';
  return [d, ...devs];
}

// Fills a record's places from a places answer.
export function fillPlaces(d, p) {
  if (!p) return;
  d.folders = Array.isArray(p.folders) ? p.folders : [];
  d.mounts = Array.isArray(p.mounts) ? p.mounts : [];
  d.home = p.home || '';
  d.trash = !!p.trash;
}

// Rebuilds the device list from a status model. `prev` are the records before (their session
// state and places are kept by id), `places` the places answers by device id, `connId` the
// device of the page's own connect attempt, `now` the time in ms.
export function applyModel(model, prev, VL, places, connId, now) {
  const kept = new Map(prev.map((d) => [d.id, d]));
  const m = model || {};
  VL.auth = m.auth || '';
  VL.email = m.email || '';
  VL.accounts = Array.isArray(m.accounts) ? m.accounts : [];
  VL.google = m.google || null;
  VL.orgs = m.orgs || null;
  VL.update = m.update || null;
  VL.registered = !!m.registered;
  VL.suggestedName = m.suggested_name || '';
  VL.web = m.web || null;
  if ('exit_device' in m || 'exit_on' in m) takeExit(VL, m);

  let devs = (Array.isArray(m.devices) ? m.devices : []).map(devFromModel).filter((d) => d.id);
  devs = ensureLocal(devs, places.local);
  for (const d of devs) {
    const old = kept.get(d.id);
    if (old) {
      d.sessions = old.sessions;
      d.sessGot = old.sessGot;
      d.linkDown = old.linkDown;
      d.knock = old.knock;
    }
    if (!d.can.term) d.sessions = null;
    d.tunnel = tunnelOf(d, connId);
    if (places[d.id]) fillPlaces(d, places[d.id]);
  }
  // Repairs: when a dead, deadlocked or repairing path was first seen.
  const pdAt = {};
  for (const d of devs) {
    if (d.local || !(d.pd || d.pdl || d.pr)) continue;
    pdAt[d.id] = VL.pdAt[d.id] || now;
  }
  VL.pdAt = pdAt;
  markExit(devs, VL);
  return devs;
}

// The exit fields of a settings answer or a status model.
export function takeExit(VL, s) {
  if (!s) return;
  VL.exit.device = s.exit_device || '';
  VL.exit.on = !!s.exit_on;
  VL.exit.lost = !!s.exit_lost;
  VL.exit.dpend = s.exit_pending || '';
  if ('diag_record' in s) VL.diagRecord = !!s.diag_record;
}

// Turns the exit marks of the devices: the page's own order first, then the daemon's pending
// exit, then the exit in use.
export function markExit(devs, VL) {
  for (const d of devs) if (d.exit === 'on' || d.exit === 'wait') d.exit = 'can';
  const byName = (name) => devs.find((d) => !d.local && d.exit !== 'no' && d.name === name);
  const x = VL.exit;
  if (x.pending !== null) {
    const d = x.pending ? byName(x.pending) : null;
    if (d) d.exit = 'wait';
  } else if (x.dpend) {
    const d = byName(x.dpend);
    if (d) d.exit = 'wait';
  } else if (x.on && x.device) {
    const d = byName(x.device);
    if (d) d.exit = 'on';
  }
}

// Remote, and its path repairing or dead or deadlocked for at least REPAIR_WAIT_MS.
export function devRepairing(d, VL, now) {
  if (d.local) return false;
  if (d.pr) return true;
  if (!(d.pd || d.pdl)) return false;
  const at = VL.pdAt[d.id];
  return at !== undefined && now - at >= REPAIR_WAIT_MS;
}

// When the soonest repair wait ends (ms), or null when none is waiting.
export function nextRepairAt(devs, VL, now) {
  let soonest = null;
  for (const d of devs) {
    if (d.local || d.pr || !(d.pd || d.pdl)) continue;
    const end = (VL.pdAt[d.id] || now) + REPAIR_WAIT_MS;
    if (end > now && (soonest === null || end < soonest)) soonest = end;
  }
  return soonest;
}

// ---- Side width ---------------------------------------------------------------------------

export function clampSide(w, windowW) {
  const v = Math.round(Number(w));
  if (!Number.isFinite(v)) return SIDE_W;
  return Math.max(150, Math.min(v, Math.max(150, windowW - 240)));
}

// ---- Transitions --------------------------------------------------------------------------

// A tree cursor key: the row kind and its value joined by NUL.
export const keyOf = (kind, value) => kind + NUL + value;

// The context a transition sees of the rest of the page:
//   flavour, treeKeys() (cursor keys of the tree as drawn now), tabs() (keys), localKey(),
//   actDevKey() (the active device's row key), rowNames(side) (names in a panel, or null
//   while the panel has none), wake(key) (wake a tab's device), log(text), askSessions(id),
//   askPlaces(id), settle() (the connect attempt after a model).
export const TRANSITIONS = {
  focus(st, c, where, seat) {
    st.focus = where;
    if (seat === 'actDev') st.curKey = c.actDevKey();
  },
  focusPanel(st, c, side) {
    st.act = c.flavour.sides.includes(side) ? side : 'L';
    st.focus = st.act;
  },
  focusBack(st) {
    st.focus = st.act;
  },
  panelSwap(st, c) {
    if (c.flavour.sides.length > 1) st.act = st.act === 'L' ? 'R' : 'L';
    st.focus = st.act;
  },
  mode(st, c, mode, focus) {
    const m = mode === 'sess' && c.flavour.sessions ? 'sess' : 'files';
    if (m !== st.mode) {
      st.mode = m;
      st.curKey = c.localKey();
    }
    if (focus === 'keep') return;
    st.focus = focus || (m === 'sess' ? 'term' : st.act);
  },
  modeToggle(st, c) {
    if (!c.flavour.sessions) return;
    st.mode = st.mode === 'sess' ? 'files' : 'sess';
    st.curKey = c.localKey();
  },
  tabTo(st, c, key, mode, focus) {
    st.tab = key || '';
    if (mode) TRANSITIONS.mode(st, c, mode, focus || 'keep');
    else if (focus) st.focus = focus;
    if (key) c.wake(key);
  },
  treeCursor(st, c, key) {
    st.curKey = key;
  },
  treeSeat(st, c, index) {
    const keys = c.treeKeys();
    if (!keys.length) return;
    st.curKey = keys[Math.max(0, Math.min(keys.length - 1, index))];
  },
  devOpen(st, c, id, all) {
    const sets = all ? [st.openBy.sess, st.openBy.files] : [st.open];
    for (const s of sets) s.add(id);
    c.askSessions(id);
    if (id !== 'local') c.askPlaces(id);
  },
  devClose(st, c, id, all) {
    const sets = all ? [st.openBy.sess, st.openBy.files] : [st.open];
    for (const s of sets) s.delete(id);
  },
  searchOpen(st, c, where, text) {
    st.search = { where, text: text || '' };
  },
  searchType(st, c, text) {
    if (st.search) st.search.text = text;
  },
  searchClose(st) {
    st.search = null;
  },
  data(st, c) {
    c.settle();
  },
};

// Runs one transition by name, logs a change of mode, and repairs the state.
export function apply(st, c, name, ...args) {
  const t = TRANSITIONS[name];
  if (!t) throw new Error('없는 전이: ' + name);
  const before = st.mode;
  t(st, c, ...args);
  if (st.mode !== before) {
    c.log('mode: ' + before + ' -> ' + st.mode + ' by ' + name + callers());
  }
  clamp(st, c);
}

// The nearest callers of a transition, for the mode log line.
function callers() {
  const stack = String(new Error().stack || '').split('\n').slice(3, 6);
  const names = stack.map((l) => (l.trim().match(/^at (\S+)/) || l.trim().match(/^(\S+)@/) || [])[1])
    .filter(Boolean);
  return names.length ? ' (' + names.join(' < ') + ')' : '';
}

// Repairs the state after a transition: the tree cursor on a row that exists, a terminal focus
// only with tabs, panel cursors and marks on rows that exist.
export function clamp(st, c) {
  const keys = c.treeKeys();
  if (!keys.includes(st.curKey)) st.curKey = keys.length ? keys[0] : '';
  if (st.mode === 'sess' && st.focus === 'term' && c.tabs().length === 0) st.focus = 'tree';
  if (st.mode === 'files') {
    if (!['tree', 'cmd'].includes(st.focus) && !c.flavour.sides.includes(st.focus)) st.focus = st.act;
    if (!c.flavour.sides.includes(st.act)) st.act = 'L';
    for (const side of c.flavour.sides) {
      const names = c.rowNames(side);
      if (!names) continue;
      const p = st.pan[side];
      const first = names.length ? names[0] : '';
      if (!names.includes(p.cur)) p.cur = first;
      if (!names.includes(p.anchor)) p.anchor = first;
      for (const m of Array.from(p.marks)) if (!names.includes(m)) p.marks.delete(m);
    }
  }
}
