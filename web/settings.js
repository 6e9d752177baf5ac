// The person's settings, sign-in, saved accounts, organisations and the update: the texts and
// rules as pure functions (exported, no document), then the settings dialog, the account
// menu, the login and password boxes and the update note, which z.js wires with `init`.

import { E, A, popupExit, openMenu, closeMenu, askBox, askOpen } from './parts.js';

// ---- Texts and rules ----------------------------------------------------------------------

// The switches: field, label, and the line beside the button when on and when off.
export const SWITCHES = [
  ['engine_on', '엔진', '끄면 모든 터널이 내려가고 출구도 풀립니다', '꺼져 있습니다 — 터널도 출구도 없습니다'],
  ['offer_exit', '출구 제공', '다른 기기가 이 회선으로 나갈 수 있습니다', '안 내어줍니다'],
  ['kill_switch', '킬 스위치', '출구가 끊기면 인터넷을 막습니다', '출구가 끊기면 이 회선으로 나갑니다'],
  ['offer_files', '파일 제공', '다른 기기가 이 기기의 파일을 열 수 있습니다', '안 내어줍니다'],
  ['offer_remote_desktop', '화면 제공', '다른 기기가 이 화면을 열 수 있습니다', '안 내어줍니다'],
  ['offer_sessions', '세션 제공', '다른 기기가 여기 세션을 열 수 있습니다', '안 내어줍니다'],
  ['diag_record', '진단 기록', '터널마다 무엇이 있었나를 남깁니다', '안 남깁니다 — 최근 5분 그래프는 보입니다'],
];

// The button's word and the line beside it for a switch.
export function switchText(field, on) {
  const s = SWITCHES.find((x) => x[0] === field);
  if (!s) return null;
  return { button: on ? '켜짐' : '꺼짐', line: on ? s[2] : s[3] };
}

// The question asked before a switch goes off, or null when it goes off without one.
export function offQuestion(field, windows) {
  if (field === 'engine_on') return { title: '엔진을 끌까요?', lines: ['모든 터널이 내려가고 출구도 풀립니다'], ok: '끄기', safe: true };
  if (field === 'offer_sessions') {
    return {
      title: '세션 제공 끄기',
      lines: ['다른 기기가 이 기기에 새 세션을 못 엽니다.',
        windows ? '이미 연 세션은 그대로 남습니다 — 트리에서 「세션 종료」로 끝냅니다.' : '다른 기기가 여기 연 세션이 지금 끝납니다.'],
      ok: '끄기',
      safe: true,
    };
  }
  if (field === 'offer_files') {
    return { title: '파일 제공 끄기', lines: ['다른 기기가 이 기기의 파일을 못 엽니다.', '지금 열린 파일 창도 닫힙니다.'], ok: '끄기', safe: true };
  }
  return null;
}

export const CONSOLE_404 = '서버가 아직 콘솔 문(/v1/web-token)을 모릅니다 — 서버 판올림 뒤에 열립니다';

const fallback = (r) => (r && r.error) || '실패 ' + (r ? r.status : '');

// The text of an organisation refusal for a call: 'move', 'tag', 'console' or another.
export function orgErrText(kind, r) {
  const status = r ? r.status : 0;
  if (status === 403) return '관리자만 할 수 있습니다';
  if (kind === 'move' && status === 409) return '공용 기기는 조직을 옮길 수 없습니다';
  if (kind === 'tag' && status === 400) {
    return '꼬리표는 영소문자·숫자·- 로 1~32자이고, 실제 도메인 끝말(kim · com 등)은 쓸 수 없습니다';
  }
  if (kind === 'tag' && status === 409 && r.error === 'that tag is taken') return '다른 사람이 쓰는 꼬리표입니다';
  if (kind === 'tag' && status === 409) return '조직 꼬리표는 그 조직 관리자의 꼬리표와만 같을 수 있습니다 — 둘 중 하나를 먼저 바꾸세요';
  if (kind === 'console' && status === 404) return CONSOLE_404;
  return fallback(r);
}

// The text of a refused password change, and whether the current password is cleared.
export function pwErrText(r) {
  const status = r ? r.status : 0;
  if (status === 403) return { text: '지금 비밀번호가 틀립니다', clearCurrent: true };
  if (status === 400) return { text: '새 비밀번호는 8자 이상이어야 합니다' };
  if (status === 409) return { text: 'Google 로 로그인하는 계정이라 바꿀 비밀번호가 없습니다' };
  if (status === 404) return { text: '서버가 아직 이 문을 모릅니다 — 서버 판올림 뒤에 됩니다' };
  return { text: fallback(r) };
}

