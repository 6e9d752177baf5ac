#include <chrono>
#include <string>
#include <vector>

#include "base/golden_test.h"
#include "base/io.h"
#include "gtest/gtest.h"
#include "internal/daemon/i18n/i18n.h"
#include "internal/daemon/ipc/snapshot.h"

namespace vantrel::ipc {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const base::Time kNow =
    base::Time(std::chrono::sys_days(std::chrono::year(2025) / 6 / 1)) + hours(12);

void ExpectGolden(const std::string& name, const std::string& got) {
  base::ExpectGoldenFile(VANTREL_IPC_TESTDATA, name, got);
}

screen::Device Row(std::string name, std::string_view lang, bool online, std::string status,
                   base::Duration up = base::Duration::zero(), std::string version = "1.4.0") {
  screen::Device d;
  d.device_id = "id-" + name;
  d.name = std::move(name);
  d.online = online;
  d.status = std::move(status);
  d.status_label = screen::Label(d.status, lang);
  d.short_label = d.Short();
  d.version = std::move(version);
  if (up != base::Duration::zero()) d.since = kNow - up;
  return d;
}

// A signed-in daemon with every header line and a row of every kind, Korean and wide names
// among them, labelled in lang.
Snapshot Busy(std::string_view lang) {
  Snapshot s;
  s.language = lang;
  s.proxy_address = "127.0.0.1:8118";
  s.offers_exit = true;
  s.exit_device = "nas";
  s.exit_on = true;
  screen::Model& m = s.model;
  m.auth = "no_cloud";
  m.email = "kim@example.com";
  m.update = screen::Update{"1.5.0", "1.4.0", "", "", true, false};
  screen::Device self = Row("노트북", lang, true, "");
  self.self = true;
  screen::Device dead = Row("phone", lang, true, "p2p", hours(50), "1.3.2");
  dead.path_dead = true;
  screen::Device stuck = Row("gateway", lang, true, "relay", minutes(10));
  stuck.path_deadlocked = true;
  m.devices = {
      self,
      Row("nas", lang, true, "lan", hours(3)),
      Row("프린터서버", lang, true, "relay", seconds(59), ""),
      dead,
      stuck,
      Row("Ｗｏｒｋ", lang, true, "hairpin", minutes(61)),
      Row("work-pc", lang, true, ""),
      Row("vpnbox", lang, true, "vpn"),
      Row("broken", lang, true, "failed", base::Duration::zero(), "0.9"),
      Row("old-box", lang, false, "offline"),
      Row("tablet", lang, false, ""),
  };
  return s;
}

TEST(StatusText, BusyGolden) {
  ExpectGolden("status_en.txt", Render(kNow, Busy("en")));
  ExpectGolden("status_ko.txt", Render(kNow, Busy("ko")));
  // A language without a catalogue reads English.
  EXPECT_EQ(Render(kNow, Busy("xx")), Render(kNow, Busy("en")));
}

// One connected row on each side of every edge of the duration buckets.
TEST(StatusText, DurationEdgesGolden) {
  struct Edge {
    const char* name;
    base::Duration up;
  };
  const std::vector<Edge> edges = {
      {"ahead-5s", -seconds(5)},  {"1ns", std::chrono::nanoseconds(1)},
      {"59s", seconds(59)},       {"59.999s", std::chrono::milliseconds(59999)},
      {"60s", seconds(60)},       {"119s", seconds(119)},
      {"3599s", seconds(3599)},   {"3600s", seconds(3600)},
      {"86399s", seconds(86399)}, {"24h", hours(24)},
      {"47h", hours(47)},         {"48h", hours(48)},
      {"400d", hours(24 * 400)},
  };
  for (const char* lang : {"en", "ko"}) {
    Snapshot s;
    s.language = lang;
    s.model.auth = "in";
    for (const Edge& e : edges) s.model.devices.push_back(Row(e.name, lang, true, "lan", e.up));
    ExpectGolden(std::string("durations_") + lang + ".txt", Render(kNow, s));
  }
}

TEST(StatusText, Durations) {
  struct Case {
    base::Duration d;
    const char* en;
  };
  const std::vector<Case> cases = {
      {-hours(5), "just now"},
      {seconds(0), "just now"},
      {seconds(59), "just now"},
      {seconds(60), "for 1 min"},
      {seconds(3599), "for 59 min"},
      {seconds(3600), "for 1 h"},
      {hours(23) + minutes(59), "for 23 h"},
      {hours(24), "for 1 d"},
      {hours(47), "for 1 d"},
      {hours(48), "for 2 d"},
  };
  for (const Case& c : cases) EXPECT_EQ(duration(c.d, "en"), c.en) << c.d.count();
  EXPECT_EQ(duration(hours(3), "ko"), i18n::Expand(i18n::Text("ko", "cli.hours"), {{"n", "3"}}));

  screen::Device d = Row("nas", "en", true, "lan");
  EXPECT_EQ(since("en", kNow, d), "");  // no since time: no last column
  d.since = kNow - minutes(5);
  EXPECT_EQ(since("en", kNow, d), "for 5 min");
}

TEST(StatusText, StateColumn) {
  screen::Device self = Row("me", "en", true, "lan");
  self.self = true;
  screen::Device dead = Row("a", "en", true, "lan");
  dead.path_dead = true;
  screen::Device both = dead;
  both.path_deadlocked = true;
  screen::Device offline_unlabelled = Row("b", "en", false, "");
  screen::Device relabelled = Row("c", "en", true, "failed");
  relabelled.status_label = "kaputt";  // the row's own label, as the daemon sent it

  const std::vector<std::pair<screen::Device, const char*>> cases = {
      {self, "-"},
      {both, "route deadlocked, replacing the tunnel"},
      {dead, "route lost, tunnel kept"},
      {Row("d", "en", true, "hairpin"), "LAN"},
      {Row("e", "en", false, "relay"), "RELAY"},
      {relabelled, "kaputt"},
      {Row("f", "en", true, ""), "reachable"},
      {offline_unlabelled, "offline"},
  };
  for (const auto& [row, want] : cases) EXPECT_EQ(deviceState("en", row), want) << row.name;
  EXPECT_EQ(deviceState("ko", offline_unlabelled), i18n::Text("ko", "status.offline"));
}

TEST(StatusText, HeaderLines) {
  // A logged-out snapshot prints one line, whatever else it holds.
  Snapshot out = Busy("en");
  out.model.auth = "out";
  EXPECT_EQ(Render(kNow, out), "not logged in yet; log in with 'vantrel config'\n");

  Snapshot none;
  none.language = "en";
  none.model.auth = "in";
  none.model.email = "kim@example.com";
  EXPECT_EQ(Render(kNow, none), "account: kim@example.com\nno devices in this account yet\n");

  struct Exit {
    bool on, lost, suspended;
    const char* want;
  };
  const std::vector<Exit> exits = {
      {true, true, true,
       "the exit through nas has lost its connection; the kill switch is blocking this machine's "
       "traffic until it comes back — run 'exit-to --off' to use this machine's own line"},
      {true, false, true, "this machine's traffic leaves through nas"},
      {false, true, true,
       "the exit through nas has lost its connection; the kill switch is off, so traffic leaves on "
       "this machine's own line until that device can be reached again and the exit goes back on"},
      {false, true, false,
       "the exit through nas is off; traffic leaves on this machine's own line"},
  };
  for (const Exit& e : exits) {
    Snapshot s;
    s.language = "en";
    s.model.auth = "in";
    s.exit_device = "nas";
    s.exit_on = e.on;
    s.exit_lost = e.lost;
    s.exit_suspended = e.suspended;
    EXPECT_EQ(Render(kNow, s), std::string(e.want) + "\nno devices in this account yet\n");
  }
  Snapshot no_exit = none;
  no_exit.exit_on = true;  // no device chosen: no exit line
  EXPECT_EQ(Render(kNow, no_exit), Render(kNow, none));
}

TEST(StatusText, ColumnsAndTrailingSpaces) {
  Snapshot s;
  s.language = "en";
  s.model.auth = "in";
  screen::Device self = Row("한국어", "en", true, "", {}, "");
  self.self = true;
  // No row has a version: no version column, and no spaces left for it.
  s.model.devices = {self, Row("abcdef", "en", true, "lan", hours(2), ""),
                     Row("x", "en", false, "", {}, "")};
  const auto sp = [](size_t n) { return std::string(n, ' '); };
  EXPECT_EQ(Render(kNow, s), "한국어  -" + sp(8) + "(this device)\n" + "abcdef  LAN" + sp(6) +
                                 "for 2 h\n" + "x       offline\n");
  s.model.devices[2].version = "2.0";
  EXPECT_EQ(Render(kNow, s), "한국어  -" + sp(13) + "(this device)\n" + "abcdef  LAN" + sp(11) +
                                 "for 2 h\n" + "x       offline  2.0\n");
}

// Texts from other devices reach the terminal without their control characters, still aligned.
TEST(StatusText, ControlCharactersNeverReachTheTerminal) {
  Snapshot s;
  s.language = "en";
  s.model.auth = "in";
  s.model.email = "kim@example.com\x1b[2J";
  s.exit_device = "nas\n";
  s.model.devices = {Row("evil\x1b]52;c;cHdu\x07", "en", true, "lan", hours(1),
                         "1\xc2\x9b"
                         "2"),
                     Row("ok", "en", true, "", {},
                         "1.0\x9b"
                         "m"),
                     Row("tab\tname", "en", false, "", {}, "\x7f")};
  const std::string r = "\uFFFD";
  EXPECT_EQ(Render(kNow, s), "account: kim@example.com" + r + "[2J\n" + "the exit through nas" + r +
                                 " is off; traffic leaves on this machine's own line\n" + "evil" +
                                 r + "]52;c;cHdu" + r + "  LAN        1" + r + "2    for 1 h\n" +
                                 "ok                reachable  1.0" + r + "m\n" + "tab" + r +
                                 "name          offline    " + r + "\n");
}

TEST(StatusText, RenderToAWriter) {
  struct Sink final : base::Writer {
    std::string got;
    base::Error DoWrite(std::span<const uint8_t> p) override {
      got.append(reinterpret_cast<const char*>(p.data()), p.size());
      return base::NewError("disk full");  // ignored
    }
  } sink;
  Render(sink, kNow, Busy("en"));
  EXPECT_EQ(sink.got, Render(kNow, Busy("en")));
}

TEST(Cells, WideWidthPad) {
  struct Range {
    char32_t from, to;
  };
  const std::vector<Range> ranges = {
      {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
      {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
      {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6},
  };
  auto listed = [&](char32_t c) {
    for (const Range& r : ranges) {
      if (c >= r.from && c <= r.to) return true;
    }
    return false;
  };
  for (const Range& r : ranges) {
    EXPECT_TRUE(wide(r.from)) << std::hex << uint32_t(r.from);
    EXPECT_TRUE(wide(r.to)) << std::hex << uint32_t(r.to);
    // Some ranges meet (U+33FF and U+3400): the neighbour is narrow unless it is listed itself.
    EXPECT_EQ(wide(r.from - 1), listed(r.from - 1)) << std::hex << uint32_t(r.from - 1);
    EXPECT_EQ(wide(r.to + 1), listed(r.to + 1)) << std::hex << uint32_t(r.to + 1);
  }
  EXPECT_FALSE(wide(0x10FF));
  EXPECT_FALSE(wide(0xFFE7));
  // Wide to other tables, narrow to this one.
  EXPECT_FALSE(wide(0x1F600));  // an emoji
  EXPECT_FALSE(wide(0x20000));  // CJK extension B

  const std::vector<std::pair<std::string, size_t>> widths = {
      {"", 0},
      {"nas", 3},
      {"노트북", 6},
      {"ＡＢ", 4},
      {"é", 1},
      {"e\u0301", 2},
      {"\xff\xfe", 2},
      {"한\xff"
       "a",
       4},
      {"\xe4\xb8", 2},
      {"中文 text", 9},
  };
  for (const auto& [s, w] : widths) EXPECT_EQ(width(s), w) << s;

  EXPECT_EQ(pad("노트북", 8), "노트북  ");
  EXPECT_EQ(pad("노트북", 6), "노트북");
  EXPECT_EQ(pad("노트북", 2), "노트북");
  EXPECT_EQ(pad("", 3), "   ");
}

}  // namespace
}  // namespace vantrel::ipc
