// The shortcut help ("단축키"): the keys of the running flavour in five sections, shown in two
// columns; "트리" and "파일" fill the right one ("파일" alone without sessions).

import { E, popupExit } from './parts.js';

// The sections for a flavour: [{title, column, rows: [[keys, what]]}].
export function helpSections(fl) {
  const two = fl.sides.length > 1;
  const anywhere = [
    ['Ctrl+0', '트리로, 지금 기기에 커서'],
    ['Ctrl+Tab / Ctrl+Shift+Tab', '다음 / 앞 영역으로'],
    ['Ctrl+Shift+B', '옆 패널 접기 / 펴기'],
    ['Ctrl+Shift+N', '새 창'],
    ['Alt+글자, Ctrl+S', '빠른 찾기'],
    ['F1', '단축키'],
  ];
  if (fl.sessions) anywhere.splice(2, 0, ['Ctrl+Shift+M', '세션 / 파일 바꾸기']);
  const tree = [
    ['↑ ↓', '커서 옮기기'],
    ['Enter', '연결 · 폴더 열기 · 세션 열기'],
    ['Space', '연결 / 펴기'],
    ['Ctrl+Enter', '기기 메뉴'],
    ['Ctrl+Shift+Enter', '끊기'],
    ['Shift+F6', '이름 변경'],
    ['Tab', fl.sessions ? '세션 / 파일 바꾸기' : '패널로'],
  ];
  if (two) tree.splice(2, 0, ['Ctrl+Enter (폴더)', '오른쪽 패널에 열기']);
  const files = [
    ['↑ ↓ PgUp PgDn Home End', '커서 옮기기 (Shift: 표시)'],
    ['Space / Ctrl+Space', '표시'],
    ['Ctrl+A', '모두 표시'],
    ['Escape', '표시 지우기 · 전송 멈추기'],
    ['Backspace', fl.explorer ? '뒤로' : '위 폴더'],
    ['Enter', '폴더로 · 보기 · 열기'],
    ['F3', '보기'],
    ['F5 / F6', '복사 / 이동'],
    ['F7', '새 폴더'],
    ['F8, Delete', '삭제'],
    ['Ctrl+C / X / V', '복사 / 잘라내기 / 붙이기'],
    ['Ctrl+Shift+1 / 2 / 3', '목록 / 격자 / 줄'],
  ];
  if (two) {
    files.push(['Tab', '다른 패널'], ['Ctrl+1 / Ctrl+2', '왼쪽 / 오른쪽 패널'], ['Alt+F1 / Alt+F2', '기기 고르기']);
  } else {
    files.push(['Tab', '트리로'], ['Alt+← / → / ↑', '뒤로 / 앞으로 / 위로'], ['Alt+F1', '기기 고르기']);
  }
  const viewer = [
    ['← →', '앞 / 다음 파일'],
    ['Ctrl+= / Ctrl+- / Ctrl+0', '크게 / 작게 / 맞추기'],
    ['Ctrl+U', 'Markdown 원문 / 보기'],
    ['Escape', '닫기'],
  ];
  const out = [
    { title: '어디서나', column: 0, rows: anywhere },
    { title: '트리', column: fl.sessions ? 1 : 0, rows: tree },
    { title: '파일', column: 1, rows: files },
  ];
  if (fl.sessions) {
    out.push({
      title: '세션', column: 0, rows: [
        ['Ctrl+1 … Ctrl+9', '그 탭으로'],
        ['Ctrl+Shift+T', '새 세션'],
        ['Ctrl+Shift+W', '창 닫기'],
        ['Ctrl+Shift+K', '화면 지우기'],
        ['Ctrl+Shift+= / -', '나란히 / 위아래로 나누기'],
        ['Alt+화살표 / Alt+Shift+화살표', '옆 창으로 / 키우기'],
        ['Shift+F1', 'F1 을 세션에'],
      ],
    });
  }
  out.push({ title: '보기 창', column: 0, rows: viewer });
  return out;
}

let OPEN = null;

export function helpOpen() {
  return OPEN !== null;
}

export function closeHelp() {
  if (!OPEN) return;
  const o = OPEN;
  OPEN = null;
  o.done();
  o.el.remove();
}

// Opens the help unless it is open; F1 or the close button ends it.
export function openHelp(fl) {
  if (OPEN) return;
  const sections = helpSections(fl);
  const col = (n) => sections.filter((s) => s.column === n).map((s) =>
    `<div class="hsec"><div class="htitle">${E(s.title)}</div>` +
    s.rows.map(([k, w]) => `<div class="hrow"><span class="hk">${E(k)}</span><span class="hw">${E(w)}</span></div>`).join('') +
    '</div>').join('');
  const layer = document.createElement('div');
  layer.className = 'dim';
  layer.innerHTML = '<div class="ask help"><div class="asktitle">단축키</div>' +
    `<div class="hcols"><div class="hcol">${col(0)}</div><div class="hcol">${col(1)}</div></div>` +
    '<div class="askbtns"><button type="button" class="primary">닫기</button></div></div>';
  document.body.appendChild(layer);
  const onKey = (e) => {
    if (e.key !== 'F1') return;
    e.preventDefault();
    e.stopPropagation();
    closeHelp();
  };
  document.addEventListener('keydown', onKey, true);
  const unregister = popupExit(() => OPEN !== null && OPEN.el === layer, closeHelp);
  layer.querySelector('button').addEventListener('click', closeHelp);
  layer.querySelector('button').focus();
  OPEN = { el: layer, done: () => { unregister(); document.removeEventListener('keydown', onKey, true); } };
}