// The page's own checks of a password change before it is sent: null to send, else what to do.
export function pwCheck(current, fresh, again) {
  if (!current) return { focus: 'cur' };
  if ([...fresh].length < 8) return { text: '새 비밀번호는 8자 이상이어야 합니다', clear: ['new', 'again'], focus: 'new' };
  if (fresh !== again) return { text: '새 비밀번호 두 칸이 다릅니다', clear: ['again'], focus: 'again' };
  return null;
}

export const LOGIN_SAY = {
  bad_credentials: '이메일 또는 비밀번호가 맞지 않습니다',
  name_taken: '그 계정에 같은 이름의 기기가 이미 있습니다',
  current: '지금 쓰고 있는 계정입니다',
  unavailable: '서버에 닿지 못했습니다 — 잠시 뒤 다시 해 보세요',
  google_off: '이 서버는 아직 Google 로그인을 받지 않습니다',
  google_failed: 'Google 로그인이 끝나지 않았습니다 — 다시 해 보세요',
};

// The text for a sign-in answer that is not `ok` (or for a failed call, `err`).
export function loginText(ans, err) {
  const r = ans && ans.result;
  if (r && Object.prototype.hasOwnProperty.call(LOGIN_SAY, r)) return LOGIN_SAY[r];
  if (ans && ans.detail) return String(ans.detail);
  if (err && err.message) return err.message;
  return LOGIN_SAY.unavailable;
}

// The login box's mode: adding an account when signed in; a first registration when signed
// out and never registered.
export function loginMode(VL) {
  const adding = VL.auth !== 'out' && !!VL.email;
  const first = !adding && !VL.registered;
  return {
    adding,
    first,
    title: adding ? '다른 계정으로 로그인' : first ? '로그인' : '다시 로그인',
    line: adding ? '로그인하면 그 계정으로 바꿀지 한 번 더 묻습니다 — 바꾸면 지금 열린 연결은 모두 끊깁니다.' : '',
    email: adding ? '' : VL.email || '',
    name: first ? VL.suggestedName || '' : '',
  };
}

// Whether a model ends a pending Google wait: null to keep waiting, else {ok, email, text}.
export function googleDone(wait, VL) {
  if (!wait) return null;
  if (!wait.adding) {
    if (VL.auth !== 'out' && VL.email) return { ok: true, email: VL.email };
    return null;
  }
  const g = VL.google;
  if (!g || g.flow !== wait.flow) return null;
  if (g.result === 'ok') return { ok: true, email: g.email || '' };
  return { ok: false, text: loginText(g) };
}

export const seatName = (s) => (s && s.name) || '내 조직';

// The organisation entries, shown only when seats and pending entries number more than one.
export function orgEntries(orgs) {
  if (!orgs) return [];
  const seats = Array.isArray(orgs.seats) ? orgs.seats : [];
  const pending = Array.isArray(orgs.pending) ? orgs.pending : [];
  if (seats.length + pending.length <= 1) return [];
  const out = seats.map((s) => {
    const twin = seats.some((o) => o !== s && seatName(o) === seatName(s));
    const cur = s.account_id === orgs.current;
    return {
      kind: 'seat', seat: s, cur, label: seatLabel(s, seats),
      tag: twin ? s.tag || '' : '', role: s.role === 'admin' ? '관리자' : '멤버',
      pill: cur && orgs.requests > 0 ? '요청 ' + orgs.requests : '',
    };
  });
  for (const p of pending) out.push({ kind: 'pending', label: p.name || '내 조직', role: '기다리는 중', off: true });
  return out;
}

// A seat's label: its name, with its tag when another seat has the same name.
export function seatLabel(s, seats) {
  const twin = (seats || []).some((o) => o !== s && seatName(o) === seatName(s));
  return seatName(s) + (twin && s.tag ? ' (' + s.tag + ')' : '');
}

// The status bar's account: text, the organisation label and the request pill.
export function accountText(VL) {
  if (VL.link !== 'live') return { text: '', org: '', pill: '' };
  if (VL.auth === 'out' || !VL.email) return { text: '로그인', org: '', pill: '', out: true };
  const o = VL.orgs;
  const seats = o && Array.isArray(o.seats) ? o.seats : [];
  const cur = seats.find((s) => s.account_id === o.current);
  return {
    text: VL.email,
    org: seats.length > 1 && cur ? seatLabel(cur, seats) : '',
    pill: o && o.requests > 0 ? '요청 ' + o.requests : '',
  };
}

