// The terminal-session methods: each reads its positional parameters one by one, finds the
// session in the manager or this window's view of it, calls the session or the view, and answers.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "base/filepath.h"
#include "base/format.h"
#include "base/proc/proc.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/gui/sess/log.h"
#include "internal/sesshost/conn.h"
#include "internal/sesshost/home.h"

namespace vantrel::sesshost {

namespace {

namespace json = base::json;
using sess::internal::Log;
using Value = base::Result<sessrpc::Value>;

// Each parameter is decoded on its own, as the JSON reader decodes one value into the wanted
// type: null leaves the zero value, a value of another kind is its type error.
base::Result<json::OrderedJson> ParseOne(const std::string& raw) { return json::ParseOrdered(raw); }

base::Error KindError(const json::OrderedJson& v, std::string_view type, const std::string& raw) {
  std::string kind = json::KindName(v);
  if (v.is_number()) kind = "number " + std::string(base::text::TrimSpace(raw));
  return base::MakeError<json::UnmarshalTypeError>(std::move(kind), std::string(type), "");
}

base::Result<std::string> Str(const std::string& raw) {
  auto v = ParseOne(raw);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "string", ""));
  }
  return v->get<std::string>();
}

base::Result<int64_t> Int(const std::string& raw) {
  auto v = ParseOne(raw);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return int64_t{0};
  if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
    return v->get<int64_t>();
  }
  if (v->is_number()) return base::Fail(KindError(*v, "int", raw));
  return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "int", ""));
}

base::Result<bool> Bool(const std::string& raw) {
  auto v = ParseOne(raw);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return false;
  if (!v->is_boolean()) {
    return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(*v), "bool", ""));
  }
  return v->get<bool>();
}

int Clamp(int64_t n) { return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)); }

sessrpc::Value Null() { return sessrpc::Value{json::OrderedJson()}; }
sessrpc::Value RawValue(std::string text) {
  return sessrpc::Value{sessrpc::RawJSON{std::move(text)}};
}

struct WatchArg {
  std::string sid;
  int64_t cols = 0;
  int64_t rows = 0;
  int64_t margin = 0;
};

