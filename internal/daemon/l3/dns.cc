#include "internal/daemon/l3/dns.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "base/format.h"
#include "base/task.h"
#include "base/text.h"
#include "internal/daemon/l3/dnsmsg.h"
#include "internal/daemon/l3/plan.h"

namespace vantrel::l3 {

namespace net = base::net;

void Escapes::Answer(const std::map<std::string, std::vector<net::IP>>& addrs) {
  auto lowered = std::make_shared<std::unordered_map<std::string, std::vector<net::IP>>>();
  for (const auto& [name, list] : addrs) (*lowered)[base::text::ToLower(name)] = list;
  std::unique_lock lk(mu_);
  addrs_ = std::move(lowered);
}

void Escapes::Forget() {
  std::unique_lock lk(mu_);
  addrs_.reset();
}

std::optional<std::vector<net::IP>> Escapes::Addrs(std::string_view name) const {
  std::shared_lock lk(mu_);
  if (!addrs_) return std::nullopt;
  auto it = addrs_->find(base::text::ToLower(name));
  if (it == addrs_->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

bool Escapes::Has(std::string_view name) const {
  for (const std::string& n : names_) {
    if (base::text::EqualFold(n, name)) return true;
  }
  return false;
}

std::shared_ptr<Escapes> NewEscapes(std::vector<std::string> names) {
  return std::make_shared<Escapes>(std::move(names));
}

namespace {

using dnsmsg::Header;
using dnsmsg::Question;
using dnsmsg::Reply;

// A fresh reply without answers: the query's id, opcode and recursion desired, the question as
// asked, recursion available clear.
std::vector<uint8_t> Refusal(const Header& query, const Question& q, bool authoritative,
                             uint8_t rcode) {
  Header h;
  h.id = query.id;
  h.response = true;
  h.opcode = query.opcode;
  h.recursion_desired = query.recursion_desired;
  h.authoritative = authoritative;
  h.rcode = rcode;
  return Reply(h, q, kMaxMessage).Finish();
}

std::vector<uint8_t> ServerFailure(const Header& query, const Question& q) {
  return Refusal(query, q, false, dnsmsg::kRcodeServerFailure);
}

std::vector<uint8_t> NoSuchName(const Header& query, const Question& q) {
  return Refusal(query, q, true, dnsmsg::kRcodeNameError);
}

std::vector<uint8_t> AnswerWith(Reply reply, const std::vector<net::IP>& addrs) {
  for (const net::IP& ip : addrs) {
    if (ip.Is4()) reply.AddA(ip, kBorrowedTTL);
  }
  return std::move(reply).Finish();
}

// Whether the dot at `pos` of a name's text separates labels rather than being an escaped dot
// inside one: an even run of backslashes stands before it.
bool Separator(std::string_view text, size_t pos) {
  size_t backslashes = 0;
  while (backslashes < pos && text[pos - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

}  // namespace

base::Result<std::vector<uint8_t>> AnswerQuery(const base::Context& ctx, const Resolver& r,
                                               std::span<const uint8_t> query) {
  auto h = dnsmsg::ParseHeader(query);
  if (!h) return base::Fail(base::Errorf("%w: %v", errNotAQuery, h.error()));
  if (h->response) return base::Fail(base::Errorf("%w: it is a response", errNotAQuery));
  auto q = dnsmsg::ParseFirstQuestion(query, *h);
  if (!q) return base::Fail(base::Errorf("%w: no question: %v", errNotAQuery, q.error()));

  Header rh;
  rh.id = h->id;
  rh.response = true;
  rh.opcode = h->opcode;
  rh.recursion_desired = h->recursion_desired;
  rh.recursion_available = true;
  Reply reply(rh, *q, kMaxMessage);
  if (q->type != dnsmsg::kTypeA || q->klass != dnsmsg::kClassIN) return std::move(reply).Finish();

  std::string_view name = q->name;
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string base_name(name);
  bool ours = false;
  if (const std::string_view suffix = r.suffix;
      !suffix.empty() && name.size() > suffix.size() + 1) {
    const size_t dot = name.size() - suffix.size() - 1;
    if (name[dot] == '.' && Separator(name, dot) &&
        base::text::EqualFold(name.substr(dot + 1), suffix)) {
      base_name = std::string(name.substr(0, dot));
      ours = true;
    }
  }

  const auto elsewhere = [&]() -> std::vector<uint8_t> {
    if (r.resolve) {
      if (auto found = r.resolve(ctx, base_name)) return AnswerWith(std::move(reply), *found);
    }
    return ServerFailure(*h, *q);
  };

  bool askable = false;
  if (r.carry) {
    const Carried carried = r.carry(ctx, base_name);
    if (ours && carried != CarriedByDevice) return NoSuchName(*h, *q);
    if (!ours && carried == NotCarried) return elsewhere();
    askable = carried == CarriedByExit;
  }

  if (r.escaped && r.escaped->Has(base_name)) {
    if (auto addrs = r.escaped->Addrs(base_name)) return AnswerWith(std::move(reply), *addrs);
    return elsewhere();
  }

  if (askable && r.exit) {
    auto got = r.exit->Lookup(ctx, base_name);
    if (!got) {
      if (base::Is(got.error(), ErrNoSuchName)) return NoSuchName(*h, *q);
      if (!base::Is(got.error(), ErrExitCannotAsk)) {
        if (auto err = ctx.Err()) return base::Fail(std::move(err));
        return ServerFailure(*h, *q);
      }
    } else {
      std::vector<net::IP> kept;
      for (const net::IP& ip : *got) {
        if (Global(ip)) kept.push_back(ip);
      }
      if (!kept.empty()) {
        if (r.names) r.names->Remember(base_name, kept);
        return AnswerWith(std::move(reply), kept);
      }
    }
  }

  if (!r.names) return ServerFailure(*h, *q);
  auto ip = r.names->Lease(base_name);
  if (!ip) return ServerFailure(*h, *q);
  reply.AddA(*ip, kAnswerTTL);
  return std::move(reply).Finish();
}

namespace {

// The answers of one exchange. Answer tasks are started as datagrams come and stay for the next
// one while the exchange lasts, so a busy flow does not start a thread per datagram, and no
// datagram waits for another's answer while fewer than kMaxAnswersInFlight are under way.
class Answering : public std::enable_shared_from_this<Answering> {
 public:
  Answering(const base::Context& serve, std::shared_ptr<net::Conn> conn, const Resolver& r,
            base::Clock& clock)
      : serve_(serve), conn_(std::move(conn)), resolver_(r), clock_(clock) {}

  // Queues a datagram for an answer task; false when too many answers are under way.
  bool Take(std::vector<uint8_t> datagram) {
    bool start = false;
    {
      std::lock_guard lk(mu_);
      if (in_flight_ >= kMaxAnswersInFlight) return false;
      ++in_flight_;
      queue_.push_back(std::move(datagram));
      if (idle_ < queue_.size()) {
        ++tasks_;
        start = true;
      }
    }
    if (start) {
      base::Go("dns answer", [self = shared_from_this()] { self->Run(); });
    } else {
      work_.notify_one();
    }
    return true;
  }

  // Once reading has ended: waits until every answer is out and every task gone.
  void Finish() {
    std::unique_lock lk(mu_);
    reading_done_ = true;
    work_.notify_all();
    gone_.wait(lk, [&] { return tasks_ == 0; });
  }

 private:
  void Run() {
    std::unique_lock lk(mu_);
    while (true) {
      ++idle_;
      work_.wait(lk, [&] { return !queue_.empty() || reading_done_; });
      --idle_;
      if (queue_.empty()) break;
      std::vector<uint8_t> datagram = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      Answer(datagram);
      lk.lock();
      --in_flight_;
    }
    if (--tasks_ == 0) gone_.notify_all();
  }

  void Answer(const std::vector<uint8_t>& datagram) {
    auto [ctx, cancel] = base::WithTimeout(serve_, kDNSDeadline, clock_);
    std::optional<std::vector<uint8_t>> reply;
    try {
      if (auto r = AnswerQuery(ctx, resolver_, datagram)) reply = std::move(*r);
    } catch (const std::exception& e) {
      base::ReportTaskFailure("dns answer", e.what());
    }
    if (reply) {
      // One whole datagram per write; answers of one flow share the socket.
      std::lock_guard lk(write_mu_);
      (void)conn_->Write(*reply);
    }
    cancel();
  }

  const base::Context serve_;
  const std::shared_ptr<net::Conn> conn_;
  const Resolver resolver_;
  base::Clock& clock_;

  std::mutex mu_;  // guards the queue and the counts
  std::condition_variable work_;
  std::condition_variable gone_;
  std::deque<std::vector<uint8_t>> queue_;
  size_t in_flight_ = 0;  // queued or being answered
  size_t tasks_ = 0;
  size_t idle_ = 0;  // tasks waiting for a datagram
  bool reading_done_ = false;

  std::mutex write_mu_;
};

}  // namespace

uint64_t Exchange(const base::Context& serve, const std::shared_ptr<net::Conn>& conn,
                  const Resolver& r, base::Clock& clock) {
  auto answering = std::make_shared<Answering>(serve, conn, r, clock);
  uint64_t dropped = 0;
  (void)conn->SetReadDeadline(clock.Now().Add(kDNSDeadline));
  while (true) {
    std::vector<uint8_t> datagram(kMaxMessage);
    auto n = conn->Read(datagram);
    if (!n) break;
    (void)conn->SetReadDeadline(clock.Now().Add(kDNSIdle));
    datagram.resize(*n);
    if (!answering->Take(std::move(datagram))) ++dropped;
  }
  answering->Finish();
  return dropped;
}

}  // namespace vantrel::l3