// The question before moving to another seat. `devices` are the tree's devices.
export function moveQuestion(label, localName, devices) {
  const lines = [`이 기기(${localName})가 「${label}」로 옮깁니다.`, '내 기기끼리는 그대로 이어집니다.'];
  const cut = devices.filter((d) => !d.local && d.tag).map((d) => d.name);
  if (cut.length) lines.push('끊기는 기기: ' + cut.slice(0, 3).join(', ') + (cut.length > 3 ? ' 외 ' + (cut.length - 3) + '대' : ''));
  return { title: '「' + label + '」로 옮길까요?', lines, ok: '옮기기', safe: true };
}

export function switchQuestion(email, added) {
  const lines = [email + ' 로 바꿀까요?', '지금 열린 연결은 모두 끊깁니다.'];
  if (added) lines.push('취소하면 이 계정은 저장만 되고, 계정 메뉴에서 나중에 고를 수 있습니다.');
  return { title: '계정 바꾸기', lines, ok: '바꾸기', safe: true };
}

export function forgetQuestion(email) {
  return {
    title: '계정 삭제',
    lines: [email + ' 을 이 기기에서 지울까요?', '그 계정의 기기 목록에서도 이 기기가 빠집니다 — 다시 쓰려면 로그인부터 해야 합니다.'],
    ok: '삭제',
    safe: true,
  };
}

export function tagQuestion(tag, localName) {
  return {
    title: '내 꼬리표',
    lines: [`다른 사람에게 내 기기는 「${localName}.${tag}」로 보입니다.`],
    input: { value: tag },
    ok: '바꾸기',
  };
}

const UP_WORD = { downloading: ' 받는 중…', installing: ' 설치하는 중…', failed: ' 업데이트 실패' };

// The update note: null while there is no update, else its text, tooltip and whether it can be
// pressed.
export function updateNote(u) {
  if (!u || !u.version) return null;
  const word = UP_WORD[u.state] || '';
  const running = u.state === 'downloading' || u.state === 'installing';
  const press = !!u.can_install && !running;
  let title;
  if (u.state === 'failed') title = '업데이트가 실패했습니다: ' + (u.error || '') + (u.can_install ? ' — 눌러서 다시' : '');
  else if (running) title = '새 판 ' + u.version + word;
  else title = '새 판 ' + u.version + ' 이 나왔습니다 (지금 ' + (u.current || '') + ')' + (u.can_install ? ' — 눌러서 업데이트' : '');
  return { text: '↑ ' + u.version + word, title, press };
}

export function updateQuestion(u, { exit, windows }) {
  const lines = ['새 판 ' + u.version + ' 이 나왔습니다 — 이 기기는 ' + (u.current || ''),
    u.keeps_sessions ? '설치하는 동안 이 기기의 연결이 몇 초 끊깁니다 — 열린 세션은 그대로 남습니다'
      : '설치하는 동안 이 기기의 연결이 몇 초 끊기고, 열린 세션은 닫힙니다'];
  if (exit) lines.push('이 기기는 출구입니다 — 이 기기로 나가는 기기들도 그 몇 초 동안 끊깁니다');
  if (windows) lines.push('이 창도 닫혔다가 설치가 끝나면 다시 열립니다');
  return { title: 'vantrel ' + u.version + ' 으로 업데이트할까요?', lines, ok: '업데이트', safe: true };
}

// The measured addresses as one line.
export function addrText(a) {
  const part = (addr, err) => (addr && !err ? addr : '측정하지 못했습니다' + (err ? ' — ' + err : ''));
  const direct = '이 회선 ' + part(a.direct, a.direct_error);
  if (!a.exit_on) return direct;
  return '출구(' + (a.exit_device || '') + ') ' + part(a.exit, a.exit_error) + ' · ' + direct;
}

// The information line: build, type, device and proxy, "-" for what is unknown.
export function infoLine(local, proxy) {
  const v = (x) => (x ? String(x) : '-');
  return ['build ' + v(local && local.ver), 'type ' + v(local && local.type),
    'device ' + v(local && local.realID), 'proxy ' + v(proxy)].join(' · ');
}

// ---- The page's dialogs -------------------------------------------------------------------

// What z.js hands in: call (the bridge), VL, FL, local() and devices(), toast, rename(typed),
// settings(answer) for the rest of the page, and draw.
let C = null;
let SET = {};           // the last settings answer
let DLG = null;         // the open settings dialog: {layer, done}
let LOGIN = null;       // the open login box
let GWAIT = null;       // a pending Google sign-in: {flow, adding}
let SEEN_ORG = null;    // the current organisation last seen, for console.follow
export let showHidden = false;

