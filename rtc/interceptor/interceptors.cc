#include "rtc/interceptor/interceptors.h"

#include <algorithm>
#include <atomic>

#include "base/random.h"

namespace vantrel::interceptor {

Option WithLoggerFactory(std::shared_ptr<base::LoggerFactory> f) {
  return [f](Settings& s) { s.loggerFactory = f; };
}
Option WithClock(base::Clock* clock) {
  return [clock](Settings& s) { s.clock = clock; };
}
Option WithInterval(base::Duration d) {
  return [d](Settings& s) { s.interval = d; };
}
Option WithSize(size_t packets) {
  return [packets](Settings& s) { s.size = packets; };
}

namespace {

using namespace std::chrono_literals;
using rtp::rtcp::Packet;

Settings Apply(const std::vector<Option>& options, size_t size, base::Duration interval) {
  Settings s;
  for (const auto& o : options) {
    if (o) o(s);
  }
  if (!s.clock) s.clock = &base::RealClock();
  if (s.size == 0) s.size = size;
  if (s.interval <= base::Duration(0)) s.interval = interval;
  return s;
}

uint32_t RandomSSRC() { return uint32_t(base::FastRand64()); }

// Runs fn every interval from the first Start until Stop, on the clock's timers.
class Periodic : public std::enable_shared_from_this<Periodic> {
 public:
  Periodic(base::Clock& clock, base::Duration interval, std::function<void()> fn)
      : clock_(clock), interval_(interval), fn_(std::move(fn)) {}
  void Start() {
    std::lock_guard lock(mu_);
    if (started_ || stopped_) return;
    started_ = true;
    armLocked();
  }
  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    if (timer_) timer_->Stop();
  }

 private:
  void armLocked() {
    std::weak_ptr<Periodic> weak = weak_from_this();
    timer_ = clock_.AfterFunc(interval_, [weak] {
      auto self = weak.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->mu_);
        if (self->stopped_) return;
      }
      self->fn_();
      std::lock_guard lock(self->mu_);
      if (!self->stopped_) self->armLocked();
    });
  }

  base::Clock& clock_;
  const base::Duration interval_;
  const std::function<void()> fn_;
  std::mutex mu_;
  bool started_ = false;                // guarded by mu_
  bool stopped_ = false;                // guarded by mu_
  std::shared_ptr<base::Timer> timer_;  // guarded by mu_
};

// RTCP parts of a read, or none when the bytes are not RTCP.
std::vector<std::shared_ptr<Packet>> ParseRTCP(std::span<const uint8_t> b) {
  auto parts = rtp::rtcp::Unmarshal(b);
  return parts ? std::move(*parts) : std::vector<std::shared_ptr<Packet>>{};
}

// Per-stream state by SSRC, shared by the bind calls, the packet paths and the ticks. Each
// entry is held by pointer so a tick works on a snapshot while streams come and go.
template <typename S>
class SSRCTable {
 public:
  void Put(uint32_t ssrc, std::shared_ptr<S> s) {
    std::lock_guard lock(mu_);
    map_[ssrc] = std::move(s);
  }
  void Erase(uint32_t ssrc) {
    std::lock_guard lock(mu_);
    map_.erase(ssrc);
  }
  std::shared_ptr<S> Find(uint32_t ssrc) const {
    std::lock_guard lock(mu_);
    auto it = map_.find(ssrc);
    return it == map_.end() ? nullptr : it->second;
  }
  std::map<uint32_t, std::shared_ptr<S>> Snapshot() const {
    std::lock_guard lock(mu_);
    return map_;
  }

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<S>> map_;  // guarded by mu_
};

// The base of the interceptors that send RTCP on a schedule: the writer bound last is used.
class Scheduled : public Interceptor {
 public:
  explicit Scheduled(Settings s) : settings_(std::move(s)) {}
  void Init(std::function<void()> tick) {
    periodic_ = std::make_shared<Periodic>(*settings_.clock, settings_.interval, std::move(tick));
  }
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override {
    std::atomic_store(&writer_, writer);
    periodic_->Start();
    return writer;
  }
  base::Error Close() override {
    periodic_->Stop();
    return {};
  }

 protected:
  void Send(const std::vector<std::shared_ptr<Packet>>& pkts) {
    auto w = std::atomic_load(&writer_);
    if (!w || pkts.empty()) return;
    Attributes a;
    (void)w->Write(pkts, a);
  }
  const Settings settings_;

