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