export function init(ctx) {
  C = ctx;
}

const shown = (e) => C.toast(e && e.message ? e.message : String(e));
const windows = () => C.local().os === 'windows';
const q = (root, s) => root.querySelector(s);

// A dialog layer over the page; Escape, a right click and a press outside close it unless a
// question box stands over it.
function layerWith(cls, html, onClose) {
  const layer = document.createElement('div');
  layer.className = 'dim';
  const box = document.createElement('div');
  box.className = 'ask ' + cls;
  box.innerHTML = html;
  layer.appendChild(box);
  document.body.appendChild(layer);
  let open = true;
  const close = () => {
    if (!open) return;
    open = false;
    unregister();
    layer.remove();
    onClose();
  };
  const unregister = popupExit(() => open && !askOpen(), close);
  layer.addEventListener('mousedown', (e) => {
    if (e.target === layer) close();
  });
  // Keys typed in a dialog never reach the page.
  box.addEventListener('keydown', (e) => e.stopPropagation());
  box.addEventListener('keyup', (e) => e.stopPropagation());
  return { layer, box, close };
}

// ---- Settings dialog ----------------------------------------------------------------------

const switchRow = (f) => {
  const s = SWITCHES.find((x) => x[0] === f);
  return `<div class="srow" data-f="${f}"><span class="sl">${E(s[1])}</span>` +
         `<button type="button" class="sw" data-f="${f}"></button><span class="sline"></span></div>`;
};
const choice = (label, opts, cls = '') =>
  `<div class="srow${cls}"><span class="sl">${E(label)}</span><select>` +
  opts.map((o) => `<option>${E(o)}</option>`).join('') + '</select></div>';

export function openSettings() {
  if (DLG) return;
  const full = C.FL.sessions;
  const html = '<div class="asktitle">설정</div>' + switchRow('engine_on') +
    '<div class="sgrp" id="sacctgrp"><div class="sgt">계정</div><div class="saccts"></div></div>' +
    '<div class="sgt">연결</div>' +
    '<div class="srow"><span class="sl">이 기기 이름</span><input type="text" class="sname" spellcheck="false">' +
    '<button type="button" class="srename">바꾸기</button></div>' +
    ['offer_exit', 'kill_switch', 'offer_files', 'offer_remote_desktop', 'offer_sessions'].map(switchRow).join('') +
    '<div class="sgt">일반</div>' +
    (full ? '<div class="srow"><span class="sl">시작 모드</span><select class="smode"><option value="files">파일</option>' +
      '<option value="sess">세션</option></select></div>' : '') +
    choice('바탕색', ['어둡게', '밝게', '시스템에 맞춤']) +
    (full ? '<div class="srow"><span class="sl">터미널 폰트</span><select><option>기본 (앱에 심은 것)</option>' +
      '<option>Cascadia Mono</option></select><select><option>기본 (앱에 심은 것)</option><option>D2Coding</option></select>' +
      '<span class="sline">12 px</span></div>' : '') +
    choice('언어', ['한국어', 'English']) +
    '<div class="srow"><span class="sl">숨김 파일</span><label><input type="checkbox" class="shidden"> 목록에 보이기</label></div>' +
    '<div class="srow"><span class="sl">단축키</span><span class="sline">기본값을 쓰고 있습니다</span>' +
    '<button type="button">고치기…</button></div>' +
    '<div class="sgt">진단</div>' +
    '<div class="srow"><span class="sl">정보</span><input type="text" class="sinfo" readonly></div>' +
    switchRow('diag_record') +
    '<div class="srow"><span class="sl">내 IP</span><button type="button" class="smeasure">측정</button><span class="sline sip"></span></div>' +
    '<div class="srow"><span class="sl">로그</span><button type="button" class="slog">폴더 열기</button></div>' +
    '<div class="askbtns"><button type="button" class="primary sclose">닫기</button></div>';
  const d = layerWith('settings', html, () => {
    DLG = null;
  });
  DLG = d;
  const box = d.box;
  const mode = q(box, '.smode');
  if (mode) {
    let stored = '';
    try {
      stored = localStorage.getItem('vl.startMode') || '';
    } catch (_) {
      // No storage: the default.
    }
    mode.value = stored === 'sess' ? 'sess' : 'files';
    mode.addEventListener('change', () => {
      try {
        localStorage.setItem('vl.startMode', mode.value === 'sess' ? 'sess' : 'files');
      } catch (_) {
        // Storage refused: nothing to keep.
      }
    });
  }
  q(box, '.shidden').checked = showHidden;
  q(box, '.shidden').addEventListener('change', (e) => {
    showHidden = e.target.checked;
    C.draw();
  });
  q(box, '.sclose').addEventListener('click', d.close);
  for (const b of box.querySelectorAll('button.sw')) b.addEventListener('click', () => flip(b.dataset.f));
  const name = q(box, '.sname');
  const rename = () => {
    const l = C.local();
    if (!l.realID) return;
    C.rename(name.value).then(() => {
      if (DLG !== d) return;
      name.value = C.local().name;
      paintAccounts();
    }, () => undefined);
  };
  q(box, '.srename').addEventListener('click', rename);
  name.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.isComposing) rename();
  });
  q(box, '.smeasure').addEventListener('click', measure);
  q(box, '.slog').addEventListener('click', () => {
    C.call('app.exportLogs').then((a) => {
      if (a && a.daemon === false) C.toast('데몬 로그를 못 가져왔습니다 — 창 로그만 있습니다');
    }, shown);
  });
  box.addEventListener('click', (e) => {
    const row = e.target.closest('[data-acct]');
    if (row) accountAct(row.dataset.acct, row.dataset.v || '', e.target.classList.contains('forget'));
  });
  paintSettings();
  C.call('daemon.settings').then((s) => {
    takeSettings(s);
  }, shown);
}

