// The service's control over D-Bus, against a private dbus-daemon on which the test serves a
// stand-in for systemd's manager and unit objects.
#include "cmd/daemon/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "base/eventually_test.h"
#include "base/http/test_peer.h"

namespace vantrel::daemoncmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One unit of the stand-in manager.
struct FakeUnit {
  std::string file_state = "enabled";
  std::string active = "active";
  bool stop_hangs = false;  // a stop leaves it "deactivating" for good
  int starts = 0;
  int stops = 0;
};

// org.freedesktop.systemd1 on a private bus, served on its own thread.
class FakeSystemd {
 public:
  explicit FakeSystemd(const std::string& address) {
    EXPECT_GE(sd_bus_new(&bus_), 0);
    EXPECT_GE(sd_bus_set_address(bus_, address.c_str()), 0);
    EXPECT_GE(sd_bus_set_bus_client(bus_, 1), 0);
    EXPECT_GE(sd_bus_start(bus_), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/systemd1",
                                       "org.freedesktop.systemd1.Manager", kManager, this),
              0);
    EXPECT_GE(sd_bus_add_fallback_vtable(bus_, nullptr, "/org/freedesktop/systemd1/unit",
                                         "org.freedesktop.systemd1.Unit", kUnit, findUnit, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.systemd1", 0), 0);
    thread_ = std::thread([this] {
      while (!done_) {
        std::unique_lock lk(mu_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        lk.unlock();
        sd_bus_wait(bus_, 20000);
      }
    });
  }
  ~FakeSystemd() {
    done_ = true;
    thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  FakeUnit Unit(const std::string& name) {
    std::lock_guard lk(mu_);
    return units_[name];
  }
  void Set(const std::string& name, FakeUnit u) {
    std::lock_guard lk(mu_);
    units_[name] = u;
  }

 private:
  static std::string pathOf(const std::string& unit) {
    char* path = nullptr;
    sd_bus_path_encode("/org/freedesktop/systemd1/unit", unit.c_str(), &path);
    std::string out = path;
    free(path);
    return out;
  }
  // Called with mu_ held (from sd_bus_process).
  FakeUnit* find(const char* name, sd_bus_error* err) {
    auto it = units_.find(name);
    if (it != units_.end()) return &it->second;
    sd_bus_error_setf(err, "org.freedesktop.systemd1.NoSuchUnit", "Unit %s not found.", name);
    return nullptr;
  }
  static int fileState(sd_bus_message* m, void* self, sd_bus_error* err) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    FakeUnit* u = static_cast<FakeSystemd*>(self)->find(name, err);
    if (u == nullptr) return -ENOENT;
    return sd_bus_reply_method_return(m, "s", u->file_state.c_str());
  }
  static int loadUnit(sd_bus_message* m, void* self, sd_bus_error* err) {
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    if (static_cast<FakeSystemd*>(self)->find(name, err) == nullptr) return -ENOENT;
    return sd_bus_reply_method_return(m, "o", pathOf(name).c_str());
  }
  static int job(sd_bus_message* m, void* self, sd_bus_error* err, bool start) {
    const char* name = nullptr;
    const char* mode = nullptr;
    sd_bus_message_read(m, "ss", &name, &mode);
    FakeUnit* u = static_cast<FakeSystemd*>(self)->find(name, err);
    if (u == nullptr) return -ENOENT;
    if (start) {
      ++u->starts;
      u->active = "active";
    } else {
      ++u->stops;
      u->active = u->stop_hangs ? "deactivating" : "inactive";
    }
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
  }
  static int startUnit(sd_bus_message* m, void* self, sd_bus_error* err) {
    return job(m, self, err, true);
  }
  static int stopUnit(sd_bus_message* m, void* self, sd_bus_error* err) {
    return job(m, self, err, false);
  }
  static int findUnit(sd_bus*, const char* path, const char*, void* self, void** found,
                      sd_bus_error*) {
    auto* fake = static_cast<FakeSystemd*>(self);
    char* name = nullptr;
    if (sd_bus_path_decode(path, "/org/freedesktop/systemd1/unit", &name) <= 0) return 0;
    auto it = fake->units_.find(name);
    free(name);
    if (it == fake->units_.end()) return 0;
    *found = &it->second;
    return 1;
  }
  static int activeState(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply,
                         void* unit, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<FakeUnit*>(unit)->active.c_str());
  }

  static constexpr sd_bus_vtable kManager[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("GetUnitFileState", "s", "s", fileState, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("LoadUnit", "s", "o", loadUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StartUnit", "ss", "o", startUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kUnit[] = {
      SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ActiveState", "s", activeState, 0, 0),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  std::mutex mu_;
  std::map<std::string, FakeUnit> units_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_bus_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    tmp_ = tmpl;
    std::ofstream(tmp_ + "/bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << tmp_
        << "/bus</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    ASSERT_TRUE(daemon_.Start(
        {"dbus-daemon", "--config-file=" + tmp_ + "/bus.conf", "--nofork", "--print-address=1"}));
    auto line = daemon_.ReadLine(std::chrono::seconds(30));
    ASSERT_TRUE(line);
    control_.bus = *line;
    control_.clock = &clock_;
    systemd_ = std::make_unique<FakeSystemd>(control_.bus);
  }
  void TearDown() override {
    systemd_.reset();
    daemon_.Kill();
    fs::remove_all(tmp_);
  }

  std::string tmp_;
  base::http::testing::Peer daemon_;
  base::VirtualClock clock_;
  ServiceControl control_;
  std::unique_ptr<FakeSystemd> systemd_;
};

TEST_F(ServiceTest, EnabledUnlessDisabledMaskedOrMissing) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"enabled", true}, {"static", true}, {"disabled", false}, {"masked", false}};
  for (const auto& [state, want] : cases) {
    FakeUnit u;
    u.file_state = state;
    systemd_->Set("vantrel.service", u);
    EXPECT_EQ(serviceEnabled("vantrel", control_), want) << state;
  }
  EXPECT_FALSE(serviceEnabled("missing", control_));
  EXPECT_FALSE(serviceEnabled("vantrel", {tmp_ + "/nobus", &clock_}));
}

