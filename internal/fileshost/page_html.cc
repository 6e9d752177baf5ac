#include "internal/fileshost/page_html.h"

#include "base/http/header.h"
#include "base/json.h"
#include "base/text.h"

namespace vantrel::fileshost {

using base::text::HtmlEscape;

namespace {

// The brand mark, inlined: the page is served by another machine and has nowhere else to fetch
// it from.
constexpr std::string_view kIcon =
    "data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 32 32'%3E%3Crect "
    "width='32' height='32' rx='8' fill='%232f5bd7'/%3E%3Cpath d='M8 9l8 15 8-15' fill='none' "
    "stroke='white' stroke-width='3.5' stroke-linecap='round' "
    "stroke-linejoin='round'/%3E%3C/svg%3E";

constexpr std::string_view kDocIcon =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M6 2h8l5 5v15H6z" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linejoin="round"/><path d="M14 2v5h5" fill="none" stroke="currentColor" stroke-width="1.6"/></svg>)";
constexpr std::string_view kDownIcon =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 4v12m-5-5 5 5 5-5M5 20h14" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kUpIcon =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 20V8m-5 5 5-5 5 5M5 4h14" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"/></svg>)";
constexpr std::string_view kPauseIcon =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path class="i-pause" d="M8 5v14M16 5v14" stroke="currentColor" stroke-width="2.4" stroke-linecap="round"/><path class="i-play" d="M7 5l12 7-12 7z" fill="currentColor"/></svg>)";
constexpr std::string_view kCrossIcon =
    R"(<svg viewBox="0 0 24 24" aria-hidden="true"><path d="M6 6l12 12M18 6 6 18" stroke="currentColor" stroke-width="2.2" stroke-linecap="round"/></svg>)";

constexpr std::string_view kStyle = R"(
:root{--bg:#fbfbfd;--text:#1c1c1e;--muted:#6b6b70;--line:#dedee3;--card:#ffffff;--sunken:#f4f4f7;
--bar:#ececf1;--bad:#b3261e;--warn:#8a5a00;--good:#1a6b3c;--accent:#2f5bd7;--relay:#6366f1;--cell:48px}
@media (prefers-color-scheme:dark){:root{--bg:#16161a;--text:#eceef2;--muted:#9a9aa2;--line:#2e2e36;
--card:#1e1e24;--sunken:#17171c;--bar:#24242b;--bad:#ff8a80;--warn:#e5b567;--good:#7ddba6;
--accent:#7ea2ff;--relay:#818cf8}}
@media (pointer:fine){:root{--cell:34px}}
*{box-sizing:border-box}
html{color-scheme:light dark}
body{margin:0;background:var(--bg);color:var(--text);font:15px/1.55 system-ui,-apple-system,"Segoe UI",
Roboto,"Noto Sans","Noto Sans KR","Malgun Gothic","Apple SD Gothic Neo",sans-serif}
main{max-width:760px;margin:0 auto;min-height:100vh;display:flex;flex-direction:column;background:var(--card)}
header{display:flex;align-items:center;gap:10px;padding:14px 16px;border-bottom:1px solid var(--line)}
header img{width:24px;height:24px}
h1{font-size:17px;margin:0;font-weight:600;overflow:hidden;text-overflow:ellipsis;white-space:nowrap}
a,a:visited{color:var(--accent)}
ul{list-style:none;margin:0;padding:0;flex:1}
li.row{display:flex;align-items:center;gap:12px;padding:8px 16px;border-bottom:1px solid var(--line);min-height:calc(var(--cell) + 16px)}
li.row:hover{background:var(--sunken)}
li.empty{color:var(--muted)}
a.thumb,span.thumb{flex:none;width:var(--cell);height:var(--cell);border-radius:7px;background:var(--sunken);
display:flex;align-items:center;justify-content:center;color:var(--muted);overflow:hidden}
a.thumb img,span.thumb img{width:100%;height:100%;object-fit:cover}
.thumb svg{width:60%;height:60%}
.meta{flex:1;min-width:0;display:flex;flex-direction:column}
.name{white-space:nowrap;overflow:hidden;text-overflow:ellipsis;text-decoration:none}
span.name{color:var(--text)}
.size{font-size:12px;color:var(--muted);font-variant-numeric:tabular-nums}
.btn,a.dl{flex:none;width:var(--cell);height:var(--cell);border-radius:7px;border:1px solid var(--line);
background:transparent;color:var(--accent);display:inline-flex;align-items:center;justify-content:center;cursor:pointer;padding:0}
.btn svg,a.dl svg{width:55%;height:55%}
.btn.fill{background:var(--accent);color:var(--card);border-color:var(--accent)}
.btn:disabled{opacity:.45;cursor:default}
input.pick{flex:none;width:var(--cell);height:var(--cell);margin:0;accent-color:var(--accent)}
#bar{position:sticky;bottom:0;background:var(--bar);border-top:1px solid var(--line);padding:10px 16px;
display:flex;align-items:center;gap:10px;flex-wrap:wrap}
#count{flex:1;color:var(--muted)}
form{display:flex;gap:10px;margin:0}
label.btn input{position:absolute;width:1px;height:1px;opacity:0;overflow:hidden}
#sending{flex-basis:100%;display:flex;flex-direction:column;gap:6px}
#sending[hidden]{display:none}
#fname{white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
.prow{display:flex;align-items:center;gap:10px}
.prow[hidden]{display:none}
.prow progress{flex:1;height:8px;accent-color:var(--accent)}
#status{font-size:13px;color:var(--muted);font-variant-numeric:tabular-nums}
#status.bad{color:var(--bad)}
.js-only{display:none}
html.js .js-only{display:inline-flex}
html.js #count.js-only{display:block}
html.js .no-js,html.js a.dl{display:none}
html:not(.js) input.pick{display:none}
#bar.busy .ctl{display:none!important}
#pause .i-play{display:none}
#pause.paused .i-play{display:inline}
#pause.paused .i-pause{display:none}
)";

constexpr std::string_view kScript = R"JS(
(function () {
  'use strict';
  const W = JSON.parse(document.getElementById('words').textContent);
  document.documentElement.classList.add('js');
  const $ = (id) => document.getElementById(id);
  const fill = (t, v) => t.replace(/\{(\w+)\}/g, (m, k) => (k in v ? String(v[k]) : m));

  // Selection and downloads.
  const picks = Array.from(document.querySelectorAll('input.pick'));
  const count = $('count');
  const dl = $('dlsel');
  function counted() {
    const n = picks.filter((p) => p.checked).length;
    count.textContent = n ? fill(W.selected, { count: n }) : W.none;
    dl.disabled = n === 0;
  }
  picks.forEach((p) => p.addEventListener('change', counted));
  document.querySelectorAll('li.row[data-get]').forEach((li) =>
    li.addEventListener('click', (e) => {
      if (e.target.closest('a.thumb, a.dl, input.pick')) return;
      e.preventDefault();
      const p = li.querySelector('input.pick');
      p.checked = !p.checked;
      counted();
    }));
  dl.addEventListener('click', () => {
    const links = picks.filter((p) => p.checked).map((p) => p.value);
    picks.forEach((p) => (p.checked = false));
    counted();
    links.forEach((l, i) => setTimeout(() => {
      const a = document.createElement('a');
      a.href = l + '?download';
      a.download = '';
      document.body.appendChild(a);
      a.click();
      a.remove();
    }, i * 300));
  });
  counted();

  // Sending, resumable.
  const input = $('files');
  if (!input) return;
  const bar = $('bar'), box = $('sending'), fname = $('fname'), prog = $('prog'),
    status = $('status'), pause = $('pause'), cancel = $('cancel'), prow = $('prow');
  $('pick').addEventListener('click', () => input.click());
  const units = ['kB', 'MB', 'GB', 'TB'];
  function human(n) {
    if (n < 1000) return Math.floor(n) + ' B';
    let u = -1;
    do { n /= 1000; u++; } while (n >= 1000 && u < units.length - 1);
    return n.toFixed(1) + ' ' + units[u];
  }
  const here = location.pathname;
  const at = (id) => here + '?upload=' + id;
  const keyOf = (f) => 'vlup|' + here + '|' + f.name + '|' + f.size + '|' + f.lastModified;
  let job = null;

  function say(text, bad) {
    status.textContent = text;
    status.classList.toggle('bad', !!bad);
  }
  function draw(off) {
    const f = job.file;
    if (off <= job.best) return;
    job.best = off;
    job.retries = 0;
    prog.value = f.size ? off / f.size : 1;
    const pct = f.size ? Math.floor((off * 100) / f.size) : 100;
    let text = pct + '% · ' + human(off) + ' / ' + human(f.size);
    const secs = (performance.now() - job.t0) / 1000;
    const rate = secs > 0 ? (off - job.off0) / secs : 0;
    if (rate > 0) {
      const left = (f.size - off) / rate;
      const m = Math.floor(left / 60), s = Math.round(left - m * 60);
      text += ' · ' + human(rate) + '/s · ' +
        (m > 0 ? fill(W.etaMin, { minutes: m, seconds: s }) : fill(W.etaSec, { seconds: s }));
    }
    say(text);
  }
  function finish(text) {
    prow.hidden = true;
    say(text, true);
    bar.classList.remove('busy');
    localStorage.removeItem(keyOf(job.file));
    job.done = true;
  }
  function end(text) {
    prow.hidden = true;
    say(text, true);
    bar.classList.remove('busy');
    job.done = true;
  }
  async function said(r) {
    try {
      const t = (await r.text()).trim();
      return t || W.failed;
    } catch (e) {
      return W.failed;
    }
  }
  function wait(ms) {
    return new Promise((ok) => { job.wake = ok; setTimeout(ok, ms); });
  }
  async function retry() {
    if (job.retries >= 3) return false;
    job.retries++;
    await wait(2000);
    return !job.stop;
  }
  async function poll(id, mine) {
    while (job.ctl === mine) {
      await new Promise((ok) => setTimeout(ok, 200));
      if (job.ctl !== mine) return;
      try {
        const r = await fetch(at(id), { method: 'HEAD', cache: 'no-store' });
        const off = Number(r.headers.get('Upload-Offset'));
        if (job.ctl === mine && r.ok && Number.isFinite(off)) draw(off);
      } catch (e) { /* a failed ask changes nothing */ }
    }
  }

  // Runs the current file until it lands, stops or is paused.
  async function drive() {
    const f = job.file, key = keyOf(f);
    for (;;) {
      if (job.stop) return;
      let id = localStorage.getItem(key), off = 0, r;
      if (id) {
        try {
          r = await fetch(at(id), { method: 'HEAD', cache: 'no-store' });
        } catch (e) {
          if (job.stop) return;
          if (await retry()) continue;
          return end(W.lost);
        }
        if (job.stop) return;
        if (r.status === 404 || r.status === 400) {
          localStorage.removeItem(key);
          id = null;
        } else if (!r.ok) {
          return end(W.failed);
        } else {
          off = Number(r.headers.get('Upload-Offset')) || 0;
        }
      }
      if (!id) {
        try {
          r = await fetch(here + '?upload&name=' + encodeURIComponent(f.name), {
            method: 'POST',
            headers: { 'Upload-Length': String(f.size), 'Upload-Complete': '?0' },
          });
        } catch (e) {
          return end(W.lost);
        }
        const m = /[?&]upload=([0-9a-f]{32})/.exec(r.headers.get('Location') || '');
        if (r.status !== 201 || !m) return end(await said(r));
        id = m[1];
        localStorage.setItem(key, id);
        if (job.stop) return;
      }
      job.id = id;
      const ctl = new AbortController();
      job.ctl = ctl;
      job.t0 = performance.now();
      job.off0 = off;
      draw(off);
      poll(id, ctl);
      try {
        r = await fetch(at(id), {
          method: 'PATCH',
          headers: { 'Upload-Offset': String(off), 'Upload-Complete': '?1' },
          body: f.slice(off),
          signal: ctl.signal,
        });
      } catch (e) {
        job.ctl = null;
        if (job.stop) return;
        if (await retry()) continue;
        return end(W.lost);
      }
      job.ctl = null;
      if (job.stop) return;
      if (r.status === 200) {
        localStorage.removeItem(key);
        draw(f.size);
        return next();
      }
      if (r.status === 409) continue;
      if (r.status === 404) {
        localStorage.removeItem(key);
        continue;
      }
      return end(await said(r));
    }
  }
  function run() {
    job.running = drive().finally(() => { job.running = null; });
    return job.running;
  }
  function next() {
    job.i++;
    if (job.i >= job.files.length) {
      location.reload();
      return;
    }
    start();
  }
  function start() {
    const f = job.files[job.i];
    Object.assign(job, { file: f, id: null, best: -1, retries: 0, stop: null, ctl: null });
    fname.textContent = f.name +
      (job.files.length > 1 ? ' ' + fill(W.nth, { n: job.i + 1, total: job.files.length }) : '');
    prog.value = 0;
    prow.hidden = false;
    pause.disabled = false;
    cancel.disabled = false;
    pause.classList.remove('paused');
    pause.title = W.pause;
    pause.setAttribute('aria-label', W.pause);
    say(W.starting);
    run();
  }
  function halt(stop) {
    job.stop = stop;
    if (job.ctl) job.ctl.abort();
    if (job.wake) job.wake();
    return job.running || Promise.resolve();
  }
  pause.addEventListener('click', async () => {
    if (!job || job.done) return;
    pause.disabled = true;
    if (job.stop === 'pause') {
      job.stop = null;
      pause.classList.remove('paused');
      pause.title = W.pause;
      pause.setAttribute('aria-label', W.pause);
      job.best = -1;
      say(W.starting);
      pause.disabled = false;
      run();
      return;
    }
    await halt('pause');
    pause.classList.add('paused');
    pause.title = W.resume;
    pause.setAttribute('aria-label', W.resume);
    say(W.paused);
    pause.disabled = false;
  });
  cancel.addEventListener('click', async () => {
    if (!job || job.done) return;
    pause.disabled = true;
    cancel.disabled = true;
    await halt('cancel');
    const id = localStorage.getItem(keyOf(job.file));
    if (id) fetch(at(id), { method: 'DELETE' }).catch(() => {});
    finish(W.cancelled);
  });
  input.addEventListener('change', () => {
    const files = Array.from(input.files);
    input.value = '';
    if (!files.length || (job && !job.done)) return;
    picks.forEach((p) => (p.checked = false));
    counted();
    bar.classList.add('busy');
    box.hidden = false;
    job = { files, i: 0 };
    start();
  });
})();
)JS";

void Attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  out += HtmlEscape(value);
  out += '"';
}