// A settings answer read elsewhere on the page.
export function noteSettings(s) {
  if (s && typeof s === 'object') SET = s;
  paintSettings();
}

export function closeSettings() {
  if (DLG) DLG.close();
}

function takeSettings(s) {
  SET = s && typeof s === 'object' ? s : {};
  C.settings(SET);
  paintSettings();
}

export function paintSettings() {
  if (!DLG) return;
  const box = DLG.box;
  for (const row of box.querySelectorAll('.srow[data-f]')) {
    const f = row.dataset.f;
    const t = switchText(f, !!SET[f]);
    const b = q(row, 'button.sw');
    b.textContent = t.button;
    b.classList.toggle('on', !!SET[f]);
    q(row, '.sline').textContent = t.line;
  }
  const l = C.local();
  const name = q(box, '.sname');
  if (document.activeElement !== name) name.value = l.realID ? l.name : '';
  name.disabled = !l.realID;
  q(box, '.srename').disabled = !l.realID;
  q(box, '.sinfo').value = infoLine(l.realID ? l : null, SET.proxy_address);
  q(box, '.slog').disabled = !SET.log;
  paintAccounts();
}

// Asks the daemon for the opposite of a switch, after its question when it goes off.
async function flip(f) {
  const want = !SET[f];
  const ask = want ? null : offQuestion(f, windows());
  if (ask && (await askBox(ask)) === null) return;
  return C.call('daemon.settings', { [f]: want }).then(takeSettings, shown);
}

function measure() {
  const b = q(DLG.box, '.smeasure');
  const out = q(DLG.box, '.sip');
  const d = DLG;
  b.disabled = true;
  b.textContent = '측정 중…';
  C.call('daemon.addresses').then((a) => {
    out.textContent = addrText(a || {});
  }, (e) => {
    out.textContent = e && e.message ? e.message : String(e);
  }).then(() => {
    if (DLG !== d) return;
    b.disabled = false;
    b.textContent = '측정';
  });
}

// The rows of the accounts, as the settings dialog and the account menu share them.
function accountRows() {
  const VL = C.VL;
  const l = C.local();
  const rows = [{ act: 'none', html: `<span class="tick">✓</span>${E(VL.email)} <span class="adev">${E(l.name)}</span>` }];
  for (const o of orgEntries(VL.orgs)) {
    rows.push({
      act: o.kind === 'seat' && !o.cur ? 'org' : 'none', v: o.seat ? o.seat.account_id : '', off: o.off,
      html: `<span class="tick">${o.cur ? '✓' : ''}</span>${E(o.label)}${o.tag ? ` <span class="adev">${E(o.tag)}</span>` : ''}` +
            `<span class="arole">${E(o.role)}</span>${o.pill ? `<span class="pill">${E(o.pill)}</span>` : ''}`,
    });
  }
  for (const a of VL.accounts) {
    if (!a || !a.email || a.email === VL.email) continue;
    rows.push({
      act: 'use', v: a.email, forget: true,
      html: `<span class="tick"></span>${E(a.email)} <span class="adev">${E(a.device_name || '')}</span>`,
    });
  }
  return rows;
}

