#include "internal/daemon/l3/dns.h"

#include <algorithm>
#include <cstring>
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

// The answer to an opcode other than QUERY: the question as asked when there is one that reads,
// else the header alone.
std::vector<uint8_t> NotImplemented(const Header& query, std::span<const uint8_t> msg) {
  if (auto q = dnsmsg::ParseFirstQuestion(msg, query)) {
    return Refusal(query, *q, false, dnsmsg::kRcodeNotImplemented);
  }
  Header h;
  h.id = query.id;
  h.response = true;
  h.opcode = query.opcode;
  h.recursion_desired = query.recursion_desired;
  h.rcode = dnsmsg::kRcodeNotImplemented;
  std::vector<uint8_t> out(dnsmsg::kHeaderLen);
  dnsmsg::PutHeader(std::span<uint8_t, dnsmsg::kHeaderLen>(out.data(), dnsmsg::kHeaderLen), h);
  return out;
}

// Set on a server's answer tasks: what AnswerQuery tells before and after it waits for a lookup.
// On a delivering thread that answers (`here`) no answer may wait: one that would is marked
// `deferred` and goes to the answer tasks.
struct WaitHook {
  DNSServer* server = nullptr;
  DNSServer::Batch* batch = nullptr;
  bool here = false;
  bool deferred = false;
};
thread_local WaitHook t_wait;

}  // namespace

// Held while an answer waits for a lookup; `admitted` false: it may not wait.
class WaitScope {
 public:
  WaitScope() : hook_(t_wait) {
    if (hook_.here) {
      t_wait.deferred = true;
      admitted_ = false;
    } else if (hook_.server) {
      admitted_ = hook_.server->WaitBegin(*hook_.batch);
    }
  }
  ~WaitScope() {
    if (hook_.server && !hook_.here && admitted_) hook_.server->WaitEnd();
  }
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
  bool admitted() const { return admitted_; }

 private:
  const WaitHook hook_;
  bool admitted_ = true;
};

namespace {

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
                                               std::span<const uint8_t> query,
                                               const Origin& origin) {
  auto h = dnsmsg::ParseHeader(query);
  if (!h) return base::Fail(base::Errorf("%w: %v", errNotAQuery, h.error()));
  if (h->response) return base::Fail(base::Errorf("%w: it is a response", errNotAQuery));
  if (h->opcode != dnsmsg::kOpcodeQuery) return NotImplemented(*h, query);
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
      base::Result<Addrs> found = base::Fail(base::Error());
      {
        WaitScope wait;
        if (wait.admitted()) found = r.resolve(ctx, base_name);
      }
      if (found) return AnswerWith(std::move(reply), *found);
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
    base::Result<Addrs> got;
    {
      WaitScope wait;
      if (!wait.admitted()) return ServerFailure(*h, *q);
      got = r.exit->Lookup(ctx, base_name);
    }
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
  if (origin.rate && !r.names->Leased(base_name)) {
    const LeaseAsker asker{origin.source, origin.owner ? origin.owner() : std::nullopt};
    if (!origin.rate->Take(asker)) return Refusal(*h, *q, false, dnsmsg::kRcodeRefused);
  }
  auto ip = r.names->Lease(base_name);
  if (!ip) return ServerFailure(*h, *q);
  reply.AddA(*ip, kAnswerTTL);
  return std::move(reply).Finish();
}

// --- The server ---------------------------------------------------------------------------------

namespace {

// Answer contexts are shared by the answers that start within one tick, each ending a tick past
// kDNSDeadline after the tick began: every answer gets at least its full time, at most a tick
// more, and a busy server makes one context per tick rather than one per datagram.
constexpr base::Duration kAnswerTick = std::chrono::milliseconds(10);
// Datagrams an answer task takes at once; their replies go out together.
constexpr size_t kTakeAtOnce = 32;
// How long an answer task beyond kDNSTasks stays without work before it ends.
constexpr auto kExtraTaskLinger = std::chrono::seconds(2);
// How often deliveries look for flows gone quiet.
constexpr base::Duration kSweepEvery = std::chrono::milliseconds(100);

}  // namespace

