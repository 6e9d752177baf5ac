#include "internal/daemon/ipc/snapshot.h"

#include <string>

#include "base/golden_test.h"
#include "base/json.h"
#include "gtest/gtest.h"

namespace vantrel::ipc {
namespace {

screen::Model SmallModel() {
  screen::Model m;
  m.auth = "in";
  m.lang = "en";
  m.registered = true;
  m.self_id = "dev-self";
  screen::Device self;
  self.device_id = "dev-self";
  self.name = "laptop";
  self.self = true;
  self.online = true;
  m.devices.push_back(self);
  return m;
}

std::string Indented(const Snapshot& s) {
  base::Result<std::string> text = Marshal(s);
  EXPECT_TRUE(text.has_value());
  return *base::json::Indent(*text, "", "  ") + "\n";
}

TEST(SnapshotJSON, EveryMemberGolden) {
  Snapshot s;
  s.model = SmallModel();
  s.language = "ko";
  s.proxy_address = "127.0.0.1:8118";
  s.offers_exit = true;
  s.offers_files = true;
  s.diag_record = false;
  s.offers_sessions = true;
  s.local_user = "kim";
  s.offer_users = {{"sess", {"phone"}}, {"exit", {"nas", "phone"}}, {"files", {}}};
  s.exit_device = "nas";
  s.exit_on = true;
  s.exit_suspended = true;
  s.exit_pending = "gateway";
  s.exit_failed = "old-exit";
  s.exit_lost = true;
  s.kill_switch = true;
  s.engine_off = true;
  s.share_home = "/home/kim/Shared";
  base::ExpectGoldenFile(VANTREL_IPC_TESTDATA, "snapshot_full.json", Indented(s));
  EXPECT_EQ(ParseSnapshot(*Marshal(s)), s);
}

// Optional flags the daemon did not report are absent, not false; the others are always there.
TEST(SnapshotJSON, FewestMembersGolden) {
  Snapshot s;
  s.model = SmallModel();
  s.language = "en";
  base::ExpectGoldenFile(VANTREL_IPC_TESTDATA, "snapshot_bare.json", Indented(s));

  base::Result<Snapshot> back = ParseSnapshot(*Marshal(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(back->offers_files.has_value());
  EXPECT_FALSE(back->diag_record.has_value());
  EXPECT_FALSE(back->offers_sessions.has_value());

  s.offers_files = false;
  s.diag_record = false;
  const std::string text = *Marshal(s);
  EXPECT_NE(text.find(R"("offers_files":false,"diag_record":false)"), std::string::npos) << text;
  back = ParseSnapshot(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->offers_files, std::optional<bool>(false));
  EXPECT_EQ(back->diag_record, std::optional<bool>(false));
  EXPECT_FALSE(back->offers_sessions.has_value());
  EXPECT_FALSE(back->local_user.has_value());

  // A session user that is set but empty is told apart from none reported.
  s.local_user = "";
  back = ParseSnapshot(*Marshal(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->local_user, std::optional<std::string>(""));

  // The running build's version only when the daemon reports it.
  EXPECT_FALSE(back->version.has_value());
  s.version = "2.4.5";
  EXPECT_TRUE(Marshal(s)->ends_with(R"("version":"2.4.5"})")) << *Marshal(s);
  back = ParseSnapshot(*Marshal(s));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, std::optional<std::string>("2.4.5"));
}

TEST(SnapshotJSON, Reading) {
  // What an older daemon sends: no language, no model.
  base::Result<Snapshot> old = ParseSnapshot(R"({"offers_exit":true,"Kill_Switch":true})");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->language, "");
  EXPECT_TRUE(old->offers_exit);
  EXPECT_TRUE(old->kill_switch);
  EXPECT_TRUE(old->model.devices.empty());

  base::Result<Snapshot> nulls =
      ParseSnapshot(R"({"model":null,"offers_files":null,"offer_users":{"rd":null,"sess":["a"]}})");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_FALSE(nulls->offers_files.has_value());
  EXPECT_EQ(nulls->offer_users.at("sess"), std::vector<std::string>{"a"});
  EXPECT_TRUE(nulls->offer_users.at("rd").empty());

  for (const char* bad :
       {R"({"model":[]})", R"({"offers_files":"yes"})", R"({"offer_users":["exit"]})",
        R"({"offer_users":{"exit":[1]}})", R"("status")", R"({"model":{"devices":[7]}})"}) {
    EXPECT_FALSE(ParseSnapshot(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vantrel::ipc