export function paintAccounts() {
  if (!DLG) return;
  const VL = C.VL;
  const grp = q(DLG.box, '#sacctgrp');
  grp.hidden = VL.link !== 'live';
  let html = '';
  const row = (act, inner, v = '', extra = '') =>
    `<div class="arow${extra}" data-acct="${act}" data-v="${A(v)}">${inner}</div>`;
  if (VL.auth === 'out' || !VL.email) html = row('login', '＋ 로그인…');
  else {
    for (const r of accountRows()) {
      html += row(r.act, r.html + (r.forget ? '<span class="forget" title="삭제">✕</span>' : ''), r.v, r.off ? ' off' : '');
    }
    if (VL.orgs) {
      const pill = VL.orgs.requests > 0 ? `<span class="pill">요청 ${E(VL.orgs.requests)}</span>` : '';
      html += row('console', '콘솔…' + pill);
      html += row('tag', `내 꼬리표 <span class="adev">${E(VL.orgs.tag || '')}</span><span class="alink">바꾸기…</span>`);
    }
    html += row('password', '비밀번호 <span class="alink">바꾸기…</span>');
    html += row('add', '＋ 다른 계정으로 로그인…');
  }
  const box = q(DLG.box, '.saccts');
  if (box.innerHTML !== html) box.innerHTML = html;
}

function accountAct(act, v, forget) {
  if (act === 'login' || act === 'add') openLogin();
  else if (act === 'use' && forget) forgetAccount(v);
  else if (act === 'use') switchAccount(v, false);
  else if (act === 'org') moveTo(v);
  else if (act === 'console') openConsole();
  else if (act === 'tag') editTag();
  else if (act === 'password') openPassword();
}

// ---- Account actions ----------------------------------------------------------------------

async function switchAccount(email, added) {
  if ((await askBox(switchQuestion(email, added))) === null) return;
  C.call('daemon.useAccount', email).catch(shown);
}

async function forgetAccount(email) {
  if ((await askBox(forgetQuestion(email))) === null) return;
  C.call('daemon.forgetAccount', email).catch(shown);
}

async function moveTo(id) {
  const o = C.VL.orgs;
  const seats = o && Array.isArray(o.seats) ? o.seats : [];
  const s = seats.find((x) => x.account_id === id);
  if (!s) return;
  if ((await askBox(moveQuestion(seatLabel(s, seats), C.local().name, C.devices()))) === null) return;
  C.call('daemon.useOrg', id).then((a) => {
    if (a && a.refusal) C.toast(orgErrText('move', a.refusal));
  }, shown);
}

export function openConsole() {
  return C.call('console.open').then((a) => {
    if (a && a.refusal) C.toast(orgErrText('console', a.refusal));
  }, (e) => {
    const m = e && e.message ? e.message : String(e);
    C.toast(m.includes('창 층') ? '이 판에서는 브라우저로 콘솔을 여세요 — 홈페이지의 「콘솔」' : m);
  });
}

async function editTag() {
  const tag = (C.VL.orgs && C.VL.orgs.tag) || '';
  const v = await askBox(tagQuestion(tag, C.local().name));
  if (v === null || v === '' || v === tag) return;
  C.call('daemon.setMyTag', v).then((a) => {
    if (a && a.refusal) C.toast(orgErrText('tag', a.refusal));
  }, shown);
}

// ---- Status bar account and its menu ------------------------------------------------------

export function drawAccount(el) {
  const t = accountText(C.VL);
  el.innerHTML = E(t.text) + (t.org ? ' · ' + E(t.org) : '') + (t.pill ? ` <span class="pill">${E(t.pill)}</span>` : '');
  const cur = C.VL.orgs ? C.VL.orgs.current || '' : null;
  if (cur !== null && SEEN_ORG !== null && cur !== SEEN_ORG) C.call('console.follow', cur).catch(() => undefined);
  if (cur !== null) SEEN_ORG = cur;
}