struct DNSServer::FlowEntry {
  DNSFlow key;
  size_t in_flight = 0;  // queued or being answered
  base::Time heard;
  uint64_t delivery = 0;  // the last Deliver call that answered it where delivered
  size_t here = 0;        // datagrams that call answered where delivered
  std::list<FlowEntry*>::iterator idle;
};

size_t DNSServer::FlowHash::operator()(const net::IP& ip) const {
  const auto& b = ip.Bytes16();
  uint64_t lo, hi;
  std::memcpy(&lo, b.data(), 8);
  std::memcpy(&hi, b.data() + 8, 8);
  return std::hash<uint64_t>()(lo * 0x9e3779b97f4a7c15ULL ^ hi);
}

size_t DNSServer::FlowHash::operator()(const DNSFlow& f) const {
  const size_t a = (*this)(f.client.Addr());
  const size_t b = (*this)(f.server.Addr());
  return a ^ (b * 31) ^ (size_t{f.client.Port()} << 16 | f.server.Port()) * 0x9e3779b97f4a7c15ULL;
}

std::shared_ptr<DNSServer> DNSServer::Start(const base::Context& serve, Resolver r, SendFunc send,
                                            base::Clock& clock, DNSLimits limits) {
  return std::make_shared<DNSServer>(Key{}, serve, std::move(r), std::move(send), clock, limits);
}

DNSServer::DNSServer(Key, const base::Context& serve, Resolver r, SendFunc send, base::Clock& clock,
                     DNSLimits limits)
    : resolver_(std::move(r)),
      send_(std::move(send)),
      clock_(clock),
      limits_(limits),
      ctx_(base::WithCancel(serve)),
      rate_(clock) {}

DNSServer::~DNSServer() { Stop(); }

void DNSServer::Stop() {
  ctx_.second();
  std::unique_lock lk(mu_);
  stopping_ = true;
  queue_.clear();
  work_.notify_all();
  gone_.wait(lk, [&] { return tasks_ == 0 && delivering_ == 0; });
}

base::Context DNSServer::AnswerContext() {
  const base::Time now = clock_.Now();
  std::lock_guard lk(tick_mu_);
  if (tick_end_.IsZero() || now >= tick_end_) {
    tick_end_ = now.Add(kAnswerTick);
    // Ended by its deadline, or with the server's context: nothing else holds it.
    tick_ctx_ = base::WithDeadline(ctx_.first, tick_end_.Add(kDNSDeadline), clock_).first;
  }
  return tick_ctx_;
}

void DNSServer::EraseLocked(FlowEntry* flow) {
  const DNSFlow key = flow->key;  // the entry goes with the erase
  auto src = sources_.find(key.client.Addr());
  if (src != sources_.end() && --src->second.flows == 0) sources_.erase(src);
  idle_.erase(flow->idle);
  flows_.erase(key);
}

void DNSServer::SweepLocked(base::Time now) {
  next_sweep_ = now.Add(kSweepEvery);
  for (auto it = idle_.begin(); it != idle_.end();) {
    FlowEntry* f = *it++;
    if (now - f->heard < kDNSIdle) break;
    if (f->in_flight == 0) EraseLocked(f);
  }
}

bool DNSServer::MakeRoomLocked(const net::IP& source) {
  auto src = sources_.find(source);
  const bool source_full = src != sources_.end() && src->second.flows >= limits_.flows_per_source;
  if (!source_full && flows_.size() < limits_.flows) return true;
  for (FlowEntry* f : idle_) {
    if (f->in_flight == 0 && (!source_full || f->key.client.Addr() == source)) {
      EraseLocked(f);
      return true;
    }
  }
  return false;
}

