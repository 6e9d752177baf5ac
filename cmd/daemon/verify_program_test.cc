// The verification runs of the program: `vantrel --listen` on one device and `vantrel --connect`
// on another of the same account, against a control server on loopback, open a real tunnel and
// verify it with a round trip.
#include <gtest/gtest.h>

#include "cmd/daemon/program_test.h"

namespace vantrel::programtest {
namespace {

using VerifyRunTest = DaemonRunTest;

TEST_F(VerifyRunTest, ListenAndConnectVerifyATunnel) {
  const std::string a = Stored("a");
  const std::string b = Stored("b");
  Program listener({{"--config", a, "--name", "listener", "--listen"}, Env()});
  ASSERT_TRUE(Registered(a)) << ReadFile(a + "/vantrel.log");

  // The only other device of the account is the listener.
  const Ran dial = RunToEnd({{"--config", b, "--name", "dialler", "--connect"}, Env()});
  const std::string blog = ReadFile(b + "/vantrel.log");
  EXPECT_EQ(dial.status, 0) << blog;
  EXPECT_NE(blog.find("tunnel verified: round trip complete"), std::string::npos) << blog;
  EXPECT_TRUE(base::testwait::Eventually([&] {
    return ReadFile(a + "/vantrel.log").find("peer says: \"ping\"") != std::string::npos;
  })) << ReadFile(a + "/vantrel.log");
  const std::string alog = ReadFile(a + "/vantrel.log");
  EXPECT_NE(alog.find("incoming from "), std::string::npos) << alog;
  EXPECT_NE(alog.find("connected to "), std::string::npos) << alog;

  // The listener ends on a stop signal with status 0.
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0) << ReadFile(a + "/vantrel.log");
}

TEST_F(VerifyRunTest, AFakeFingerprintIsAnnouncedAndFailsTheTunnel) {
  const std::string a = Stored("a");
  const std::string b = Stored("b");
  Program listener({{"--config", a, "--name", "listener", "--listen"}, Env()});
  ASSERT_TRUE(Registered(a)) << ReadFile(a + "/vantrel.log");
  const std::string fake =
      "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:"
      "EE:FF";
  const Ran dial = RunToEnd(
      {{"--config", b, "--name", "dialler", "--connect", "--fake-fingerprint", fake}, Env()});
  const std::string blog = ReadFile(b + "/vantrel.log");
  EXPECT_EQ(dial.status, 1) << blog;
  EXPECT_NE(blog.find("! --fake-fingerprint is set"), std::string::npos) << blog;
  EXPECT_EQ(blog.find("tunnel verified"), std::string::npos) << blog;
  listener.Signal(SIGTERM);
  EXPECT_EQ(listener.Wait(), 0);
}

}  // namespace
}  // namespace vantrel::programtest
