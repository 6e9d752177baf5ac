#include "internal/daemon/proxy/flow.h"

#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <future>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/io.h"
#include "gtest/gtest.h"
#include "internal/daemon/proxy/env.h"
#include "internal/daemon/proxy/pump.h"
#include "internal/daemon/proxy/proxytest/eventually.h"
#include "internal/daemon/proxy/proxytest/memstream.h"

namespace vantrel::proxy {
namespace {

using namespace std::chrono_literals;
using proxytest::Eventually;
using proxytest::MemPair;
using proxytest::MemStream;

constexpr uint64_t kDefaultRecv = 2 * 1024 * 1024;
constexpr uint64_t kDefaultBudget = 16 * 1024 * 1024;
constexpr uint64_t kLoan = kDefaultRecv - FlowWindow;

// Writes n bytes of data as raw messages of at most kMaxMessage, ignoring credit.
void SendRaw(MemStream& s, size_t n, uint8_t fill = 'x') {
  std::vector<uint8_t> piece(kMaxMessage, fill);
  while (n > 0) {
    const size_t m = std::min(n, kMaxMessage);
    ASSERT_TRUE(s.Write(std::span<const uint8_t>(piece.data(), m)));
    n -= m;
  }
}

// Reads exactly n bytes from a stream.
void ReadN(Stream& s, size_t n) {
  std::vector<uint8_t> buf(kMaxMessage);
  while (n > 0) {
    auto got = s.Read(std::span<uint8_t>(buf.data(), std::min(n, buf.size())));
    ASSERT_TRUE(got) << got.error().Message();
    n -= *got;
  }
}

// The text messages (credits) waiting on a raw end, in order; data messages are skipped.
std::vector<std::string> Credits(MemStream& s, size_t want) {
  std::vector<std::string> out;
  std::vector<uint8_t> buf(kMaxMessage);
  while (out.size() < want) {
    auto m = s.ReadDataChannel(buf);
    if (!m) break;
    if (m->text) out.emplace_back(reinterpret_cast<char*>(buf.data()), m->n);
  }
  return out;
}

TEST(Flow, ParseCredit) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  for (const Case& c : std::vector<Case>{
           {"c0", 0},
           {"c131072", 131072},
           {"c18446744073709551615", UINT64_MAX},
           {"c18446744073709551616", std::nullopt},
           {"c", std::nullopt},
           {"", std::nullopt},
           {"x12", std::nullopt},
           {"C12", std::nullopt},
           {"c-1", std::nullopt},
           {"c+1", std::nullopt},
           {"c 1", std::nullopt},
           {"c1 ", std::nullopt},
           {"c0x10", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCredit(std::span<const uint8_t>(
                  reinterpret_cast<const uint8_t*>(c.text.data()), c.text.size())),
              c.want);
  }
}

TEST(Flow, EnvBytes) {
  constexpr char kName[] = "VANTREL_FLOW_TEST_VALUE";
  struct Case {
    std::optional<std::string> value;
    uint64_t want;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 7},
                                         {"", 7},
                                         {"0", 7},
                                         {"-5", 7},
                                         {"abc", 7},
                                         {"12k", 7},
                                         {" 5", 7},
                                         {"18446744073709551616", 7},
                                         {"65536", 65536},
                                         {"18446744073709551615", UINT64_MAX}}) {
    if (c.value) {
      setenv(kName, c.value->c_str(), 1);
    } else {
      unsetenv(kName);
    }
    EXPECT_EQ(EnvBytes(kName, 7), c.want) << c.value.value_or("(unset)");
  }
  unsetenv(kName);
  EXPECT_EQ(FlowWindow, 524288u);
}

// A message stream over a MemStream that passes everything on but readiness notices; the
// test's wrappers below change what they need of it.
class Forwarding : public MessageStream {
 public:
  explicit Forwarding(std::shared_ptr<MemStream> inner) : inner_(std::move(inner)) {}
  uint64_t BufferedAmount() override { return inner_->BufferedAmount(); }
  base::Error Close() override { return inner_->Close(); }
  bool Live() override { return inner_->Live(); }
  using Stream::Write;
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return inner_->Write(p); }
  base::Result<Message> ReadDataChannel(std::span<uint8_t> p) override {
    return inner_->ReadDataChannel(p);
  }
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override {
    return inner_->WriteDataChannel(p, text);
  }

 protected:
  base::Result<size_t> DoRead(std::span<uint8_t> p) override { return inner_->Read(p); }

  std::shared_ptr<MemStream> inner_;
};

// A message stream that gives no readiness notices: its flow-controlled stream receives on a
// task of its own.
class NoNotices final : public Forwarding {
 public:
  using Forwarding::Forwarding;
};

