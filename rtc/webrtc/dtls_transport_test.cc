// Two DTLS transports over UDP sockets (the multiplexer on each, as over the ICE connection):
// the handshake, the fingerprint check, SRTP and SRTCP with each profile, the state rules and
// closing.
#include "rtc/webrtc/dtls_transport.h"

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/format.h"
#include "base/io.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "rtc/webrtc/api.h"
#include "rtc/webrtc/dtls_testutil.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/mux/conn_testutil.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"
#include "rtc/webrtc/srtp_writer_future.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using testutil::NewCert;
using testutil::ParamsFor;
using testutil::UDPICETransport;

std::vector<uint8_t> RTPPacket(uint32_t ssrc, uint16_t seq, std::string_view payload) {
  std::vector<uint8_t> p = {
      0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0, 0, 1};
  for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(ssrc >> (8 * i)));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// A sender report of `ssrc` with no report blocks.
class SenderReport final : public rtcp::Packet {
 public:
  explicit SenderReport(uint32_t ssrc) : ssrc_(ssrc) {}
  base::Result<std::vector<uint8_t>> Marshal() const override {
    std::vector<uint8_t> p = {0x80, 200, 0, 6};
    for (int i = 3; i >= 0; --i) p.push_back(static_cast<uint8_t>(ssrc_ >> (8 * i)));
    p.resize(28, 7);
    return p;
  }

 private:
  uint32_t ssrc_;
};

struct End {
  std::shared_ptr<API> api;
  std::shared_ptr<UDPICETransport> ice;
  Certificate cert = NewCert();
  std::shared_ptr<DTLSTransport> t;
};

// Two transports on loopback; a is controlling (so by default the DTLS server), b controlled.
// Both want SRTP, as for a connection with media, unless told otherwise.
class Pair {
 public:
  explicit Pair(SettingEngine sa = {}, SettingEngine sb = {}, bool want_srtp = true) {
    auto s1 = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto s2 = *base::net::ListenPacket("udp4", "127.0.0.1:0");
    auto a1 = *s1->LocalAddr().IPPort(), a2 = *s2->LocalAddr().IPPort();
    a.api = NewAPI({WithSettingEngine(std::move(sa))});
    b.api = NewAPI({WithSettingEngine(std::move(sb))});
    a.ice = std::make_shared<UDPICETransport>(s1, a2, ICERole::kControlling);
    b.ice = std::make_shared<UDPICETransport>(s2, a1, ICERole::kControlled);
    a.t = *a.api->NewDTLSTransport(a.ice, {a.cert});
    b.t = *b.api->NewDTLSTransport(b.ice, {b.cert});
    if (want_srtp) {
      EXPECT_FALSE(a.t->WantSRTP());
      EXPECT_FALSE(b.t->WantSRTP());
    }
  }
  ~Pair() {
    (void)a.t->Stop();
    (void)b.t->Stop();
  }
  // Starts both at once; each gets the other's fingerprint unless told otherwise.
  std::pair<base::Error, base::Error> Start(std::optional<DTLSParameters> for_a = {},
                                            std::optional<DTLSParameters> for_b = {}) {
    DTLSParameters pa = for_a.value_or(ParamsFor(b.cert));
    DTLSParameters pb = for_b.value_or(ParamsFor(a.cert));
    auto fa = std::async(std::launch::async, [&] {
      base::Error err = a.t->Start(pa);
      a_state = a.t->State();
      // A side that gave up stops, so the other's handshake ends too.
      if (err) (void)a.t->Stop();
      return err;
    });
    base::Error eb = b.t->Start(pb);
    if (eb) (void)b.t->Stop();
    return {fa.get(), eb};
  }

  End a, b;
  DTLSTransportState a_state = DTLSTransportState::kUnknown;  // as a's Start left it
};

SettingEngine Profiles(std::vector<uint16_t> p) {
  SettingEngine s;
  s.srtpProtectionProfiles = std::move(p);
  return s;
}

