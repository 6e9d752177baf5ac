#include "internal/gui/sess/manager.h"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "internal/gui/sess/log.h"

namespace vantrel::sess {

namespace {

std::string HomeDir() {
  if (const char* home = ::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(static_cast<size_t>(size > 0 ? size : 16384));
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return "";
  }
  return found->pw_dir;
}

// A size a window or a caller asked for: below 1 the default, above the bound the bound.
int GridSide(int v, int def) { return v < 1 ? def : std::min(v, kMaxGrid); }

}  // namespace

std::shared_ptr<Manager> Manager::New() { return New(Deps{}); }

std::shared_ptr<Manager> Manager::New(Deps deps) {
  return std::make_shared<Manager>(Private{}, std::move(deps));
}

Manager::Manager(Private, Deps deps)
    : clock_(deps.clock != nullptr ? *deps.clock : base::RealClock()),
      start_(deps.start ? std::move(deps.start) : StartFn(pty::Start)),
      adopt_(deps.adopt ? std::move(deps.adopt) : AdoptFn(pty::Adopt)) {}

int64_t Manager::RawCap() const {
  const int64_t cap = raw_cap_.load();
  return cap > 0 ? cap : kDefaultRawCap;
}

int64_t Manager::ScrollChunk() const {
  const int64_t chunk = scroll_chunk_.load();
  return chunk > 0 ? chunk : kDefaultScrollChunk;
}

base::Result<std::shared_ptr<Session>> Manager::Open(const Options& o) {
  const std::string dir = o.dir.empty() ? HomeDir() : o.dir;
  const int cols = GridSide(o.cols, 80);
  const int rows = GridSide(o.rows, 24);
  auto p = start_(pty::Config{o.cmd, o.args, dir, {}, cols, rows, o.then_shell});
  if (!p) return base::Fail(p.error());

  int64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++seq_;
  }
  const std::string id = base::Sprintf("s%d", n);
  auto s =
      std::make_shared<Session>(Session::Private{}, id, base::Sprintf("셸 %d", n), weak_from_this(),
                                std::move(*p), clock_, cols, rows, dir, raw_cap_.load());
  s->Wire();
  s->WatchClip();
  internal::Log("sess: opened sid=%s %dx%d dir=%s", id, cols, rows, dir);
  {
    std::lock_guard lock(mu_);
    by_id_[id] = s;
  }
  Tell(id, false, "born");
  s->Start(std::nullopt);
  return s;
}

std::shared_ptr<Session> Manager::Get(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

std::vector<sess::Info> Manager::List() const {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    all.reserve(by_id_.size());
    for (const auto& [_, s] : by_id_) all.push_back(s);
  }
  std::vector<sess::Info> out;
  out.reserve(all.size());
  for (const auto& s : all) out.push_back(s->Info());
  return out;
}

base::Error Manager::Close(std::string_view id) {
  std::shared_ptr<Session> s = Get(id);
  if (!s) {
    internal::Log("sess: close asked for an unknown sid=%s", std::string(id));
    return base::Errorf("sess: %q 를 모른다", std::string(id));
  }
  internal::Log("sess: close asked sid=%s", s->ID());
  return s->pty_->Close();
}

std::pair<bool, base::Error> Manager::CloseIfIdle(std::string_view id) {
  std::shared_ptr<Session> s = Get(id);
  if (!s) {
    internal::Log("sess: close(idle) asked for an unknown sid=%s", std::string(id));
    return {false, base::Errorf("sess: %q 를 모른다", std::string(id))};
  }
  if (const std::string busy = s->pty_->Foreground(); !busy.empty()) {
    internal::Log("sess: close(idle) refused sid=%s busy=%s", s->ID(), busy);
    return {false, {}};
  }
  internal::Log("sess: close asked sid=%s (idle)", s->ID());
  return {true, s->pty_->Close()};
}

void Manager::CloseAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    std::lock_guard lock(mu_);
    for (const auto& [_, s] : by_id_) all.push_back(s);
  }
  internal::Log("sess: closing all (%d)", all.size());
  for (const auto& s : all) (void)s->pty_->Close();  // always succeeds
}

std::string Manager::Layout() const {
  std::lock_guard lock(mu_);
  return layout_;
}

void Manager::SetLayout(std::string layout) {
  std::lock_guard lock(mu_);
  layout_ = std::move(layout);
}

Manager::Subscription Manager::Changes() {
  auto ch = std::make_shared<base::Chan<Change>>(kChangeQueue);
  int64_t n;
  {
    std::lock_guard lock(mu_);
    n = ++sub_seq_;
    subs_[n] = ch;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  auto cancel = [weak, n, ch] {
    if (auto m = weak.lock()) {
      std::lock_guard lock(m->mu_);
      m->subs_.erase(n);
    }
    ch->Close();
  };
  return Subscription{std::move(ch), std::move(cancel)};
}

std::pair<int, int> Manager::EmitLocked(const std::string& sid, bool gone) {
  int drops = 0;
  for (const auto& [_, ch] : subs_) {
    if (!ch->TrySend(Change{sid, gone})) ++drops;
  }
  return {static_cast<int>(subs_.size()), drops};
}

void Manager::Tell(const std::string& sid, bool gone, std::string_view reason) {
  int drops;
  {
    std::lock_guard lock(mu_);
    drops = EmitLocked(sid, gone).second;
  }
  if (drops > 0) {
    internal::Log("sess: %s sid=%s - dropped by %d window(s)", std::string(reason), sid, drops);
  }
}

void Manager::Remove(const std::string& id) {
  std::pair<int, int> told;
  {
    std::lock_guard lock(mu_);
    by_id_.erase(id);
    told = EmitLocked(id, true);
  }
  internal::Log("sess: gone sid=%s - told %d window(s), dropped %d", id, told.first, told.second);
}

}  // namespace vantrel::sess