// A large random payload crosses a pair of flow-controlled streams both ways at once, in writes
// and reads of random sizes, and arrives intact; no message is longer than kMaxMessage and no
// receive queue grows past its window, its loan and one message. Receiving runs on the notices
// of the streams below, or on a task when they give none (here one side of each kind).
TEST(Flow, RandomPayloadBothWaysArrivesIntact) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  auto [ra, rb] = MemPair();
  auto a = WithFlowRecv(ra, FlowWindow, kDefaultRecv, &pool, clock);
  auto b = WithFlowRecv(std::make_shared<NoNotices>(rb), FlowWindow, kDefaultRecv, &pool, clock);
  EXPECT_TRUE(a->OnReadable([] {}));
  EXPECT_FALSE(b->OnReadable([] {}));
  a->OnReadable(nullptr);
  constexpr size_t kBytes = 6 * 1024 * 1024;
  auto payload = [](uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(kBytes);
    for (auto& x : v) x = static_cast<uint8_t>(rng());
    return v;
  };
  const std::vector<uint8_t> ab = payload(1), ba = payload(2);
  auto writer = [](std::shared_ptr<FlowStream> s, const std::vector<uint8_t>* data, uint32_t seed) {
    std::mt19937 rng(seed);
    size_t off = 0;
    while (off < data->size()) {
      const size_t n = std::min<size_t>(data->size() - off, 1 + rng() % (64 * 1024));
      auto w = s->Write(std::span<const uint8_t>(data->data() + off, n));
      if (!w || *w != n) return false;
      off += n;
    }
    return true;
  };
  auto reader = [](std::shared_ptr<FlowStream> s, uint32_t seed) {
    std::mt19937 rng(seed);
    // Reads of a few bytes up to more than the most pieces one read takes out of the queue.
    std::vector<uint8_t> got, buf(256 * 1024);
    while (got.size() < kBytes) {
      const size_t n = 1 + rng() % (rng() % 4 == 0 ? buf.size() : 8192);
      auto r = s->Read(std::span<uint8_t>(buf.data(), n));
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*r));
    }
    return got;
  };
  auto w1 = std::async(std::launch::async, writer, a, &ab, 11);
  auto w2 = std::async(std::launch::async, writer, b, &ba, 12);
  auto r1 = std::async(std::launch::async, reader, b, 13);
  auto r2 = std::async(std::launch::async, reader, a, 14);
  EXPECT_TRUE(w1.get());
  EXPECT_TRUE(w2.get());
  EXPECT_TRUE(r1.get() == ab);
  EXPECT_TRUE(r2.get() == ba);
  for (const auto& s : {a, b}) {
    const FlowStream::Stats st = s->GetStats();
    EXPECT_EQ(st.extra, kLoan) << "a bulk stream borrows";
    EXPECT_LE(st.queued_high, FlowWindow + st.extra + kMaxMessage);
    EXPECT_EQ(st.consumed, kBytes);
  }
  EXPECT_LE(ra->LargestWritten(), kMaxMessage);
  EXPECT_LE(rb->LargestWritten(), kMaxMessage);
  EXPECT_EQ(pool.Lent(), 2 * kLoan);
  EXPECT_FALSE(a->Close());
  EXPECT_FALSE(b->Close());
  EXPECT_EQ(pool.Lent(), 0u);
}

// Over a stream with notices, the reader's notice runs as data arrives, as credit arrives (for a
// writer that waits without blocking) and at the end.
TEST(Flow, NoticesTellOfDataCreditAndTheEnd) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, FlowWindow, nullptr, clock);
  std::atomic<int> notices{0};
  ASSERT_TRUE(s->OnReadable([&] { notices++; }));
  EXPECT_EQ(notices.load(), 0) << "nothing to read yet";
  EXPECT_FALSE(s->ReadReady());
  EXPECT_EQ(s->WritableNow(), FlowWindow);
  ASSERT_TRUE(s->Write(std::vector<uint8_t>(FlowWindow, 'w')));
  EXPECT_EQ(s->WritableNow(), 0u);
  const std::string credit = "c" + std::to_string(kMaxMessage);
  ASSERT_TRUE(peer->WriteDataChannel(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(credit.data()), credit.size()),
      true));
  EXPECT_EQ(notices.load(), 1);
  EXPECT_EQ(s->WritableNow(), kMaxMessage);
  EXPECT_FALSE(s->ReadReady()) << "credit is no data";
  SendRaw(*peer, 10);
  EXPECT_EQ(notices.load(), 2);
  EXPECT_TRUE(s->ReadReady());
  ReadN(*s, 10);
  EXPECT_FALSE(s->ReadReady());
  (void)peer->Close();
  EXPECT_EQ(notices.load(), 3);
  EXPECT_TRUE(s->ReadReady());
  std::vector<uint8_t> buf(16);
  auto end = s->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kEOF));
  (void)s->Close();
}

