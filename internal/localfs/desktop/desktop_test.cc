// Open and Reveal as the desktop sees them: xdg-open is a fake on PATH that writes down its
// arguments, and the file manager is a stub that owns org.freedesktop.FileManager1 on the
// session bus that dbus-run-session gave this test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "internal/config/scoped_env_testing.h"
#include "internal/localfs/localfs.h"
#include "internal/localfs/localfs_testing.h"

namespace vantrel::localfs {
namespace {

using config::ScopedEnv;
using ::testing::ElementsAre;
using testing::TempDir;
using testing::WriteFile;

// Owns the file manager's name on the session bus and writes down each ShowItems call.
class FileManagerStub {
 public:
  FileManagerStub() {
    EXPECT_GE(sd_bus_open_user(&bus_), 0);
    EXPECT_GE(sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/FileManager1",
                                       "org.freedesktop.FileManager1", kVtable, this),
              0);
    EXPECT_GE(sd_bus_request_name(bus_, "org.freedesktop.FileManager1", 0), 0);
    thread_ = std::thread([this] {
      while (!stop_) {
        if (sd_bus_process(bus_, nullptr) > 0) continue;
        sd_bus_wait(bus_, 50'000);
      }
    });
  }
  ~FileManagerStub() {
    stop_ = true;
    thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  static int ShowItems(sd_bus_message* m, void* self, sd_bus_error*) {
    char** uris = nullptr;
    const char* startup = nullptr;
    if (sd_bus_message_read_strv(m, &uris) < 0 || sd_bus_message_read(m, "s", &startup) < 0) {
      return -EINVAL;
    }
    auto* stub = static_cast<FileManagerStub*>(self);
    {
      std::lock_guard lock(stub->mu_);
      for (char** u = uris; u && *u; ++u) stub->calls_.push_back(*u);
      stub->calls_.push_back(std::string("startup=") + startup);
    }
    for (char** u = uris; u && *u; ++u) free(*u);
    free(uris);
    return sd_bus_reply_method_return(m, "");
  }
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("ShowItems", "ass", "", ShowItems, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  sd_bus_slot* slot_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> calls_;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
    WriteFile(bin_ / "xdg-open",
              // Written aside and renamed into place, so that the log is seen whole or not.
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.$$\"\n"
              "mv \"$0.$$\" \"$0.log\"\n");
    ASSERT_EQ(chmod((bin_ / "xdg-open").c_str(), 0755), 0);
  }
  // The arguments the fake xdg-open was started with, once it has written them.
  std::vector<std::string> Opened() {
    const std::string log = bin_ / "xdg-open.log";
    // It runs detached: wait (boundedly) for it to have written its line.
    for (int i = 0; i < 2000 && !testing::Exists(log); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::string> lines;
    std::string text = base::ReadFile(log).value_or("");
    for (size_t nl; (nl = text.find('\n')) != std::string::npos; text.erase(0, nl + 1)) {
      lines.push_back(text.substr(0, nl));
    }
    unlink(log.c_str());
    return lines;
  }
  TempDir bin_{0755};
  TempDir files_;
  ScopedEnv path_{"PATH", (bin_.path() + ":" + getenv("PATH")).c_str()};
};

TEST_F(DesktopTest, OpenHandsThePathOrAddressToXdgOpen) {
  WriteFile(files_ / "a b.txt", "");
  ASSERT_FALSE(Open(files_ / "a b.txt"));
  EXPECT_THAT(Opened(), ElementsAre(files_ / "a b.txt"));
  ASSERT_FALSE(Open("https://example.com/x?a=b&c"));
  EXPECT_THAT(Opened(), ElementsAre("https://example.com/x?a=b&c"));

  base::Error nul = Open(files_ / std::string("a\0b", 3));
  ASSERT_TRUE(nul);
  EXPECT_EQ(nul.Message(), std::string("a\0b", 3) + " 를 못 넘겼다: invalid argument");
  EXPECT_EQ(Reveal(std::string("x\0", 2)).Message(),
            std::string("x\0", 2) + " 를 못 넘겼다: invalid argument");

  ScopedEnv no_path("PATH", "/nonexistent");
  EXPECT_EQ(Open(files_ / "a b.txt").Message(),
            "exec: \"xdg-open\": executable file not found in $PATH");
}

TEST_F(DesktopTest, RevealAsksTheFileManager) {
  WriteFile(files_ / "a b%.txt", "");
  FileManagerStub stub;
  ASSERT_FALSE(Reveal(files_ / "a b%.txt"));
  EXPECT_THAT(stub.Calls(), ElementsAre("file://" + files_.path() + "/a%20b%25.txt", "startup="));
}

TEST_F(DesktopTest, RevealOpensTheFolderWithoutAFileManager) {
  WriteFile(files_ / "f", "");
  // A bus without a file manager on it.
  ASSERT_FALSE(Reveal(files_ / "f"));
  EXPECT_THAT(Opened(), ElementsAre(files_.path()));
  // No session bus at all.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", files_.path().c_str());
  ASSERT_FALSE(Reveal(files_ / "f"));
  EXPECT_THAT(Opened(), ElementsAre(files_.path()));
}

}  // namespace
}  // namespace vantrel::localfs