// One RTP packet read through the streams bound for its SSRC, or the read's error.
std::string ReadRTP(const streamsForSSRCResult& at) {
  std::vector<uint8_t> buf(1500);
  interceptor::Attributes attrs;
  at.rtpReadStream->SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
  auto n = at.rtpInterceptor->Read(buf, attrs);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

TEST(DTLSTransport, HandshakeThenSRTPAndSRTCPWithEachProfile) {
  for (uint16_t profile : {1, 7, 8}) {
    SCOPED_TRACE(profile);
    Pair p(Profiles({profile}), Profiles({profile}));
    std::atomic<int> b_closed{0};
    p.b.t->setInternalOnCloseHandler([&] { ++b_closed; });
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea) << ea.Message();
    ASSERT_FALSE(eb) << eb.Message();
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kConnected);
    EXPECT_EQ(p.b.t->State(), DTLSTransportState::kConnected);
    EXPECT_EQ(p.a.t->role(), DTLSRole::kServer);
    EXPECT_EQ(p.b.t->role(), DTLSRole::kClient);
    EXPECT_EQ(p.a.t->srtpProtectionProfile(), profile);
    EXPECT_EQ(p.b.t->srtpProtectionProfile(), profile);
    EXPECT_EQ(p.a.t->GetRemoteCertificate(), p.b.cert.DER());
    EXPECT_EQ(p.b.t->GetRemoteCertificate(), p.a.cert.DER());

    // RTP from a to b, RTCP from b to a, on one SSRC.
    constexpr uint32_t kSSRC = 0x11223344;
    auto at_b = p.b.t->streamsForSSRC(kSSRC, {});
    auto at_a = p.a.t->streamsForSSRC(kSSRC, {});
    ASSERT_TRUE(at_b && at_a);
    auto rtp = RTPPacket(kSSRC, 1, "media");
    ASSERT_TRUE((*p.a.t->getSRTPSession())->Write(rtp));
    EXPECT_EQ(ReadRTP(*at_b), Text(rtp));
    std::vector<uint8_t> buf(1500);
    interceptor::Attributes attrs;
    ASSERT_TRUE(p.b.t->WriteRTCP({std::make_shared<SenderReport>(kSSRC)}));
    at_a->rtcpReadStream->SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
    auto n = at_a->rtcpInterceptor->Read(buf, attrs);
    ASSERT_TRUE(n) << n.error().Message();
    EXPECT_EQ(*n, 28u);
    EXPECT_EQ(buf[1], 200);

    // Records for the data channels both ways.
    ASSERT_FALSE(p.a.t->conn()->Write("to b"));
    std::array<uint8_t, 64> rec;
    auto got = p.b.t->conn()->Read(rec);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.data()), *got), "to b");

    // a stops: its close_notify ends b's connection, whose endpoint then runs b's close handler.
    EXPECT_FALSE(p.a.t->Stop());
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kClosed);
    got = p.b.t->conn()->Read(rec);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::kEOF)) << got.error().Message();
    EXPECT_EQ(b_closed.load(), 1);
  }
}

// Records served as they arrive (the connection's path is a multiplexer endpoint, which hands its
// datagrams over): those sent before the serving began come first, all in order, and the serving
// ends as a read would: with the peer's close_notify, our own Close, the read deadline, or the
// handler's own error, after which the handler is called no more.
VANTREL_SENTINEL(kStop, "stop");

TEST(DTLSTransport, ServedRecordsArriveInOrderUntilTheEnd) {
  enum class End { kPeerClose, kOwnClose, kDeadline, kHandler };
  const struct {
    End end;
    const base::Error* want;
  } cases[] = {{End::kPeerClose, &base::kEOF},
               {End::kOwnClose, &base::net::kErrClosed},
               {End::kDeadline, &base::net::kErrDeadlineExceeded},
               {End::kHandler, &kStop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    Pair p;
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea);
    ASSERT_FALSE(eb);
    auto a = p.a.t->conn(), b = p.b.t->conn();
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(b->CanServeRecords());
    auto send = [&](int from, int to) {
      std::vector<std::string> texts;
      for (int i = from; i < to; ++i) texts.push_back(base::Sprintf("record %d", i));
      std::vector<std::span<const uint8_t>> views;
      for (const auto& t : texts) {
        views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
      }
      return a->WriteRecords(views);
    };
    ASSERT_FALSE(send(0, 5));  // queued before the serving begins

    std::mutex mu;
    std::vector<std::string> got;
    std::atomic<int> calls_after_stop{0};
    std::atomic<bool> stopped{false};
    auto served = std::async(std::launch::async, [&] {
      return b->ServeRecords([&](std::span<const std::span<const uint8_t>> records) {
        if (stopped.load()) calls_after_stop.fetch_add(1);
        std::lock_guard lk(mu);
        for (const auto& r : records) got.emplace_back(r.begin(), r.end());
        if (c.end == End::kHandler && got.size() >= 40) {
          stopped.store(true);
          return base::Error(kStop);
        }
        return base::Error();
      });
    });
    ASSERT_FALSE(send(5, 40));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return got.size() >= 40;
    }));
    switch (c.end) {
      case End::kPeerClose:
        (void)a->Close();
        break;
      case End::kOwnClose:
        (void)b->Close();
        break;
      case End::kDeadline:
        (void)b->SetReadDeadline(base::RealClock().Now());
        break;
      case End::kHandler:
        break;
    }
    ASSERT_EQ(served.wait_for(base::testwait::kPatience), std::future_status::ready);
    base::Error err = served.get();
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    if (c.end == End::kHandler) (void)send(40, 45);
    std::lock_guard lk(mu);
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(got[i], base::Sprintf("record %d", i));
    EXPECT_EQ(calls_after_stop.load(), 0);
  }
}