export function accountMenu(el) {
  const VL = C.VL;
  if (VL.link !== 'live') return;
  if (VL.auth === 'out' || !VL.email) {
    openLogin();
    return;
  }
  const items = [];
  for (const r of accountRows()) {
    items.push({ html: r.html, off: r.off, run: () => accountAct(r.act, r.v, false) });
    if (r.forget) {
      const i = items[items.length - 1];
      i.html += '<span class="forget" title="삭제">✕</span>';
    }
  }
  items.push('-');
  if (VL.orgs) {
    const pill = VL.orgs.requests > 0 ? ` <span class="pill">요청 ${E(VL.orgs.requests)}</span>` : '';
    items.push({ html: '콘솔…' + pill, run: openConsole });
  }
  items.push({ label: '다른 계정으로 로그인…', run: () => openLogin() });
  const rect = el.getBoundingClientRect();
  const bar = el.closest('footer') || el;
  const m = openMenu({ x: rect.right, y: bar.getBoundingClientRect().top }, items, { cls: 'acctmenu' });
  // The forget mark forgets instead of switching.
  m.addEventListener('click', (e) => {
    if (!e.target.classList.contains('forget')) return;
    const row = e.target.closest('.mi');
    const r = accountRows()[Number(row.dataset.i)];
    e.stopPropagation();
    closeMenu();
    if (r && r.forget) forgetAccount(r.v);
  }, true);
  const w = m.getBoundingClientRect();
  m.style.left = Math.max(6, rect.right - w.width) + 'px';
  m.style.top = Math.max(6, bar.getBoundingClientRect().top - w.height) + 'px';
}

// ---- Login box ----------------------------------------------------------------------------

export function openLogin() {
  if (LOGIN) return;
  const m = loginMode(C.VL);
  const web = C.VL.web || {};
  const html = `<div class="asktitle">${E(m.title)}</div>` + (m.line ? `<div class="askline">${E(m.line)}</div>` : '') +
    `<label class="lf">이메일<input type="email" class="lemail" value="${A(m.email)}" spellcheck="false"></label>` +
    '<label class="lf">비밀번호<input type="password" class="lpw"></label>' +
    (m.first ? `<label class="lf">기기 이름<input type="text" class="lname" value="${A(m.name)}" spellcheck="false"></label>` : '') +
    '<div class="lerr"></div>' +
    (web.signup || web.reset ? '<div class="llinks">' +
      (web.signup ? '계정이 없나요? <a href="#" class="lsignup">가입</a> ' : '') +
      (web.reset ? '<a href="#" class="lreset">비밀번호를 잊었나요?</a>' : '') + '</div>' : '') +
    '<div class="askbtns"><button type="button" class="lgoogle">Google 로 로그인</button>' +
    '<button type="button" class="lcancel">취소</button><button type="button" class="primary lgo">로그인</button></div>';
  const d = layerWith('login', html, () => {
    LOGIN = null;
    GWAIT = null;
  });
  LOGIN = d;
  LOGIN.mode = m;
  const box = d.box;
  const email = q(box, '.lemail');
  const pw = q(box, '.lpw');
  const name = q(box, '.lname');
  const err = q(box, '.lerr');
  let busy = false;
  const say = (t) => {
    err.textContent = t;
  };
  const done = (who) => {
    d.close();
    if (m.adding && who) switchAccount(who, true);
  };
  LOGIN.done = done;
  LOGIN.say = say;
  const submit = () => {
    if (busy) return;
    if (!email.value) return email.focus();
    if (!pw.value) return pw.focus();
    busy = true;
    q(box, '.lgo').disabled = true;
    const typed = email.value;
    const p = m.adding ? C.call('daemon.addAccount', typed, pw.value)
      : C.call('daemon.login', typed, pw.value, m.first && name ? name.value : '');
    p.then((a) => {
      if (a && a.result === 'ok') return done(typed);
      say(loginText(a, null));
      if (a && a.result === 'bad_credentials') {
        pw.value = '';
        pw.focus();
      } else if (a && a.result === 'name_taken' && name) {
        name.focus();
        name.select();
      }
    }, (e) => say(loginText(null, e))).then(() => {
      busy = false;
      q(box, '.lgo').disabled = false;
    });
  };
  const google = () => {
    if (busy) return;
    busy = true;
    q(box, '.lgoogle').disabled = true;
    const p = m.adding ? C.call('daemon.addAccountGoogle') : C.call('daemon.loginGoogle', m.first && name ? name.value : '');
    p.then((a) => {
      if (LOGIN !== d) return;
      if (a && a.result === 'ok' && a.email) return done(a.email);
      if (a && a.result === 'ok') {
        say('브라우저에서 Google 로그인을 마쳐 주세요');
        GWAIT = { flow: a.flow, adding: m.adding };
        return;
      }
      say(loginText(a, null));
    }, (e) => say(loginText(null, e))).then(() => {
      busy = false;
      q(box, '.lgoogle').disabled = false;
    });
  };
  q(box, '.lgo').addEventListener('click', submit);
  q(box, '.lgoogle').addEventListener('click', google);
  q(box, '.lcancel').addEventListener('click', d.close);
  const link = (cls, url) => {
    const a = q(box, cls);
    if (a) a.addEventListener('click', (e) => {
      e.preventDefault();
      C.call('app.openURL', url).catch(shown);
    });
  };
  link('.lsignup', web.signup);
  link('.lreset', web.reset);
  const fields = [email, pw, name].filter(Boolean);
  box.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    const i = fields.indexOf(document.activeElement);
    if (document.activeElement === q(box, '.lcancel')) return;
    if (i < 0) return;
    e.preventDefault();
    if (i < fields.length - 1) fields[i + 1].focus();
    else submit();
  });
  (m.email ? pw : email).focus();
}