void DNSServer::Deliver(std::span<const DNSDatagram> datagrams) {
  const base::Time now = clock_.Now();
  // Answers here only while carry cannot wait (the deliverer is the stack's loop), and while
  // the answer tasks have nothing queued: a backlog means more comes than one thread answers,
  // and then the tasks' caps (per flow, in total) decide what is answered and what dropped.
  bool here = !resolver_.carry || (resolver_.carry_ready && resolver_.carry_ready());
  // The flow of each datagram answered here (in_flight holds the entry), null for one dropped or
  // queued for the answer tasks.
  std::vector<FlowEntry*> taken;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    here = here && queue_.empty();
    if (here) taken.reserve(datagrams.size());
    if (now >= next_sweep_) SweepLocked(now);
    const size_t queued_before = queue_.size();
    const uint64_t delivery = ++deliveries_;
    for (const DNSDatagram& d : datagrams) {
      ++stats_.received;
      if (!here && queue_.size() >= limits_.queued) {
        ++stats_.dropped_queue;
        continue;
      }
      auto it = flows_.find(d.flow);
      if (it == flows_.end()) {
        if (!MakeRoomLocked(d.flow.client.Addr())) {
          ++stats_.dropped_flows;
          if (here) taken.push_back(nullptr);
          continue;
        }
        auto entry = std::make_unique<FlowEntry>();
        entry->key = d.flow;
        entry->idle = idle_.insert(idle_.end(), entry.get());
        ++sources_[d.flow.client.Addr()].flows;
        it = flows_.emplace(d.flow, std::move(entry)).first;
      }
      FlowEntry* flow = it->second.get();
      flow->heard = now;
      idle_.splice(idle_.end(), idle_, flow->idle);
      if (flow->in_flight >= limits_.answers_per_flow) {
        ++stats_.dropped_busy;
        if (here) taken.push_back(nullptr);
        continue;
      }
      if (here) {
        if (flow->delivery != delivery) {
          flow->delivery = delivery;
          flow->here = 0;
        }
        if (flow->here < kDNSAnsweredWhereDelivered) {
          ++flow->here;
          ++flow->in_flight;
          taken.push_back(flow);
          continue;
        }
        taken.push_back(nullptr);
        if (queue_.size() >= limits_.queued) {
          ++stats_.dropped_queue;
          continue;
        }
      }
      ++flow->in_flight;
      queue_.push_back(Item{flow, std::vector<uint8_t>(d.bytes.begin(), d.bytes.end())});
    }
    if (queue_.size() != queued_before) WakeLocked();
    if (!here) return;
    ++delivering_;
  }

  // Answered here in the order they came; one that would wait goes to the answer tasks as it
  // would have without this thread's answers.
  std::vector<DNSReply> replies;
  replies.reserve(datagrams.size());
  uint64_t answered = 0;
  std::vector<Item> deferred;
  const WaitHook outer = t_wait;
  t_wait = WaitHook{this, nullptr, true, false};
  for (size_t i = 0; i < datagrams.size(); ++i) {
    FlowEntry* flow = taken[i];
    if (!flow) continue;
    const Outcome o = Answer(flow, datagrams[i].bytes, replies);
    if (o == kAnswered) ++answered;
    if (o == kDeferred) {
      deferred.push_back(
          Item{flow, std::vector<uint8_t>(datagrams[i].bytes.begin(), datagrams[i].bytes.end())});
      taken[i] = nullptr;
    }
  }
  t_wait = outer;
  Flush(replies);

  std::lock_guard lk(mu_);
  for (FlowEntry* f : taken) {
    if (f) --f->in_flight;
  }
  stats_.answered += answered;
  if (!deferred.empty()) {
    for (Item& item : deferred) {
      if (stopping_ || queue_.size() >= limits_.queued) {
        if (!stopping_) ++stats_.dropped_queue;
        --item.flow->in_flight;
        continue;
      }
      queue_.push_back(std::move(item));
    }
    if (!stopping_ && !queue_.empty()) WakeLocked();
  }
  if (--delivering_ == 0 && stopping_) gone_.notify_all();
}

void DNSServer::WakeLocked() {
  // A task per kTakeAtOnce waiting datagrams, up to kDNSTasks free to answer (not waiting for a
  // lookup): idle ones are woken first, and more start while too few are free.
  const size_t wanted = std::min(kDNSTasks, (queue_.size() + kTakeAtOnce - 1) / kTakeAtOnce);
  for (size_t i = std::min(wanted, idle_tasks_); i > 0; --i) work_.notify_one();
  while (tasks_ - waiting_ < wanted) StartTaskLocked();
}

