// The peer connection's rules that need no peer: state aggregation, the operations queue,
// construction and SetConfiguration, and the SCTP transport without an association.
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/evp.h>

#include <future>
#include <mutex>

#include "base/eventually_test.h"
#include "rtc/sctp/core.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/peer_connection_testutil.h"
#include "rtc/webrtc/rtcerr/rtcerr.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using D = DTLSTransportState;
using I = ICEConnectionState;
using P = PeerConnectionState;

TEST(PeerConnectionState, Aggregation) {
  struct Case {
    bool closed;
    I ice;
    D dtls;
    P want;
  };
  const Case cases[] = {
      {false, I::kChecking, D::kNew, P::kConnecting},
      {false, I::kConnected, D::kConnecting, P::kConnecting},
      {false, I::kConnected, D::kConnected, P::kConnected},
      {false, I::kCompleted, D::kConnected, P::kConnected},
      {false, I::kDisconnected, D::kConnected, P::kDisconnected},
      {false, I::kDisconnected, D::kFailed, P::kFailed},
      {false, I::kConnected, D::kFailed, P::kFailed},
      {false, I::kFailed, D::kConnected, P::kFailed},
      {false, I::kClosed, D::kClosed, P::kNew},
      {false, I::kNew, D::kNew, P::kNew},
      {false, I::kClosed, D::kConnected, P::kConnected},
      {true, I::kClosed, D::kClosed, P::kClosed},
      {true, I::kFailed, D::kFailed, P::kClosed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(aggregateConnectionState(c.closed, c.ice, c.dtls), c.want)
        << c.closed << " " << String(c.ice) << " " << String(c.dtls);
  }
  // The transport's failed and disconnected swap numbers on the way.
  EXPECT_EQ(iceConnectionStateFromTransport(ICETransportState::kFailed), I::kFailed);
  EXPECT_EQ(iceConnectionStateFromTransport(ICETransportState::kDisconnected), I::kDisconnected);
  EXPECT_EQ(iceConnectionStateFromTransport(static_cast<ICETransportState>(9)), std::nullopt);
}

TEST(PeerConnectionState, SameStateNotifiesOnceAndICEHandlerRunsOnTheReporter) {
  auto pc = testutil::NewPC(testutil::LoopbackSettings());
  ASSERT_TRUE(pc);
  struct Log {
    std::mutex mu;
    std::vector<P> states;
    std::vector<I> ice;
  };
  auto log = std::make_shared<Log>();
  pc->OnConnectionStateChange([log](P s) {
    std::lock_guard lk(log->mu);
    log->states.push_back(s);
  });
  pc->OnICEConnectionStateChange([log](I s) {
    std::lock_guard lk(log->mu);
    log->ice.push_back(s);
  });
  pc->onICETransportStateForTest(ICETransportState::kChecking);
  {
    std::lock_guard lk(log->mu);
    EXPECT_EQ(log->ice, std::vector<I>{I::kChecking}) << "before the report returns";
  }
  pc->onICETransportStateForTest(ICETransportState::kChecking);
  pc->onICETransportStateForTest(static_cast<ICETransportState>(42));  // only logged
  EXPECT_EQ(pc->ICEConnectionState(), I::kChecking);
  EXPECT_EQ(pc->ConnectionState(), P::kConnecting);
  ASSERT_FALSE(pc->Close());
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(log->mu);
    return log->states.size() == 2;
  }));
  std::this_thread::sleep_for(50ms);  // no third notification may follow
  // Each notification runs on a task of its own, so they may arrive in either order.
  std::lock_guard lk(log->mu);
  std::sort(log->states.begin(), log->states.end());
  EXPECT_EQ(log->states, (std::vector<P>{P::kConnecting, P::kClosed}));
}

TEST(PeerConnectionState, OperationsRunOneAtATimeInOrder) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  auto negotiations = std::make_shared<std::atomic<int>>(0);
  auto ops = std::make_shared<operations>(flag, [negotiations] { ++*negotiations; });
  EXPECT_TRUE(ops->IsEmpty());

  auto mu = std::make_shared<std::mutex>();
  auto order = std::make_shared<std::vector<int>>();
  auto running = std::make_shared<std::atomic<int>>(0);
  auto overlap = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::promise<void>>();
  auto gate = release->get_future().share();
  auto op = [=](int n, bool block) {
    return [=] {
      if (running->fetch_add(1) != 0) *overlap = true;
      if (block) gate.wait();
      {
        std::lock_guard lk(*mu);
        order->push_back(n);
      }
      running->fetch_sub(1);
    };
  };
  ops->Enqueue(op(1, true));  // an idle queue starts a worker
  ops->Enqueue(op(2, false));
  ops->Enqueue(nullptr);  // dropped
  ops->Enqueue(op(3, false));
  EXPECT_FALSE(ops->IsEmpty());
  *flag = true;  // a negotiation-needed check deferred while busy
  release->set_value();
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(*mu);
    return order->size() == 3;
  }));
  ASSERT_TRUE(Eventually([&] { return negotiations->load() == 1; }));
  EXPECT_FALSE(flag->load());
  EXPECT_FALSE(overlap->load());
  {
    std::lock_guard lk(*mu);
    EXPECT_EQ(*order, (std::vector<int>{1, 2, 3}));
  }
  ops->GracefulClose();
  ops->Enqueue(op(4, false));  // a closed queue drops it
  std::this_thread::sleep_for(20ms);
  std::lock_guard lk(*mu);
  EXPECT_EQ(order->size(), 3u);
}