 private:
  std::shared_ptr<Periodic> periodic_;
  std::shared_ptr<RTCPWriter> writer_;  // atomic access
};

template <typename I>
class SimpleFactory final : public Factory {
 public:
  SimpleFactory(std::string name,
                std::function<base::Result<std::shared_ptr<Interceptor>>(const std::string&)> make)
      : name_(std::move(name)), make_(std::move(make)) {}
  base::Result<std::shared_ptr<Interceptor>> NewInterceptor(const std::string& id) override {
    return make_(id);
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::function<base::Result<std::shared_ptr<Interceptor>>(const std::string&)> make_;
};

// ---- NACK responder ----

class NackResponder final : public Interceptor {
 public:
  explicit NackResponder(Settings s) : settings_(std::move(s)) {}

  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RTPWriter> writer) override {
    if (!info.HasFeedback("nack", "")) return writer;
    auto stream = std::make_shared<Stream>();
    stream->writer = writer;
    stream->history.resize(settings_.size);
    streams_.Put(info.SSRC, stream);
    return std::make_shared<RTPWriterFunc>(
        [stream](const rtp::Header& h, std::span<const uint8_t> p, Attributes& a) {
          {
            std::lock_guard lock(stream->mu);
            auto& slot = stream->history[h.SequenceNumber % stream->history.size()];
            slot.Header = h;
            slot.Payload.assign(p.begin(), p.end());
            slot.PaddingSize = 1;  // marks the slot filled
          }
          return stream->writer->Write(h, p, a);
        });
  }

  void UnbindLocalStream(const StreamInfo& info) override { streams_.Erase(info.SSRC); }

  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override {
    std::weak_ptr<NackResponder> weak = self_;
    return std::make_shared<RTCPReaderFunc>(
        [reader, weak](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          auto self = weak.lock();
          if (!n || !self) return n;
          for (const auto& p : ParseRTCP(b.first(*n))) {
            if (auto nack = std::dynamic_pointer_cast<rtp::rtcp::TransportLayerNack>(p)) {
              self->resend(*nack);
            }
          }
          return n;
        });
  }

  void SetSelf(std::weak_ptr<NackResponder> self) { self_ = std::move(self); }

 private:
  struct Stream {
    std::shared_ptr<RTPWriter> writer;
    std::mutex mu;
    std::vector<rtp::Packet> history;  // by sequence number modulo the size; guarded by mu
  };

  void resend(const rtp::rtcp::TransportLayerNack& nack) {
    std::shared_ptr<Stream> stream = streams_.Find(nack.MediaSSRC);
    if (!stream) return;
    for (const auto& pair : nack.Nacks) {
      for (uint16_t seq : pair.PacketList()) {
        rtp::Packet copy;
        {
          std::lock_guard lock(stream->mu);
          const auto& slot = stream->history[seq % stream->history.size()];
          if (!slot.PaddingSize || slot.Header.SequenceNumber != seq) continue;
          copy = slot;
        }
        Attributes a;
        (void)stream->writer->Write(copy.Header, copy.Payload, a);
      }
    }
  }

  const Settings settings_;
  std::weak_ptr<NackResponder> self_;
  SSRCTable<Stream> streams_;
};

// ---- NACK generator ----

// Which of the last `size` sequence numbers arrived.
class ReceiveLog {
 public:
  explicit ReceiveLog(size_t size) : seen_(size, false) {}
  void Add(uint16_t seq) {
    if (!started_) {
      started_ = true;
      end_ = seq;
      seen_[seq % seen_.size()] = true;
      count_ = 1;
      return;
    }
    const int16_t diff = int16_t(uint16_t(seq - end_));
    if (diff > 0) {
      for (uint16_t s = uint16_t(end_ + 1); s != seq; ++s) seen_[s % seen_.size()] = false;
      seen_[seq % seen_.size()] = true;
      end_ = seq;
      count_ = std::min(seen_.size(), count_ + size_t(diff));
    } else if (size_t(-diff) < count_) {
      seen_[seq % seen_.size()] = true;  // a late arrival, perhaps one we asked for
    }
  }
  std::vector<uint16_t> Missing() const {
    std::vector<uint16_t> out;
    if (!started_) return out;
    for (size_t back = count_ - 1; back > 0; --back) {
      const uint16_t s = uint16_t(end_ - back);
      if (!seen_[s % seen_.size()]) out.push_back(s);
    }
    return out;
  }

