#include "internal/gui/rpc.h"

#include <unistd.h>

#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/gui/log.h"

namespace vantrel::gui {

namespace {

// Go's struct decoding matches member names without regard to case.
bool sameKey(std::string_view a, std::string_view b) {
  return base::text::ToLower(a) == base::text::ToLower(b);
}

methodTables& processTables() {
  static methodTables* t = new methodTables;
  return *t;
}

// Methods whose params carry a password.
bool carriesPassword(std::string_view method) {
  return method == "daemon.login" || method == "daemon.addAccount" ||
         method == "daemon.changePassword";
}

constexpr std::string_view kHidden = "(가림)";

// Replaces every member named like a password, at any depth.
void hidePasswords(base::json::OrderedJson& v) {
  if (v.is_object()) {
    for (auto& [k, member] : v.items()) {
      if (base::text::ToLower(k).find("password") != std::string::npos) {
        member = std::string(kHidden);
      } else {
        hidePasswords(member);
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) hidePasswords(e);
  }
}

}  // namespace

namespace {

// The value, when it parses and is of the kind `is` accepts (null gives `zero`).
template <typename T, typename Is, typename Get>
base::Result<T> param(std::string_view raw, T zero, std::string_view type, Is is, Get get) {
  auto v = base::json::Parse(raw);
  if (!v) return base::Fail(v.error());
  if (v->is_null()) return zero;
  if (!is(*v)) {
    return base::Fail(base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*v),
                                                                      std::string(type), ""));
  }
  return get(*v);
}

}  // namespace

base::Result<std::string> stringParam(std::string_view raw) {
  return param<std::string>(
      raw, "", "string", [](const auto& v) { return v.is_string(); },
      [](const auto& v) { return v.template get<std::string>(); });
}

base::Result<bool> boolParam(std::string_view raw) {
  return param<bool>(
      raw, false, "bool", [](const auto& v) { return v.is_boolean(); },
      [](const auto& v) { return v.template get<bool>(); });
}

base::Result<int64_t> intParam(std::string_view raw) {
  return param<int64_t>(
      raw, 0, "int64", [](const auto& v) { return v.is_number_integer(); },
      [](const auto& v) { return v.template get<int64_t>(); });
}

base::Result<std::vector<std::string>> stringsParam(std::string_view raw) {
  return param<std::vector<std::string>>(
      raw, {}, "[]string",
      [](const auto& v) {
        if (!v.is_array()) return false;
        for (const auto& e : v) {
          if (!e.is_string()) return false;
        }
        return true;
      },
      [](const auto& v) {
        std::vector<std::string> out;
        for (const auto& e : v) out.push_back(e.template get<std::string>());
        return out;
      });
}

base::Result<rpcRequest> decodeRequest(std::string_view text) {
  auto members = base::json::RawMembers(text);
  if (!members) return base::Fail(members.error());
  rpcRequest r;
  std::optional<std::string_view> params;
  for (const auto& [name, raw] : *members) {
    if (sameKey(name, "id")) {
      auto v = base::json::Parse(raw);
      if (!v) return base::Fail(v.error());
      if (v->is_null()) continue;
      if (!v->is_number_integer()) {
        return base::Fail(base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*v),
                                                                         "int64", "id"));
      }
      r.ID = v->is_number_unsigned() ? static_cast<int64_t>(v->get<uint64_t>()) : v->get<int64_t>();
    } else if (sameKey(name, "method")) {
      auto v = base::json::Parse(raw);
      if (!v) return base::Fail(v.error());
      if (v->is_null()) continue;
      if (!v->is_string()) {
        return base::Fail(base::MakeError<base::json::UnmarshalTypeError>(base::json::KindName(*v),
                                                                         "string", "method"));
      }
      r.Method = v->get<std::string>();
    } else if (sameKey(name, "params")) {
      params = raw;
    }
  }
  if (params) {
    auto elems = base::json::RawElements(*params);
    if (!elems) return base::Fail(elems.error());
    for (std::string_view e : *elems) r.Params.emplace_back(e);
  }
  return r;
}

