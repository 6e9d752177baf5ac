// Feeds STUN messages from anyone to a running agent, as its candidates hand them over: raw
// datagrams, and binding requests and answers that carry the right USERNAME and a valid
// MESSAGE-INTEGRITY around attributes the fuzzer chooses (PRIORITY, the role attributes, the
// nomination attribute, USE-CANDIDATE, anything else), from sources it chooses. Whatever
// arrives, the agent must neither crash nor keep more remote candidates than its cap.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/context.h"
#include "base/logger.h"
#include "base/net/conn.h"
#include "rtc/ice/agent.h"
#include "rtc/stun/attributes.h"
#include "rtc/stun/message.h"
#include "tests/fuzz/fuzz_input.h"

using namespace vantrel;
using namespace vantrel::ice;

namespace {

constexpr const char* kLocalUfrag = "LOCALUFRAG";
constexpr const char* kLocalPwd = "localpassword-0123456789";
constexpr const char* kRemoteUfrag = "REMOTEUFRAG";
constexpr const char* kRemotePwd = "remotepassword-0123456789";

// A socket that sends nowhere and never receives.
class NullConn final : public base::net::PacketConn {
 public:
  base::Result<Packet> ReadFrom(std::span<uint8_t>) override {
    closed_.Wait();
    return base::Fail(base::net::kErrClosed);
  }
  base::Error WriteTo(std::span<const uint8_t>, const base::net::AddrPort&) override { return {}; }
  base::Error Close() override {
    closed_.Raise();
    return {};
  }
  base::Error SetDeadline(base::Time) override { return {}; }
  base::Error SetReadDeadline(base::Time) override { return {}; }
  base::Error SetWriteDeadline(base::Time) override { return {}; }
  base::net::Addr LocalAddr() const override { return {"udp", "10.0.0.1:1000"}; }

 private:
  base::Signal closed_;
};

struct Fixture {
  std::shared_ptr<Agent> agent;
  CandidatePtr local;

  explicit Fixture(bool controlling) {
    AgentConfig config;
    config.LocalUfrag = kLocalUfrag;
    config.LocalPwd = kLocalPwd;
    config.NetworkTypes = {NetworkType::kUDP4};
    config.MulticastDNSMode = MulticastDNSMode::kDisabled;
    config.LoggerFactory = std::make_shared<base::LoggerFactory>(base::NullSink());
    agent = *Agent::newAgentFromConfig(config, {WithRenomination([] { return 1u; })});
    local = *NewCandidateHost({"", "udp", "10.0.0.1", 1000, 1, 0, "", {}, false});
    if (agent->addCandidate(base::Background(), local, std::make_shared<NullConn>())) std::abort();
    auto remote = *NewCandidateHost({"", "udp", "10.0.0.2", 2000, 1, 0, "", {}, false});
    if (agent->AddRemoteCandidate(remote)) std::abort();
    if (agent->TaskLoop()->Run(base::Background(), [&](const base::Context&) {
          agent->beginChecks(controlling, kRemoteUfrag, kRemotePwd);
          agent->contactStep();
        })) {
      std::abort();
    }
  }
};

// A raw attribute: type and value from the input.
struct RawAttr {
  uint16_t type;
  std::string_view value;
  base::Error AddTo(stun::Message& m) const { return m.Add(type, value); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture controlling(true), controlled(false);
  fuzz::FuzzInput in(data, size);
  Fixture& f = in.Byte() & 1 ? controlling : controlled;
  // A handful of sources: the known remote, and others that become peer-reflexive ones.
  const auto src = NetAddr::UDP(*base::net::IP::Parse("10.0.0.2"),
                                static_cast<uint16_t>(2000 + in.Pick(400)));

  stun::Message m;
  switch (in.Pick(3)) {
    case 0:  // any datagram
    {
      const std::string_view raw = in.Rest();
      if (m.Decode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()})) return 0;
      break;
    }
    case 1:
    case 2: {  // an authenticated request or answer around chosen attributes
      const bool request = in.Chance(60);
      std::vector<RawAttr> attrs;
      while (!in.empty() && attrs.size() < 8) {
        static constexpr uint16_t kTypes[] = {stun::attr::kPriority,       stun::attr::kUseCandidate,
                                              stun::attr::kIceControlling, stun::attr::kIceControlled,
                                              0xC001,                      stun::attr::kXorMappedAddress};
        const uint16_t type = in.Chance(85) ? kTypes[in.Pick(static_cast<uint32_t>(std::size(kTypes)))]
                                            : static_cast<uint16_t>(in.Pick(65536));
        attrs.push_back({type, in.Bytes(in.Pick(12))});
      }
      m.SetType(request ? stun::kBindingRequest : stun::kBindingSuccess);
      m.NewTransactionID();
      if (request) {
        if (m.Add(stun::attr::kUsername, std::string(kLocalUfrag) + ":" + kRemoteUfrag)) return 0;
      }
      for (const auto& a : attrs) {
        if (a.AddTo(m)) return 0;
      }
      if (stun::MessageIntegrity::ShortTerm(request ? kLocalPwd : kRemotePwd).AddTo(m)) return 0;
      if (stun::kFingerprint.AddTo(m)) return 0;
      break;
    }
  }
  size_t remotes = 0;
  if (f.agent->TaskLoop()->Run(base::Background(), [&](const base::Context&) {
        f.agent->handleInbound(m, f.local, src);
        f.agent->contactStep();
      })) {
    std::abort();
  }
  if (auto r = f.agent->GetRemoteCandidates()) remotes = r->size();
  if (remotes > kMaxRemoteCandidates) std::abort();
  return 0;
}
