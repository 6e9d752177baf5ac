// The settings, account, organisation and update texts and rules as tables.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as S from '../../../web/settings.js';

test('switch texts, on and off', () => {
  for (const [field, on, button, line] of [
    ['engine_on', true, '켜짐', '끄면 모든 터널이 내려가고 출구도 풀립니다'],
    ['engine_on', false, '꺼짐', '꺼져 있습니다 — 터널도 출구도 없습니다'],
    ['offer_exit', true, '켜짐', '다른 기기가 이 회선으로 나갈 수 있습니다'],
    ['offer_exit', false, '꺼짐', '안 내어줍니다'],
    ['offer_remote_desktop', true, '켜짐', '다른 기기가 이 화면을 열 수 있습니다'],
    ['offer_remote_desktop', false, '꺼짐', '안 내어줍니다'],
    ['offer_sessions', true, '켜짐', '다른 기기가 여기 세션을 열 수 있습니다'],
    ['offer_sessions', false, '꺼짐', '안 내어줍니다'],
    ['offer_files', true, '켜짐', '다른 기기가 이 기기의 파일을 열 수 있습니다'],
    ['offer_files', false, '꺼짐', '안 내어줍니다'],
    ['kill_switch', true, '켜짐', '출구가 끊기면 인터넷을 막습니다'],
    ['kill_switch', false, '꺼짐', '출구가 끊기면 이 회선으로 나갑니다'],
    ['diag_record', true, '켜짐', '터널마다 무엇이 있었나를 남깁니다'],
    ['diag_record', false, '꺼짐', '안 남깁니다 — 최근 5분 그래프는 보입니다'],
  ]) {
    assert.deepEqual(S.switchText(field, on), { button, line }, `${field} ${on}`);
  }
  assert.equal(S.switchText('exit_device', true), null);
});

test('questions before a switch goes off', () => {
  for (const [field, windows, title, lines] of [
    ['engine_on', false, '엔진을 끌까요?', ['모든 터널이 내려가고 출구도 풀립니다']],
    ['offer_sessions', false, '세션 제공 끄기', ['다른 기기가 이 기기에 새 세션을 못 엽니다.', '다른 기기가 여기 연 세션이 지금 끝납니다.']],
    ['offer_sessions', true, '세션 제공 끄기',
      ['다른 기기가 이 기기에 새 세션을 못 엽니다.', '이미 연 세션은 그대로 남습니다 — 트리에서 「세션 종료」로 끝냅니다.']],
    ['offer_files', false, '파일 제공 끄기', ['다른 기기가 이 기기의 파일을 못 엽니다.', '지금 열린 파일 창도 닫힙니다.']],
  ]) {
    const q = S.offQuestion(field, windows);
    assert.deepEqual([q.title, q.lines, q.ok, q.safe], [title, lines, '끄기', true], field);
  }
  for (const f of ['offer_exit', 'kill_switch', 'offer_remote_desktop', 'diag_record']) assert.equal(S.offQuestion(f, false), null, f);
});

test('organisation refusals, first match', () => {
  for (const [kind, r, want] of [
    ['move', { status: 403, error: 'x' }, '관리자만 할 수 있습니다'],
    ['tag', { status: 403 }, '관리자만 할 수 있습니다'],
    ['console', { status: 403 }, '관리자만 할 수 있습니다'],
    ['move', { status: 409, error: 'shared' }, '공용 기기는 조직을 옮길 수 없습니다'],
    ['tag', { status: 400 }, '꼬리표는 영소문자·숫자·- 로 1~32자이고, 실제 도메인 끝말(kim · com 등)은 쓸 수 없습니다'],
    ['tag', { status: 409, error: 'that tag is taken' }, '다른 사람이 쓰는 꼬리표입니다'],
    ['tag', { status: 409, error: 'org tag' }, '조직 꼬리표는 그 조직 관리자의 꼬리표와만 같을 수 있습니다 — 둘 중 하나를 먼저 바꾸세요'],
    ['console', { status: 404 }, S.CONSOLE_404],
    ['move', { status: 404, error: 'no such org' }, 'no such org'],
    ['move', { status: 400 }, '실패 400'],
    ['console', { status: 409, error: '' }, '실패 409'],
    ['other', { status: 409, error: 'that tag is taken' }, 'that tag is taken'],
  ]) {
    assert.equal(S.orgErrText(kind, r), want, `${kind} ${r.status}`);
  }
});

