#include "internal/daemon/l3/ask.h"

#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"

namespace vantrel::l3 {

namespace net = base::net;

namespace {

bool AskNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

bool Blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Writes a line in pieces of at most one data-channel message.
base::Error WriteLine(proxy::Stream& s, std::string_view line) {
  while (!line.empty()) {
    const std::string_view piece = line.substr(0, proxy::kMaxMessage);
    auto n = s.Write(piece);
    if (!n) return n.error();
    line.remove_prefix(piece.size());
  }
  return {};
}

// The text cut to at most n bytes, never inside a UTF-8 sequence.
std::string_view CutText(std::string_view text, size_t n) {
  if (text.size() <= n) return text;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xc0) == 0x80) --n;
  return text.substr(0, n);
}

std::string FailLine(std::string message) {
  for (char& c : message) {
    if (c == '\n') c = ' ';
  }
  std::string line = "fail ";
  line += CutText(message, kMaxAskLine - line.size() - 1);
  line += '\n';
  return line;
}

// The reply to a finished lookup, line feed included, never longer than kMaxAskLine.
std::string ReplyLine(const base::Result<Addrs>& found) {
  if (!found) {
    if (base::Is(found.error(), net::kErrNoSuchHost)) return "nx\n";
    return FailLine(found.error().Message());
  }
  std::string line = "ok";
  for (const net::IP& ip : *found) {
    const std::string text = ip.Is4In6() ? ip.Unmap().String() : ip.String();
    if (line.size() + 1 + text.size() + 1 > kMaxAskLine) break;
    line += ' ';
    line += text;
  }
  line += '\n';
  return line;
}

// Runs the lookup on a task of its own, so that a lookup that does not heed its context still
// ends the wait at the limit; its late answer is dropped.
base::Result<Addrs> LookupWithin(const LookupFunc& lookup, const std::string& name,
                                 base::Clock& clock) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kAskLimit, clock);
  auto answer = base::MakeChan<base::Result<Addrs>>(1);
  base::Go("resolve door lookup", [lookup, ctx, name, answer] {
    base::Result<Addrs> r = base::Fail(base::NewError("the lookup crashed"));
    try {
      r = lookup(ctx, name);
    } catch (const std::exception& e) {
      r = base::Fail(base::Errorf("the lookup crashed: %s", e.what()));
    }
    answer->TrySend(std::move(r));
  });
  std::optional<base::Result<Addrs>> got;
  base::Select({base::OnRecv(answer, got), base::OnDone(ctx)});
  if (!got) got = answer->TryRecv();  // an answer that came with the limit still counts
  cancel();
  if (!got) return base::Fail(ctx.Err());
  return std::move(*got);
}

}  // namespace

base::Error CheckAskName(std::string_view name) {
  if (name.empty() || name.size() > kMaxAskName) {
    return base::Errorf("a name of %d bytes is not a hostname", name.size());
  }
  for (char c : name) {
    if (!AskNameByte(c)) return base::Errorf("%q has a character no hostname has", name);
  }
  return {};
}

base::Result<std::string> ReadAskLine(base::Reader& r) {
  // One data-channel message at a time: a smaller buffer would fail on a message stream.
  std::array<uint8_t, proxy::kMaxMessage> buf;
  std::string line;
  while (true) {
    auto n = r.Read(buf);
    if (!n) return base::Fail(base::Errorf("the door's line did not end: %w", n.error()));
    const std::string_view got(reinterpret_cast<const char*>(buf.data()), *n);
    const size_t room = kMaxAskLine - line.size();
    const size_t lf = got.substr(0, room).find('\n');
    if (lf != std::string_view::npos) {
      line += got.substr(0, lf);
      return line;
    }
    if (got.size() >= room) {
      return base::Fail(base::Errorf("the door's line did not end: %w", base::kEOF));
    }
    line += got;
  }
}

