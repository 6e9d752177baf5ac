// The settings dialog, the account menu, the login and password boxes and the update question
// in headless Chromium on the stand-in bridge: what each control sends through the bridge, and
// what the page shows of the answers and of the models pushed after them.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import * as H from './harness.mjs';

const why = H.missing();
const state = (name) => JSON.parse(fs.readFileSync(new URL(`./states/${name}.json`, import.meta.url)));
const HOME = state('home');
const PLACES = state('places');
const ORGS = {
  current: 'a1', requests: 2, tag: 'kim',
  seats: [{ account_id: 'a1', name: '', role: 'admin', tag: 'kim' }, { account_id: 'a2', name: 'Acme', role: 'member', tag: 'ac' }],
  pending: [{ account_id: 'a3', name: 'Beta' }],
};
const SETTINGS = {
  engine_on: true, offer_exit: true, offer_files: true, offer_remote_desktop: false, offer_sessions: true,
  kill_switch: false, diag_record: false, proxy_address: '127.0.0.1:1080', log: '/var/log/vantrel',
  exit_device: 'nas', exit_on: true,
};

const S = H.suite(why, before, after);
const until = H.until;

async function open(model, answers = {}, query = '?prod=c') {
  const page = await S.browser.newPage({ viewport: { width: 1200, height: 760 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push('pageerror: ' + e.message));
  page.on('dialog', (d) => {
    problems.push('dialog: ' + d.message());
    d.dismiss();
  });
  await page.addInitScript(H.standIn({
    'daemon.state': model, 'fs.places': PLACES, 'pins.get': {}, 'daemon.settings': SETTINGS, ...answers,
  }));
  await page.goto(S.srv.base + 'z.html' + query);
  page.problems = problems;
  await until(() => page.$('#tree .trow.dev'), 'the model');
  return page;
}

const calls = (page, method) => page.evaluate((m) => window.__calls.filter((c) => c[0] === m), method);
const push = (page, name, payload) => page.evaluate(([n, p]) => window.__vlEvent(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const shot = (page, name) => page.screenshot({ path: path.join(S.shots, name + '.png') });
const ask = (page) => page.$$eval('.ask:not(.settings):not(.login):not(.password) .asktitle, .ask:not(.settings):not(.login):not(.password) .askline',
  (l) => l.map((e) => e.textContent));
const switchOf = (page, f) => page.$eval(`.ask.settings .srow[data-f="${f}"]`, (r) =>
  [r.querySelector('button').textContent, r.querySelector('.sline').textContent]);

test('settings: switches painted from the daemon, changed one field at a time, off questions', { skip: why || false }, async () => {
  const page = await open({ ...HOME, orgs: ORGS }, {
    'daemon.addresses': { direct: '203.0.113.5', exit_on: true, exit_device: 'nas', exit: '198.51.100.1' },
  });
  await page.click('#sgear');
  await until(async () => (await switchOf(page, 'engine_on'))[0] === '켜짐', 'the switches painted');
  assert.deepEqual(await switchOf(page, 'kill_switch'), ['꺼짐', '출구가 끊기면 이 회선으로 나갑니다']);
  assert.deepEqual(await switchOf(page, 'offer_exit'), ['켜짐', '다른 기기가 이 회선으로 나갈 수 있습니다']);
  assert.equal(await page.$eval('.sinfo', (e) => e.value), 'build 1.4.0 · type LINUX_CLI · device d-desk · proxy 127.0.0.1:1080');
  assert.equal(await page.$eval('.sname', (e) => e.value), 'desk');
  assert.equal(await page.$eval('.slog', (e) => e.disabled), false);
  await shot(page, 'settings');

  // A switch with no question: one field, the answer repaints.
  await page.evaluate((s) => { window.__answers['daemon.settings'] = { ...s, kill_switch: true }; }, SETTINGS);
  await page.click('.srow[data-f="kill_switch"] button');
  await until(async () => (await switchOf(page, 'kill_switch'))[0] === '켜짐', 'the kill switch on');
  assert.deepEqual((await calls(page, 'daemon.settings')).at(-1), ['daemon.settings', { kill_switch: true }]);
  assert.deepEqual(await switchOf(page, 'kill_switch'), ['켜짐', '출구가 끊기면 인터넷을 막습니다']);

  // Files off asks first; cancelling sends nothing, "끄기" sends the one field.
  const before = (await calls(page, 'daemon.settings')).length;
  await page.click('.srow[data-f="offer_files"] button');
  await until(() => page.$('.dim:last-child .ask:not(.settings)'), 'the question');
  assert.deepEqual(await ask(page), ['파일 제공 끄기', '다른 기기가 이 기기의 파일을 못 엽니다.', '지금 열린 파일 창도 닫힙니다.']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '취소');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'daemon.settings')).length, before);
  assert.ok(await page.$('.ask.settings'), 'the settings stay open under the question');
  await page.click('.srow[data-f="offer_files"] button');
  await until(() => page.$('.dim:last-child .ask:not(.settings)'), 'the question again');
  await page.click('.dim:last-child button.primary');
  await until(async () => (await calls(page, 'daemon.settings')).length === before + 1, 'the change');
  assert.deepEqual((await calls(page, 'daemon.settings')).at(-1), ['daemon.settings', { offer_files: false }]);

  // The engine's question; a refused change shows its message.
  await page.evaluate(() => { window.__answers['daemon.settings'] = { reject: '데몬이 거절했다' }; });
  await page.click('.srow[data-f="engine_on"] button');
  await until(() => page.$('.dim:last-child .ask:not(.settings)'), 'the engine question');
  assert.deepEqual(await ask(page), ['엔진을 끌까요?', '모든 터널이 내려가고 출구도 풀립니다']);
  await page.click('.dim:last-child button.primary');
  await until(async () => (await text(page, '#toast')) === '데몬이 거절했다', 'the refusal shown');

  // My IP through the exit, then the direct line.
  await page.click('.smeasure');
  await until(async () => (await text(page, '.sip')) !== '', 'the measurement');
  assert.equal(await text(page, '.sip'), '출구(nas) 198.51.100.1 · 이 회선 203.0.113.5');
  assert.equal(await text(page, '.smeasure'), '측정');

  // Renaming this PC from its row; keys typed there never reach the page.
  await page.fill('.sname', 'desk2');
  await page.press('.sname', 'Enter');
  await until(async () => (await calls(page, 'daemon.rename')).length === 1, 'the rename');
  assert.deepEqual((await calls(page, 'daemon.rename'))[0], ['daemon.rename', 'desk', 'desk2']);
  await until(async () => (await text(page, '#sdev')) === 'desk2', 'the new name in the page');
  assert.equal(await page.$eval('.sname', (e) => e.value), 'desk2');
  assert.ok(await page.$('.ask.settings'), 'Enter in the name did not close the dialog');

  // The account rows: current, organisations, saved accounts, console, tag, password, add.
  const acct = await page.$$eval('.saccts .arow', (l) => l.map((e) => e.textContent));
  assert.deepEqual(acct, ['✓me@example.com desk2', '✓내 조직관리자요청 2', 'Acme멤버', 'Beta기다리는 중',
    '콘솔…요청 2', '내 꼬리표 kim바꾸기…', '비밀번호 바꾸기…', '＋ 다른 계정으로 로그인…']);
  // A model pushed while open repaints them; the link going down hides the group.
  await push(page, 'state', { ...HOME, orgs: null, accounts: [{ email: 'other@example.com', device_name: 'desk-o' }] });
  await until(async () => (await page.$$('.saccts .arow')).length === 4, 'the repainted rows');
  await push(page, 'down', 'gone');
  await until(() => page.$eval('#sacctgrp', (e) => e.hidden), 'the group hidden');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.ask.settings'), null);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('account menu, moving seats, refusal texts, console.follow', { skip: why || false }, async () => {
  const page = await open({ ...HOME, orgs: ORGS, accounts: [{ email: 'me@example.com' }, { email: 'b@example.com', device_name: 'pc-b' }] }, {
    'daemon.useOrg': { refusal: { status: 409, error: 'shared device' } },
    'console.open': { refusal: { status: 404, error: 'not found' } },
    'daemon.setMyTag': { refusal: { status: 409, error: 'that tag is taken' } },
  });
  assert.equal(await text(page, '#sacct'), 'me@example.com · 내 조직 요청 2');
  await page.click('#sacct');
  await until(() => page.$('.menu.acctmenu'), 'the account menu');
  assert.deepEqual(await page.$$eval('.menu .mi', (l) => l.map((e) => e.textContent)),
    ['✓me@example.com desk', '✓내 조직관리자요청 2', 'Acme멤버', 'Beta기다리는 중', 'b@example.com pc-b✕', '콘솔… 요청 2', '다른 계정으로 로그인…']);
  await shot(page, 'account-menu');
  // A second click closes it.
  await page.click('#sacct');
  assert.equal(await page.$('.menu.acctmenu'), null);
  await page.click('#sacct');
  await page.click('.menu .mi >> text=Acme');
  await until(async () => (await ask(page)).length, 'the move question');
  assert.deepEqual(await ask(page), ['「Acme」로 옮길까요?', '이 기기(desk)가 「Acme」로 옮깁니다.', '내 기기끼리는 그대로 이어집니다.',
    '끊기는 기기: <img src=x onerror=alert(1)>']);
  await page.click('.dim:last-child button.primary');
  await until(async () => (await page.textContent('#toast').catch(() => '')) === '공용 기기는 조직을 옮길 수 없습니다', 'the move refusal');
  assert.deepEqual(await calls(page, 'daemon.useOrg'), [['daemon.useOrg', 'a2']]);
  // The console's 404 and the tag's taken refusal.
  await page.click('#sacct');
  await page.click('.menu .mi >> text=콘솔…');
  await until(async () => (await text(page, '#toast')).startsWith('서버가 아직 콘솔 문'), 'the console refusal');
  await page.click('#sgear');
  await page.click('.saccts .arow[data-acct="tag"]');
  await until(async () => (await ask(page)).length, 'the tag question');
  assert.deepEqual(await ask(page), ['내 꼬리표', '다른 사람에게 내 기기는 「desk.kim」로 보입니다.']);
  await page.fill('.dim:last-child input', 'lee');
  await page.keyboard.press('Enter');
  await until(async () => (await text(page, '#toast')) === '다른 사람이 쓰는 꼬리표입니다', 'the tag refusal');
  assert.deepEqual(await calls(page, 'daemon.setMyTag'), [['daemon.setMyTag', 'lee']]);
  // Forgetting a saved account from its mark.
  await page.hover('.saccts .arow[data-v="b@example.com"]');
  await page.click('.saccts .arow[data-v="b@example.com"] .forget');
  await until(async () => (await ask(page)).length, 'the forget question');
  assert.equal((await ask(page))[0], '계정 삭제');
  await page.click('.dim:last-child button.primary');
  await until(async () => (await calls(page, 'daemon.forgetAccount')).length, 'the forget');
  assert.deepEqual(await calls(page, 'daemon.forgetAccount'), [['daemon.forgetAccount', 'b@example.com']]);
  await page.keyboard.press('Escape');
  // The current organisation changes: an open console follows.
  assert.deepEqual(await calls(page, 'console.follow'), []);
  await push(page, 'state', { ...HOME, orgs: { ...ORGS, current: 'a2' } });
  await until(async () => (await calls(page, 'console.follow')).length, 'console.follow');
  assert.deepEqual(await calls(page, 'console.follow'), [['console.follow', 'a2']]);
  assert.equal(await page.evaluate(() => window.__alerts), 0);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('login box: a wrong password shows its word, the right one signs in', { skip: why || false }, async () => {
  const out = { ...HOME, auth: 'out', registered: true, web: { signup: 'https://example.com/signup', reset: 'https://example.com/reset' } };
  const page = await open(out, {
    'daemon.login': [{ seq: 1, value: { result: 'bad_credentials', detail: 'nope' } }, { seq: 1, value: { result: 'ok' } }],
  });
  assert.equal(await text(page, '#sacct'), '로그인');
  await page.click('#sacct');
  await until(() => page.$('.ask.login'), 'the login box');
  assert.equal(await text(page, '.ask.login .asktitle'), '다시 로그인');
  assert.equal(await page.$eval('.lemail', (e) => e.value), 'me@example.com');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'lpw');
  // Enter on the last field with no password asks for it; then a wrong one.
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'daemon.login')).length, 0);
  await page.keyboard.type('wrong');
  await page.keyboard.press('Enter');
  await until(async () => (await text(page, '.lerr')) !== '', 'the refusal');
  assert.equal(await text(page, '.lerr'), '이메일 또는 비밀번호가 맞지 않습니다');
  assert.equal(await page.$eval('.lpw', (e) => e.value), '');
  await shot(page, 'login-wrong');
  await page.click('.lreset');
  await until(async () => (await calls(page, 'app.openURL')).length, 'the reset page');
  assert.deepEqual(await calls(page, 'app.openURL'), [['app.openURL', 'https://example.com/reset']]);
  await page.fill('.lpw', 'right');
  await page.click('.lgo');
  await until(async () => !(await page.$('.ask.login')), 'the box closed');
  assert.deepEqual(await calls(page, 'daemon.login'), [['daemon.login', 'me@example.com', 'wrong', ''], ['daemon.login', 'me@example.com', 'right', '']]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('login box: first registration, Google waits for its flow, closing abandons it', { skip: why || false }, async () => {
  const fresh = { ...HOME, auth: 'out', email: '', registered: false, suggested_name: 'desk-new' };
  const page = await open(fresh, { 'daemon.loginGoogle': { result: 'ok', flow: 0 } }, '?prod=c&login=1');
  await until(() => page.$('.ask.login'), 'the login box from the query');
  assert.equal(await text(page, '.ask.login .asktitle'), '로그인');
  assert.equal(await page.$eval('.lname', (e) => e.value), 'desk-new');
  assert.equal(await page.evaluate(() => document.activeElement.className), 'lemail');
  await page.click('.lgoogle');
  await until(async () => (await text(page, '.lerr')) === '브라우저에서 Google 로그인을 마쳐 주세요', 'the wait');
  assert.deepEqual(await calls(page, 'daemon.loginGoogle'), [['daemon.loginGoogle', 'desk-new']]);
  await push(page, 'state', fresh);
  assert.ok(await page.$('.ask.login'));
  await push(page, 'state', { ...HOME, email: 'g@example.com' });
  await until(async () => !(await page.$('.ask.login')), 'signed in, the box closed');
  await page.close();

  // Adding an account: only the model's entry of the same flow completes the wait.
  const p2 = await open({ ...HOME }, { 'daemon.addAccountGoogle': { result: 'ok', flow: 5 } });
  await push(p2, 'openLogin');
  await until(() => p2.$('.ask.login'), 'the login box from the event');
  assert.equal(await text(p2, '.ask.login .asktitle'), '다른 계정으로 로그인');
  await p2.click('.lgoogle');
  await until(async () => (await text(p2, '.lerr')) !== '', 'the wait');
  await push(p2, 'state', { ...HOME, google: { flow: 4, result: 'ok', email: 'old@example.com' } });
  assert.ok(await p2.$('.ask.login'));
  await push(p2, 'state', { ...HOME, google: { flow: 5, result: 'ok', email: 'new@example.com' } });
  await until(async () => (await ask(p2)).length, 'the switch question');
  assert.deepEqual(await ask(p2), ['계정 바꾸기', 'new@example.com 로 바꿀까요?', '지금 열린 연결은 모두 끊깁니다.',
    '취소하면 이 계정은 저장만 되고, 계정 메뉴에서 나중에 고를 수 있습니다.']);
  await p2.click('.dim:last-child button.primary');
  await until(async () => (await calls(p2, 'daemon.useAccount')).length, 'the switch');
  assert.deepEqual(await calls(p2, 'daemon.useAccount'), [['daemon.useAccount', 'new@example.com']]);
  // A sign-in that ends in the browser after the box was closed changes nothing.
  await push(p2, 'openLogin');
  await until(() => p2.$('.ask.login'), 'the box again');
  await p2.click('.lgoogle');
  await until(async () => (await text(p2, '.lerr')) !== '', 'the second wait');
  await p2.click('.lcancel');
  await push(p2, 'state', { ...HOME, google: { flow: 5, result: 'ok', email: 'late@example.com' } });
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(await p2.$('.ask'), null);
  assert.equal((await calls(p2, 'daemon.useAccount')).length, 1);
  assert.deepEqual(page.problems, []);
  assert.deepEqual(p2.problems, []);
  await p2.close();
});

test('password box: the page\'s checks and the server\'s refusal', { skip: why || false }, async () => {
  const page = await open({ ...HOME }, {
    'daemon.changePassword': [{ seq: 1, value: { refusal: { status: 403, error: 'bad' } } }, { seq: 1, value: {} }],
  });
  await page.click('#sgear');
  await page.click('.saccts .arow[data-acct="password"]');
  await until(() => page.$('.ask.password'), 'the password box');
  await page.keyboard.type('old-pass');
  await page.keyboard.press('Enter');
  await page.keyboard.type('seven77');
  await page.keyboard.press('Enter');
  await page.keyboard.type('seven77');
  await page.keyboard.press('Enter');
  assert.equal(await text(page, '.ask.password .lerr'), '새 비밀번호는 8자 이상이어야 합니다');
  assert.deepEqual(await page.$$eval('.pnew, .pagain', (l) => l.map((e) => e.value)), ['', '']);
  await page.fill('.pnew', 'abcdefg😀');
  await page.fill('.pagain', 'abcdefg😀');
  await page.check('.pend');
  await page.click('.pgo');
  await until(async () => (await text(page, '.ask.password .lerr')) === '지금 비밀번호가 틀립니다', 'the refusal');
  assert.equal(await page.$eval('.pcur', (e) => e.value), '');
  await page.fill('.pcur', 'old-pass');
  await page.click('.pgo');
  await until(async () => !(await page.$('.ask.password')), 'the box closed');
  assert.equal(await text(page, '#toast'), '비밀번호를 바꿨습니다 — 다른 기기는 새 비밀번호로 다시 로그인해야 합니다');
  assert.deepEqual((await calls(page, 'daemon.changePassword')).at(-1), ['daemon.changePassword', 'old-pass', 'abcdefg😀', true]);
  assert.deepEqual(page.problems, []);
  await page.close();
});

test('update note and question reach daemon.update', { skip: why || false }, async () => {
  const up = { version: '1.5.0', current: '1.4.0', state: '', can_install: true, keeps_sessions: true };
  const page = await open({ ...HOME, update: up }, {}, '?prod=f');
  await until(async () => (await text(page, '#upnote')) !== '', 'the note');
  assert.equal(await text(page, '#upnote'), '↑ 1.5.0');
  assert.equal(await page.$eval('#upnote', (e) => e.title), '새 판 1.5.0 이 나왔습니다 (지금 1.4.0) — 눌러서 업데이트');
  await page.click('#upnote');
  await until(async () => (await ask(page)).length, 'the question');
  assert.deepEqual(await ask(page), ['vantrel 1.5.0 으로 업데이트할까요?', '새 판 1.5.0 이 나왔습니다 — 이 기기는 1.4.0',
    '설치하는 동안 이 기기의 연결이 몇 초 끊깁니다 — 열린 세션은 그대로 남습니다',
    '이 기기는 출구입니다 — 이 기기로 나가는 기기들도 그 몇 초 동안 끊깁니다']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '취소');
  await shot(page, 'update-question');
  await page.click('.dim:last-child button.primary');
  await until(async () => (await calls(page, 'daemon.update')).length, 'the update');
  assert.deepEqual(await calls(page, 'daemon.update'), [['daemon.update', 'f']]);
  // Downloading: the note cannot be pressed; failed with can_install: pressed again.
  await push(page, 'state', { ...HOME, update: { ...up, state: 'downloading' } });
  await until(async () => (await text(page, '#upnote')) === '↑ 1.5.0 받는 중…', 'downloading');
  await page.click('#upnote');
  await push(page, 'openUpdate');
  assert.equal(await page.$('.dim'), null);
  await push(page, 'state', { ...HOME, update: { ...up, state: 'failed', error: 'disk full' } });
  await until(async () => (await text(page, '#upnote')) === '↑ 1.5.0 업데이트 실패', 'failed');
  assert.equal(await page.$eval('#upnote', (e) => e.title), '업데이트가 실패했습니다: disk full — 눌러서 다시');
  await push(page, 'openUpdate');
  await until(async () => (await ask(page)).length, 'the question again');
  await page.keyboard.press('Escape');
  assert.equal((await calls(page, 'daemon.update')).length, 1);
  // Hidden in sessions mode.
  await page.close();
  const p2 = await open({ ...HOME, update: up }, {}, '?prod=c&mode=sess');
  await until(async () => (await text(p2, '#upnote')) !== '', 'the note');
  assert.equal(await p2.$eval('#upnote', (e) => getComputedStyle(e).display), 'none');
  assert.deepEqual(page.problems, []);
  await p2.close();
});
