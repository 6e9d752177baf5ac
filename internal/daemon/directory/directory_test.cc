#include "internal/daemon/directory/directory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/task.h"

namespace vantrel::directory {
namespace {

Device Dev(std::string id, std::string name, bool online) {
  Device d;
  d.device_id = std::move(id);
  d.name = std::move(name);
  d.online = online;
  return d;
}

// A lister whose answers the test sets, and which can be made to wait inside a fetch.
class FakeLister {
 public:
  Lister AsLister() {
    return [this](const base::Context& ctx) -> base::Result<DeviceList> {
      std::unique_lock lk(mu_);
      ++calls_;
      ++inside_;
      cv_.notify_all();
      cv_.wait(lk, [&] { return gates_ == 0 || ctx.Err(); });
      --inside_;
      if (ctx.Err()) return base::Fail(ctx.Err());
      if (err_) return base::Fail(err_);
      return list_;
    };
  }
  void Set(DeviceList list, base::Error err = {}) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
    err_ = std::move(err);
  }
  // Fetches wait until Open.
  void Close() {
    std::lock_guard lk(mu_);
    ++gates_;
  }
  void Open() {
    std::lock_guard lk(mu_);
    --gates_;
    cv_.notify_all();
  }
  bool WaitInside(int n = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return inside_ >= n; });
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  DeviceList list_;
  base::Error err_;
  int gates_ = 0, calls_ = 0, inside_ = 0;
};

// Counts background refreshes that stored a list, and lets a test wait for the next.
class Refreshes {
 public:
  void Hook(Cache& c) {
    c.OnRefreshed = [this] {
      std::lock_guard lk(mu_);
      ++n_;
      cv_.notify_all();
    };
  }
  bool WaitFor(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return n_ >= n; });
  }
  int n() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Waits until the cache's refresh task has stopped: a second Invalidate then starts a new one,
// which the lister sees as one more call.
void Settle(FakeLister& l, Cache& c, Refreshes& r) {
  int before = r.n();
  c.Invalidate();
  ASSERT_TRUE(r.WaitFor(before + 1));
  (void)l;
}

TEST(CacheTest, FirstReadFetchesThenTheHeldListIsServedAtOnce) {
  FakeLister l;
  auto c = Cache::New(l.AsLister(), [] { return "me"; });
  Refreshes r;
  r.Hook(*c);

  l.Set({}, base::NewError("server down"));
  auto first = c->Devices(base::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "server down");

  l.Set({Dev("a", "alpha", true)});
  auto got = c->Devices(base::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->size(), 1u);
  EXPECT_EQ(l.calls(), 2);

  // Stale: the held list comes back at once while the refresh waits in the lister.
  l.Close();
  c->Invalidate();
  ASSERT_TRUE(l.WaitInside());
  auto stale = c->Devices(base::Background());
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->get(), got->get()) << "the same held list";
  l.Set({Dev("a", "alpha", true), Dev("b", "beta", false)});
  l.Open();
  ASSERT_TRUE(r.WaitFor(1));
  EXPECT_EQ((*c->Devices(base::Background()))->size(), 2u);
  EXPECT_EQ(l.calls(), 3) << "one refresh, and the fresh list needs no other";
}