std::string methodOf(std::string_view text) {
  auto r = decodeRequest(text);
  return r ? r->Method : std::string();
}

base::Error mergeAreas(methodTables& t, const std::vector<methodArea>& areas) {
  for (const methodArea& area : areas) {
    for (const auto& [name, handler] : area) {
      if (!t.rpcMethods.emplace(name, handler).second) {
        return base::NewError("rpc: 메서드 이름이 겹친다 — " + name);
      }
    }
  }
  return {};
}

const methodTables& tables() { return processTables(); }

void installTables(const std::vector<methodArea>& areas,
                   std::vector<std::pair<std::string, startHandler>> ordered,
                   std::set<std::string, std::less<>> ui_thread) {
  methodTables& t = processTables();
  base::Error err = mergeAreas(t, areas);
  for (auto& [name, start] : ordered) {
    if (err) break;
    if (!t.rpcOrdered.emplace(name, std::move(start)).second) {
      err = base::NewError("rpc: 메서드 이름이 겹친다 — " + name);
    }
  }
  if (err) {
    // A program built with two areas claiming one name is broken: it stops before any window.
    Logf("%s", err.Message());
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    std::fflush(stderr);
    _exit(1);
  }
  t.uiThreadMethods = std::move(ui_thread);
}

std::string rpcResolve(int64_t id, std::string_view result_json) {
  return base::Sprintf("window.__vlResolve(%d, %s)", id, result_json);
}

std::string rpcReject(int64_t id, const base::Error& err) {
  return base::Sprintf("window.__vlReject(%d, %s)", id, base::json::Quote(err.Message()));
}

std::string answerScript(int64_t id, const rpcAnswer& answer) {
  if (!answer) return rpcReject(id, answer.error());
  base::json::Writer w;
  w.Reserve(answer->size() + 16);
  w.Raw(answer->empty() ? std::string_view("null") : std::string_view(*answer));
  base::Result<std::string> text = w.Finish();
  if (!text) return rpcReject(id, base::Errorf("답을 JSON 으로 못 만들었다: %w", text.error()));
  return rpcResolve(id, *text);
}

std::string eventJS(std::string_view name, std::string_view payload_json, std::string_view device) {
  base::json::Writer w;
  w.Raw(payload_json.empty() ? std::string_view("null") : payload_json);
  std::string payload =
      w.Finish().value_or(base::json::Quote("(답을 JSON 으로 못 만들었다)"));
  if (device.empty()) {
    return base::Sprintf("window.__vlEvent&&window.__vlEvent(%s,%s)", base::json::Quote(name),
                         payload);
  }
  return base::Sprintf("window.__vlEvent&&window.__vlEvent(%s,%s,%s)", base::json::Quote(name),
                       payload, base::json::Quote(device));
}

std::string dispatch(std::string_view text, const rpcWin& win, const methodTables& t) {
  base::Result<rpcRequest> req = decodeRequest(text);
  if (!req || req->ID == 0) return {};
  auto it = t.rpcMethods.find(req->Method);
  if (it == t.rpcMethods.end()) {
    return rpcReject(req->ID, base::Errorf("모르는 메서드: %s", req->Method));
  }
  return answerScript(req->ID, it->second(win, req->Params));
}

void rpcQueue::push(std::string script) {
  std::lock_guard lk(mu_);
  out_.push_back(std::move(script));
}

std::vector<std::string> rpcQueue::drain() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  out.swap(out_);
  return out;
}

void inputLane::run(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(fn));
    if (running_) return;
    running_ = true;
  }
  base::Go("gui input lane", [self = shared_from_this()] { self->drain(); });
}

void inputLane::drain() {
  while (true) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu_);
      if (q_.empty()) {
        running_ = false;
        return;
      }
      fn = std::move(q_.front());
      q_.pop_front();
    }
    fn();
  }
}