// Serving in two steps: from the begin on, records reach the handler on the task that receives
// them, with nobody waiting in the finish yet; an end that comes before the finish is what the
// finish returns, at once.
TEST(DTLSTransport, RecordsServedFromTheBeginWithoutAWaitingTask) {
  enum class End { kPeerClose, kHandler };
  const struct {
    End end;
    const base::Error* want;
  } cases[] = {{End::kPeerClose, &base::kEOF}, {End::kHandler, &kStop}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    Pair p;
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea);
    ASSERT_FALSE(eb);
    auto a = p.a.t->conn(), b = p.b.t->conn();
    ASSERT_TRUE(a && b);
    std::mutex mu;
    std::vector<std::string> got;
    ASSERT_FALSE(b->BeginServeRecords([&](std::span<const std::span<const uint8_t>> records) {
      std::lock_guard lk(mu);
      for (const auto& r : records) got.emplace_back(r.begin(), r.end());
      return c.end == End::kHandler && got.size() >= 10 ? base::Error(kStop) : base::Error();
    }));
    std::vector<std::string> texts;
    for (int i = 0; i < 10; ++i) texts.push_back(base::Sprintf("record %d", i));
    std::vector<std::span<const uint8_t>> views;
    for (const auto& t : texts) {
      views.emplace_back(reinterpret_cast<const uint8_t*>(t.data()), t.size());
    }
    ASSERT_FALSE(a->WriteRecords(views));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lk(mu);
      return got.size() >= 10;
    }));
    if (c.end == End::kPeerClose) (void)a->Close();
    auto finished = std::async(std::launch::async, [&] { return b->FinishServeRecords(); });
    ASSERT_EQ(finished.wait_for(base::testwait::kPatience), std::future_status::ready);
    base::Error err = finished.get();
    EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
    std::lock_guard lk(mu);
    EXPECT_EQ(got, texts);
  }
}

// What runs over the connection itself starts before the SRTP sessions, which it does not need
// and which take a while to start; Start still returns with both sessions ready. A failed
// handshake never calls it.
TEST(DTLSTransport, ConnectedHandlerRunsBeforeTheSRTPSessions) {
  struct Seen {
    std::atomic<int> calls{0};
    std::atomic<bool> connected{false}, conn{false}, srtp{true};
  };
  auto watch = [](const std::shared_ptr<DTLSTransport>& t, Seen& seen) {
    t->setInternalOnConnectedHandler([&seen, w = std::weak_ptr<DTLSTransport>(t)] {
      auto t = w.lock();
      ++seen.calls;
      seen.connected = t->State() == DTLSTransportState::kConnected;
      seen.conn = t->conn() != nullptr;
      seen.srtp = t->getSRTPSession().has_value() || t->srtpReadySignal().Raised();
    });
  };
  {
    Pair p;
    Seen sa, sb;
    watch(p.a.t, sa);
    watch(p.b.t, sb);
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea) << ea.Message();
    ASSERT_FALSE(eb) << eb.Message();
    for (Seen* seen : {&sa, &sb}) {
      EXPECT_EQ(seen->calls.load(), 1);
      EXPECT_TRUE(seen->connected.load());
      EXPECT_TRUE(seen->conn.load());
      EXPECT_FALSE(seen->srtp.load());
    }
    EXPECT_TRUE(p.a.t->getSRTPSession() && p.a.t->getSRTCPSession());
    EXPECT_TRUE(p.b.t->getSRTPSession() && p.b.t->getSRTCPSession());
  }
  {
    Pair p;
    Seen sa, sb;
    watch(p.a.t, sa);
    watch(p.b.t, sb);
    DTLSParameters wrong = ParamsFor(NewCert());
    auto [ea, eb] = p.Start(wrong, std::nullopt);
    EXPECT_TRUE(ea);
    EXPECT_EQ(sa.calls.load(), 0);
  }
}