test('password change: refusals and the page\'s own checks', () => {
  for (const [r, text, clear] of [
    [{ status: 403 }, '지금 비밀번호가 틀립니다', true],
    [{ status: 400 }, '새 비밀번호는 8자 이상이어야 합니다', undefined],
    [{ status: 409 }, 'Google 로 로그인하는 계정이라 바꿀 비밀번호가 없습니다', undefined],
    [{ status: 404 }, '서버가 아직 이 문을 모릅니다 — 서버 판올림 뒤에 됩니다', undefined],
    [{ status: 500, error: 'boom' }, 'boom', undefined],
    [{ status: 502 }, '실패 502', undefined],
  ]) {
    assert.deepEqual(S.pwErrText(r), clear ? { text, clearCurrent: true } : { text }, String(r.status));
  }
  const short = { text: '새 비밀번호는 8자 이상이어야 합니다', clear: ['new', 'again'], focus: 'new' };
  for (const [cur, n1, n2, want] of [
    ['', 'longenough', 'longenough', { focus: 'cur' }],
    ['old', 'seven77', 'seven77', short],
    ['old', '일곱글자이다아', '일곱글자이다아', short],
    ['old', 'abcdefg😀', 'abcdefg😀', null],  // seven letters and an emoji: eight code points
    ['old', 'longenough', 'longenougH', { text: '새 비밀번호 두 칸이 다릅니다', clear: ['again'], focus: 'again' }],
    ['old', 'longenough', 'longenough', null],
  ]) {
    assert.deepEqual(S.pwCheck(cur, n1, n2), want, `${cur}/${n1}/${n2}`);
  }
});

test('sign-in result texts', () => {
  for (const [ans, err, want] of [
    [{ result: 'bad_credentials', detail: 'x' }, null, '이메일 또는 비밀번호가 맞지 않습니다'],
    [{ result: 'name_taken' }, null, '그 계정에 같은 이름의 기기가 이미 있습니다'],
    [{ result: 'current' }, null, '지금 쓰고 있는 계정입니다'],
    [{ result: 'unavailable', detail: 'x' }, null, '서버에 닿지 못했습니다 — 잠시 뒤 다시 해 보세요'],
    [{ result: 'google_off' }, null, '이 서버는 아직 Google 로그인을 받지 않습니다'],
    [{ result: 'google_failed' }, null, 'Google 로그인이 끝나지 않았습니다 — 다시 해 보세요'],
    [{ result: 'odd', detail: '서버가 이상하다' }, null, '서버가 이상하다'],
    [null, new Error('데몬이 없다'), '데몬이 없다'],
    [{ result: 'odd' }, null, '서버에 닿지 못했습니다 — 잠시 뒤 다시 해 보세요'],
    [{ result: 'constructor' }, null, '서버에 닿지 못했습니다 — 잠시 뒤 다시 해 보세요'],
  ]) {
    assert.equal(S.loginText(ans, err), want, JSON.stringify(ans));
  }
});

test('login box modes and the Google wait', () => {
  for (const [VL, title, first, email, name] of [
    [{ auth: 'out', email: 'me@x', registered: true }, '다시 로그인', false, 'me@x', ''],
    [{ auth: 'out', email: '', registered: false, suggestedName: 'desk' }, '로그인', true, '', 'desk'],
    [{ auth: 'in', email: 'me@x', registered: true }, '다른 계정으로 로그인', false, '', ''],
  ]) {
    const m = S.loginMode(VL);
    assert.deepEqual([m.title, m.first, m.email, m.name], [title, first, email, name], title);
  }
  for (const [wait, VL, want] of [
    [null, { auth: 'in', email: 'a' }, null],
    [{ adding: false, flow: 0 }, { auth: 'out', email: '' }, null],
    [{ adding: false, flow: 0 }, { auth: 'in', email: 'g@x' }, { ok: true, email: 'g@x' }],
    [{ adding: true, flow: 7 }, { auth: 'in', email: 'a', google: { flow: 6, result: 'ok', email: 'old@x' } }, null],
    [{ adding: true, flow: 7 }, { auth: 'in', email: 'a', google: { flow: 7, result: 'ok', email: 'b@x' } }, { ok: true, email: 'b@x' }],
    [{ adding: true, flow: 7 }, { auth: 'in', email: 'a', google: { flow: 7, result: 'google_failed' } },
      { ok: false, text: 'Google 로그인이 끝나지 않았습니다 — 다시 해 보세요' }],
  ]) {
    assert.deepEqual(S.googleDone(wait, VL), want, JSON.stringify([wait, VL.google]));
  }
});

