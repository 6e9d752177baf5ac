#include "internal/daemon/screen/model.h"

#include <chrono>
#include <string>
#include <vector>

#include "base/local_zone_test.h"
#include "base/text.h"
#include "gtest/gtest.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/screen/golden_test.h"

namespace vantrel::screen {
namespace {

TEST(Status, LabelsAndTags) {
  struct Case {
    const char* status;
    const char* en;
    const char* tag;
    bool connected;
  };
  const std::vector<Case> cases = {
      {"connecting", "connecting", "", false},
      {"lan", "direct (LAN)", "LAN", true},
      {"p2p", "direct (P2P)", "P2P", true},
      {"relay", "via relay", "RELAY", true},
      {"hairpin", "same router", "LAN", true},
      {"failed", "failed", "", false},
      {"offline", "offline", "", false},
      {"vpn", "another VPN has the way out", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(Label(c.status, "en"), c.en);
    EXPECT_EQ(Tag(c.status), c.tag);
    EXPECT_EQ(Connected(c.status), c.connected);
    if (*c.status != '\0') {
      // Korean has its own text for every status; a language without a catalogue falls back.
      EXPECT_NE(Label(c.status, "ko"), c.en);
      EXPECT_EQ(Label(c.status, "ko"), i18n::Text("ko", std::string("status.") + c.status));
      EXPECT_EQ(Label(c.status, "xx"), c.en);
    }
  }
  EXPECT_EQ(Label("warp", "en"), "status.warp");  // a word this build does not know
  EXPECT_EQ(Tag("LAN"), "");
}

TEST(Device, ShortMarkAndExit) {
  struct Case {
    bool self;
    bool online;
    const char* status;
    const char* short_label;
    const char* mark;
  };
  const std::vector<Case> cases = {
      {true, true, "", "", ""},
      {false, false, "", "offline", "○"},
      {false, false, "lan", "LAN", "○"},
      {false, true, "lan", "LAN", "◎"},
      {false, true, "hairpin", "LAN", "◎"},
      {false, true, "relay", "RELAY", "◎"},
      {false, true, "vpn", "another VPN has the way out", "◎"},
      {false, true, "failed", "failed", "●"},
      {false, true, "", "offline", "●"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Device d;
    d.self = c.self;
    d.online = c.online;
    d.status = c.status;
    d.status_label = c.status[0] != '\0' ? Label(c.status, "en") : (c.self ? "" : "offline");
    EXPECT_EQ(d.Short(), c.short_label);
    EXPECT_EQ(d.Mark(), c.mark);
  }
  Device d;
  d.capabilities = {"FILES", "exit"};
  EXPECT_FALSE(d.CanExit());
  d.capabilities.push_back("EXIT");
  EXPECT_TRUE(d.CanExit());
}

TEST(Update, Line) {
  const std::string seventy =
      "가나다라마바사아자차카타파하" + std::string(56, 'x');  // 14 + 56 code points
  ASSERT_EQ(base::text::RuneCount(seventy), 70u);
  const std::string sixty_four(64, 'y');
  const std::string sixty_five = std::string(64, 'y') + "z";

  struct Case {
    Update u;
    const char* lang;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"1.5.0", "1.4.0", "", "", true, false},
       "en",
       "update 1.5.0 is out (this machine runs 1.4.0)"},
      {{"1.5.0", "1.4.0", "", "", true, false},
       "ko",
       i18n::Expand(i18n::Text("ko", "tui.update"), {{"version", "1.5.0"}, {"current", "1.4.0"}})},
      {{"1.5.0", "1.4.0", "downloading", "", false, false}, "en", "1.5.0 downloading…"},
      {{"1.5.0", "1.4.0", "installing", "", false, false}, "en", "1.5.0 installing…"},
      {{"1.5.0", "1.4.0", "failed", "disk full", true, false},
       "en",
       "the update failed: disk full"},
      {{"1.5.0", "1.4.0", "failed", seventy, true, false},
       "en",
       "the update failed: 가나다라마바사아자차카타파하" + std::string(49, 'x') + "…"},
      {{"1.5.0", "1.4.0", "failed", sixty_four, true, false},
       "en",
       "the update failed: " + sixty_four},
      {{"1.5.0", "1.4.0", "failed", sixty_five, true, false},
       "en",
       "the update failed: " + std::string(63, 'y') + "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.u.state + " " + c.u.error);
    EXPECT_EQ(c.u.Line(c.lang), c.want);
  }
}

TEST(Update, InstallState) {
  Update u{"1.5.0", "1.4.0", "", "", true, false};
  EXPECT_FALSE(u.Running());
  EXPECT_TRUE(u.Pressable());
  EXPECT_EQ(u.DropsKey(), "update.drops");
  u.state = "downloading";
  EXPECT_TRUE(u.Running());
  EXPECT_FALSE(u.Pressable());
  u.state = "failed";
  u.keeps_sessions = true;
  EXPECT_TRUE(u.Pressable());
  EXPECT_EQ(u.DropsKey(), "update.drops_keep");
  u.can_install = false;
  EXPECT_FALSE(u.Pressable());
}

TEST(WebFor, TrimsToOneSlash) {
  struct Case {
    const char* url;
    std::optional<Web> want;
  };
  const std::vector<Case> cases = {
      {"https://vantrel.example",
       Web{"https://vantrel.example/signup/", "https://vantrel.example/reset/"}},
      {"  https://vantrel.example/// \n",
       Web{"https://vantrel.example/signup/", "https://vantrel.example/reset/"}},
      {"http://127.0.0.1:8443/api/",
       Web{"http://127.0.0.1:8443/api/signup/", "http://127.0.0.1:8443/api/reset/"}},
      {" // / ", Web{"// /signup/", "// /reset/"}},  // only the trailing run of slashes goes
      {"  ///  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(WebFor(c.url), c.want);
  }
}

Device AppRow() {
  Device row;
  row.device_id = "dev-self";
  row.name = "laptop";
  row.device_type = "LINUX";
  row.fingerprint = "sha-256 AB:CD";
  row.capabilities = {"SESS"};
  row.version = "1.4.0";
  row.status = "lan";  // cleared: this machine has no tunnel to itself
  row.status_label = "direct (LAN)";
  row.short_label = "LAN";
  return row;
}

TEST(LoggedOut, OneSelfRowAndTheNameOnlyWhenUnregistered) {
  Model m = LoggedOut(false, "laptop", "ko", AppRow());
  EXPECT_EQ(m.auth, "out");
  EXPECT_EQ(m.lang, "ko");
  EXPECT_FALSE(m.registered);
  EXPECT_EQ(m.suggested_name, "laptop");
  EXPECT_EQ(m.self_id, "");
  ASSERT_EQ(m.devices.size(), 1u);
  EXPECT_TRUE(m.devices[0].self);
  EXPECT_TRUE(m.devices[0].online);
  EXPECT_EQ(m.devices[0].status, "");
  EXPECT_EQ(m.devices[0].status_label, "");
  EXPECT_EQ(m.devices[0].short_label, "");
  EXPECT_EQ(LoggedOut(true, "laptop", "en", AppRow()).suggested_name, "");
}

TEST(LoggedOut, Golden) {
  Model m = LoggedOut(false, "laptop", "en", AppRow());
  m.web = WebFor("https://control.example.com");
  ExpectGoldenJSON("logged_out.json", *Marshal(m));
}

class ModelJSON : public base::LocalZoneTest {};

TEST_F(ModelJSON, TimesCarryTheLocalOffsetAndATrimmedFraction) {
  Model m;
  Device d;
  d.since = base::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1)) +
            std::chrono::milliseconds(120);
  d.last_seen = base::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1));
  Attempt a;  // a zero start is written as a Go writer writes it, and read back as zero
  a.outcome = "running";
  d.attempts.push_back(a);
  m.devices.push_back(d);
  SetZone("Asia/Seoul");
  const std::string text = *Marshal(m);
  EXPECT_NE(text.find(R"("since":"2025-03-01T09:00:00.12+09:00")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("last_seen":"2025-03-01T09:00:00+09:00")"), std::string::npos);
  EXPECT_NE(text.find(R"("started":"0001-01-01T00:00:00Z")"), std::string::npos);
  EXPECT_EQ(ParseModel(text), m);
  SetZone("UTC");
  EXPECT_NE(Marshal(m)->find(R"("since":"2025-03-01T00:00:00.12Z")"), std::string::npos);
}