TEST(DTLSTransport, FingerprintChecks) {
  struct Case {
    const char* name;
    // Edits the fingerprints b is given for a's certificate.
    std::function<void(std::vector<DTLSFingerprint>&)> edit;
    base::Error want;  // nil: both connect
  } cases[] = {
      {"upper-case hex", [](auto& f) { f[0].Value = base::text::ToUpper(f[0].Value); }, {}},
      {"upper-case algorithm", [](auto& f) { f[0].Algorithm = "SHA-256"; }, {}},
      {"sha-512 of the same certificate",
       [](auto& f) {
         f[0] = {"sha-512", ""};
       },
       errNoMatchingCertificateFingerprint},
      {"wrong value", [](auto& f) { f[0].Value[1] = f[0].Value[1] == '0' ? '1' : '0'; },
       errNoMatchingCertificateFingerprint},
      {"unknown algorithm first",
       [](auto& f) {
         f.insert(f.begin(), DTLSFingerprint{"sha-999", "00"});
       },
       errUnknownFingerprintAlgorithm},
      {"none", [](auto& f) { f.clear(); }, errNoMatchingCertificateFingerprint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    DTLSParameters for_b = ParamsFor(p.a.cert);
    c.edit(for_b.Fingerprints);
    auto [ea, eb] = p.Start({}, for_b);
    if (!c.want) {
      EXPECT_FALSE(ea) << ea.Message();
      EXPECT_FALSE(eb) << eb.Message();
      continue;
    }
    ASSERT_TRUE(eb);
    EXPECT_TRUE(base::Is(eb, c.want)) << eb.Message();
    EXPECT_TRUE(ea) << "a must not connect to a peer that refused it";
    EXPECT_NE(p.b.t->State(), DTLSTransportState::kConnected);
    EXPECT_EQ(p.b.t->GetRemoteCertificate(), p.a.cert.DER()) << "kept although refused";
    EXPECT_EQ(p.b.t->conn(), nullptr);
  }
}

// Cores made ahead of the handshake, as a peer connection makes them while its checks run: the
// handshake runs over them with the fingerprints Start is given, a core made for the other role
// than the one Start takes is left aside, and a refusal over a made core names the peer.
TEST(DTLSTransport, PreparedCores) {
  struct Case {
    const char* name;
    ICERole a_prepared, b_prepared;  // the ICE roles the cores are made for
    bool wrong_fingerprint;          // b is given a wrong one for a's certificate at Start
  } cases[] = {
      {"both made for their roles", ICERole::kControlling, ICERole::kControlled, false},
      {"both made for the other role", ICERole::kControlled, ICERole::kControlling, false},
      {"made, then the peer refused", ICERole::kControlling, ICERole::kControlled, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    p.a.t->Prepare(ParamsFor(p.b.cert), c.a_prepared);
    // The fingerprints the core checks are those of Start, not of Prepare.
    DTLSParameters stale = ParamsFor(p.a.cert);
    stale.Fingerprints[0].Value = ParamsFor(p.b.cert).Fingerprints[0].Value;
    p.b.t->Prepare(c.wrong_fingerprint ? ParamsFor(p.a.cert) : stale, c.b_prepared);
    DTLSParameters for_b = c.wrong_fingerprint ? stale : ParamsFor(p.a.cert);
    auto [ea, eb] = p.Start({}, for_b);
    if (!c.wrong_fingerprint) {
      EXPECT_FALSE(ea) << ea.Message();
      EXPECT_FALSE(eb) << eb.Message();
      EXPECT_EQ(p.b.t->State(), DTLSTransportState::kConnected);
      EXPECT_EQ(p.b.t->GetRemoteCertificate(), p.a.cert.DER());
      continue;
    }
    ASSERT_TRUE(eb);
    EXPECT_TRUE(base::Is(eb, errNoMatchingCertificateFingerprint)) << eb.Message();
    EXPECT_NE(eb.Message().find(p.b.ice->RemoteAddr()->String()), std::string::npos)
        << eb.Message();
    EXPECT_TRUE(ea);
  }
}

TEST(DTLSTransport, ServerRefusesClientsCertificate) {
  Pair p;
  DTLSParameters for_a = ParamsFor(p.b.cert);
  for_a.Fingerprints[0].Value = ParamsFor(p.a.cert).Fingerprints[0].Value;
  auto [ea, eb] = p.Start(for_a);
  EXPECT_TRUE(base::Is(ea, errNoMatchingCertificateFingerprint)) << ea.Message();
  EXPECT_TRUE(eb);
  EXPECT_EQ(p.b.t->conn(), nullptr);
}

TEST(DTLSTransport, NoCommonSRTPProfileFailsBoth) {
  Pair p(Profiles({1}), Profiles({7}));
  auto [ea, eb] = p.Start();
  EXPECT_TRUE(base::Is(ea, ErrNoSRTPProtectionProfile)) << ea.Message();
  EXPECT_TRUE(base::Is(eb, ErrNoSRTPProtectionProfile)) << eb.Message();
}

TEST(DTLSTransport, FailedSRTPStartLeavesTheTransportFailed) {
  SettingEngine s;
  s.replayProtection.SRTP = 10;  // below libsrtp's smallest window
  Pair p(s, {});
  auto [ea, eb] = p.Start();
  EXPECT_TRUE(base::Is(ea, errFailedToStartSRTP)) << ea.Message();
  EXPECT_EQ(p.a_state, DTLSTransportState::kFailed);
  EXPECT_EQ(p.a.t->getSRTPSession().error(), errDtlsTransportNotStarted);
}

// Without media nothing of SRTP runs: no sessions and no read tasks after the handshake. Asked
// for later, the sessions start from the handshake's keys and carry packets; a start that fails
// then fails the transport as it would have during the handshake.
TEST(DTLSTransport, SRTPStartsOnlyOnceWanted) {
  {
    Pair p({}, {}, false);
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea) << ea.Message();
    ASSERT_FALSE(eb) << eb.Message();
    for (auto* t : {&p.a.t, &p.b.t}) {
      EXPECT_EQ((*t)->getSRTPSession().error(), errDtlsTransportNotStarted);
      EXPECT_FALSE((*t)->srtpReadySignal().Raised());
    }
    ASSERT_FALSE(p.a.t->WantSRTP());
    ASSERT_FALSE(p.b.t->WantSRTP());
    ASSERT_FALSE(p.b.t->WantSRTP());  // a second call starts nothing more
    EXPECT_TRUE(p.a.t->srtpReadySignal().Raised());
    constexpr uint32_t kSSRC = 0x1234;
    auto at_b = p.b.t->streamsForSSRC(kSSRC, {});
    ASSERT_TRUE(at_b) << at_b.error().Message();
    auto rtp = RTPPacket(kSSRC, 1, "late media");
    ASSERT_TRUE((*p.a.t->getSRTPSession())->Write(rtp));
    EXPECT_EQ(ReadRTP(*at_b), Text(rtp));
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kConnected);
  }
  {
    SettingEngine s;
    s.replayProtection.SRTP = 10;  // below libsrtp's smallest window
    Pair p(s, {}, false);
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea) << ea.Message();
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kConnected);
    EXPECT_TRUE(base::Is(p.a.t->WantSRTP(), errFailedToStartSRTP));
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kFailed);
  }
}

