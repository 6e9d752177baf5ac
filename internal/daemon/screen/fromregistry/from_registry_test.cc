#include "internal/daemon/screen/fromregistry/from_registry.h"

#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/eventually_test.h"
#include "base/sync.h"
#include "internal/daemon/proxy/proxytest/twin.h"
#include "internal/daemon/registry/registrytest/fake_peer.h"
#include "internal/daemon/view/view.h"

namespace vantrel::screen {
namespace {

using base::testwait::Eventually;
using registrytest::FakePeer;
using namespace std::chrono_literals;

TEST(FromRegistry, EveryRegistryStateHasItsReading) {
  EXPECT_EQ(FromRegistryState(registry::StateDialing), RegistryState::Dialing);
  EXPECT_EQ(FromRegistryState(registry::StateOpen), RegistryState::Open);
  EXPECT_EQ(FromRegistryState(registry::StateFailed), RegistryState::Failed);
  FromRegistry none(nullptr);
  EXPECT_FALSE(none.ConnState("anyone").known);
}

// A registry with an entry being dialled, an open one, one whose dial failed and one whose
// connection died, read through the adapter and through the status model built on it.
TEST(FromRegistry, RealEntriesReachTheStatusModel) {
  base::VirtualClock clock;
  auto reg = registry::Registry::New([] { return std::string("aaa"); }, clock);
  auto conns = std::make_shared<FromRegistry>(reg);
  EXPECT_EQ(conns->Registry(), reg);

  auto gate = std::make_shared<base::Signal>();
  std::mutex mu;
  std::vector<std::shared_ptr<FakePeer>> far_ends;
  std::atomic<int> calls{0};
  registry::Dialer dial = [&](const base::Context& ctx,
                              const std::string& peer) -> base::Result<registry::Dialed> {
    ++calls;
    if (peer == "dialing") {
      if (base::Select({base::OnSignal(*gate), base::OnDone(ctx)}) == 1) {
        return base::Fail(ctx.Err());
      }
    }
    if (peer == "failed") return base::Fail(base::NewError("no pair succeeded"));
    auto [a, b] = proxytest::Twin(clock);
    auto near = FakePeer::New(a, clock);
    EXPECT_FALSE(near->OpenPrimary("vantrel", 1));
    std::lock_guard lk(mu);
    far_ends.push_back(FakePeer::New(b, clock));
    far_ends.push_back(near);
    return registry::Dialed{near, false, nullptr};
  };

  auto dialing = std::async(std::launch::async,
                            [&] { return reg->Dial(base::Background(), "dialing", dial, {}); });
  ASSERT_TRUE(Eventually([&] { return calls == 1; }));
  auto open = reg->Dial(base::Background(), "open", dial, {});
  ASSERT_TRUE(open) << open.error().Message();
  auto died = reg->Dial(base::Background(), "died", dial, {});
  ASSERT_TRUE(died) << died.error().Message();
  auto failed = reg->Dial(base::Background(), "failed", dial, {});
  ASSERT_FALSE(failed);
  (*died)->Peer()->Close();
  ASSERT_TRUE(Eventually([&] { return !reg->Get("died").second; }));

  struct Case {
    std::string peer;
    bool known;
    RegistryState state;
  };
  const Case cases[] = {
      {"dialing", true, RegistryState::Dialing},
      {"open", true, RegistryState::Open},
      // A failed dial leaves no entry behind, and neither does a connection that closed.
      {"failed", false, RegistryState::Dialing},
      {"died", false, RegistryState::Dialing},
      {"never", false, RegistryState::Dialing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    ConnReading r = conns->ConnState(c.peer);
    EXPECT_EQ(r.known, c.known);
    if (c.known) {
      EXPECT_EQ(r.state, c.state);
    }
  }

  // The model's rows follow the registry: connecting while dialling, the view's path once open,
  // and the directory's word for the peers it has no entry for.
  auto view = view::View::New(3, clock);
  event::Event path;
  path.kind = "ice.path.lan";
  path.peer_id = "open";
  view->Record(path);
  Joiner j;
  j.conns = conns;
  j.view = view;
  j.self_id = [] { return std::string("aaa"); };
  auto devices = std::make_shared<std::vector<client::Device>>();
  for (std::string id : {"dialing", "open", "failed", "died"}) {
    client::Device d;
    d.device_id = id;
    d.name = id;
    d.online = id != "died";
    devices->push_back(d);
  }
  j.dir = [devices](const base::Context&)
      -> base::Result<std::shared_ptr<const std::vector<client::Device>>> { return devices; };
  auto model = j.Snapshot(base::Background());
  ASSERT_TRUE(model) << model.error().Message();
  std::map<std::string, std::string> status;
  for (const Device& d : model->devices) status[d.device_id] = d.status;
  EXPECT_EQ(status["dialing"], "connecting");
  EXPECT_EQ(status["open"], "lan");
  EXPECT_EQ(status["failed"], "");
  EXPECT_EQ(status["died"], "offline");

  gate->Raise();
  auto d = dialing.get();
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(conns->ConnState("dialing").state, RegistryState::Open);
  reg->CloseAll();
  EXPECT_FALSE(conns->ConnState("open").known);
}

}  // namespace
}  // namespace vantrel::screen