TEST_F(ModelJSON, ReadsWhatItWritesAndWhatGoWrites) {
  SetZone("Asia/Seoul");
  Model m = LoggedOut(true, "", "en", AppRow());
  m.auth = "in";
  m.email = "kim@example.com";
  m.self_id = "dev-self";
  m.devices[0].capabilities.clear();  // null in the text, empty again when read
  Device peer;
  peer.device_id = "dev-nas";
  peer.name = "nas";
  peer.online = true;
  peer.status = "relay";
  peer.since = base::Time(std::chrono::sys_days(std::chrono::year(2025) / 1 / 1));
  peer.path_dead = true;
  peer.attempts = {Attempt{peer.since,
                           peer.since + std::chrono::seconds(2),
                           "connected",
                           "relay",
                           "via relay",
                           "",
                           {Line{peer.since, "ice.path.relay", "path"}}}};
  m.devices.push_back(peer);
  m.accounts = {{"kim@example.com", "laptop"}};
  m.orgs = Orgs{"a", {{"a", "", "admin", "personal", ""}}, {}, 0, ""};
  m.update = Update{"2", "1", "failed", "boom", true, true};
  m.google = GoogleEnd{7, "name_taken", ""};
  m.web = Web{"s", "r"};
  EXPECT_EQ(ParseModel(*Marshal(m)), m);

  // Members in another order, names in another case, unknown members and nulls.
  base::Result<Model> go = ParseModel(
      R"({"Devices":[{"NAME":"nas","capabilities":null,"since":"0001-01-01T00:00:00Z",)"
      R"("attempts":null,"future":{"x":1}}],"auth":"no_cloud","update":null,"orgs":{"seats":null}})");
  ASSERT_TRUE(go.has_value()) << go.error().Message();
  EXPECT_EQ(go->auth, "no_cloud");
  ASSERT_EQ(go->devices.size(), 1u);
  EXPECT_EQ(go->devices[0].name, "nas");
  EXPECT_TRUE(go->devices[0].since.IsZero());
  EXPECT_FALSE(go->update.has_value());
  ASSERT_TRUE(go->orgs.has_value());
  EXPECT_TRUE(go->orgs->seats.empty());
}

TEST(ModelJSONReading, Refusals) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"([])", "json: cannot unmarshal array into Go value of type screen.Model"},
      {R"({"devices":{}})",
       "json: cannot unmarshal object into Go struct field .devices of type []screen.Device"},
      {R"({"devices":[{"online":"yes"}]})",
       "json: cannot unmarshal string into Go struct field .online of type bool"},
      {R"({"devices":[{"since":12}]})", "Time.UnmarshalJSON: input is not a JSON string"},
      {R"({"devices":[{"since":"yesterday"}]})",
       R"(parsing time "yesterday" as "2006-01-02T15:04:05Z07:00": cannot parse "yesterday" as "2006")"},
      {R"({"google":{"flow":-1}})",
       "json: cannot unmarshal number -1 into Go struct field .flow of type uint64"},
      {R"({"auth":"in"} x)", "invalid character 'x' after top-level value"},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    base::Result<Model> m = ParseModel(text);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().Message(), want);
  }
}

}  // namespace
}  // namespace vantrel::screen
