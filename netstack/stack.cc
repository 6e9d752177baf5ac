#include "netstack/stack.h"

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "base/random.h"
#include "netstack/stack_impl.h"
#include "netstack/wire.h"

namespace vantrel::netstack {

size_t TupleHash::operator()(const Tuple& t) const {
  uint8_t b[38];
  std::memcpy(b, t.local.addr.data(), t.local.addr.size());
  std::memcpy(b + 16, t.remote.addr.data(), t.remote.addr.size());
  if (!t.local.addr.Is6()) {
    std::memset(b + 4, 0, 12);
    std::memset(b + 20, 0, 12);
  }
  Put16(b + 32, t.local.port);
  Put16(b + 34, t.remote.port);
  b[36] = t.local.addr.Is6();
  b[37] = t.remote.addr.Is6();
  return SipHash(key, b, sizeof b);
}

const char* StateName(TCPState s) {
  switch (s) {
    case TCPState::kClosed: return "CLOSED";
    case TCPState::kSynSent: return "SYN-SENT";
    case TCPState::kSynReceived: return "SYN-RECEIVED";
    case TCPState::kEstablished: return "ESTABLISHED";
    case TCPState::kFinWait1: return "FIN-WAIT-1";
    case TCPState::kFinWait2: return "FIN-WAIT-2";
    case TCPState::kCloseWait: return "CLOSE-WAIT";
    case TCPState::kClosing: return "CLOSING";
    case TCPState::kLastAck: return "LAST-ACK";
    case TCPState::kTimeWait: return "TIME-WAIT";
  }
  return "?";
}

namespace {

Reassembly::Limits ReassemblyLimits(const Options& o) {
  Reassembly::Limits l;
  l.bytes = o.reassembly_bytes;
  l.fragments = o.reassembly_fragments;
  l.timeout = o.reassembly_timeout;
  return l;
}

void Clamp(BufferSizes& b) {
  b.min = std::max<uint32_t>(b.min, 1024);
  b.max = std::max(b.max, b.min);
  b.def = std::clamp(b.def, b.min, b.max);
  // Window scaling reaches 2^30 at most (RFC 7323 2.3).
  b.max = std::min<uint32_t>(b.max, 1u << 30);
  b.def = std::min(b.def, b.max);
}

}  // namespace

Stack::Impl::Impl(Options opts)
    : opts_(std::move(opts)),
      mtu_(std::clamp<uint32_t>(opts_.mtu ? opts_.mtu : 1280, 576, 65535)),
      mss4_(static_cast<uint16_t>(mtu_ - kIPv4Header - kTCPHeader)),
      mss6_(static_cast<uint16_t>(mtu_ - kIPv6Header - kTCPHeader)),
      pool_(opts_.pool ? opts_.pool : base::PacketPool::Make(mtu_ + 128, 64)),
      big_(base::PacketPool::Make(65536 + 64, 0, 16)),
      gso_pool_(opts_.offloads.tso ? base::PacketPool::Make(65536 + 128, 64, 64) : nullptr),
      chunks_(1024),
      reasm_(ReassemblyLimits(opts_), big_),
      table_(16, TupleHash{key_}),
      requests_(16, TupleHash{key_}),
      udp_table_(16, TupleHash{key_}) {
  Clamp(opts_.rcvbuf);
  Clamp(opts_.sndbuf);
  if (opts_.out_queue == 0) opts_.out_queue = 1;
  std::memcpy(key_, opts_.secret.data(), 16);
  if (std::all_of(opts_.secret.begin(), opts_.secret.end(), [](uint8_t b) { return b == 0; })) {
    auto r = base::CryptoRandomBytes(16);
    std::memcpy(key_, r.data(), 16);
  }
}

Stack::Impl::~Impl() {
  for (auto& c : slots_) {
    if (!c) continue;
    c->sbuf.Clear(chunks_);
    c->rbuf.Clear(chunks_);
  }
}

void Stack::Impl::SetNow(base::Time now) {
  if (!have_epoch_) {
    epoch_ = now;
    have_epoch_ = true;
  }
  const int64_t t = now.Sub(epoch_).count();
  if (t > now_) now_ = t;
}

base::PacketBuffer Stack::Impl::NewPacket() { return pool_->Get(); }

void Stack::Impl::Send(base::PacketBuffer pkt, const PacketMeta& meta) {
  stats_.packets_out++;
  outq_.push_back({std::move(pkt), meta});
}

void Stack::Impl::InputOne(base::PacketBuffer pkt, const PacketMeta& meta) {
  stats_.packets_in++;
  IPInfo info;
  if (Drop d = ParseIP(pkt.bytes(), info); d != Drop::kNone) {
    stats_.drops[static_cast<int>(d)]++;
    return;
  }
  // What the device vouched for holds for the packet as it came, not for a fragment.
  if (!info.fragment) {
    info.csum_ok = meta.csum_ok;
    info.gso_size = meta.gso_size;
  }
  if (info.fragment) {
    stats_.fragments++;
    Drop d;
    auto whole = reasm_.Add(std::move(pkt), info, now_, d);
    if (d != Drop::kNone) stats_.drops[static_cast<int>(d)]++;
    if (!whole) return;
    stats_.reassembled++;
    Deliver(info, std::move(*whole));
    return;
  }
  pkt.TrimFront(info.off);
  pkt.Truncate(info.len);
  info.off = 0;
  Deliver(info, std::move(pkt));
}

void Stack::Impl::Deliver(const IPInfo& info, base::PacketBuffer pkt) {
  if (info.proto != kProtoTCP && info.proto != kProtoUDP) {
    stats_.drops[static_cast<int>(Drop::kProtocol)]++;
    return;
  }
  if (info.dst.IsMulticastOrBroadcast() || info.dst.IsUnspecified()) {
    stats_.drops[static_cast<int>(Drop::kAddress)]++;
    return;
  }
  if (info.off) pkt.TrimFront(info.off);
  if (info.proto == kProtoTCP) {
    TCPInput(info, std::move(pkt));
  } else {
    UDPInput(info, std::move(pkt));
  }
}

Conn* Stack::Impl::Find(ConnID id) const {
  const uint32_t slot = static_cast<uint32_t>(id);
  if (slot >= slots_.size() || !slots_[slot] || slots_[slot]->id != id) return nullptr;
  return slots_[slot].get();
}

Conn* Stack::Impl::Lookup(const Tuple& t) const {
  auto it = table_.find(t);
  return it == table_.end() ? nullptr : slots_[it->second].get();
}

Conn* Stack::Impl::NewConn(const Tuple& t) {
  uint32_t slot;
  if (!free_slots_.empty()) {
    slot = free_slots_.back();
    free_slots_.pop_back();
  } else {
    slot = static_cast<uint32_t>(slots_.size());
    slots_.emplace_back();
    gens_.push_back(0);
  }
  auto c = std::make_unique<Conn>();
  c->id = (uint64_t{++gens_[slot]} << 32) | slot;
  c->tuple = t;
  c->in_table = true;
  table_.emplace(t, slot);
  slots_[slot] = std::move(c);
  live_conns_++;
  return slots_[slot].get();
}

void Stack::Impl::Unlink(Conn& c) {
  if (!c.in_table) return;
  table_.erase(c.tuple);
  c.in_table = false;
}

void Stack::Impl::FreeConn(Conn& c) {
  Unlink(c);
  HeapRemove(c);
  if (c.state == TCPState::kTimeWait) time_wait_count_--;
  if (c.in_half_open) half_open_.erase(c.half_open);
  c.sbuf.Clear(chunks_);
  c.rbuf.Clear(chunks_);
  const uint32_t slot = static_cast<uint32_t>(c.id);
  free_slots_.push_back(slot);
  live_conns_--;
  slots_[slot].reset();
}

void Stack::Impl::Notify(Conn& c, uint32_t what) {
  if (!c.owned) return;
  c.events |= static_cast<uint8_t>(what);
  if (!c.in_events) {
    c.in_events = true;
    events_.push_back({Event::kConn, c.id, 0});
  }
}

void Stack::Impl::Dirty(Conn& c) {
  if (c.in_dirty) return;
  c.in_dirty = true;
  dirty_.push_back(c.id);
}

void Stack::Impl::Block(Conn& c) {
  stats_.out_queue_full++;
  if (c.in_blocked) return;
  c.in_blocked = true;
  blocked_.push_back(c.id);
}

void Stack::Impl::Flush() {
  while (!dirty_.empty()) {
    std::vector<ConnID> ids;
    ids.swap(dirty_);
    for (ConnID id : ids) {
      Conn* c = Find(id);
      if (!c) continue;
      c->in_dirty = false;
      Output(*c);
      if (Find(id)) Schedule(*c);
    }
  }
}

// --- The timer heap: every connection with a timer, by its earliest deadline ---

void Stack::Impl::HeapUp(size_t i) {
  while (i > 0) {
    const size_t p = (i - 1) / 2;
    if (slots_[heap_[p]]->heap_key <= slots_[heap_[i]]->heap_key) break;
    std::swap(heap_[p], heap_[i]);
    slots_[heap_[p]]->heap_pos = static_cast<uint32_t>(p);
    slots_[heap_[i]]->heap_pos = static_cast<uint32_t>(i);
    i = p;
  }
}

void Stack::Impl::HeapDown(size_t i) {
  for (;;) {
    size_t m = i;
    const size_t l = 2 * i + 1, r = l + 1;
    if (l < heap_.size() && slots_[heap_[l]]->heap_key < slots_[heap_[m]]->heap_key) m = l;
    if (r < heap_.size() && slots_[heap_[r]]->heap_key < slots_[heap_[m]]->heap_key) m = r;
    if (m == i) return;
    std::swap(heap_[m], heap_[i]);
    slots_[heap_[m]]->heap_pos = static_cast<uint32_t>(m);
    slots_[heap_[i]]->heap_pos = static_cast<uint32_t>(i);
    i = m;
  }
}

void Stack::Impl::HeapRemove(Conn& c) {
  if (c.heap_pos == UINT32_MAX) return;
  const size_t i = c.heap_pos;
  c.heap_pos = UINT32_MAX;
  c.heap_key = kNever;
  if (i + 1 == heap_.size()) {
    heap_.pop_back();
    return;
  }
  heap_[i] = heap_.back();
  heap_.pop_back();
  slots_[heap_[i]]->heap_pos = static_cast<uint32_t>(i);
  HeapUp(i);
  HeapDown(slots_[heap_[i]]->heap_pos);
}

void Stack::Impl::Schedule(Conn& c) {
  const int64_t t = c.NextTimer();
  if (t == kNever) {
    HeapRemove(c);
    return;
  }
  if (c.heap_pos == UINT32_MAX) {
    c.heap_key = t;
    c.heap_pos = static_cast<uint32_t>(heap_.size());
    heap_.push_back(static_cast<uint32_t>(c.id));
    HeapUp(c.heap_pos);
    return;
  }
  if (t == c.heap_key) return;
  const bool earlier = t < c.heap_key;
  c.heap_key = t;
  if (earlier) {
    HeapUp(c.heap_pos);
  } else {
    HeapDown(c.heap_pos);
  }
}

void Stack::Impl::RunTimers() {
  reasm_.Expire(now_);
  stats_.reassembly_timeouts = reasm_.TimedOut();
  while (!heap_.empty() && slots_[heap_[0]]->heap_key <= now_) {
    Conn& c = *slots_[heap_[0]];
    const ConnID id = c.id;
    ConnTimers(c);
    if (Conn* still = Find(id)) {
      Schedule(*still);
      // A timer that was due and is still due would spin: ConnTimers clears what it ran.
      if (still->heap_pos != UINT32_MAX && still->heap_key <= now_) HeapRemove(*still);
    }
  }
  Flush();
}

uint32_t Stack::Impl::NewISN(const Tuple& t) {
  // RFC 6528: a 4 µs clock plus a keyed hash of the connection's identity.
  TupleHash h{key_};
  return static_cast<uint32_t>(now_ / 4000) + static_cast<uint32_t>(h(t));
}

size_t Stack::Impl::TakeOutput(std::vector<base::PacketBuffer>& out, size_t max,
                               std::vector<PacketMeta>* meta) {
  size_t n = 0;
  for (;;) {
    while (n < max && !outq_.empty()) {
      out.push_back(std::move(outq_.front().pkt));
      if (meta) meta->push_back(outq_.front().meta);
      outq_.pop_front();
      n++;
    }
    // Room was made: the connections that held back fill it again, whether or not the driver
    // takes more now.
    while (!blocked_.empty() && OutRoom()) {
      const ConnID id = blocked_.front();
      blocked_.pop_front();
      Conn* c = Find(id);
      if (!c) continue;
      c->in_blocked = false;
      Output(*c);
      if (Find(id)) Schedule(*c);
    }
    Flush();
    if (n >= max || outq_.empty()) break;
  }
  return n;
}

void Stack::Impl::TakeEvents(std::vector<Event>& out) {
  std::vector<Event> pending;
  pending.swap(events_);
  for (const Event& e : pending) {
    switch (e.kind) {
      case Event::kRequest:
        if (request_ids_.count(e.id)) out.push_back(e);
        break;
      case Event::kConn:
        if (Conn* c = Find(e.id)) {
          c->in_events = false;
          if (c->events) out.push_back({Event::kConn, e.id, c->events});
          c->events = 0;
        }
        break;
      case Event::kUDP: {
        auto it = udp_.find(e.id);
        if (it == udp_.end()) break;
        it->second->in_events = false;
        if (it->second->events) out.push_back({Event::kUDP, e.id, it->second->events});
        it->second->events = 0;
        break;
      }
    }
  }
}

Usage Stack::Impl::GetUsage() const {
  Usage u;
  u.requests = requests_.size();
  u.connections = live_conns_;
  u.half_open = half_open_.size();
  u.time_wait = time_wait_count_;
  u.out_queue = outq_.size();
  u.reassembly_bytes = reasm_.HeldBytes();
  u.udp_endpoints = udp_.size();
  for (const auto& [id, ep] : udp_) u.udp_queue_max = std::max(u.udp_queue_max, ep->queued);
  for (const auto& c : slots_) {
    if (!c) continue;
    u.ooo_max = std::max<size_t>(u.ooo_max, c->ooo_bytes);
    u.rcv_held_max = std::max<size_t>(u.rcv_held_max, size_t{c->rcv_unread} + c->ooo_bytes);
    u.snd_held_max = std::max<size_t>(u.snd_held_max, c->snd_queued);
  }
  u.data_chunks = chunks_.InUse();
  u.data_chunks_free = chunks_.Free();
  u.data_chunk_size = ChunkPool::kChunk;
  return u;
}

// --- The public face ---

Stack::Stack(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
Stack::~Stack() = default;

void Stack::Input(std::span<base::PacketBuffer> packets, base::Time now,
                  std::span<const PacketMeta> meta) {
  impl_->SetNow(now);
  for (size_t i = 0; i < packets.size(); i++) {
    impl_->InputOne(std::move(packets[i]), i < meta.size() ? meta[i] : PacketMeta{});
  }
  impl_->Flush();
}

void Stack::Input(base::PacketBuffer packet, base::Time now) {
  impl_->SetNow(now);
  impl_->InputOne(std::move(packet));
  impl_->Flush();
}

void Stack::Advance(base::Time now) {
  impl_->SetNow(now);
  impl_->RunTimers();
}

std::optional<base::Time> Stack::NextWake() const {
  int64_t t = impl_->reasm_.NextExpiry();
  if (!impl_->heap_.empty()) t = std::min(t, impl_->slots_[impl_->heap_[0]]->heap_key);
  if (t == kNever) return std::nullopt;
  return impl_->ToTime(t);
}

size_t Stack::TakeOutput(std::vector<base::PacketBuffer>& out, size_t max,
                         std::vector<PacketMeta>* meta) {
  return impl_->TakeOutput(out, max, meta);
}

void Stack::TakeEvents(std::vector<Event>& out) { impl_->TakeEvents(out); }

bool Stack::HasOutput() const { return !impl_->outq_.empty(); }

const Stats& Stack::stats() const { return impl_->stats_; }
Usage Stack::usage() const { return impl_->GetUsage(); }
const Options& Stack::options() const { return impl_->opts_; }
uint32_t Stack::mtu() const { return impl_->mtu_; }

}  // namespace vantrel::netstack
