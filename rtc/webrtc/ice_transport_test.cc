#include "rtc/webrtc/ice_transport.h"

#include <gtest/gtest.h>

#include <future>

#include "base/eventually_test.h"
#include "rtc/webrtc/dtls_testutil.h"
#include "rtc/webrtc/errors.h"
#include "rtc/webrtc/ice_testutil.h"

namespace vantrel::webrtc {
namespace {

using namespace std::chrono_literals;
using base::testwait::Eventually;
using testutil::ConnectedICE;
using testutil::ICESide;
using testutil::LoopbackSettings;

TEST(ICETransport, ConnectsAndCarriesEndpointPackets) {
  ConnectedICE pair;
  // The handlers run on tasks of their own, which can outlive this test's locals (the closing
  // states are reported while the transports stop): what they touch is shared with them.
  struct Seen {
    std::atomic<int> selected{0};
    std::mutex mu;
    std::vector<ICETransportState> states;
  };
  auto seen = std::make_shared<Seen>();
  std::atomic<int>& selected = seen->selected;
  std::mutex& mu = seen->mu;
  std::vector<ICETransportState>& states = seen->states;
  pair.a.transport->OnSelectedCandidatePairChange([seen](const ICECandidatePair& p) {
    EXPECT_EQ(p.Local->Address, "127.0.0.1");
    ++seen->selected;
  });
  pair.b.transport->setInternalOnConnectionStateChangeHandler([seen](ICETransportState s) {
    std::lock_guard lk(seen->mu);
    seen->states.push_back(s);
  });
  EXPECT_EQ(pair.a.transport->Stats().BytesSent, 0u);
  EXPECT_EQ(pair.a.transport->Stats().Type, "transport");
  EXPECT_EQ(pair.a.transport->Stats().ID, "iceTransport");
  EXPECT_EQ(pair.a.transport->newEndpoint(mux::MatchDTLS), nullptr);  // not started

  auto [ea, eb] = pair.Connect();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  EXPECT_EQ(pair.a.transport->Role(), ICERole::kControlling);
  EXPECT_EQ(pair.b.transport->Role(), ICERole::kControlled);
  EXPECT_TRUE(Eventually([&] { return selected.load() >= 1; }));
  EXPECT_TRUE(pair.a.transport->RemoteAddr().has_value());

  auto ea_dtls = pair.a.transport->newEndpoint(mux::MatchDTLS);
  auto eb_dtls = pair.b.transport->newEndpoint(mux::MatchDTLS);
  ASSERT_TRUE(ea_dtls && eb_dtls);
  const std::vector<uint8_t> hello = {22, 1, 2, 3};
  ASSERT_TRUE(ea_dtls->Write(hello));
  std::vector<uint8_t> buf(1500);
  auto n = eb_dtls->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *n), hello);
  EXPECT_GT(pair.a.transport->Stats().BytesSent, 0u);
  // A batch goes through the ICE connection whole and arrives in order.
  std::vector<std::vector<uint8_t>> pkts = {{23, 1}, {23, 2, 2}, {23, 3, 3, 3}};
  std::vector<base::net::PacketConn::Message> out(pkts.size());
  for (size_t i = 0; i < pkts.size(); ++i) out[i].buf = pkts[i];
  size_t sent = 0;
  ASSERT_FALSE(ea_dtls->WriteBatch(out, &sent));
  EXPECT_EQ(sent, pkts.size());
  for (const auto& want : pkts) {
    auto got = eb_dtls->Read(buf);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + *got), want);
  }

  // A second start is refused.
  base::Error again = pair.a.transport->Start(nullptr, {}, ICERole::kControlling);
  EXPECT_EQ(again.Message(), "ICETransport can only be called in ICETransportStateNew");
  // The state handler runs on a task of its own, so it may report after Start has returned.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !states.empty() && states.back() == ICETransportState::kConnected;
  }));

  // Renomination is for the controlling side only.
  auto local = pair.b.transport->GetLocalCandidates();
  auto remote = pair.b.transport->GetRemoteCandidates();
  ASSERT_TRUE(local && remote);
  ASSERT_FALSE(local->empty());
  ASSERT_FALSE(remote->empty());
  EXPECT_EQ(pair.b.transport->RenominateCandidatePair((*local)[0], (*remote)[0]).Message(),
            "only controlling agent can renominate");

  // Credentials.
  auto creds = pair.a.gatherer->getAgent()->GetRemoteUserCredentials();
  ASSERT_TRUE(creds);
  EXPECT_FALSE(pair.a.transport->haveRemoteCredentialsChange(creds->first, creds->second));
  EXPECT_TRUE(pair.a.transport->haveRemoteCredentialsChange(creds->first, "another-password-xyz"));
  EXPECT_FALSE(pair.a.transport->AddRemoteCandidate(nullptr));

  EXPECT_FALSE(pair.a.transport->GracefulStop());
  EXPECT_EQ(pair.a.transport->State(), ICETransportState::kClosed);
  EXPECT_EQ(pair.a.gatherer->State(), ICEGathererState::kClosed);
}