TEST(DTLSTransport, StateRules) {
  // Stop before start: closed, no error, any number of times.
  {
    Pair p;
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kNew);
    EXPECT_FALSE(p.a.t->Stop());
    EXPECT_FALSE(p.a.t->Stop());
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kClosed);
    base::Error err = p.a.t->Start(ParamsFor(p.b.cert));
    ASSERT_NE(base::As<rtcerr::InvalidStateError>(err), nullptr) << err.Message();
    EXPECT_EQ(
        err.Message(),
        "InvalidStateError: attempted to start DTLSTransport that is not in new state: closed");
  }
  // A second start fails and leaves the first one's state.
  {
    Pair p;
    auto [ea, eb] = p.Start();
    ASSERT_FALSE(ea || eb);
    base::Error again = p.a.t->Start(ParamsFor(p.b.cert));
    EXPECT_TRUE(base::Is(again, errInvalidDTLSStart));
    EXPECT_NE(base::As<rtcerr::InvalidStateError>(again), nullptr);
    EXPECT_EQ(p.a.t->State(), DTLSTransportState::kConnected);
  }
  // No ICE transport.
  {
    auto api = NewAPI();
    auto t = *api->NewDTLSTransport(nullptr, {NewCert()});
    EXPECT_EQ(t->Start({}), errICEConnectionNotStarted);
    EXPECT_EQ(t->State(), DTLSTransportState::kNew);
    EXPECT_EQ(t->WriteRTCP({}).error(), errDtlsTransportNotStarted);
  }
}