TEST(Flow, CreditsGoOutPerQuarterWindowAndCarryTheLoan) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, &pool, clock);
  SendRaw(*peer, FlowWindow);
  ReadN(*s, 128 * 1024 - 1);
  EXPECT_EQ(inner->MessagesWritten(), 0u) << "no credit before a quarter window is read";
  ReadN(*s, 1);
  EXPECT_EQ(inner->MessagesWritten(), 1u);
  EXPECT_EQ(Credits(*peer, 1), std::vector<std::string>{"c131072"});
  ReadN(*s, 3 * 128 * 1024);
  // At a whole window read the stream borrows, and its credit says so.
  EXPECT_EQ(Credits(*peer, 3), (std::vector<std::string>{"c262144", "c393216", "c2097152"}));
  EXPECT_EQ(pool.Lent(), kLoan);
  EXPECT_FALSE(s->Close());
  EXPECT_FALSE(s->Close()) << "the second close returns no error";
  EXPECT_EQ(pool.Lent(), 0u) << "the loan is given back once";
}

TEST(Flow, NoLoanWhenTheReceiveWindowIsNotLarger) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, 100 * 1024, &pool, clock);
  SendRaw(*peer, FlowWindow);
  ReadN(*s, FlowWindow);
  EXPECT_EQ(Credits(*peer, 4).back(), "c524288");
  EXPECT_EQ(pool.Lent(), 0u);
  (void)s->Close();
}

// With the default budget ten bulk streams hold loans at once; the eleventh keeps the base
// window and borrows at a later credit once a loan has come back.
TEST(Flow, TenBulkStreamsBorrowAndTheEleventhWaitsForALoan) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  struct Pair {
    std::shared_ptr<FlowStream> s;
    std::shared_ptr<MemStream> peer;
  };
  std::vector<Pair> pairs;
  for (int i = 0; i < 11; ++i) {
    auto [inner, peer] = MemPair();
    pairs.push_back({WithFlowRecv(inner, FlowWindow, kDefaultRecv, &pool, clock), peer});
    SendRaw(*peer, FlowWindow);
    ReadN(*pairs.back().s, FlowWindow);
    EXPECT_EQ(pairs.back().s->GetStats().extra, i < 10 ? kLoan : 0) << i;
  }
  EXPECT_EQ(pool.Lent(), 10 * kLoan);
  Pair& last = pairs.back();
  EXPECT_EQ(Credits(*last.peer, 4).back(), "c524288");

  SendRaw(*last.peer, 128 * 1024);
  ReadN(*last.s, 128 * 1024);
  EXPECT_EQ(Credits(*last.peer, 1).back(), "c655360") << "the pool is still short";

  (void)pairs[3].s->Close();
  EXPECT_EQ(pool.Lent(), 9 * kLoan);
  SendRaw(*last.peer, 128 * 1024);
  ReadN(*last.s, 128 * 1024);
  EXPECT_EQ(Credits(*last.peer, 1).back(), std::to_string(786432 + kLoan).insert(0, "c"));
  EXPECT_EQ(pool.Lent(), 10 * kLoan);
  for (auto& p : pairs) (void)p.s->Close();
  EXPECT_EQ(pool.Lent(), 0u);
}

TEST(Flow, ASenderIgnoringCreditEndsTheStream) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, &pool, clock);
  SendRaw(*peer, FlowWindow + kMaxMessage);  // the one-message slack is tolerated
  SendRaw(*peer, 1);
  ASSERT_TRUE(Eventually([&] { return inner->Closed(); })) << "an overrun closes the stream below";
  ReadN(*s, FlowWindow + kMaxMessage);  // what was queued still comes out first
  std::vector<uint8_t> buf(16);
  auto end = s->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrFlowOverrun));
  EXPECT_EQ(end.error().Message(),
            "the peer sent past its flow window: 525313 bytes held, window 524288");
  (void)s->Close();
}