void DNSServer::StartTaskLocked() {
  ++tasks_;
  auto started = std::make_shared<std::atomic<bool>>(false);
  // The task holds the server until Stop ends it.
  auto task = base::Go("dns answer", [self = shared_from_this(), started] {
    started->store(true);
    self->Run();
  });
  // The system refused a thread: the task never runs.
  if (task.Finished() && !started->load()) --tasks_;
}

void DNSServer::Flush(std::vector<DNSReply>& pending) {
  if (pending.empty()) return;
  send_(pending);
  pending.clear();
}

bool DNSServer::WaitBegin(Batch& batch) {
  {
    std::lock_guard lk(mu_);
    if (waiting_ >= limits_.waiting) {
      ++stats_.unwaited;
      return false;
    }
    ++waiting_;
    // The datagrams this task took but has not begun go back for others to answer.
    while (!batch.taken.empty()) {
      queue_.push_front(std::move(batch.taken.back()));
      batch.taken.pop_back();
    }
    if (!stopping_ && !queue_.empty()) WakeLocked();
  }
  Flush(batch.replies);
  return true;
}

void DNSServer::WaitEnd() {
  std::lock_guard lk(mu_);
  --waiting_;
}

DNSServer::Outcome DNSServer::Answer(FlowEntry* entry, std::span<const uint8_t> bytes,
                                     std::vector<DNSReply>& replies) {
  const DNSFlow flow = entry->key;
  try {
    Origin origin{flow.client.Addr(), &rate_};
    if (resolver_.owner) {
      origin.owner = [&] { return resolver_.owner(flow.client, flow.server); };
    }
    auto r = AnswerQuery(AnswerContext(), resolver_, bytes, origin);
    if (t_wait.deferred) {
      // It stopped where it would have waited, before any lease or budget was taken.
      t_wait.deferred = false;
      return kDeferred;
    }
    if (!r) return kNoReply;
    replies.push_back(DNSReply{flow, std::move(*r)});
    return kAnswered;
  } catch (const std::exception& e) {
    t_wait.deferred = false;
    base::ReportTaskFailure("dns answer", e.what());
  }
  return kNoReply;
}

void DNSServer::Run() {
  Batch batch;
  std::vector<FlowEntry*> done;  // flows whose answers ended since the lock was last held
  t_wait = WaitHook{this, &batch};
  std::unique_lock lk(mu_);
  while (true) {
    for (FlowEntry* f : done) --f->in_flight;
    stats_.answered += batch.answered;
    batch.answered = 0;
    done.clear();
    if (queue_.empty()) {
      if (stopping_) break;
      ++idle_tasks_;
      bool linger_over = false;
      if (tasks_ > kDNSTasks) {
        linger_over =
            !work_.wait_for(lk, kExtraTaskLinger, [&] { return !queue_.empty() || stopping_; });
      } else {
        work_.wait(lk, [&] { return !queue_.empty() || stopping_; });
      }
      --idle_tasks_;
      if (linger_over && tasks_ > kDNSTasks) break;
      continue;
    }
    for (size_t i = 0; i < kTakeAtOnce && !queue_.empty(); ++i) {
      batch.taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lk.unlock();
    while (!batch.taken.empty()) {
      Item item = std::move(batch.taken.front());
      batch.taken.pop_front();
      if (Answer(item.flow, item.bytes, batch.replies) == kAnswered) ++batch.answered;
      done.push_back(item.flow);
    }
    Flush(batch.replies);
    lk.lock();
  }
  t_wait = WaitHook{};
  if (--tasks_ == 0) gone_.notify_all();
}

DNSStats DNSServer::Stats() {
  std::lock_guard lk(mu_);
  SweepLocked(clock_.Now());
  DNSStats s = stats_;
  s.flows = flows_.size();
  s.tasks = tasks_;
  return s;
}

}  // namespace vantrel::l3