TEST(DTLSTransport, StopEndsARunningHandshakeAtOnce) {
  Pair p;  // b is never started: a's handshake gets no answer
  std::promise<base::Error> done;
  std::thread t([&] { done.set_value(p.a.t->Start(ParamsFor(p.b.cert))); });
  ASSERT_TRUE(base::testwait::Eventually(
      [&] { return p.a.t->State() == DTLSTransportState::kConnecting; }));
  auto result = done.get_future();
  EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(p.a.t->Stop());
  ASSERT_EQ(result.wait_for(base::testwait::kPatience), std::future_status::ready);
  EXPECT_TRUE(result.get());
  EXPECT_EQ(p.a.t->State(), DTLSTransportState::kClosed);
  t.join();
}

TEST(DTLSTransport, ExpiredCertificateIsRefused) {
  PrivateKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertificateTemplate tmpl;
  tmpl.SerialNumber = {1};
  tmpl.CommonName = "old";
  tmpl.NotBefore = base::RealClock().Now() - 48h;
  tmpl.NotAfter = base::RealClock().Now() - 1h;
  auto old = Certificate::NewCertificate(key, tmpl);
  ASSERT_TRUE(old);
  auto api = NewAPI();
  auto t = api->NewDTLSTransport(nullptr, {*old});
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), ErrCertificateExpired));
  EXPECT_NE(base::As<rtcerr::InvalidAccessError>(t.error()), nullptr);
  // A certificate wrapper without a certificate has no expiry and is kept.
  EXPECT_TRUE(api->NewDTLSTransport(nullptr, {Certificate::CertificateFromX509(key, nullptr)}));
  // None given: one is made.
  EXPECT_TRUE(api->NewDTLSTransport(nullptr, {}));
}

// An ICE transport with a role and a path to nowhere.
class RoleOnly final : public DTLSICETransport {
 public:
  explicit RoleOnly(ICERole r) : r_(r) {
    mux::Config c;
    c.Conn = std::make_shared<mux::testutil::ScriptedConn>();
    mux_ = mux::NewMux(c);
  }
  ~RoleOnly() override { (void)mux_->Close(); }
  ICERole Role() const override { return r_; }
  std::shared_ptr<mux::Endpoint> newEndpoint(mux::MatchFunc f) override {
    return mux_->NewEndpoint(std::move(f));
  }
  std::optional<base::net::AddrPort> RemoteAddr() const override { return {}; }

 private:
  ICERole r_;
  std::shared_ptr<mux::Mux> mux_;
};

TEST(DTLSTransport, RoleChoice) {
  struct Case {
    DTLSRole remote, answering;
    ICERole ice;
    DTLSRole want;
  } cases[] = {
      {DTLSRole::kClient, DTLSRole::kClient, ICERole::kControlled, DTLSRole::kServer},
      {DTLSRole::kServer, DTLSRole::kServer, ICERole::kControlling, DTLSRole::kClient},
      {DTLSRole::kAuto, DTLSRole::kUnknown, ICERole::kControlling, DTLSRole::kServer},
      {DTLSRole::kAuto, DTLSRole::kUnknown, ICERole::kControlled, DTLSRole::kClient},
      {DTLSRole::kAuto, DTLSRole::kClient, ICERole::kControlling, DTLSRole::kClient},
      {DTLSRole::kUnknown, DTLSRole::kServer, ICERole::kControlled, DTLSRole::kServer},
  };
  for (const auto& c : cases) {
    SettingEngine s;
    s.answeringDTLSRole = c.answering;
    // A handshake context that has already ended: Start takes the remote role and gives up.
    s.dtls.connectContextMaker = [] {
      auto [ctx, cancel] = base::WithCancel(base::Background());
      cancel();
      return std::make_pair(ctx, cancel);
    };
    auto api = NewAPI({WithSettingEngine(s)});
    auto t = *api->NewDTLSTransport(std::make_shared<RoleOnly>(c.ice), {NewCert()});
    base::Error err = t->Start(DTLSParameters{c.remote, {}});
    EXPECT_TRUE(base::Is(err, base::kCanceled)) << err.Message();
    EXPECT_EQ(t->State(), DTLSTransportState::kFailed);
    (void)t->Stop();
    EXPECT_EQ(t->role(), c.want) << String(c.remote) << " " << String(c.answering);
    EXPECT_EQ(t->roleFor(c.remote, c.ice), c.want)
        << String(c.remote) << " " << String(c.answering);
  }
}