base::Result<Addrs> AskOver(proxy::Stream& s, std::string_view name) {
  if (auto err = CheckAskName(name)) return base::Fail(std::move(err));
  std::string request(name);
  request += '\n';
  if (auto err = WriteLine(s, request)) return base::Fail(std::move(err));
  auto line = ReadAskLine(s);
  if (!line) return base::Fail(line.error());

  const std::string_view text = *line;
  const size_t blank = text.find(' ');
  const std::string_view verb = text.substr(0, blank);
  const std::string_view rest = blank == std::string_view::npos ? "" : text.substr(blank + 1);
  if (verb == "nx") return base::Fail(ErrNoSuchName);
  if (verb == "fail") {
    return base::Fail(base::Errorf("the exit could not resolve %s: %s", name, rest));
  }
  if (verb != "ok") {
    return base::Fail(base::Errorf("the exit answered %q, which is no answer of this door", text));
  }
  Addrs addrs;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && Blank(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !Blank(rest[j])) ++j;
    if (j == i) break;
    const std::string_view field = rest.substr(i, j - i);
    auto ip = net::IP::Parse(field);
    if (!ip) {
      return base::Fail(base::Errorf("the exit answered %q, which is not an address", field));
    }
    addrs.push_back(std::move(*ip));
    i = j;
  }
  return addrs;
}

base::Error ServeAsk(proxy::Stream& s, const LookupFunc& lookup, base::Clock& clock) {
  auto name = ReadAskLine(s);
  if (!name) return name.error();
  if (auto err = CheckAskName(*name)) {
    (void)WriteLine(s, FailLine(err.Message()));
    return err;
  }
  return WriteLine(s, ReplyLine(LookupWithin(lookup, *name, clock)));
}

std::shared_ptr<ExitAsker> ExitAsker::New(AskExitFunc ask, std::function<base::Context()> base,
                                          base::Clock& clock) {
  return std::make_shared<ExitAsker>(Key{}, std::move(ask), std::move(base), clock);
}

ExitAsker::ExitAsker(Key, AskExitFunc ask, std::function<base::Context()> base, base::Clock& clock)
    : ask_(std::move(ask)), base_(std::move(base)), clock_(clock) {}

bool ExitAsker::StaleLocked(const Flight& f, base::Time now) const {
  return f.landed && now - f.at >= kAskedTTL;
}

void ExitAsker::PruneLocked(base::Time now) {
  std::erase_if(flights_, [&](const auto& entry) { return StaleLocked(*entry.second, now); });
}

base::Result<Addrs> ExitAsker::Lookup(const base::Context& ctx, std::string_view name) {
  std::string key = base::text::ToLower(name);
  std::shared_ptr<Flight> f;
  bool start = false;
  {
    std::lock_guard lk(mu_);
    const base::Time now = clock_.Now();
    if (auto it = flights_.find(key); it != flights_.end() && !StaleLocked(*it->second, now)) {
      f = it->second;
    } else {
      f = std::make_shared<Flight>();
      flights_[key] = f;
      PruneLocked(now);
      start = true;
    }
    ++waiting_;
  }
  if (start) {
    base::Go("exit ask", [self = shared_from_this(), key, name = std::string(name), f] {
      self->Fly(key, name, f);
    });
  }
  base::Select({base::OnSignal(f->done), base::OnDone(ctx)});
  std::lock_guard lk(mu_);
  --waiting_;
  if (!f->landed) return base::Fail(ctx.Err());
  if (f->err) return base::Fail(f->err);
  return f->addrs;
}

size_t ExitAsker::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

void ExitAsker::Fly(const std::string& key, const std::string& name,
                    const std::shared_ptr<Flight>& f) {
  auto [ctx, cancel] = base::WithTimeout(base_ ? base_() : base::Background(), kAskLimit, clock_);
  base::Result<Addrs> r = base::Fail(base::NewError("asking the exit crashed"));
  try {
    r = ask_(ctx, name);
  } catch (const std::exception& e) {
    r = base::Fail(base::Errorf("asking the exit crashed: %s", e.what()));
  }
  {
    std::lock_guard lk(mu_);
    if (r) {
      f->addrs = std::move(*r);
    } else {
      f->err = r.error();
    }
    f->landed = true;
    f->at = clock_.Now();
    const bool kept =
        !f->err || base::Is(f->err, ErrNoSuchName) || base::Is(f->err, ErrExitCannotAsk);
    if (!kept) {
      if (auto it = flights_.find(key); it != flights_.end() && it->second == f) flights_.erase(it);
    }
  }
  // The context goes first: once a waiter is released, the flight touches nothing of the
  // asker's but its own state.
  cancel();
  f->done.Raise();
}

}  // namespace vantrel::l3