test('status bar account and organisation entries', () => {
  const two = {
    current: 'a1', requests: 2, tag: 'kim',
    seats: [{ account_id: 'a1', name: '', role: 'admin', tag: 'kim' }, { account_id: 'a2', name: 'Acme', role: 'member', tag: 'ac' }],
    pending: [{ account_id: 'a3', name: 'Beta' }],
  };
  for (const [VL, want] of [
    [{ link: 'asking' }, { text: '', org: '', pill: '' }],
    [{ link: 'live', auth: 'out', email: 'me@x' }, { text: '로그인', org: '', pill: '', out: true }],
    [{ link: 'live', auth: 'in', email: 'me@x', orgs: null }, { text: 'me@x', org: '', pill: '' }],
    [{ link: 'live', auth: 'in', email: 'me@x', orgs: two }, { text: 'me@x', org: '내 조직', pill: '요청 2' }],
    // One seat: no organisation label, the pill still shows.
    [{ link: 'live', auth: 'in', email: 'me@x', orgs: { current: 'a1', requests: 1, seats: [two.seats[0]], pending: [] } },
      { text: 'me@x', org: '', pill: '요청 1' }],
  ]) {
    assert.deepEqual(S.accountText(VL), want, JSON.stringify(VL));
  }
  assert.deepEqual(S.orgEntries({ current: 'a1', requests: 3, seats: [two.seats[0]], pending: [] }), []);
  assert.deepEqual(S.orgEntries(null), []);
  assert.deepEqual(S.orgEntries(two).map((e) => [e.kind, e.cur, e.label, e.role, e.pill || '', !!e.off]), [
    ['seat', true, '내 조직', '관리자', '요청 2', false],
    ['seat', false, 'Acme', '멤버', '', false],
    ['pending', undefined, 'Beta', '기다리는 중', '', true],
  ]);
  // Two seats of the same name are told apart by their tags.
  const twins = { current: 'x', seats: [{ account_id: 'x', name: 'Acme', tag: 'a' }, { account_id: 'y', name: 'Acme', tag: 'b' }] };
  assert.deepEqual(S.orgEntries(twins).map((e) => e.label), ['Acme (a)', 'Acme (b)']);
});

test('questions: move, switch, forget, tag', () => {
  const devs = (n) => [{ local: true, name: 'desk', tag: 'kim' }, ...Array.from({ length: n }, (_, i) => ({ name: 'd' + i, tag: 'org' })),
    { name: 'mine', tag: '' }];
  for (const [n, last] of [[0, null], [2, '끊기는 기기: d0, d1'], [3, '끊기는 기기: d0, d1, d2'], [5, '끊기는 기기: d0, d1, d2 외 2대']]) {
    const q = S.moveQuestion('Acme', 'desk', devs(n));
    assert.equal(q.title, '「Acme」로 옮길까요?');
    assert.deepEqual(q.lines, ['이 기기(desk)가 「Acme」로 옮깁니다.', '내 기기끼리는 그대로 이어집니다.', ...(last ? [last] : [])], String(n));
    assert.deepEqual([q.ok, q.safe], ['옮기기', true]);
  }
  assert.deepEqual(S.switchQuestion('b@x', false).lines, ['b@x 로 바꿀까요?', '지금 열린 연결은 모두 끊깁니다.']);
  assert.equal(S.switchQuestion('b@x', true).lines[2], '취소하면 이 계정은 저장만 되고, 계정 메뉴에서 나중에 고를 수 있습니다.');
  assert.deepEqual(S.forgetQuestion('b@x'), {
    title: '계정 삭제', ok: '삭제', safe: true,
    lines: ['b@x 을 이 기기에서 지울까요?', '그 계정의 기기 목록에서도 이 기기가 빠집니다 — 다시 쓰려면 로그인부터 해야 합니다.'],
  });
  assert.deepEqual(S.tagQuestion('kim', 'desk').lines, ['다른 사람에게 내 기기는 「desk.kim」로 보입니다.']);
});