// Messages that are already queued when receiving starts are taken in batches: the credits
// among the data count (the highest one wins), empty data messages carry nothing, small ones
// share a buffer, and the bytes come out whole and in order. A batch that passes the window
// ends the stream after what came before it.
TEST(Flow, MessagesTakenInBatchesKeepCreditAndOrder) {
  base::VirtualClock clock;
  auto credit = [](MemStream& s, const std::string& c) {
    ASSERT_TRUE(s.WriteDataChannel(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(c.data()), c.size()), true));
  };
  auto [inner, peer] = MemPair();
  std::string sent;
  auto data = [&](size_t n) {
    std::string piece;
    for (size_t i = 0; i < n; ++i) piece.push_back(static_cast<char>('a' + (sent.size() + i) % 26));
    ASSERT_TRUE(peer->Write(piece));
    sent += piece;
  };
  for (int i = 0; i < 10; ++i) data(kMaxMessage);
  credit(*peer, "c5000");
  ASSERT_TRUE(peer->Write(std::span<const uint8_t>()));
  credit(*peer, "c3000");
  for (int i = 0; i < 300; ++i) data(1);
  data(kMaxMessage);
  credit(*peer, "c4000");
  // Receiving starts with the notices, here: everything queued goes in at once.
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, nullptr, clock);
  const FlowStream::Stats st = s->GetStats();
  EXPECT_EQ(st.queued, sent.size());
  EXPECT_EQ(st.peer_used, 5000u);
  EXPECT_EQ(st.pieces, 12u) << "ten whole messages, the 300 small ones together, the last";
  EXPECT_EQ(s->WritableNow(), 5000u + FlowWindow);
  std::string got(sent.size(), '\0');
  ASSERT_FALSE(
      base::ReadFull(*s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, sent);
  (void)s->Close();

  // Past the window in the middle of what is queued.
  auto [inner2, peer2] = MemPair();
  SendRaw(*peer2, FlowWindow + kMaxMessage);
  SendRaw(*peer2, 1);
  SendRaw(*peer2, 10 * kMaxMessage);
  auto t = WithFlowRecv(inner2, FlowWindow, kDefaultRecv, nullptr, clock);
  EXPECT_TRUE(inner2->Closed()) << "an overrun closes the stream below";
  ReadN(*t, FlowWindow + kMaxMessage);
  std::vector<uint8_t> buf(16);
  auto end = t->Read(buf);
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), ErrFlowOverrun));
  (void)t->Close();
}

// A reader closing its stream while the peer is still sending, and receiving takes batches on
// the sender's notices: the loan goes back, receiving stops, and nothing is left waiting.
TEST(Flow, AReaderClosingWhileBatchesArriveGivesTheLoanBack) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  for (int round = 0; round < 20; ++round) {
    auto [inner, peer] = MemPair();
    auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, &pool, clock);
    auto w = WithFlowRecv(peer, FlowWindow, kDefaultRecv, &pool, clock);
    // Only the close ends the sending.
    auto sender = std::async(std::launch::async, [w = w] {
      const std::vector<uint8_t> piece(64 * 1024, 's');
      while (w->Write(piece)) {
      }
    });
    ReadN(*s, FlowWindow + round * kMaxMessage);
    EXPECT_EQ(s->GetStats().extra, kLoan);
    EXPECT_FALSE(s->Close());
    sender.get();
    (void)w->Close();
    EXPECT_EQ(pool.Lent(), 0u) << round;
  }
}

TEST(Flow, TinyMessagesShareBuffers) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, nullptr, clock);
  std::string sent;
  for (int i = 0; i < 4096; ++i) {
    const uint8_t b = static_cast<uint8_t>('a' + i % 26);
    sent.push_back(static_cast<char>(b));
    ASSERT_TRUE(peer->Write(std::span<const uint8_t>(&b, 1)));
  }
  ASSERT_TRUE(Eventually([&] { return s->GetStats().queued == 4096; }));
  EXPECT_LE(s->GetStats().pieces, 4u) << "4096 one-byte messages fill four buffers, not 4096";
  std::string got(4096, '\0');
  ASSERT_FALSE(base::ReadFull(*s, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, sent);
  (void)s->Close();
}

TEST(Flow, WritesWaitForCreditInPiecesOfOneMessage) {
  base::VirtualClock clock;
  LoanPool pool(kDefaultBudget);
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, &pool, clock);

  auto too_big = s->Write(std::vector<uint8_t>(FlowWindow + 1));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(),
            "a write of 524289 bytes cannot fit a flow window of 524288");

  // Without any credit a whole window goes out, in messages of one KiB, and then the writer waits.
  ASSERT_EQ(s->Write(std::vector<uint8_t>(FlowWindow, 'a')), FlowWindow);
  EXPECT_EQ(inner->MessagesWritten(), FlowWindow / kMaxMessage);
  EXPECT_EQ(inner->LargestWritten(), kMaxMessage);
  auto blocked = std::async(std::launch::async, [s = s] { return s->Write(std::vector<uint8_t>(3000, 'b')); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  // A credit that goes backwards changes nothing; the next one lets two messages through.
  ASSERT_TRUE(peer->WriteDataChannel(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("c2048"), 5), true));
  ASSERT_TRUE(peer->WriteDataChannel(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("c1024"), 5), true));
  ASSERT_TRUE(Eventually([&] { return inner->MessagesWritten() == FlowWindow / kMaxMessage + 2; }));
  EXPECT_EQ(blocked.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(peer->WriteDataChannel(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("c3000"), 5), true));
  EXPECT_EQ(blocked.get(), 3000u);
  (void)s->Close();
}