 private:
  std::vector<bool> seen_;
  bool started_ = false;
  uint16_t end_ = 0;
  size_t count_ = 0;  // numbers the log spans, end_ included
};

class NackGenerator final : public Scheduled {
 public:
  explicit NackGenerator(Settings s) : Scheduled(std::move(s)) {}
  void Start(const std::shared_ptr<NackGenerator>& self) {
    std::weak_ptr<NackGenerator> weak = self;
    Init([weak] {
      if (auto g = weak.lock()) g->tick();
    });
  }

  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RTPReader> reader) override {
    if (!info.HasFeedback("nack", "")) return reader;
    auto log = std::make_shared<Log>(settings_.size);
    logs_.Put(info.SSRC, log);
    return std::make_shared<RTPReaderFunc>(
        [reader, log](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          if (!n) return n;
          rtp::Header h;
          if (h.Unmarshal(b.first(*n))) {
            std::lock_guard lock(log->mu);
            log->log.Add(h.SequenceNumber);
          }
          return n;
        });
  }
  void UnbindRemoteStream(const StreamInfo& info) override { logs_.Erase(info.SSRC); }

 private:
  struct Log {
    explicit Log(size_t size) : log(size) {}
    std::mutex mu;
    ReceiveLog log;  // guarded by mu
  };
  void tick() {
    std::vector<std::shared_ptr<Packet>> pkts;
    for (const auto& [ssrc, log] : logs_.Snapshot()) {
      std::vector<uint16_t> missing;
      {
        std::lock_guard lock(log->mu);
        missing = log->log.Missing();
      }
      if (missing.empty()) continue;
      auto nack = std::make_shared<rtp::rtcp::TransportLayerNack>();
      nack->SenderSSRC = sender_ssrc_;
      nack->MediaSSRC = ssrc;
      nack->Nacks = rtp::rtcp::NackPairsFromSequenceNumbers(missing);
      pkts.push_back(nack);
    }
    Send(pkts);
  }

  const uint32_t sender_ssrc_ = RandomSSRC();
  SSRCTable<Log> logs_;
};

// ---- reports ----

// NTP time (RFC 3550 4): seconds since 1900 in the high word, the fraction in the low one.
uint64_t NTPTime(base::Time t) {
  const auto ns = t.time_since_epoch().count();
  const uint64_t secs = uint64_t(ns / 1000000000) + 2208988800ull;
  const uint64_t frac = (uint64_t(ns % 1000000000) << 32) / 1000000000;
  return secs << 32 | frac;
}