TEST(ICETransport, StopDuringDialAndContextEnd) {
  struct Case {
    const char* what;
    bool stop;  // else the context runs out
  } cases[] = {{"stop during dial", true}, {"context ends", false}};
  for (const Case& c : cases) {
    ICESide side(LoopbackSettings());
    ICEParameters nobody{"nobodyufrag", "nobody-password-0123456789", false};
    base::Context ctx = base::Background();
    base::CancelFunc cancel = [] {};
    if (!c.stop) std::tie(ctx, cancel) = base::WithTimeout(base::Background(), 200ms);
    auto start = std::async(std::launch::async, [&] {
      return side.transport->StartContext(ctx, nullptr, nobody, ICERole::kControlling);
    });
    if (c.stop) {
      ASSERT_TRUE(Eventually([&] { return side.transport->Role() == ICERole::kControlling; }))
          << c.what;
      EXPECT_FALSE(side.transport->Stop()) << c.what;
    }
    base::Error err = start.get();
    cancel();
    ASSERT_TRUE(err) << c.what;
    if (c.stop) {
      EXPECT_FALSE(base::Is(err, base::kDeadlineExceeded)) << c.what;
    } else {
      EXPECT_TRUE(base::Is(err, base::kDeadlineExceeded)) << c.what << ": " << err.Message();
    }
    EXPECT_EQ(side.transport->State(), ICETransportState::kClosed) << c.what;
    // No start is possible any more.
    EXPECT_TRUE(base::Is(side.transport->Start(nullptr, nobody, std::nullopt),
                         errICETransportNotInNew))
        << c.what;
  }
}

TEST(ICETransport, WithoutStartOrGatherer) {
  ICESide side(LoopbackSettings());
  EXPECT_FALSE(side.transport->haveRemoteCredentialsChange("a", "b"));  // no agent yet
  EXPECT_TRUE(base::Is(side.transport->GetRemoteCandidates().error(), errICEAgentNotExist));
  ASSERT_FALSE(side.gatherer->createAgent());
  EXPECT_FALSE(side.transport->Stop());  // closes the gatherer
  EXPECT_EQ(side.gatherer->State(), ICEGathererState::kClosed);

  auto none = NewICETransport(nullptr, nullptr);
  EXPECT_TRUE(base::Is(none->GetLocalCandidates().error(), errICEGathererNotStarted));
  EXPECT_TRUE(base::Is(none->Start(nullptr, {}, std::nullopt), errICEGathererNotStarted));
  EXPECT_FALSE(none->Stop());
}

// A peer that announces its host candidate under a multicast-DNS name (as browsers do by default)
// is resolved by the querying side and connected to.
TEST(ICETransport, MulticastDNSNamedCandidates) {
  std::string iface;
  auto n = stdnet::Net::New();
  ASSERT_TRUE(n);
  for (const auto& i : *(*n)->Interfaces()) {
    if (!(i.flags & stdnet::kFlagUp) || !(i.flags & stdnet::kFlagMulticast) ||
        (i.flags & stdnet::kFlagLoopback)) {
      continue;
    }
    for (const auto& a : i.addrs) {
      if (a.ip.Is4()) iface = i.name;
    }
    if (!iface.empty()) break;
  }
  if (iface.empty()) GTEST_SKIP() << "no interface carries IPv4 multicast here";
  auto settings = [&](ice::MulticastDNSMode mode) {
    SettingEngine s = LoopbackSettings();
    s.candidates.IncludeLoopbackCandidate = false;
    s.candidates.InterfaceFilter = [iface](const std::string& name) { return name == iface; };
    s.candidates.MulticastDNSMode = mode;
    return s;
  };
  ConnectedICE pair(settings(ice::MulticastDNSMode::kQueryAndGather),
                    settings(ice::MulticastDNSMode::kQueryOnly));
  auto [ea, eb] = pair.Connect();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  auto announced = pair.a.transport->GetLocalCandidates();
  ASSERT_TRUE(announced);
  ASSERT_FALSE(announced->empty());
  EXPECT_TRUE((*announced)[0].Address.ends_with(".local")) << (*announced)[0].Address;
}

// The DTLS transport over the real ICE transport: role by ICE role, handshake on the selected
// pair.
TEST(ICETransport, DTLSOverICE) {
  ConnectedICE pair;
  auto [ea, eb] = pair.Connect();
  ASSERT_FALSE(ea) << ea.Message();
  ASSERT_FALSE(eb) << eb.Message();
  auto ca = testutil::NewCert(), cb = testutil::NewCert();
  auto da = *pair.a.api->NewDTLSTransport(pair.a.transport, {ca});
  auto db = *pair.b.api->NewDTLSTransport(pair.b.transport, {cb});
  EXPECT_EQ(da->role(), DTLSRole::kServer);  // controlling
  EXPECT_EQ(db->role(), DTLSRole::kClient);
  auto fa = std::async(std::launch::async, [&] { return da->Start(testutil::ParamsFor(cb)); });
  base::Error err_b = db->Start(testutil::ParamsFor(ca));
  base::Error err_a = fa.get();
  EXPECT_FALSE(err_a) << err_a.Message();
  EXPECT_FALSE(err_b) << err_b.Message();
  ASSERT_TRUE(da->conn() && db->conn());
  const std::vector<uint8_t> msg = {1, 2, 3, 4, 5};
  ASSERT_FALSE(da->conn()->Write(msg));
  std::vector<uint8_t> buf(2000);
  auto n = db->conn()->Read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, msg.size());
  EXPECT_FALSE(da->Stop());
  EXPECT_FALSE(db->Stop());
}

}  // namespace
}  // namespace vantrel::webrtc