TEST(Flow, AWaitingReaderAndWriterAreEachWokenByWhatTheyWaitFor) {
  // The clock never moves: the writer's poll never runs, so only a wake can finish its write.
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, nullptr, clock);
  ASSERT_EQ(s->Write(std::vector<uint8_t>(FlowWindow)), FlowWindow);
  auto read = [s = s] {
    std::vector<uint8_t> buf(4 * kMaxMessage);
    return s->Read(buf);
  };
  auto write = [s = s] { return s->Write(std::vector<uint8_t>(kMaxMessage)); };
  auto credit = [&peer = peer](uint64_t n) {
    const std::string text = "c" + std::to_string(n);
    ASSERT_TRUE(peer->WriteDataChannel(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
        true));
  };

  auto reader = std::async(std::launch::async, read);
  auto writer = std::async(std::launch::async, write);
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  credit(kMaxMessage);
  EXPECT_EQ(writer.get(), kMaxMessage) << "credit wakes the writer";
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout) << "credit brings no data";
  SendRaw(*peer, 100, 'd');
  auto got = reader.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 100u) << "data wakes the reader";

  // A writer waiting while data comes stays waiting; then the end wakes both.
  writer = std::async(std::launch::async, write);
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout);
  SendRaw(*peer, 200, 'e');
  ReadN(*s, 200);
  EXPECT_EQ(writer.wait_for(50ms), std::future_status::timeout) << "data brings no credit";
  reader = std::async(std::launch::async, read);
  EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
  (void)peer->Close();
  EXPECT_FALSE(reader.get());
  EXPECT_FALSE(writer.get());
  (void)s->Close();
}

TEST(Flow, AHugeCreditOpensTheWindowInsteadOfWrappingIt) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, nullptr, clock);
  const std::string huge = "c18446744073709551615";
  ASSERT_TRUE(peer->WriteDataChannel(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(huge.data()), huge.size()), true));
  ASSERT_TRUE(Eventually([&] { return s->GetStats().peer_used == UINT64_MAX; }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(s->Write(std::vector<uint8_t>(FlowWindow)), FlowWindow);
  (void)s->Close();
}

TEST(Flow, AWriterWaitingForCreditEnds) {
  struct Case {
    std::string name;
    std::function<void(FlowStream&, MemStream& inner, MemStream& peer, base::VirtualClock&)> act;
    base::Error want_is;
  };
  const std::vector<Case> cases = {
      {"the stream closes",
       [](FlowStream& s, MemStream&, MemStream&, base::VirtualClock&) { (void)s.Close(); },
       ErrClosedWaitingCredit},
      {"the channel dies",
       [](FlowStream&, MemStream& inner, MemStream&, base::VirtualClock& clock) {
         inner.SetLive(false);
         clock.Advance(kCreditPoll);
       },
       ErrDiedWaitingCredit},
      {"receiving fails",
       [](FlowStream&, MemStream&, MemStream& peer, base::VirtualClock&) { (void)peer.Close(); },
       base::kEOF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::VirtualClock clock;
    auto [inner, peer] = MemPair();
    auto s = WithFlowRecv(inner, FlowWindow, kDefaultRecv, nullptr, clock);
    // Room for one message: the write's first piece goes out and its second waits.
    ASSERT_EQ(s->Write(std::vector<uint8_t>(FlowWindow - kMaxMessage)), FlowWindow - kMaxMessage);
    auto blocked = std::async(std::launch::async,
                              [s = s] { return s->Write(std::vector<uint8_t>(kMaxMessage + 10)); });
    ASSERT_TRUE(clock.WaitForTimers(1, 10s)) << "the writer polls the channel's life";
    c.act(*s, *inner, *peer, clock);
    auto got = blocked.get();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), c.want_is)) << got.error().Message();
    EXPECT_EQ(WrittenBefore(got.error()), kMaxMessage) << "the piece that went out is counted";
    (void)s->Close();
  }
}

// A channel that refuses every data message after the first `ok`.
class FailingAfter final : public Forwarding {
 public:
  FailingAfter(std::shared_ptr<MemStream> inner, int ok) : Forwarding(std::move(inner)), ok_(ok) {}
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override {
    if (!text && ok_-- <= 0) return base::Fail(base::kErrClosedPipe);
    return inner_->WriteDataChannel(p, text);
  }

 private:
  int ok_;
};

TEST(Flow, AWriteFailingPartWayCountsWhatWentOut) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(std::make_shared<FailingAfter>(inner, 2), FlowWindow, kDefaultRecv,
                        nullptr, clock);
  auto got = s->Write(std::vector<uint8_t>(3 * kMaxMessage));
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrClosedPipe)) << got.error().Message();
  EXPECT_EQ(got.error().Message(), base::kErrClosedPipe.Message());
  EXPECT_EQ(WrittenBefore(got.error()), 2 * kMaxMessage);
  // A write that fails before anything went out is the bare cause.
  got = s->Write(std::vector<uint8_t>(10));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), base::kErrClosedPipe);
  EXPECT_EQ(WrittenBefore(got.error()), 0u);
  (void)s->Close();
}