base::Result<std::vector<WatchArg>> WatchList(const std::string& raw) {
  auto v = ParseOne(raw);
  if (!v) return base::Fail(v.error());
  std::vector<WatchArg> out;
  if (v->is_null()) return out;
  if (!v->is_array()) {
    return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(*v),
                                                                "[]sesshost.sessWatchArg", ""));
  }
  for (const json::OrderedJson& e : *v) {
    WatchArg a;
    if (e.is_null()) {
      out.push_back(a);
      continue;
    }
    if (!e.is_object()) {
      return base::Fail(base::MakeError<json::UnmarshalTypeError>(json::KindName(e),
                                                                  "sesshost.sessWatchArg", ""));
    }
    if (base::Error err = json::Get(e, "sid", &a.sid)) return base::Fail(err);
    if (base::Error err = json::Get(e, "cols", &a.cols)) return base::Fail(err);
    if (base::Error err = json::Get(e, "rows", &a.rows)) return base::Fail(err);
    if (base::Error err = json::Get(e, "margin", &a.margin)) return base::Fail(err);
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

// --- Opening
// ---------------------------------------------------------------------------------------

Value Conn::Open(const Params& p) {
  std::string dir, kind;
  int64_t cols = 0, rows = 0;
  if (!p.empty()) {
    base::Result<json::OrderedJson> rec = json::ParseRecord(p[0], "sesshost.sessOpenArgs");
    base::Error err = rec ? base::Error() : rec.error();
    if (!err) err = json::Get(*rec, "dir", &dir);
    if (!err) err = json::Get(*rec, "cols", &cols);
    if (!err) err = json::Get(*rec, "rows", &rows);
    if (!err) err = json::Get(*rec, "kind", &kind);
    if (err) return base::Fail(base::Errorf("sess.open: 인자를 못 읽었다: %w", err));
  }
  if (cols < 1 || rows < 1) {
    return base::Fail(
        base::Errorf("sess.open: 격자 크기가 %dx%d 다 — 화면이 먼저 재야 한다", cols, rows));
  }
  sess::Options o{.dir = dir, .cols = Clamp(cols), .rows = Clamp(rows)};
  if (kind == "claude") {
    base::Result<std::string> found = FindClaude();
    if (!found) return base::Fail(found.error());
    o.cmd = *found;
    o.args = {"--dangerously-load-development-channels", "server:vantrel"};
    o.then_shell = true;
  } else if (!kind.empty() && kind != "shell") {
    return base::Fail(base::Errorf("sess.open: kind %q 를 모른다 (shell · claude)", kind));
  }
  base::Result<std::shared_ptr<sess::Session>> s = h_->Manager()->Open(o);
  if (!s) return base::Fail(s.error());
  const sess::Info info = (*s)->Info();
  if (kind.empty()) return RawValue(sess::InfoJSON(info));
  // The record's members with "kind" added at the top level.
  std::string text = sess::InfoJSON(info);
  text.pop_back();
  text += ",\"kind\":" + json::Quote(kind) + "}";
  return RawValue(std::move(text));
}

// --- Watching
// --------------------------------------------------------------------------------------

Value Conn::Watch(const Params& p) {
  std::vector<WatchArg> list;
  if (!p.empty()) {
    auto got = WatchList(p[0]);
    if (!got) return base::Fail(base::Errorf("sess.watch: 목록이 아니다: %w", got.error()));
    list = std::move(*got);
  }
  const std::shared_ptr<sess::Manager> m = h_->Manager();
  struct Req {
    WatchArg a;
    std::shared_ptr<sess::Session> s;
  };
  std::vector<Req> reqs;
  for (WatchArg& a : list) {
    if (a.sid.empty()) continue;
    if (std::any_of(reqs.begin(), reqs.end(), [&](const Req& r) { return r.a.sid == a.sid; })) {
      continue;
    }
    std::shared_ptr<sess::Session> s = m->Get(a.sid);
    if (!s) return base::Fail(base::Errorf("sess.watch: %q 를 모른다", a.sid));
    reqs.push_back(Req{std::move(a), std::move(s)});
  }

  std::vector<Watched> dropped;
  {
    std::lock_guard lk(mu_);
    for (auto it = views_.begin(); it != views_.end();) {
      const bool named =
          std::any_of(reqs.begin(), reqs.end(), [&](const Req& r) { return r.a.sid == it->first; });
      if (named) {
        ++it;
        continue;
      }
      dropped.push_back(std::move(it->second));
      it = views_.erase(it);
    }
  }
  for (Watched& w : dropped) {
    w.stop->Raise();
    w.v->Close();
  }

  std::string answer = "[";
  for (const Req& r : reqs) {
    const int cols = Clamp(r.a.cols), rows = Clamp(r.a.rows), margin = Clamp(r.a.margin);
    std::shared_ptr<sess::View> v = ViewOf(r.a.sid);
    if (v) {
      if (cols > 0 && rows > 0) v->ResizeMargin(cols, rows, margin);
    } else {
      if (guest_) {
        base::Result<std::shared_ptr<sess::View>> gv = r.s->NewGuestView(cols, rows);
        if (!gv) return base::Fail(base::Errorf("sess.watch: %s: %w", r.a.sid, gv.error()));
        v = std::move(*gv);
      } else {
        v = r.s->NewViewMargin(cols, rows, margin);
      }
      auto stop = std::make_shared<base::Signal>();
      {
        std::lock_guard lk(mu_);
        views_[r.a.sid] = Watched{v, stop};
      }
      h_->Spawn("sess frames", [self = shared_from_this(), sid = r.a.sid, v, stop] {
        self->FramePump(sid, v, stop);
      });
    }
    if (answer.size() > 1) answer += ',';
    answer += SnapOf(r.a.sid, *v);
  }
  answer += ']';
  return RawValue(std::move(answer));
}

// --- The window's own views
// ------------------------------------------------------------------------

Value Conn::Pan(const Params& p) {
  if (p.size() < 2) return base::Fail(base::Errorf("sess.pan: 어느 세션을 몇 줄 미는지가 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.pan: 세션이 문자열이 아니다: %w", sid.error()));
  auto lines = Int(p[1]);
  if (!lines) return base::Fail(base::Errorf("sess.pan: 줄 수가 정수가 아니다: %w", lines.error()));
  std::shared_ptr<sess::View> v = ViewOf(*sid);
  if (!v) return base::Fail(base::Errorf("sess.pan: 이 창은 %q 를 안 보고 있다", *sid));
  v->Pan(*lines);
  PushFrame(*sid, v);
  return Null();
}

Value Conn::Scrollback(const Params& p) {
  if (p.size() < 2) {
    return base::Fail(base::Errorf("sess.scrollback: 어느 세션의 몇 구간인지가 없다"));
  }
  auto sid = Str(p[0]);
  if (!sid) {
    return base::Fail(base::Errorf("sess.scrollback: 세션이 문자열이 아니다: %w", sid.error()));
  }
  auto back = Int(p[1]);
  if (!back) {
    return base::Fail(base::Errorf("sess.scrollback: 구간 수가 정수가 아니다: %w", back.error()));
  }
  std::shared_ptr<sess::View> v = ViewOf(*sid);
  if (!v) return base::Fail(base::Errorf("sess.scrollback: 이 창은 %q 를 안 보고 있다", *sid));
  return RawValue(sess::ScrollJSON(v->Scroll(*back)));
}

// --- The session itself
// ----------------------------------------------------------------------------

Value Conn::Raw(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.raw: 어느 세션인지가 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.raw: 세션이 문자열이 아니다: %w", sid.error()));
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.raw: 세션 %q 가 없다", *sid));
  return RawValue(sess::RawDumpJSON(s->Dump()));
}

Value Conn::Key(const Params& p) {
  if (p.size() < 2) return base::Fail(base::Errorf("sess.key: 어느 세션에 무엇을 칠지가 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.key: 세션이 문자열이 아니다: %w", sid.error()));
  auto text = Str(p[1]);
  if (!text) return base::Fail(base::Errorf("sess.key: 친 것이 문자열이 아니다: %w", text.error()));
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.key: %q 를 모른다", *sid));
  if (base::Error err = s->Key(*text)) return base::Fail(err);
  return Null();
}

Value Conn::KeyPress(const Params& p) {
  if (p.size() < 2) {
    return base::Fail(base::Errorf("sess.keypress: 어느 세션에 무슨 키인지가 없다"));
  }
  auto sid = Str(p[0]);
  if (!sid) {
    return base::Fail(base::Errorf("sess.keypress: 세션이 문자열이 아니다: %w", sid.error()));
  }
  base::Result<sess::KeyPress> k = sess::ParseKeyPress(p[1]);
  if (!k) return base::Fail(base::Errorf("sess.keypress: 키를 못 읽었다: %w", k.error()));
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.keypress: %q 를 모른다", *sid));
  if (base::Error err = s->KeyPress(*k)) return base::Fail(err);
  return Null();
}

Value Conn::Mouse(const Params& p) {
  if (p.size() < 2) {
    return base::Fail(base::Errorf("sess.mouse: 어느 세션에 무슨 몸짓인지가 없다"));
  }
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.mouse: 세션이 문자열이 아니다: %w", sid.error()));
  base::Result<sess::MousePress> m = sess::ParseMousePress(p[1]);
  if (!m) return base::Fail(base::Errorf("sess.mouse: 몸짓을 못 읽었다: %w", m.error()));
  if (std::shared_ptr<sess::View> v = ViewOf(*sid)) {
    v->Mouse(*m);
    return Null();
  }
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.mouse: %q 를 모른다", *sid));
  s->Mouse(*m);
  return Null();
}

Value Conn::Paste(const Params& p) {
  if (p.size() < 2) return base::Fail(base::Errorf("sess.paste: 어느 세션에 무엇을 붙일지가 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.paste: 세션이 문자열이 아니다: %w", sid.error()));
  auto text = Str(p[1]);
  if (!text) {
    return base::Fail(base::Errorf("sess.paste: 붙일 것이 문자열이 아니다: %w", text.error()));
  }
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.paste: %q 를 모른다", *sid));
  s->Paste(*text);
  return Null();
}

Value Conn::ClearBuf(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.clearbuf: 어느 세션인지가 없다"));
  auto sid = Str(p[0]);
  if (!sid) {
    return base::Fail(base::Errorf("sess.clearbuf: 세션이 문자열이 아니다: %w", sid.error()));
  }
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.clearbuf: %q 를 모른다", *sid));
  if (base::Error err = s->ClearBuffer()) return base::Fail(err);
  return Null();
}

Value Conn::Rename(const Params& p) {
  if (p.size() < 2) return base::Fail(base::Errorf("sess.rename: 세션과 이름이 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.rename: 세션이 문자열이 아니다: %w", sid.error()));
  auto name = Str(p[1]);
  if (!name) {
    return base::Fail(base::Errorf("sess.rename: 이름이 문자열이 아니다: %w", name.error()));
  }
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.rename: %q 를 모른다", *sid));
  s->SetLabel(*name);
  return Null();
}

Value Conn::Resize(const Params& p) {
  if (p.size() < 3) return base::Fail(base::Errorf("sess.resize: 세션과 크기가 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.resize: 세션이 문자열이 아니다: %w", sid.error()));
  const int cols = Clamp(Int(p[1]).value_or(0));
  const int rows = Clamp(Int(p[2]).value_or(0));
  const int margin = p.size() > 3 ? Clamp(Int(p[3]).value_or(0)) : 0;
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.resize: %q 를 모른다", *sid));
  std::shared_ptr<sess::View> v = ViewOf(*sid);
  if (v && v->Session() == s && v->ResizeMargin(cols, rows, margin)) PushFrame(*sid, v);
  return Null();
}

Value Conn::CloseSess(const Params& p) {
  if (p.empty()) return base::Fail(base::Errorf("sess.close: 어느 세션인지가 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.close: 세션이 문자열이 아니다: %w", sid.error()));
  bool idle_only = false;
  if (p.size() > 1) {
    auto b = Bool(p[1]);
    if (!b) {
      return base::Fail(base::Errorf("sess.close: idleOnly 가 참거짓이 아니다: %w", b.error()));
    }
    idle_only = *b;
  }
  if (idle_only) {
    auto [closed, err] = h_->Manager()->CloseIfIdle(*sid);
    if (err) return base::Fail(err);
    return sessrpc::Value{json::OrderedJson{{"closed", closed}}};
  }
  if (base::Error err = h_->Manager()->Close(*sid)) return base::Fail(err);
  return Null();
}

Value Conn::Layout(const Params& p) {
  const std::shared_ptr<sess::Manager> m = h_->Manager();
  if (!p.empty()) {
    auto layout = Str(p[0]);
    if (!layout) {
      return base::Fail(base::Errorf("sess.layout: 형상이 문자열이 아니다: %w", layout.error()));
    }
    m->SetLayout(*layout);
  }
  return sessrpc::Value{json::OrderedJson{{"v", m->Layout()}}};
}

Value Conn::List(const Params&) {
  const std::shared_ptr<sess::Manager> m = h_->Manager();
  std::vector<sess::Info> list = m->List();
  if (guest_) {
    std::erase_if(list, [&](const sess::Info& i) {
      std::shared_ptr<sess::Session> s = m->Get(i.id);
      return !s || !s->GuestOK();
    });
  }
  std::stable_sort(list.begin(), list.end(), [](const sess::Info& a, const sess::Info& b) {
    return SeqOf(a.id) < SeqOf(b.id);
  });
  Log("sess.list: answered %d session(s)", list.size());
  json::Writer w;
  w.BeginArray();
  for (const sess::Info& i : list) sess::WriteInfo(w, i);
  w.EndArray();
  base::Result<std::string> text = w.Finish();
  if (!text) return base::Fail(text.error());
  return RawValue(std::move(*text));
}

Value Conn::Share(const Params& p) {
  if (p.size() < 2) return base::Fail(base::Errorf("sess.share: 세션과 켬/끔이 없다"));
  auto sid = Str(p[0]);
  if (!sid) return base::Fail(base::Errorf("sess.share: 세션이 문자열이 아니다: %w", sid.error()));
  auto on = Bool(p[1]);
  if (!on) return base::Fail(base::Errorf("sess.share: 켬/끔이 참거짓이 아니다: %w", on.error()));
  std::shared_ptr<sess::Session> s = h_->Manager()->Get(*sid);
  if (!s) return base::Fail(base::Errorf("sess.share: %q 를 모른다", *sid));
  s->SetShared(*on);
  return RawValue(sess::InfoJSON(s->Info()));
}

}  // namespace vantrel::sesshost