// A new model: a pending Google sign-in may have ended, and open dialogs follow.
export function modelChanged() {
  if (GWAIT && LOGIN) {
    const r = googleDone(GWAIT, C.VL);
    if (r) {
      GWAIT = null;
      if (r.ok) LOGIN.done(r.email);
      else LOGIN.say(r.text);
    }
  }
  paintAccounts();
}

// ---- Password box -------------------------------------------------------------------------

export function openPassword() {
  const html = '<div class="asktitle">비밀번호 바꾸기</div>' + `<div class="askline">${E(C.VL.email)}</div>` +
    '<label class="lf">지금 비밀번호<input type="password" class="pcur"></label>' +
    '<label class="lf">새 비밀번호<input type="password" class="pnew" placeholder="8자 이상"></label>' +
    '<label class="lf">한 번 더<input type="password" class="pagain"></label>' +
    '<label class="lcheck"><input type="checkbox" class="pend"> 다른 곳의 로그인을 모두 끊기</label>' +
    '<div class="askline hint">누군가 내 계정을 쓴 것 같을 때 켭니다. 이 기기는 그대로이고, 다른 기기는 새 비밀번호로 다시 로그인해야 합니다.</div>' +
    '<div class="lerr"></div>' +
    '<div class="askbtns"><button type="button" class="pcancel">취소</button><button type="button" class="primary pgo">바꾸기</button></div>';
  const d = layerWith('password', html, () => undefined);
  const box = d.box;
  const f = { cur: q(box, '.pcur'), new: q(box, '.pnew'), again: q(box, '.pagain') };
  const err = q(box, '.lerr');
  let busy = false;
  const submit = () => {
    if (busy) return;
    const bad = pwCheck(f.cur.value, f.new.value, f.again.value);
    if (bad) {
      err.textContent = bad.text || '';
      for (const k of bad.clear || []) f[k].value = '';
      f[bad.focus].focus();
      return;
    }
    busy = true;
    q(box, '.pgo').disabled = true;
    const end = q(box, '.pend').checked;
    C.call('daemon.changePassword', f.cur.value, f.new.value, end).then((a) => {
      if (a && a.refusal) {
        const t = pwErrText(a.refusal);
        err.textContent = t.text;
        if (t.clearCurrent) {
          f.cur.value = '';
          f.cur.focus();
        }
        return;
      }
      d.close();
      C.toast('비밀번호를 바꿨습니다' + (end ? ' — 다른 기기는 새 비밀번호로 다시 로그인해야 합니다' : ''));
    }, (e) => {
      err.textContent = e && e.message ? e.message : String(e);
    }).then(() => {
      busy = false;
      q(box, '.pgo').disabled = false;
    });
  };
  q(box, '.pgo').addEventListener('click', submit);
  q(box, '.pcancel').addEventListener('click', d.close);
  const order = [f.cur, f.new, f.again];
  box.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    const i = order.indexOf(document.activeElement);
    if (i < 0) return;
    e.preventDefault();
    if (i < order.length - 1) order[i + 1].focus();
    else submit();
  });
  f.cur.focus();
}

// ---- Update note and question -------------------------------------------------------------

export function drawUpdate(el) {
  const n = updateNote(C.VL.update);
  el.hidden = !n;
  el.textContent = n ? n.text : '';
  el.title = n ? n.title : '';
  el.classList.toggle('click', !!(n && n.press));
}

export async function askUpdate() {
  const u = C.VL.update;
  const n = updateNote(u);
  if (!n || !n.press || askOpen()) return;
  const exit = !!SET.offer_exit || C.local().exit === 'on';
  if ((await askBox(updateQuestion(u, { exit, windows: windows() }))) === null) return;
  C.call('daemon.update', C.FL.prod).catch(shown);
}