// A channel that records each run of messages handed to it in one call.
class Runs final : public Forwarding {
 public:
  using Forwarding::Forwarding;
  base::Result<size_t> WriteDataChannel(std::span<const uint8_t> p, bool text) override {
    if (!text) Record(1);
    return inner_->WriteDataChannel(p, text);
  }
  base::Result<size_t> WriteDataChannelMessages(std::span<const std::span<const uint8_t>> msgs,
                                                bool text) override {
    Record(msgs.size());
    return WriteEach(msgs,
                     [&](std::span<const uint8_t> m) { return inner_->WriteDataChannel(m, text); });
  }
  std::vector<size_t> Taken() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  void Record(size_t n) {
    std::lock_guard lk(mu_);
    runs_.push_back(n);
  }
  std::mutex mu_;
  std::vector<size_t> runs_;
};

// A large write goes below in runs of whole messages, as many as the credit lets go at once and
// at most kMaxRun; the far side reads what has arrived across messages, its buffer's worth at a
// time, and gets the bytes in order.
TEST(Flow, LargeWritesGoBelowInRunsAndReadsTakeManyMessages) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto runs = std::make_shared<Runs>(inner);
  auto s = WithFlowRecv(runs, FlowWindow, kDefaultRecv, nullptr, clock);
  auto r = WithFlowRecv(peer, FlowWindow, kDefaultRecv, nullptr, clock);
  std::vector<uint8_t> data((kMaxRun + 36) * kMaxMessage + 300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ASSERT_EQ(s->Write(data), data.size());
  EXPECT_EQ(runs->Taken(), (std::vector<size_t>{kMaxRun, 37}));
  EXPECT_EQ(inner->LargestWritten(), kMaxMessage);
  ASSERT_TRUE(Eventually([&] { return r->GetStats().queued == data.size(); }));
  std::vector<uint8_t> got(data.size());
  std::vector<uint8_t> buf(kPumpReadMost);
  size_t have = 0;
  std::vector<size_t> reads;
  while (have < got.size()) {
    auto n = r->Read(buf);
    ASSERT_TRUE(n) << n.error().Message();
    std::memcpy(got.data() + have, buf.data(), *n);
    have += *n;
    reads.push_back(*n);
  }
  EXPECT_EQ(reads, (std::vector<size_t>{buf.size(), data.size() - buf.size()}));
  EXPECT_EQ(got, data);

  // With credit for two and a half messages left of the window, the next write sends a run of
  // two, then waits for the rest.
  auto [inner2, peer2] = MemPair();
  auto runs2 = std::make_shared<Runs>(inner2);
  auto t = WithFlowRecv(runs2, FlowWindow, kDefaultRecv, nullptr, clock);
  ASSERT_EQ(t->Write(std::vector<uint8_t>(FlowWindow - 2 * kMaxMessage - 512, 'a')),
            FlowWindow - 2 * kMaxMessage - 512);
  auto rest = std::async(std::launch::async,
                         [t = t] { return t->Write(std::vector<uint8_t>(4 * kMaxMessage, 'b')); });
  // The first write's 510 messages went in runs of kMaxRun.
  const size_t first_runs = (510 + kMaxRun - 1) / kMaxRun;
  ASSERT_TRUE(Eventually([&] { return runs2->Taken().size() == first_runs + 1; }));
  EXPECT_EQ(runs2->Taken().back(), 2u) << "two whole messages fit what is left of the window";
  EXPECT_EQ(rest.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(peer2->WriteDataChannel(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("c4096"), 5), true));
  EXPECT_EQ(rest.get(), 4 * kMaxMessage);
  (void)s->Close();
  (void)r->Close();
  (void)t->Close();
}

// The byte at offset i of the stream the in-place tests send.
uint8_t InPlaceByte(size_t i) { return static_cast<uint8_t>(i * 13 + i / 1021); }

// Sends the stream's bytes [from, from + n) as messages of `size`.
void SendStream(MemStream& s, size_t from, size_t n, size_t size = kMaxMessage) {
  std::vector<uint8_t> m;
  for (size_t at = from; at < from + n; at += m.size()) {
    m.resize(std::min(size, from + n - at));
    for (size_t i = 0; i < m.size(); ++i) m[i] = InPlaceByte(at + i);
    ASSERT_TRUE(s.Write(m));
  }
}