TEST(DTLSTransport, RoleFromDescriptionAndTexts) {
  EXPECT_EQ(dtlsRoleFromSDP(nullptr), DTLSRole::kAuto);
  sdp::SessionDescription sd;
  EXPECT_EQ(dtlsRoleFromSDP(&sd), DTLSRole::kAuto);
  sd.media.resize(2);
  sd.media[1].attributes = {{"setup", "passive"}, {"setup", "active"}};
  EXPECT_EQ(dtlsRoleFromSDP(&sd), DTLSRole::kServer);
  sd.media[0].attributes = {{"mid", "0"}, {"setup", "active"}};
  EXPECT_EQ(dtlsRoleFromSDP(&sd), DTLSRole::kClient);
  sd.media[0].attributes = {{"setup", "actpass"}};
  EXPECT_EQ(dtlsRoleFromSDP(&sd), DTLSRole::kAuto);

  EXPECT_EQ(String(DTLSRole::kServer), "server");
  EXPECT_EQ(String(static_cast<DTLSRole>(9)), "unknown");
  EXPECT_EQ(MarshalText(DTLSTransportState::kFailed), "failed");
  EXPECT_EQ(UnmarshalDTLSTransportState("connected"), DTLSTransportState::kConnected);
  EXPECT_EQ(UnmarshalDTLSTransportState("Connected"), DTLSTransportState::kUnknown);
}

TEST(SRTPWriterFuture, DropsBeforeTheHandshakeThenWritesAndReads) {
  Pair p;
  auto stop = std::make_shared<base::Signal>();
  constexpr uint32_t kSSRC = 0x5A5A;
  srtpWriterFuture f(kSSRC, p.a.t, stop);
  rtp::Header h;
  h.SSRC = kSSRC;
  h.SequenceNumber = 9;
  h.PayloadType = 96;
  const std::vector<uint8_t> payload = {1, 2, 3, 4};
  auto n = f.WriteRTP(h, payload);  // no SRTP yet: dropped, no error
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 0u);

  auto [ea, eb] = p.Start();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  auto at_b = p.b.t->streamsForSSRC(kSSRC, {});
  ASSERT_TRUE(at_b);
  n = f.WriteRTP(h, payload);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0u);
  std::vector<uint8_t> buf(1500);
  interceptor::Attributes attrs;
  at_b->rtpReadStream->SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience);
  auto got = at_b->rtpInterceptor->Read(buf, attrs);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(*got)),
            rtp::MarshalPacket(h, payload));

  // RTCP about the SSRC comes back through the future's read stream.
  ASSERT_TRUE(p.b.t->WriteRTCP({std::make_shared<SenderReport>(kSSRC)}));
  ASSERT_FALSE(f.SetReadDeadline(base::RealClock().Now() + base::testwait::kPatience));
  got = f.Read(buf);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, 28u);

  EXPECT_FALSE(f.Close());
  EXPECT_FALSE(f.Close());  // the second does nothing
  // The session's write stream is not closed with the future.
  h.SequenceNumber = 10;
  n = f.WriteRTP(h, payload);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_GT(*n, 0u);
}

TEST(SRTPWriterFuture, StoppedSenderBeforeTheHandshake) {
  Pair p;
  auto stop = std::make_shared<base::Signal>();
  srtpWriterFuture f(0x77, p.a.t, stop);
  stop->Raise();
  auto n = f.WriteRTP(rtp::Header{}, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), base::kErrClosedPipe);
  std::vector<uint8_t> buf(100);
  auto r = f.Read(buf);  // does not wait for a handshake that will not come
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::kErrClosedPipe);
}

}  // namespace
}  // namespace vantrel::webrtc