Certificate ExpiredCertificate() {
  PrivateKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  CertificateTemplate tmpl;
  tmpl.SerialNumber = {1};
  tmpl.CommonName = "old";
  tmpl.NotBefore = base::RealClock().Now() - 48h;
  tmpl.NotAfter = base::RealClock().Now() - 1h;
  return *Certificate::NewCertificate(key, tmpl);
}

TEST(PeerConnectionState, Construction) {
  auto api = NewAPI({WithSettingEngine(testutil::LoopbackSettings())});
  Configuration two;
  two.ICECandidatePoolSize = 2;
  auto refused = api->NewPeerConnection(two);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), errICECandidatePoolSizeTooLarge));
  EXPECT_NE(base::As<rtcerr::NotSupportedError>(refused.error()), nullptr);

  Configuration old;
  old.Certificates = {ExpiredCertificate()};
  auto expired = api->NewPeerConnection(old);
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), ErrCertificateExpired));

  auto plain = api->NewPeerConnection({});
  ASSERT_TRUE(plain);
  Configuration got = (*plain)->GetConfiguration();
  ASSERT_EQ(got.Certificates.size(), 1u) << "one generated certificate";
  EXPECT_EQ(got.BundlePolicy, BundlePolicy::kBalanced);
  EXPECT_EQ(got.RTCPMuxPolicy, RTCPMuxPolicy::kRequire);
  EXPECT_EQ((*plain)->ICEGatheringState(), ICEGatheringState::kNew);
  EXPECT_EQ((*plain)->ConnectionState(), P::kNew);

  Configuration one;
  one.ICECandidatePoolSize = 1;
  auto pooled = api->NewPeerConnection(one);
  ASSERT_TRUE(pooled);
  EXPECT_NE((*pooled)->ICEGatheringState(), ICEGatheringState::kNew) << "gathers at once";

  // Ids stay distinct however fast connections are made.
  std::set<std::string> ids = {(*plain)->ID(), (*pooled)->ID()};
  std::vector<std::shared_ptr<PeerConnection>> many;
  for (int i = 0; i < 20; ++i) {
    many.push_back(*api->NewPeerConnection({}));
    ids.insert(many.back()->ID());
  }
  EXPECT_EQ(ids.size(), 22u);
  for (auto& pc : many) EXPECT_FALSE(pc->Close());
  EXPECT_FALSE((*plain)->Close());
  EXPECT_FALSE((*pooled)->Close());
}