test('update note and question', () => {
  for (const [u, want] of [
    [null, null],
    [{ version: '' }, null],
    [{ version: '1.5.0', current: '1.4.0', state: '', can_install: true },
      { text: '↑ 1.5.0', title: '새 판 1.5.0 이 나왔습니다 (지금 1.4.0) — 눌러서 업데이트', press: true }],
    [{ version: '1.5.0', current: '1.4.0', state: '', can_install: false },
      { text: '↑ 1.5.0', title: '새 판 1.5.0 이 나왔습니다 (지금 1.4.0)', press: false }],
    [{ version: '1.5.0', state: 'downloading', can_install: true }, { text: '↑ 1.5.0 받는 중…', title: '새 판 1.5.0 받는 중…', press: false }],
    [{ version: '1.5.0', state: 'installing', can_install: true }, { text: '↑ 1.5.0 설치하는 중…', title: '새 판 1.5.0 설치하는 중…', press: false }],
    [{ version: '1.5.0', state: 'failed', error: 'disk full', can_install: true },
      { text: '↑ 1.5.0 업데이트 실패', title: '업데이트가 실패했습니다: disk full — 눌러서 다시', press: true }],
    [{ version: '1.5.0', state: 'failed', error: 'disk full', can_install: false },
      { text: '↑ 1.5.0 업데이트 실패', title: '업데이트가 실패했습니다: disk full', press: false }],
  ]) {
    assert.deepEqual(S.updateNote(u), want, JSON.stringify(u));
  }
  const u = { version: '1.5.0', current: '1.4.0', keeps_sessions: true };
  assert.deepEqual(S.updateQuestion(u, { exit: false, windows: false }), {
    title: 'vantrel 1.5.0 으로 업데이트할까요?', ok: '업데이트', safe: true,
    lines: ['새 판 1.5.0 이 나왔습니다 — 이 기기는 1.4.0', '설치하는 동안 이 기기의 연결이 몇 초 끊깁니다 — 열린 세션은 그대로 남습니다'],
  });
  assert.deepEqual(S.updateQuestion({ ...u, keeps_sessions: false }, { exit: true, windows: true }).lines.slice(1), [
    '설치하는 동안 이 기기의 연결이 몇 초 끊기고, 열린 세션은 닫힙니다',
    '이 기기는 출구입니다 — 이 기기로 나가는 기기들도 그 몇 초 동안 끊깁니다',
    '이 창도 닫혔다가 설치가 끝나면 다시 열립니다',
  ]);
});

test('measured addresses and the information line', () => {
  for (const [a, want] of [
    [{ direct: '203.0.113.5', exit_on: false, exit: '198.51.100.1' }, '이 회선 203.0.113.5'],
    [{ direct_error: 'timeout', exit_on: false }, '이 회선 측정하지 못했습니다 — timeout'],
    [{ direct: '', exit_on: false }, '이 회선 측정하지 못했습니다'],
    [{ direct: '203.0.113.5', exit_on: true, exit_device: 'nas', exit: '198.51.100.1' }, '출구(nas) 198.51.100.1 · 이 회선 203.0.113.5'],
    [{ direct: '203.0.113.5', exit_on: true, exit_device: 'nas', exit_error: 'no route' },
      '출구(nas) 측정하지 못했습니다 — no route · 이 회선 203.0.113.5'],
  ]) {
    assert.equal(S.addrText(a), want, JSON.stringify(a));
  }
  assert.equal(S.infoLine({ ver: '1.4.0', type: 'LINUX_CLI', realID: 'd-desk' }, '127.0.0.1:1080'),
    'build 1.4.0 · type LINUX_CLI · device d-desk · proxy 127.0.0.1:1080');
  assert.equal(S.infoLine(null, ''), 'build - · type - · device - · proxy -');
});