class ReceiverReports final : public Scheduled {
 public:
  explicit ReceiverReports(Settings s) : Scheduled(std::move(s)) {}
  void Start(const std::shared_ptr<ReceiverReports>& self) {
    std::weak_ptr<ReceiverReports> weak = self;
    Init([weak] {
      if (auto r = weak.lock()) r->tick();
    });
  }

  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RTPReader> reader) override {
    auto st = std::make_shared<Stream>();
    st->ssrc = info.SSRC;
    st->clock_rate = info.ClockRate ? info.ClockRate : 90000;
    streams_.Put(info.SSRC, st);
    base::Clock* clock = settings_.clock;
    return std::make_shared<RTPReaderFunc>(
        [reader, st, clock](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          if (!n) return n;
          rtp::Header h;
          if (h.Unmarshal(b.first(*n))) st->received(h, clock->Now());
          return n;
        });
  }
  void UnbindRemoteStream(const StreamInfo& info) override { streams_.Erase(info.SSRC); }
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override {
    std::weak_ptr<ReceiverReports> weak = self_;
    base::Clock* clock = settings_.clock;
    return std::make_shared<RTCPReaderFunc>(
        [reader, weak, clock](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          if (!n) return n;
          auto self = weak.lock();
          if (!self) return n;
          for (const auto& p : ParseRTCP(b.first(*n))) {
            auto sr = std::dynamic_pointer_cast<rtp::rtcp::SenderReport>(p);
            if (!sr) continue;
            std::shared_ptr<Stream> st = self->streams_.Find(sr->SSRC);
            if (!st) continue;
            std::lock_guard lock(st->mu);
            st->last_sr = uint32_t(sr->NTPTime >> 16);
            st->last_sr_at = clock->Now();
          }
          return n;
        });
  }
  void SetSelf(std::weak_ptr<ReceiverReports> self) { self_ = std::move(self); }

 private:
  struct Stream {
    std::mutex mu;
    uint32_t ssrc = 0;
    uint32_t clock_rate = 90000;
    bool started = false;
    uint16_t base_seq = 0, max_seq = 0;
    uint32_t cycles = 0;
    uint64_t received_count = 0;
    uint64_t expected_prior = 0, received_prior = 0;
    double jitter = 0;
    int64_t last_transit = 0;
    bool have_transit = false;
    uint32_t last_sr = 0;
    base::Time last_sr_at;

    void received(const rtp::Header& h, base::Time now) {
      std::lock_guard lock(mu);
      if (!started) {
        started = true;
        base_seq = max_seq = h.SequenceNumber;
      } else {
        const uint16_t delta = uint16_t(h.SequenceNumber - max_seq);
        if (delta != 0 && delta < 0x8000) {
          if (h.SequenceNumber < max_seq) ++cycles;  // wrapped
          max_seq = h.SequenceNumber;
        }
      }
      ++received_count;
      // Interarrival jitter in timestamp units (RFC 3550 A.8).
      const int64_t arrival = int64_t(double(now.Mono().count()) * clock_rate / 1e9);
      const int64_t transit = arrival - int64_t(h.Timestamp);
      if (have_transit) {
        const double d = double(std::llabs(transit - last_transit));
        jitter += (d - jitter) / 16;
      }
      last_transit = transit;
      have_transit = true;
    }

    std::optional<rtp::rtcp::ReceptionReport> report(base::Time now) {
      std::lock_guard lock(mu);
      if (!started) return std::nullopt;
      rtp::rtcp::ReceptionReport r;
      r.SSRC = ssrc;
      const uint64_t extended_max = uint64_t(cycles) << 16 | max_seq;
      const uint64_t expected = extended_max - base_seq + 1;
      const int64_t lost = int64_t(expected) - int64_t(received_count);
      r.TotalLost = uint32_t(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF)) & 0xFFFFFF;
      const int64_t expected_interval = int64_t(expected - expected_prior);
      const int64_t received_interval = int64_t(received_count - received_prior);
      const int64_t lost_interval = expected_interval - received_interval;
      expected_prior = expected;
      received_prior = received_count;
      r.FractionLost = (expected_interval == 0 || lost_interval <= 0)
                           ? 0
                           : uint8_t((lost_interval << 8) / expected_interval);
      r.LastSequenceNumber = uint32_t(extended_max);
      r.Jitter = uint32_t(jitter);
      r.LastSenderReport = last_sr;
      if (last_sr != 0) {
        const auto since = now - last_sr_at;
        r.Delay = uint32_t(since.count() * 65536 / 1000000000);
      }
      return r;
    }
  };

  void tick() {
    const base::Time now = settings_.clock->Now();
    std::vector<std::shared_ptr<Packet>> pkts;
    for (const auto& [ssrc, st] : streams_.Snapshot()) {
      auto r = st->report(now);
      if (!r) continue;
      auto rr = std::make_shared<rtp::rtcp::ReceiverReport>();
      rr->SSRC = sender_ssrc_;
      rr->Reports = {*r};
      pkts.push_back(rr);
    }
    Send(pkts);
  }

  const uint32_t sender_ssrc_ = RandomSSRC();
  std::weak_ptr<ReceiverReports> self_;
  SSRCTable<Stream> streams_;
};