TEST(PeerConnectionState, SetConfiguration) {
  auto sink = std::make_shared<base::MemorySink>();
  auto pc = testutil::NewPC(testutil::LoopbackSettings(sink));
  ASSERT_TRUE(pc);
  const Configuration base = pc->GetConfiguration();
  ICEServer stun;
  stun.URLs = {"stun:127.0.0.1:3478"};

  struct Case {
    std::string name;
    std::function<void(Configuration&)> change;
    const base::Error* want;
  };
  const std::vector<Case> cases = {
      {"servers only", [&](Configuration& c) { c.ICEServers = {stun}; }, nullptr},
      {"peer identity", [](Configuration& c) { c.PeerIdentity = "other"; },
       &ErrModifyingPeerIdentity},
      {"another certificate", [](Configuration& c) { c.Certificates = {ExpiredCertificate()}; },
       &ErrModifyingCertificates},
      {"more certificates",
       [](Configuration& c) { c.Certificates.push_back(c.Certificates.front()); },
       &ErrModifyingCertificates},
      {"bundle policy", [](Configuration& c) { c.BundlePolicy = BundlePolicy::kMaxBundle; },
       &ErrModifyingBundlePolicy},
      {"rtcp mux policy", [](Configuration& c) { c.RTCPMuxPolicy = RTCPMuxPolicy::kNegotiate; },
       &ErrModifyingRTCPMuxPolicy},
      {"a bad server", [](Configuration& c) { ICEServer turn;
         turn.URLs = {"turn:127.0.0.1"};
         c.ICEServers = {turn}; },
       &ErrNoTurnCredentials},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    Configuration next = base;
    c.change(next);
    base::Error err = pc->SetConfiguration(next);
    if (c.want) {
      EXPECT_TRUE(base::Is(err, *c.want)) << err.Message();
      EXPECT_EQ(pc->GetConfiguration().ICEServers.size(), 1u) << "left as it was";
    } else {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(pc->GetConfiguration().ICEServers.size(), 1u);
      EXPECT_TRUE(sink->Lines().empty()) << "no warning";
    }
  }
  // A pool size, even an unchanged one, is only warned about; an empty list empties.
  sink->Clear();
  Configuration pool = base;
  pool.ICECandidatePoolSize = 1;
  EXPECT_FALSE(pc->SetConfiguration(pool));
  bool warned = false;
  for (const auto& l : sink->Lines()) {
    warned |= l.message.find("Changing ICECandidatePoolSize is not yet supported") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);
  EXPECT_EQ(pc->GetConfiguration().ICECandidatePoolSize, 0);
  EXPECT_TRUE(pc->GetConfiguration().ICEServers.empty());

  // After a local description a different pool size is refused.
  ASSERT_TRUE(pc->CreateDataChannel("x"));
  ASSERT_FALSE(pc->SetLocalDescription({SDPType::kOffer, pc->CreateOffer()->SDP, nullptr}));
  EXPECT_TRUE(base::Is(pc->SetConfiguration(pool), ErrModifyingICECandidatePoolSize));
  EXPECT_FALSE(pc->Close());
  EXPECT_TRUE(base::Is(pc->SetConfiguration(base), ErrConnectionClosed));
}

TEST(SCTPTransport, WithoutAssociation) {
  auto api = NewAPI({WithSettingEngine(testutil::LoopbackSettings())});
  auto t = api->NewSCTPTransport(nullptr);
  base::Error err = t->Start({});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "DTLS not established");
  EXPECT_FALSE(t->Start({})) << "a failed first start leaves the transport dead";
  EXPECT_EQ(t->association(), nullptr);
  EXPECT_EQ(t->State(), SCTPTransportState::kConnecting);

  EXPECT_FALSE(t->Stop());
  EXPECT_EQ(t->State(), SCTPTransportState::kConnecting) << "nothing to stop";
  EXPECT_FALSE(t->Metadata().second);
  EXPECT_EQ(t->BufferedAmount(), 0);
  EXPECT_EQ(t->PendingBytes(), 0);
  EXPECT_EQ(t->Retransmits(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_FALSE(t->SendState().second);
  auto hb = t->Heartbeat(base::Background());
  ASSERT_FALSE(hb);
  EXPECT_TRUE(base::Is(hb.error(), sctp::ErrHeartbeatNotEstablished));
  SCTPTransportStats s = t->Stats();
  EXPECT_EQ(s.ID, "sctpTransport");
  EXPECT_EQ(s.Type, "sctp-transport");
  EXPECT_GT(s.Timestamp, 0);
  EXPECT_EQ(s.BytesSent + s.MTU + s.CongestionWindow, 0u);
  EXPECT_EQ(s.Metadata, nullptr);
}

TEST(SCTPTransport, IdentifiersByRoleNeverReused) {
  auto api = NewAPI({WithSettingEngine(testutil::LoopbackSettings())});
  auto t = api->NewSCTPTransport(nullptr);
  t->reserveDataChannelID(0);  // a channel the peer opened
  std::optional<uint16_t> id;
  ASSERT_FALSE(t->generateAndSetDataChannelID(DTLSRole::kClient, &id));
  EXPECT_EQ(id, 2);
  ASSERT_FALSE(t->generateAndSetDataChannelID(DTLSRole::kServer, &id));
  EXPECT_EQ(id, 1);
  // Every even identifier below 65534 handed out or seen but one: that one comes next, then
  // nothing, closed channels or not.
  {
    std::unique_lock lk(t->lock);
    for (uint32_t i = 4; i < 65534; i += 2) {
      if (i != 65532) t->dataChannelIDsUsed.insert(static_cast<uint16_t>(i));
    }
  }
  ASSERT_FALSE(t->generateAndSetDataChannelID(DTLSRole::kClient, &id));
  EXPECT_EQ(id, 65532);
  base::Error err = t->generateAndSetDataChannelID(DTLSRole::kClient, &id);
  EXPECT_TRUE(base::Is(err, ErrMaxDataChannelID));
  EXPECT_NE(base::As<rtcerr::OperationError>(err), nullptr);
  ASSERT_FALSE(t->generateAndSetDataChannelID(DTLSRole::kServer, &id));
  EXPECT_EQ(id, 3);
}

}  // namespace
}  // namespace vantrel::webrtc