// The bytes of the pieces a loan hands out, joined.
std::vector<uint8_t> Joined(std::span<const std::span<const uint8_t>> pieces) {
  std::vector<uint8_t> all;
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// A reader in place takes what it says it took: the rest stays queued, in order, for the next
// read (a piece cut in the middle included), and only what it took counts as read, for the
// credit as for the queue.
TEST(Flow, InPlaceReadsConsumeOnlyWhatTheReaderTook) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, FlowWindow, nullptr, clock);
  auto none = s->ReadInPlace(kPumpRead, [](auto) -> base::Result<size_t> {
    ADD_FAILURE() << "nothing to lend";
    return size_t{0};
  });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);

  const size_t total = FlowWindow / 2;
  SendStream(*peer, 0, total);
  size_t read = 0;
  struct Take {
    size_t max;
    size_t took;  // SIZE_MAX: all that was lent
  };
  // Nothing, a byte, the rest of that piece, a piece and a half, all but a byte of a loan.
  const Take takes[] = {{4096, 0},    {4096, 1},          {4096, kMaxMessage - 1},
                        {8000, 1536}, {3 * kMaxMessage, 3 * kMaxMessage - 1},
                        {kPumpRead, SIZE_MAX}};
  for (const Take& t : takes) {
    SCOPED_TRACE(::testing::Message() << "max " << t.max << " took " << t.took);
    size_t lent = 0;
    auto r = s->ReadInPlace(t.max, [&](std::span<const std::span<const uint8_t>> pieces)
                                       -> base::Result<size_t> {
      const std::vector<uint8_t> all = Joined(pieces);
      lent = all.size();
      EXPECT_EQ(lent, std::min(t.max, total - read));
      for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] != InPlaceByte(read + i)) return ADD_FAILURE() << "byte " << read + i, 0;
      }
      for (const auto& p : pieces) EXPECT_LE(p.size(), kMaxMessage);
      // A second loan of the same bytes is refused while this one is out.
      auto again = s->ReadInPlace(t.max, [](auto) -> base::Result<size_t> {
        ADD_FAILURE() << "lent twice";
        return size_t{0};
      });
      EXPECT_TRUE(again && *again == 0);
      return std::min(t.took, all.size());
    });
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, std::min(t.took, lent));
    read += *r;
    EXPECT_EQ(s->GetStats().consumed, read);
    EXPECT_EQ(s->GetStats().queued, total - read);
  }
  EXPECT_EQ(inner->MessagesWritten(), 0u) << "no credit before a quarter window is taken";

  // A reader that fails takes nothing.
  auto failed = s->ReadInPlace(kPumpRead, [](auto) -> base::Result<size_t> {
    return base::Fail(base::Errorf("the connection broke"));
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the connection broke");
  EXPECT_EQ(s->GetStats().consumed, read);

  // Up to a quarter window taken: the credit goes back for what was taken, not what was lent.
  while (read < FlowWindow / 4) {
    auto r = s->ReadInPlace(kPumpRead, [&](std::span<const std::span<const uint8_t>> pieces)
                                           -> base::Result<size_t> {
      return std::min(Joined(pieces).size(), FlowWindow / 4 - read);
    });
    ASSERT_TRUE(r);
    read += *r;
  }
  EXPECT_EQ(Credits(*peer, 1), std::vector<std::string>{"c131072"});

  // A Read meanwhile waits for the loan to come back, and then gets the bytes after those taken.
  std::future<std::vector<uint8_t>> reader;
  auto r = s->ReadInPlace(kPumpRead, [&](auto) -> base::Result<size_t> {
    reader = std::async(std::launch::async, [s = s] {
      std::vector<uint8_t> buf(10);
      auto n = s->Read(buf);
      buf.resize(n ? *n : 0);
      return buf;
    });
    EXPECT_EQ(reader.wait_for(20ms), std::future_status::timeout) << "read lent bytes";
    return size_t{100};
  });
  ASSERT_TRUE(r);
  read += *r;
  std::vector<uint8_t> want(10);
  for (size_t i = 0; i < want.size(); ++i) want[i] = InPlaceByte(read + i);
  EXPECT_EQ(reader.get(), want);
  read += want.size();

  // A reader that throws leaves the bytes where they were.
  EXPECT_THROW(s->ReadInPlace(kPumpRead, [](auto) -> base::Result<size_t> {
    throw std::runtime_error("the relay broke");
  }), std::runtime_error);
  EXPECT_EQ(s->GetStats().consumed, read);
  (void)s->Close();
}

// A loan stays sound through what the stream meets meanwhile: bytes that join its last piece go
// after the lent ones, a close leaves the lent bytes as they were, and the end comes only after
// every queued byte.
TEST(Flow, ALoanKeepsItsBytesThroughArrivalsACloseAndTheEnd) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, FlowWindow, FlowWindow, nullptr, clock);
  // Small messages share one piece, which later ones join while it is lent.
  SendStream(*peer, 0, 300, 100);
  auto r = s->ReadInPlace(kPumpRead, [&](std::span<const std::span<const uint8_t>> pieces)
                                         -> base::Result<size_t> {
    EXPECT_EQ(pieces.size(), 1u);
    SendStream(*peer, 300, 300, 100);
    SendStream(*peer, 600, 3 * kMaxMessage);
    EXPECT_EQ(s->GetStats().queued, 600 + 3 * kMaxMessage);
    std::vector<uint8_t> want(300);
    for (size_t i = 0; i < want.size(); ++i) want[i] = InPlaceByte(i);
    EXPECT_EQ(Joined(pieces), want) << "the lent bytes moved";
    return size_t{250};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 250u);
  (void)peer->Close();
  size_t read = 250;
  r = s->ReadInPlace(kPumpRead, [&](std::span<const std::span<const uint8_t>> pieces)
                                    -> base::Result<size_t> {
    const std::vector<uint8_t> before = Joined(pieces);
    EXPECT_EQ(before.size(), 600 + 3 * kMaxMessage - read);
    // Closed under the loan: the pieces are still there to read.
    EXPECT_FALSE(s->Close());
    EXPECT_EQ(Joined(pieces), before);
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i] != InPlaceByte(read + i)) return ADD_FAILURE() << "byte " << read + i, 0;
    }
    return before.size() - 1;
  });
  ASSERT_TRUE(r);
  read += *r;
  EXPECT_TRUE(s->ReadReady());
  r = s->ReadInPlace(kPumpRead, [&](std::span<const std::span<const uint8_t>> pieces)
                                    -> base::Result<size_t> {
    EXPECT_EQ(Joined(pieces), std::vector<uint8_t>{InPlaceByte(read)}) << "the last byte first";
    return size_t{1};
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  r = s->ReadInPlace(kPumpRead, [](auto) -> base::Result<size_t> {
    ADD_FAILURE() << "nothing is left to lend";
    return size_t{0};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kEOF)) << r.error().Message();
}

// A write of several pieces sends their bytes in order, a piece's end ending a message (and an
// empty piece sending none), also when it waits for credit in the middle of a piece.
TEST(Flow, AGatheredWriteCutsMessagesAtEachPiecesEnd) {
  base::VirtualClock clock;
  auto [inner, peer] = MemPair();
  auto s = WithFlowRecv(inner, 4096, 4096, nullptr, clock);
  std::vector<uint8_t> data(12000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = InPlaceByte(i);
  auto pieces = [&](std::initializer_list<std::pair<size_t, size_t>> at_len) {
    std::vector<std::span<const uint8_t>> out;
    for (auto [at, len] : at_len) out.push_back(std::span<const uint8_t>(data).subspan(at, len));
    return out;
  };
  // The messages that reach the peer: their sizes, and their bytes joined.
  std::vector<size_t> sizes;
  std::vector<uint8_t> got;
  auto take = [&](size_t n) {
    std::vector<uint8_t> buf(kMaxMessage);
    while (n > 0) {
      auto m = peer->ReadDataChannel(buf);
      ASSERT_TRUE(m);
      ASSERT_FALSE(m->text);
      sizes.push_back(m->n);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(m->n));
      n -= m->n;
    }
  };
  const auto first = pieces({{0, 1500}, {1500, 0}, {1500, 10}, {1510, 1000}});
  ASSERT_EQ(s->Write(first), 2510u);
  take(2510);
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 476, 10, 1000}));
  // 1586 bytes of credit left: the next write sends one message of its first piece and waits for
  // more in the middle of it.
  const auto second = pieces({{2510, 2500}, {5010, 500}});
  auto rest = std::async(std::launch::async, [&] { return s->Write(second); });
  take(1024);
  EXPECT_EQ(rest.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(peer->WriteDataChannel(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("c3000"), 5), true));
  EXPECT_EQ(rest.get(), 3000u);
  take(3000 - 1024);
  EXPECT_EQ(sizes, (std::vector<size_t>{1024, 476, 10, 1000, 1024, 1024, 452, 500}));
  ASSERT_EQ(got.size(), 5510u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  (void)s->Close();
}

TEST(Flow, MaybeFlowWrapsOnlyMessageStreamsThatAskedForIt) {
  auto [inner, peer] = MemPair();
  std::shared_ptr<Stream> plain = inner;
  EXPECT_EQ(MaybeFlow(plain, false), plain);
  auto wrapped = MaybeFlow(plain, true);
  EXPECT_NE(dynamic_cast<FlowStream*>(wrapped.get()), nullptr);
  (void)wrapped->Close();
  EXPECT_TRUE(inner->Closed());
}

}  // namespace
}  // namespace vantrel::proxy