std::string Words(const PageWords& w) {
  base::json::Writer j;
  j.BeginObject()
      .String("selected", w.selected)
      .String("none", w.none_selected)
      .String("starting", w.starting)
      .String("failed", w.failed)
      .String("lost", w.lost)
      .String("cancelled", w.cancelled)
      .String("pause", w.pause)
      .String("resume", w.resume)
      .String("paused", w.paused)
      .String("nth", w.nth)
      .String("etaMin", w.eta_min)
      .String("etaSec", w.eta_sec)
      .EndObject();
  return j.Finish().value_or("{}");
}

// An icon button: its word is its tooltip and its accessible name.
void Button(std::string& out, std::string_view attrs, std::string_view word,
            std::string_view icon) {
  out += "<button type=\"button\" ";
  out += attrs;
  Attr(out, "title", word);
  Attr(out, "aria-label", word);
  out += '>';
  out += icon;
  out += "</button>";
}

}  // namespace

std::string RenderPage(const PageData& d) {
  const PageWords& w = d.w;
  std::string o;
  o.reserve(16384 + d.rows.size() * 600);
  o += "<!doctype html>\n<html><head><meta charset=\"utf-8\">"
       "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>";
  if (!d.device.empty()) o += HtmlEscape(d.device) + " — ";
  o += HtmlEscape(d.title) + " · Vantrel</title><link rel=\"icon\"";
  Attr(o, "href", kIcon);
  o += "><style>";
  o += kStyle;
  o += "</style></head><body><main><header><img alt=\"\"";
  Attr(o, "src", kIcon);
  o += "><h1>" + HtmlEscape(d.title) + "</h1></header><ul id=\"rows\">";
  if (d.up)
    o += "<li class=\"row up\"><div class=\"meta\"><a class=\"name\" "
         "href=\"../\">../</a></div></li>";
  for (const PageRow& r : d.rows) {
    // The address of an entry is its escaped name (a folder's with its "/").
    std::string href = base::http::PathEscape(r.dir ? r.name : r.link);
    if (r.dir) href += "/";
    const std::string shown = r.dir ? r.name + "/" : r.name;
    o += r.get ? "<li class=\"row file\" data-get>"
               : (r.dir ? "<li class=\"row dir\">" : "<li class=\"row file\">");
    if (!r.dir) {
      if (r.get) {
        o += "<a class=\"thumb\"";
        Attr(o, "href", href);
        Attr(o, "title", w.open);
        o += '>';
      } else {
        o += "<span class=\"thumb\">";
      }
      if (r.thumb) {
        o += "<img width=\"96\" height=\"96\" loading=\"lazy\" alt=\"\"";
        Attr(o, "src", href + "?thumb");
        o += '>';
      } else {
        o += kDocIcon;
      }
      o += r.get ? "</a>" : "</span>";
    }
    o += "<div class=\"meta\">";
    if (r.dir || r.get) {
      o += "<a class=\"name\"";
      Attr(o, "href", href);
    } else {
      o += "<span class=\"name\"";
    }
    Attr(o, "title", shown);
    o += '>' + HtmlEscape(shown) + (r.dir || r.get ? "</a>" : "</span>");
    o += "<span class=\"size\">" + HtmlEscape(r.size) + "</span></div>";
    if (r.get) {
      o += "<a class=\"dl\" download";
      Attr(o, "href", href + "?download");
      Attr(o, "title", w.download);
      Attr(o, "aria-label", w.download);
      o += '>';
      o += kDownIcon;
      o += "</a><input type=\"checkbox\" class=\"pick\"";
      Attr(o, "value", href);
      Attr(o, "aria-label", w.select + ": " + r.name);
      o += '>';
    }
    o += "</li>";
  }
  if (d.rows.empty()) {
    o += "<li class=\"row empty\">" + HtmlEscape(d.empty.empty() ? w.empty : d.empty) + "</li>";
  }
  o += "</ul><div id=\"bar\"><span id=\"count\" class=\"js-only ctl\"></span>";
  std::string dl_attrs = "id=\"dlsel\" class=\"btn js-only ctl\" disabled";
  Button(o, dl_attrs, w.download, kDownIcon);
  if (d.upload) {
    o += "<form id=\"up\" class=\"ctl\" method=\"post\" enctype=\"multipart/form-data\" "
         "action=\"./\"><label class=\"btn no-js\"";
    Attr(o, "title", w.select);
    Attr(o, "aria-label", w.select);
    o += '>';
    o += kDocIcon;
    o += "<input type=\"file\" name=\"file\" id=\"files\" multiple></label>"
         "<button type=\"submit\" class=\"btn fill no-js\"";
    Attr(o, "title", w.send);
    Attr(o, "aria-label", w.send);
    o += '>';
    o += kUpIcon;
    o += "</button>";
    Button(o, "id=\"pick\" class=\"btn js-only\"", w.send, kUpIcon);
    o += "</form><div id=\"sending\" hidden><div id=\"fname\"></div>"
         "<div class=\"prow\" id=\"prow\"><progress id=\"prog\" max=\"1\" value=\"0\"></progress>";
    Button(o, "id=\"pause\" class=\"btn\"", w.pause, kPauseIcon);
    Button(o, "id=\"cancel\" class=\"btn\"", w.cancel, kCrossIcon);
    o += "</div><div id=\"status\" role=\"status\"></div></div>";
  }
  o += "</div></main><script type=\"application/json\" id=\"words\">" + Words(w) +
       "</script><script>";
  o += kScript;
  o += "</script></body></html>\n";
  return o;
}

}  // namespace vantrel::fileshost