class SenderReports final : public Scheduled {
 public:
  explicit SenderReports(Settings s) : Scheduled(std::move(s)) {}
  void Start(const std::shared_ptr<SenderReports>& self) {
    std::weak_ptr<SenderReports> weak = self;
    Init([weak] {
      if (auto r = weak.lock()) r->tick();
    });
  }

  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RTPWriter> writer) override {
    auto st = std::make_shared<Stream>();
    st->ssrc = info.SSRC;
    st->clock_rate = info.ClockRate ? info.ClockRate : 90000;
    streams_.Put(info.SSRC, st);
    base::Clock* clock = settings_.clock;
    return std::make_shared<RTPWriterFunc>(
        [writer, st, clock](const rtp::Header& h, std::span<const uint8_t> p, Attributes& a) {
          {
            std::lock_guard lock(st->mu);
            ++st->packets;
            st->octets += p.size();
            st->last_ts = h.Timestamp;
            st->last_at = clock->Now();
            st->sent = true;
          }
          return writer->Write(h, p, a);
        });
  }
  void UnbindLocalStream(const StreamInfo& info) override { streams_.Erase(info.SSRC); }

 private:
  struct Stream {
    std::mutex mu;
    uint32_t ssrc = 0, clock_rate = 90000;
    bool sent = false;
    uint32_t packets = 0, octets = 0, last_ts = 0;
    base::Time last_at;
  };
  void tick() {
    const base::Time now = settings_.clock->Now();
    std::vector<std::shared_ptr<Packet>> pkts;
    for (const auto& [ssrc, st] : streams_.Snapshot()) {
      std::lock_guard lock(st->mu);
      if (!st->sent) continue;
      auto sr = std::make_shared<rtp::rtcp::SenderReport>();
      sr->SSRC = ssrc;
      sr->NTPTime = NTPTime(now);
      const auto since = (now - st->last_at).count();
      sr->RTPTime = st->last_ts + uint32_t(since * int64_t(st->clock_rate) / 1000000000);
      sr->PacketCount = st->packets;
      sr->OctetCount = st->octets;
      pkts.push_back(sr);
    }
    Send(pkts);
  }

  SSRCTable<Stream> streams_;
};

// ---- transport-wide congestion control feedback ----