TEST_F(ServiceTest, RestartingAStoppedServiceStartsIt) {
  FakeUnit u;
  u.active = "inactive";
  systemd_->Set("vantrel.service", u);
  EXPECT_FALSE(restartService("vantrel", control_));
  EXPECT_EQ(systemd_->Unit("vantrel.service").starts, 1);
  EXPECT_EQ(systemd_->Unit("vantrel.service").active, "active");
}

TEST_F(ServiceTest, AServiceStillStoppingAfterTwoMinutesIsLeftUnstarted) {
  FakeUnit u;
  u.stop_hangs = true;
  systemd_->Set("vantrel.service", u);
  base::Error err;
  std::atomic<bool> returned{false};
  std::thread restart([&] {
    err = restartService("vantrel", control_);
    returned = true;
  });
  int seconds = 0;
  while (!returned) {
    if (!clock_.WaitForTimers(1, 100ms)) continue;
    clock_.Advance(1s);
    ++seconds;
    ASSERT_LE(seconds, 200);
  }
  restart.join();
  EXPECT_EQ(err.Message(), "the service was still stopping after 2m0s");
  EXPECT_EQ(seconds, 121);
  EXPECT_EQ(systemd_->Unit("vantrel.service").starts, 0);
  EXPECT_EQ(systemd_->Unit("vantrel.service").stops, 1);
}

TEST_F(ServiceTest, FailuresAreWorded) {
  EXPECT_THAT(restartService("vantrel", control_).Message(),
              ::testing::StartsWith("cannot open the vantrel service: Unit vantrel.service not "
                                    "found."));
  EXPECT_THAT(restartService("vantrel", {"unix:path=" + tmp_ + "/nobus", &clock_}).Message(),
              ::testing::StartsWith("cannot reach the service manager: "));
}

}  // namespace
}  // namespace vantrel::daemoncmd