bool dispatchOrdered(std::string_view text, const std::shared_ptr<inputLane>& lane,
                     std::function<void(std::string)> reply, const rpcWin& win,
                     const methodTables& t) {
  base::Result<rpcRequest> req = decodeRequest(text);
  if (!req || req->ID == 0) return false;
  auto it = t.rpcOrdered.find(req->Method);
  if (it == t.rpcOrdered.end()) return false;
  const startHandler* start = &it->second;
  lane->run([start, id = req->ID, params = std::move(req->Params), win, reply] {
    base::Result<waitFunc> wait = (*start)(win, params);
    if (!wait) {
      reply(rpcReject(id, wait.error()));
      return;
    }
    base::Go("gui ordered answer",
             [id, wait = std::move(*wait), reply] { reply(answerScript(id, wait())); });
  });
  return true;
}

std::optional<std::string> nulReport(std::string_view script) {
  const size_t first = script.find('\0');
  if (first == std::string_view::npos) return std::nullopt;
  size_t n = 0;
  for (char c : script) n += c == '\0';
  const size_t from = first >= 40 ? first - 40 : 0;
  const std::string_view around = script.substr(from, std::min(script.size(), first + 41) - from);
  return base::Sprintf(
      "gui: NUL 이 든 스크립트를 버렸다(창을 끄는 대신) — 길이 %d · NUL %d개 · 첫 NUL @%d · 머리 %q "
      "· 둘레 %q",
      script.size(), n, first, std::string(script.substr(0, 120)), std::string(around));
}

std::string redactForLog(std::string_view text) {
  auto v = base::json::ParseOrdered(text);
  if (!v) {
    // Not JSON: nothing of what follows the params may be quoted.
    const size_t at = text.find("params");
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, at)) + std::string(kHidden);
  }
  if (v->is_object()) {
    for (auto& [k, member] : v->items()) {
      if (!sameKey(k, "method") || !member.is_string()) continue;
      if (!carriesPassword(member.get<std::string>())) continue;
      for (auto& [pk, pv] : v->items()) {
        if (sameKey(pk, "params")) pv = std::string(kHidden);
      }
    }
  }
  hidePasswords(*v);
  return v->dump();
}

std::string newSecret() { return base::RandomHex(16); }

std::optional<std::string_view> unseal(std::string_view text, std::string_view secret) {
  if (secret.empty() || text.size() <= secret.size() || text[secret.size()] != '\n') {
    return std::nullopt;
  }
  unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(text[i] ^ secret[i]);
  }
  if (diff != 0) return std::nullopt;
  return text.substr(secret.size() + 1);
}

std::string bridgeScript(std::string_view secret) {
  // Runs before the page's own scripts, in the top frame of our own pages only. The secret and
  // the message handler live in this closure: a frame that posts to the handler by itself
  // cannot produce them.
  return base::Sprintf(
      R"JS((function(){
var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers.vantrel;
if(!h||location.protocol!=="vantrel:"||window!==window.top)return;
var secret=%s,post=h.postMessage.bind(h),seq=0,waiting=new Map();
function settle(id,ok,v){var w=waiting.get(id);if(!w)return;waiting.delete(id);if(ok)w.resolve(v);else w.reject(new Error(v));}
window.__vlResolve=function(id,v){settle(id,true,v);};
window.__vlReject=function(id,m){settle(id,false,m);};
window.vantrel=function(method){
var params=Array.prototype.slice.call(arguments,1),id=++seq;
return new Promise(function(resolve,reject){
waiting.set(id,{resolve:resolve,reject:reject});
try{post(secret+"\n"+JSON.stringify({id:id,method:method,params:params}));}
catch(e){waiting.delete(id);reject(e);}});};
window.vantrelDropPaths=function(files){
var id=++seq;
return new Promise(function(resolve,reject){
waiting.set(id,{resolve:resolve,reject:reject});
try{post(secret+"\n"+JSON.stringify({drop:id}));}
catch(e){waiting.delete(id);reject(e);}});};
window.vantrelBridge=true;
})();)JS",
      base::json::Quote(secret));
}

}  // namespace vantrel::gui