class TWCCSender final : public Scheduled {
 public:
  explicit TWCCSender(Settings s) : Scheduled(std::move(s)) {}
  void Start(const std::shared_ptr<TWCCSender>& self) {
    std::weak_ptr<TWCCSender> weak = self;
    Init([weak] {
      if (auto t = weak.lock()) t->tick();
    });
  }

  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RTPReader> reader) override {
    const int id = info.ExtensionID(kTransportCCURI);
    if (id == 0) return reader;
    std::weak_ptr<TWCCSender> weak = self_;
    const uint32_t ssrc = info.SSRC;
    base::Clock* clock = settings_.clock;
    return std::make_shared<RTPReaderFunc>(
        [reader, weak, id, ssrc, clock](std::span<uint8_t> b,
                                        Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          if (!n) return n;
          rtp::Header h;
          if (h.Unmarshal(b.first(*n))) {
            auto ext = h.GetExtension(uint8_t(id));
            auto self = weak.lock();
            if (ext && ext->size() >= 2 && self) {
              self->record(ssrc, uint16_t((*ext)[0] << 8 | (*ext)[1]), clock->Now());
            }
          }
          return n;
        });
  }
  void SetSelf(std::weak_ptr<TWCCSender> self) { self_ = std::move(self); }

 private:
  struct Arrival {
    int64_t seq;  // unwrapped
    base::Time at;
  };
  void record(uint32_t ssrc, uint16_t seq, base::Time at) {
    std::lock_guard lock(mu_);
    media_ssrc_ = ssrc;
    int64_t unwrapped = seq;
    if (have_last_) {
      const int16_t d = int16_t(uint16_t(seq - uint16_t(last_seq_)));
      unwrapped = last_seq_ + d;
    }
    if (!have_last_ || unwrapped > last_seq_) last_seq_ = unwrapped;
    have_last_ = true;
    arrivals_.push_back({unwrapped, at});
  }

  void tick() {
    std::vector<Arrival> arrivals;
    uint32_t media = 0;
    {
      std::lock_guard lock(mu_);
      arrivals.swap(arrivals_);
      media = media_ssrc_;
    }
    if (arrivals.empty()) return;
    std::sort(arrivals.begin(), arrivals.end(),
              [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
    arrivals.erase(std::unique(arrivals.begin(), arrivals.end(),
                               [](const Arrival& a, const Arrival& b) { return a.seq == b.seq; }),
                   arrivals.end());
    std::vector<std::shared_ptr<Packet>> pkts;
    size_t i = 0;
    while (i < arrivals.size()) {
      // One feedback packet covers at most 0x7FFF sequence numbers and deltas a 16-bit signed
      // count of 250 us can hold; what does not fit starts the next packet.
      auto fb = std::make_shared<rtp::rtcp::TransportLayerCC>();
      fb->SenderSSRC = sender_ssrc_;
      fb->MediaSSRC = media;
      fb->FbPktCount = fb_count_++;
      const int64_t base_seq = arrivals[i].seq;
      fb->BaseSequenceNumber = uint16_t(base_seq);
      const int64_t ref_us = arrivals[i].at.Mono().count() / 1000;
      const int64_t ref64 = ref_us >= 0 ? ref_us / 64000 : -((-ref_us + 63999) / 64000);
      fb->ReferenceTime = int32_t(ref64 & 0xFFFFFF);
      if (fb->ReferenceTime & 0x800000) fb->ReferenceTime -= 0x1000000;
      int64_t prev_us = ref64 * 64000;
      std::vector<uint8_t> symbols;
      int64_t next_seq = base_seq;
      for (; i < arrivals.size(); ++i) {
        const auto& a = arrivals[i];
        const int64_t at_us = a.at.Mono().count() / 1000;
        const int64_t delta = (at_us - prev_us) / 250;
        if (a.seq - base_seq >= 0x7FFF || delta < INT16_MIN || delta > INT16_MAX) break;
        while (next_seq < a.seq) {
          symbols.push_back(rtp::rtcp::TWCCNotReceived);
          ++next_seq;
        }
        symbols.push_back(delta >= 0 && delta <= 255 ? rtp::rtcp::TWCCReceivedSmallDelta
                                                     : rtp::rtcp::TWCCReceivedLargeDelta);
        fb->RecvDeltas.push_back(delta * 250);
        prev_us += delta * 250;
        ++next_seq;
      }
      fb->PacketStatusCount = uint16_t(symbols.size());
      for (size_t k = 0; k < symbols.size(); k += 7) {
        rtp::rtcp::TWCCChunk c;
        c.TwoBitSymbols = true;
        c.Symbols.assign(symbols.begin() + k, symbols.begin() + std::min(symbols.size(), k + 7));
        fb->PacketChunks.push_back(std::move(c));
      }
      pkts.push_back(fb);
    }
    Send(pkts);
  }

  const uint32_t sender_ssrc_ = RandomSSRC();
  std::weak_ptr<TWCCSender> self_;
  std::mutex mu_;
  std::vector<Arrival> arrivals_;  // guarded by mu_
  uint32_t media_ssrc_ = 0;        // guarded by mu_
  int64_t last_seq_ = 0;           // guarded by mu_
  bool have_last_ = false;         // guarded by mu_
  uint8_t fb_count_ = 0;           // used by the timer callback only
};

// ---- statistics ----

class StatsInterceptor final : public Interceptor, public StatsGetter {
 public:
  std::optional<StreamStats> Get(uint32_t ssrc) const override {
    std::lock_guard lock(mu_);
    auto it = stats_.find(ssrc);
    if (it == stats_.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<RTPWriter> BindLocalStream(const StreamInfo& info,
                                             std::shared_ptr<RTPWriter> writer) override {
    const uint32_t ssrc = info.SSRC;
    {
      std::lock_guard lock(mu_);
      stats_[ssrc];
    }
    auto self = self_;
    return std::make_shared<RTPWriterFunc>(
        [writer, self, ssrc](const rtp::Header& h, std::span<const uint8_t> p, Attributes& a) {
          auto n = writer->Write(h, p, a);
          if (auto s = self.lock(); s && n) {
            std::lock_guard lock(s->mu_);
            auto& st = s->stats_[ssrc];
            ++st.PacketsSent;
            st.BytesSent += *n;
          }
          return n;
        });
  }
  std::shared_ptr<RTPReader> BindRemoteStream(const StreamInfo& info,
                                              std::shared_ptr<RTPReader> reader) override {
    const uint32_t ssrc = info.SSRC;
    {
      std::lock_guard lock(mu_);
      stats_[ssrc];
    }
    auto self = self_;
    return std::make_shared<RTPReaderFunc>(
        [reader, self, ssrc](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          if (auto s = self.lock(); s && n) {
            std::lock_guard lock(s->mu_);
            auto& st = s->stats_[ssrc];
            ++st.PacketsReceived;
            st.BytesReceived += *n;
          }
          return n;
        });
  }
  std::shared_ptr<RTCPReader> BindRTCPReader(std::shared_ptr<RTCPReader> reader) override {
    auto self = self_;
    return std::make_shared<RTCPReaderFunc>(
        [reader, self](std::span<uint8_t> b, Attributes& a) -> base::Result<size_t> {
          auto n = reader->Read(b, a);
          auto s = self.lock();
          if (!n || !s) return n;
          for (const auto& p : ParseRTCP(b.first(*n))) {
            std::lock_guard lock(s->mu_);
            for (uint32_t ssrc : p->DestinationSSRC()) {
              auto it = s->stats_.find(ssrc);
              if (it == s->stats_.end()) continue;
              if (std::dynamic_pointer_cast<rtp::rtcp::TransportLayerNack>(p)) {
                ++it->second.NACKsReceived;
              } else if (std::dynamic_pointer_cast<rtp::rtcp::PictureLossIndication>(p)) {
                ++it->second.PLIsReceived;
              } else if (std::dynamic_pointer_cast<rtp::rtcp::FullIntraRequest>(p)) {
                ++it->second.FIRsReceived;
              }
            }
          }
          return n;
        });
  }
  std::shared_ptr<RTCPWriter> BindRTCPWriter(std::shared_ptr<RTCPWriter> writer) override {
    auto self = self_;
    return std::make_shared<RTCPWriterFunc>(
        [writer, self](const std::vector<std::shared_ptr<Packet>>& pkts, Attributes& a) {
          if (auto s = self.lock()) {
            std::lock_guard lock(s->mu_);
            for (const auto& p : pkts) {
              if (!std::dynamic_pointer_cast<rtp::rtcp::TransportLayerNack>(p)) continue;
              for (uint32_t ssrc : p->DestinationSSRC()) {
                if (auto it = s->stats_.find(ssrc); it != s->stats_.end()) ++it->second.NACKsSent;
              }
            }
          }
          return writer->Write(pkts, a);
        });
  }
  void SetSelf(std::weak_ptr<StatsInterceptor> self) { self_ = std::move(self); }

 private:
  std::weak_ptr<StatsInterceptor> self_;
  mutable std::mutex mu_;
  std::map<uint32_t, StreamStats> stats_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<Factory> NewResponderInterceptorFactory(std::vector<Option> options) {
  return std::make_shared<SimpleFactory<NackResponder>>(
      "nack-responder",
      [options](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        auto i = std::make_shared<NackResponder>(Apply(options, 1024, 100ms));
        i->SetSelf(i);
        return std::shared_ptr<Interceptor>(i);
      });
}

std::shared_ptr<Factory> NewGeneratorInterceptorFactory(std::vector<Option> options) {
  return std::make_shared<SimpleFactory<NackGenerator>>(
      "nack-generator",
      [options](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        auto i = std::make_shared<NackGenerator>(Apply(options, 512, 100ms));
        i->Start(i);
        return std::shared_ptr<Interceptor>(i);
      });
}

std::shared_ptr<Factory> NewReceiverInterceptorFactory(std::vector<Option> options) {
  return std::make_shared<SimpleFactory<ReceiverReports>>(
      "receiver-report",
      [options](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        auto i = std::make_shared<ReceiverReports>(Apply(options, 0, 1s));
        i->SetSelf(i);
        i->Start(i);
        return std::shared_ptr<Interceptor>(i);
      });
}

std::shared_ptr<Factory> NewSenderInterceptorFactory(std::vector<Option> options) {
  return std::make_shared<SimpleFactory<SenderReports>>(
      "sender-report", [options](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        auto i = std::make_shared<SenderReports>(Apply(options, 0, 1s));
        i->Start(i);
        return std::shared_ptr<Interceptor>(i);
      });
}

std::shared_ptr<Factory> NewTWCCSenderInterceptorFactory(std::vector<Option> options) {
  return std::make_shared<SimpleFactory<TWCCSender>>(
      "twcc-sender", [options](const std::string&) -> base::Result<std::shared_ptr<Interceptor>> {
        auto i = std::make_shared<TWCCSender>(Apply(options, 0, 100ms));
        i->SetSelf(i);
        i->Start(i);
        return std::shared_ptr<Interceptor>(i);
      });
}

std::shared_ptr<Factory> NewStatsInterceptorFactory(
    std::vector<Option> options,
    std::function<void(const std::string& id, std::shared_ptr<StatsGetter>)> on_new) {
  return std::make_shared<SimpleFactory<StatsInterceptor>>(
      "stats",
      [options, on_new](const std::string& id) -> base::Result<std::shared_ptr<Interceptor>> {
        (void)Apply(options, 0, 1s);
        auto i = std::make_shared<StatsInterceptor>();
        i->SetSelf(i);
        if (on_new) on_new(id, i);
        return std::shared_ptr<Interceptor>(i);
      });
}

}  // namespace vantrel::interceptor