TEST(CacheTest, InvalidationsCoalesceIntoOneMoreFetch) {
  FakeLister l;
  auto c = Cache::New(l.AsLister(), [] { return "me"; });
  Refreshes r;
  r.Hook(*c);
  // Before the first list, an invalidation only counts.
  c->Invalidate();
  c->Invalidate();
  EXPECT_EQ(l.calls(), 0);

  ASSERT_TRUE(c->Devices(base::Background()));
  EXPECT_EQ(l.calls(), 1);
  l.Close();
  c->Invalidate();
  ASSERT_TRUE(l.WaitInside());
  c->Invalidate();
  c->Invalidate();
  c->Invalidate();
  l.Open();
  ASSERT_TRUE(r.WaitFor(2));
  // The task stops after the second fetch: a new invalidation is the only thing that fetches.
  EXPECT_EQ(l.calls(), 3);
  Settle(l, *c, r);
  EXPECT_EQ(l.calls(), 4);

  // A failed refresh stops and leaves the list stale for the next reader to try again.
  l.Set({}, base::NewError("boom"));
  c->Invalidate();
  for (int i = 0; i < 10000 && l.calls() < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(l.calls(), 5);
  l.Set({Dev("a", "alpha", true)});
  // The refresh task may still be clearing its flag; keep reading until it restarts.
  for (int i = 0; i < 10000 && r.n() < 4; ++i) {
    ASSERT_TRUE(c->Devices(base::Background()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_GE(r.n(), 4);
}

TEST(CacheTest, ReportsPresenceChangesButNotNewcomersOrItself) {
  FakeLister l;
  auto c = Cache::New(l.AsLister(), [] { return "me"; });
  Refreshes r;
  r.Hook(*c);
  std::mutex mu;
  std::vector<std::string> events;
  c->OnCameOnline = [&](const std::string& id) {
    std::lock_guard lk(mu);
    events.push_back("+" + id);
  };
  c->OnWentOffline = [&](const std::string& id) {
    std::lock_guard lk(mu);
    events.push_back("-" + id);
  };
  auto take = [&] {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  };

  l.Set({Dev("me", "self", false), Dev("a", "alpha", false), Dev("b", "beta", true)});
  ASSERT_TRUE(c->Devices(base::Background()));
  EXPECT_EQ(take(), std::vector<std::string>{}) << "the first fetch reports nothing";
  EXPECT_EQ(c->Present("a").known, true);
  EXPECT_EQ(c->Present("a").online, false);
  EXPECT_EQ(c->Present("b").online, true);
  EXPECT_FALSE(c->Present("me").known) << "this device is not tracked";
  EXPECT_FALSE(c->Present("zz").known);

  // a comes online, b goes, this device flips, c is new; all in list order.
  l.Set({Dev("me", "self", true), Dev("b", "beta", false), Dev("c", "gamma", true),
         Dev("a", "alpha", true)});
  Settle(l, *c, r);
  EXPECT_EQ(take(), (std::vector<std::string>{"+a", "-b"}));
  // A device missing from the list keeps its last flag and is not reported.
  l.Set({Dev("c", "gamma", false)});
  Settle(l, *c, r);
  EXPECT_EQ(take(), std::vector<std::string>{"-c"});
  EXPECT_TRUE(c->Present("a").online);

  // After Forget everything is unknown, and the next fetch reports nothing.
  c->Forget();
  EXPECT_FALSE(c->Present("c").known);
  l.Set({Dev("c", "gamma", true)});
  ASSERT_TRUE(c->Devices(base::Background()));
  EXPECT_EQ(take(), std::vector<std::string>{});
}

TEST(CacheTest, ForgetDuringAFetchStoresNothing) {
  FakeLister l;
  auto c = Cache::New(l.AsLister(), [] { return "me"; });
  l.Set({Dev("a", "alpha", true)});
  l.Close();
  base::Result<std::shared_ptr<const DeviceList>> got;
  auto task = base::Go("read", [&] { got = c->Devices(base::Background()); });
  ASSERT_TRUE(l.WaitInside());
  c->Forget();
  l.Open();
  task.Join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), errAccountChanged);
  EXPECT_FALSE(c->Present("a").known);
  EXPECT_EQ(l.calls(), 1);
  ASSERT_TRUE(c->Devices(base::Background()));
  EXPECT_EQ(l.calls(), 2) << "nothing was stored, so the next read fetches";
}

TEST(CacheTest, Lookups) {
  FakeLister l;
  auto c = Cache::New(l.AsLister(), [] { return "me"; });
  l.Set({Dev("me", "desk", true), Dev("a", "laptop.acme", true), Dev("b", "twin", false),
         Dev("c", "twin", true)});
  struct Case {
    std::string name, want_id, want_err;
  };
  Case cases[] = {
      {"desk", "me", ""},
      {"laptop.acme", "a", ""},
      {"Desk", "", "no device named \"Desk\" in this account's directory"},
      {" desk", "", "no device named \" desk\" in this account's directory"},
      {"twin", "",
       "the directory holds 2 devices named \"twin\"; names are supposed to be unique within an "
       "account"},
  };
  for (const Case& k : cases) {
    auto d = c->Lookup(base::Background(), k.name);
    if (k.want_err.empty()) {
      ASSERT_TRUE(d) << k.name << ": " << d.error().Message();
      EXPECT_EQ(d->device_id, k.want_id);
    } else {
      ASSERT_FALSE(d) << k.name;
      EXPECT_EQ(d.error().Message(), k.want_err);
    }
  }
  auto missing = c->Lookup(base::Background(), "Desk");
  ASSERT_NE(base::As<ErrNoSuchDevice>(missing.error()), nullptr);
  EXPECT_EQ(base::As<ErrNoSuchDevice>(missing.error())->Name, "Desk");

  EXPECT_EQ(c->LookupID(base::Background(), "c")->name, "twin");
  auto gone = c->LookupID(base::Background(), "zz");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "the directory no longer lists device zz");
  EXPECT_EQ(base::As<ErrNoSuchDeviceID>(gone.error())->DeviceID, "zz");

  // A failed first read names what was looked up.
  auto fresh = Cache::New(l.AsLister(), [] { return "me"; });
  l.Set({}, base::NewError("offline"));
  EXPECT_EQ(fresh->Lookup(base::Background(), "desk").error().Message(),
            "directory lookup for \"desk\": offline");
  EXPECT_EQ(fresh->LookupID(base::Background(), "me").error().Message(),
            "directory lookup for me: offline");
}

}  // namespace
}  // namespace vantrel::directory
