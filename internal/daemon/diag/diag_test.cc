#include "internal/daemon/diag/diag.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/file.h"
#include "base/format.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace vantrel::diag {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr char kSelf[] = "dev-self";

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Spit(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

class DiagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "diag_test.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  Recorder Make(bool on = true) {
    return Recorder::New(dir_.string(), [] { return std::string(kSelf); }, on, clock_);
  }
  fs::path Live() const { return dir_ / "diag.jsonl"; }
  fs::path Rotated() const { return dir_ / "diag.jsonl.1"; }

  fs::path dir_;
  base::VirtualClock clock_{base::FromUnixMilli(1700000000000)};
};

Head HeadBy(std::string by, int64_t t = 0) {
  Head h;
  h.v = 1;
  h.t = t;
  h.by = std::move(by);
  return h;
}

event::Event EventOf(std::string kind, std::string peer, std::string detail) {
  event::Event e;
  e.kind = std::move(kind);
  e.peer_id = std::move(peer);
  e.detail = std::move(detail);
  return e;
}

Head HeadOf(std::string kind, std::string peer = "") {
  Head h;
  h.kind = std::move(kind);
  h.peer = std::move(peer);
  return h;
}

TEST_F(DiagTest, WriteBuildsTheLineOrRefusesWithTheExactText) {
  auto rec = Make();
  struct Case {
    std::string name;
    Head head;
    std::optional<std::string> body;  // JSON text; nullopt for no body
    std::string want_line;            // empty when an error is wanted
    std::string want_err;
  };
  Head given = HeadOf("cap", "peer-1");
  given.v = 7;
  given.t = 1234;
  given.peer_name = "nas";
  given.att = "aaaa:bbbb";
  given.tun = "aaaa:bbbb";
  Head clocked = HeadOf("wire");
  clocked.off = -3;
  clocked.rtt = 12;
  clocked.by = "other";
  const std::vector<Case> cases = {
      {"no body", HeadOf("host"), std::nullopt,
       R"({"v":1,"t":1700000000000,"by":"dev-self","kind":"host"})", ""},
      {"empty object body", HeadOf("choke", "p"), "{}",
       R"({"v":1,"t":1700000000000,"by":"dev-self","peer":"p","kind":"choke"})", ""},
      {"blank-padded empty object", HeadOf("choke"), " \n{ }\t",
       R"({"v":1,"t":1700000000000,"by":"dev-self","kind":"choke"})", ""},
      {"v forced to 1, t kept, every head key", given, R"({"rate":5})",
       R"({"v":1,"t":1234,"by":"dev-self","peer":"peer-1","peer_name":"nas","kind":"cap",)"
       R"("att":"aaaa:bbbb","tun":"aaaa:bbbb","rate":5})",
       ""},
      {"off and rtt given, by kept", clocked, R"({"why":"t3"})",
       R"({"v":1,"t":1700000000000,"off":-3,"rtt":12,"by":"other","kind":"wire","why":"t3"})", ""},
      {"nested common key passes", HeadOf("death", "p"), R"({"prev":{"peer":"x","t":1}})",
       R"({"v":1,"t":1700000000000,"by":"dev-self","peer":"p","kind":"death",)"
       R"("prev":{"peer":"x","t":1}})",
       ""},
      {"body spread over lines stays one line", HeadOf("tunnel"), "{\n  \"life\": 5,\n  \"atts\": null\n}",
       R"({"v":1,"t":1700000000000,"by":"dev-self","kind":"tunnel","life":5,"atts":null})", ""},
      {"array body", HeadOf("ice"), "[1]", "", "diag: body of ice is not an object"},
      {"string body", HeadOf("switch"), R"("x")", "", "diag: body of switch is not an object"},
      {"null body", HeadOf("cap"), "null", "", "diag: body of cap is not an object"},
      {"one byte body", HeadOf("cap"), "{", "", "diag: body of cap is not an object"},
      {"common field", HeadOf("death"), R"({"life":1,"peer":"x"})", "",
       R"(diag: body of death has the common field "peer")"},
      {"first common field in head order", HeadOf("death"), R"({"tun":"x","v":2})", "",
       R"(diag: body of death has the common field "v")"},
  };
  std::string want_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawBody> body;
    if (c.body) body.emplace(*c.body);
    base::Error err = rec.Write(c.head, body ? &*body : nullptr);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << err.Message();
      want_file += c.want_line + "\n";
    } else {
      EXPECT_EQ(err.Message(), c.want_err);
    }
    EXPECT_EQ(Slurp(Live()), want_file) << "a refused record writes nothing";
  }
}

TEST_F(DiagTest, RecordingOffWritesNothingButReadsStillWork) {
  auto rec = Make(false);
  EXPECT_FALSE(rec.On());
  EXPECT_FALSE(rec.Write(HeadOf("host")));
  EXPECT_FALSE(rec.Append(Line{HeadBy("other"), R"({"v":1,"by":"other"})"}));
  EXPECT_FALSE(fs::exists(Live()));

  ASSERT_FALSE(rec.SetOn(true));
  ASSERT_FALSE(rec.Write(HeadOf("host")));
  ASSERT_FALSE(rec.SetOn(false));
  EXPECT_FALSE(rec.Write(HeadOf("host")));
  const Selection got = rec.Records("", 0);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.lines.size(), 1u);
  EXPECT_FALSE(rec.Close());
}

TEST_F(DiagTest, FileIsPrivateInAPrivateFolder) {
  auto rec = Recorder::New((dir_ / "state").string(), nullptr, true, clock_);
  ASSERT_FALSE(rec.Write(HeadOf("host")));
  struct stat st {};
  ASSERT_EQ(stat((dir_ / "state").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir_ / "state" / "diag.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(rec.Path(), (dir_ / "state" / "diag.jsonl").string());
  EXPECT_EQ(rec.Self(), "");
  EXPECT_THAT(Slurp(rec.Path()), HasSubstr(R"("by":"")")) << "by is written even when empty";
}

TEST_F(DiagTest, AppendCopiesByteForByteAndRefusesOwnOrAnonymousRecords) {
  auto rec = Make();
  const std::string raw = R"({"v":1,"t":5,"by":"other","kind":"ice","x":  [1, 2]})";
  ASSERT_FALSE(rec.Append(Line{HeadBy("other", 5), raw}));
  struct Case {
    std::string by;
    std::string raw;
    std::string want;
  };
  const std::vector<Case> refused = {
      {kSelf, "{}", R"(diag: a received record must name another writer, got "dev-self")"},
      {"", "{}", R"(diag: a received record must name another writer, got "")"},
      {"other", "{\"by\":\"other\"}\n{\"by\":\"dev-self\"}", "diag: a received record must be one line"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(rec.Append(Line{HeadBy(c.by), c.raw}).Message(), c.want);
  }
  EXPECT_EQ(Slurp(Live()), raw + "\n");

  // Without a self function only an empty writer is refused.
  auto anon = Recorder::New((dir_ / "anon").string(), nullptr, true, clock_);
  EXPECT_FALSE(anon.Append(Line{HeadBy(kSelf), "{}"}));
  EXPECT_TRUE(anon.Append(Line{Head{}, "{}"}));
}

TEST_F(DiagTest, ReadingBothFilesAndTheirFaults) {
  const std::string a = R"({"v":1,"t":1,"by":"x","kind":"host"})";
  const std::string b = R"({"v":1,"t":2,"by":"x","kind":"host"})";
  struct Case {
    std::string name;
    std::optional<std::string> rotated, live;
    size_t want_records;
    std::string want_err;  // a substring with the path replaced by FILE1 / FILE
  };
  const std::vector<Case> cases = {
      {"no files", std::nullopt, std::nullopt, 0, ""},
      {"both files, blanks skipped", a + "\n\n", "  " + b + "  \r\n", 2, ""},
      {"torn tail of the live file", a + "\n", b + "\n{\"v\":1,\"t\":3,\"by", 2, ""},
      {"torn tail of the live file after a line feed", std::nullopt, b + "\n{\"v\":1,\n", 1, ""},
      {"torn tail of the rotated file", a + "\n{\"v\":1,\"t", b + "\n", 1,
       "FILE1:2: unexpected end of JSON input"},
      {"bad line then a blank one", std::nullopt, a + "\nnot json\n\n", 1,
       "FILE:2: invalid character 'o' in literal null (expecting 'u')"},
      {"bad line in the middle", std::nullopt, "{bad\n" + a + "\n", 0, "FILE:1: "},
      {"wrong kind of member", std::nullopt, R"({"v":"one"})" "\n" + a + "\n", 0,
       "FILE:1: json: cannot unmarshal string"},
      {"newer format", a + "\n", b + "\n{\"v\":2,\"t\":3}\n" + a + "\n", 2,
       "FILE:2: v2: diag: record from a newer format"},
      {"line too long", std::nullopt, a + "\n" + std::string(kMaxLine, ' ') + "\n", 1,
       "FILE: line too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Live());
    fs::remove(Rotated());
    if (c.rotated) Spit(Rotated(), *c.rotated);
    if (c.live) Spit(Live(), *c.live);
    size_t calls = 0;
    base::Error err = EachLine(Live().string(), [&](const Line&) { ++calls; });
    const Selection got = ReadFile(Live().string());
    EXPECT_EQ(calls, c.want_records);
    EXPECT_EQ(got.lines.size(), c.want_records);
    EXPECT_EQ(err.Message(), got.err.Message());
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      std::string want = c.want_err;
      if (want.starts_with("FILE1")) want.replace(0, 5, Rotated().string());
      if (want.starts_with("FILE")) want.replace(0, 4, Live().string());
      EXPECT_THAT(err.Message(), HasSubstr(want));
    }
  }
  Spit(Live(), "{\"v\":2}\n");
  EXPECT_TRUE(base::Is(ReadFile(Live().string()).err, ErrNewerFormat));
}

// Something that is not a regular file in either file's place is refused at once: a FIFO with no
// writer would hang the reader, and a device could be read without end.
TEST_F(DiagTest, ReadersRefuseWhatIsNotARegularFile) {
  fs::remove(Live());
  fs::remove(Rotated());
  ASSERT_EQ(mkfifo(Live().c_str(), 0600), 0);
  base::Error err = EachLine(Live().string(), [](const Line&) {});
  EXPECT_TRUE(base::Is(err, base::kErrNotRegularFile)) << err.Message();
  fs::remove(Live());
  fs::create_symlink("/dev/zero", Rotated());
  err = EachLine(Live().string(), [](const Line&) {});
  EXPECT_TRUE(base::Is(err, base::kErrNotRegularFile)) << err.Message();
  EXPECT_TRUE(base::Is(ReadFile(Live().string()).err, base::kErrNotRegularFile));
}

TEST_F(DiagTest, NextWriteCutsATornTailSoLaterReadsDoNotStop) {
  const std::string a = R"({"v":1,"t":1,"by":"x","kind":"host"})";
  struct Case {
    std::string name;
    std::string before;
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"torn after a whole line", a + "\n{\"v\":1,\"t\":9", a + "\n"},
      {"only a torn line", "{\"v\":1,\"t", ""},
      {"whole lines stay", a + "\n", a + "\n"},
      {"torn line longer than a read chunk", a + "\n" + std::string(200000, 'x'), a + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spit(Live(), c.before);
    auto rec = Make();
    ASSERT_FALSE(rec.Write(HeadOf("host")));
    const std::string after = Slurp(Live());
    ASSERT_TRUE(after.starts_with(c.kept));
    EXPECT_EQ(after.substr(c.kept.size()),
              R"({"v":1,"t":1700000000000,"by":"dev-self","kind":"host"})" "\n");
    const Selection got = rec.Records("", 0);
    EXPECT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.lines.size(), c.kept.empty() ? 1u : 2u);
    ASSERT_FALSE(rec.Close());
  }
}

TEST_F(DiagTest, SelectionsByPeerAndTime) {
  auto rec = Make();
  auto write = [&](int64_t t, std::string by, std::string peer, std::string kind) {
    Head h = HeadOf(std::move(kind), std::move(peer));
    h.t = t;
    h.by = std::move(by);
    if (h.by == kSelf) {
      ASSERT_FALSE(rec.Write(h));
    } else {
      h.v = 1;
      auto json = h.JSON();
      ASSERT_TRUE(json);
      ASSERT_FALSE(rec.Append(Line{h, *json}));
    }
  };
  write(10, kSelf, "a", "ice");   // about a
  write(20, "a", kSelf, "ice");   // written by a
  write(30, kSelf, "", "host");   // about nobody
  write(40, "b", "a", "death");   // b about a: neither by a nor by us
  write(50, kSelf, "b", "cap");   // about b
  write(60, "a", "b", "death");   // written by a
  auto ts = [](const Selection& s) {
    std::vector<int64_t> out;
    for (const Line& l : s.lines) out.push_back(l.head.t);
    return out;
  };
  EXPECT_EQ(ts(rec.Records("", 0)), (std::vector<int64_t>{10, 20, 30, 40, 50, 60}));
  EXPECT_EQ(ts(rec.Records("a", 0)), (std::vector<int64_t>{10, 20, 60}));
  EXPECT_EQ(ts(rec.Records("a", 10)), (std::vector<int64_t>{20, 60}));
  EXPECT_EQ(ts(rec.Records("b", 0)), (std::vector<int64_t>{40, 50}));

  const Selection tiny = rec.RecordsTail("", 0, 1);
  EXPECT_EQ(ts(tiny), (std::vector<int64_t>{60}));
  EXPECT_TRUE(tiny.cut);
  const size_t last_two = tiny.lines[0].raw.size() + rec.Records("", 40).lines[0].raw.size();
  const Selection two = rec.RecordsTail("", 0, static_cast<int64_t>(last_two));
  EXPECT_EQ(ts(two), (std::vector<int64_t>{50, 60}));
  EXPECT_TRUE(two.cut);
  const Selection all = rec.RecordsTail("a", 0, 0);
  EXPECT_EQ(ts(all), (std::vector<int64_t>{10, 20, 60}));
  EXPECT_FALSE(all.cut);

  EXPECT_EQ(rec.LastFrom("a"), (std::pair<int64_t, base::Error>{60, {}}));
  EXPECT_EQ(rec.LastFrom(kSelf).first, 50);
  EXPECT_EQ(rec.LastFrom("nobody").first, 0);
}

TEST_F(DiagTest, HostSinkFoldsALastingSignalingLoss) {
  auto rec = Make();
  const event::Emit sink = rec.HostSink();
  EXPECT_FALSE(rec.Last());
  auto send = [&](std::string kind, std::string detail = "") {
    sink(EventOf(std::move(kind), "", std::move(detail)));
    clock_.Advance(1s);
  };
  send("signaling.disconnected", "eof");
  send("signaling.disconnected");
  send("tunnel.opened");  // not a host event
  EXPECT_EQ(rec.Last()->at, base::FromUnixMilli(1700000000000)) << "the first loss's time stays";
  send("signaling.connected");
  send("signaling.disconnected");
  send("network.changed", "wlan0");
  send("machine.standby_out");
  std::vector<std::string> lines;
  for (const Line& l : rec.Records("", 0).lines) lines.push_back(l.raw);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"v":1,"t":1700000000000,"by":"dev-self","kind":"host","what":"signal_lost","detail":"eof"})",
                       R"({"v":1,"t":1700000003000,"by":"dev-self","kind":"host","what":"signal_back"})",
                       R"({"v":1,"t":1700000004000,"by":"dev-self","kind":"host","what":"signal_lost"})",
                       R"({"v":1,"t":1700000005000,"by":"dev-self","kind":"host","what":"net_move","detail":"wlan0"})",
                       R"({"v":1,"t":1700000006000,"by":"dev-self","kind":"host","what":"standby_out"})",
                   }));
  ASSERT_TRUE(rec.Last());
  EXPECT_EQ(rec.Last()->what, "standby_out");

  // With recording off the last host event is still remembered.
  auto off = Recorder::New((dir_ / "off").string(), nullptr, false, clock_);
  off.HostSink()(EventOf("machine.woke", "", ""));
  ASSERT_TRUE(off.Last());
  EXPECT_EQ(off.Last()->what, "wake");
  EXPECT_FALSE(fs::exists(dir_ / "off"));
}

TEST_F(DiagTest, ChokeSinkWritesANamedRecordOnATaskOfItsOwn) {
  auto rec = Make();
  const event::Emit sink = rec.ChokeSink([](std::string_view id) { return "name-of-" + std::string(id); });
  sink(EventOf("tunnel.opened", "p", ""));
  sink(EventOf("tunnel.choked", "p", "12ms rwnd=0"));
  Selection got;
  for (int i = 0; i < 20000 && got.lines.empty(); ++i) {
    got = rec.Records("", 0);
    if (got.lines.empty()) std::this_thread::sleep_for(1ms);  // waits for the task, not a timing rule
  }
  ASSERT_EQ(got.lines.size(), 1u);
  EXPECT_EQ(got.lines[0].raw,
            R"({"v":1,"t":1700000000000,"by":"dev-self","peer":"p","peer_name":"name-of-p","kind":"choke","detail":"12ms rwnd=0"})");
}

// Lines as written by this recorder decode back with their bytes kept.
TEST_F(DiagTest, GoldenLinesReadBack) {
  const std::vector<std::string> golden = {
      R"({"v":1,"t":1700000000000,"by":"dev-self","kind":"host","what":"net_settled","detail":"eth0 \u003cup\u003e"})",
      R"({"v":1,"t":1700000000001,"by":"dev-self","peer":"p","peer_name":"nas","kind":"choke","detail":"3ms"})",
      R"({"v":1,"t":1700000000002,"off":-4,"rtt":9,"by":"other","kind":"death"})",
  };
  auto rec = Make();
  HostBody host;
  host.what = "net_settled";
  host.detail = "eth0 <up>";
  ASSERT_FALSE(rec.Write(HeadOf("host"), &host));
  Head choke = HeadOf("choke", "p");
  choke.t = 1700000000001;
  choke.peer_name = "nas";
  ChokeBody cb;
  cb.detail = "3ms";
  ASSERT_FALSE(rec.Write(choke, &cb));
  auto decoded = DecodeHead(golden[2]);
  ASSERT_TRUE(decoded);
  ASSERT_FALSE(rec.Append(Line{*decoded, golden[2]}));

  const Selection got = ReadFile(rec.Path());
  ASSERT_FALSE(got.err);
  ASSERT_EQ(got.lines.size(), golden.size());
  for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(got.lines[i].raw, golden[i]);
  const Head& h = got.lines[2].head;
  EXPECT_EQ(h.v, 1);
  EXPECT_EQ(h.t, 1700000000002);
  EXPECT_EQ(h.off, -4);
  EXPECT_EQ(h.rtt, 9);
  EXPECT_EQ(h.by, "other");
  EXPECT_EQ(h.kind, "death");
  EXPECT_EQ(got.lines[1].head.peer_name, "nas");
  EXPECT_EQ(got.lines[0].head.off, std::nullopt);
}

TEST(DiagHead, DecodesLeniently) {
  auto h = DecodeHead(R"({"KIND":"ice","peer":"b","Peer":"a","extra":[1],"off":null,"v":1})");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->kind, "ice");
  EXPECT_EQ(h->peer, "a") << "the last of the matching members wins";
  EXPECT_EQ(h->off, std::nullopt);
  EXPECT_TRUE(DecodeHead("null"));
  EXPECT_FALSE(DecodeHead("[]"));
  EXPECT_FALSE(DecodeHead(R"({"t":1.5})"));
  EXPECT_FALSE(DecodeHead(R"({"by":7})"));
}

// Several writers go past the cap at once while a reader reads: one rotation, every line whole,
// and every surviving record of each writer in its order.
TEST_F(DiagTest, ConcurrentWritersAndAReaderAcrossARotation) {
  auto rec = Make();
  constexpr int kWriters = 6;
  constexpr int kEach = 1000;
  const std::string pad(1000, 'x');  // about 6 MB in all: past the 5 MiB cap, short of two
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done.load()) {
      const Selection s = ReadFile(rec.Path());
      EXPECT_FALSE(s.err) << s.err.Message();
      ++reads;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        Head h = HeadOf("cap", "w" + std::to_string(w));
        h.t = i + 1;
        RawBody body(base::Sprintf(R"({"i":%d,"pad":"%s"})", i, pad));
        ASSERT_FALSE(rec.Write(h, &body));
      }
    });
  }
  for (auto& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);

  EXPECT_TRUE(fs::exists(Rotated()));
  EXPECT_LE(fs::file_size(Rotated()), static_cast<uintmax_t>(logfile::kMaxBytes));
  const Selection all = ReadFile(rec.Path());
  ASSERT_FALSE(all.err) << all.err.Message();
  std::map<std::string, int64_t> last;
  for (const Line& l : all.lines) {
    auto body = base::json::Parse(l.raw);
    ASSERT_TRUE(body);
    ASSERT_EQ((*body)["pad"], pad);
    ASSERT_EQ((*body)["i"].get<int64_t>() + 1, l.head.t);
    auto [it, fresh] = last.emplace(l.head.peer, l.head.t);
    if (!fresh) {
      ASSERT_EQ(l.head.t, it->second + 1) << "records of one writer are in order with no gap";
      it->second = l.head.t;
    }
  }
  // Only the oldest records went with the rotation: each writer's newest one survives, and
  // together the two files hold more than one file's worth.
  EXPECT_EQ(last.size(), static_cast<size_t>(kWriters));
  for (const auto& [peer, t] : last) EXPECT_EQ(t, kEach) << peer;
  EXPECT_GT(all.lines.size(), static_cast<size_t>(logfile::kMaxBytes / 1100));
}

TEST(DiagMissing, EveryOperationOnAMissingRecorderIsHarmless) {
  Recorder rec;
  EXPECT_FALSE(rec);
  EXPECT_FALSE(rec.On());
  EXPECT_FALSE(rec.SetOn(true));
  EXPECT_FALSE(rec.On());
  EXPECT_FALSE(rec.Close());
  EXPECT_EQ(rec.Path(), "");
  EXPECT_EQ(rec.Self(), "");
  EXPECT_FALSE(rec.Write(Head{}));
  EXPECT_FALSE(rec.Append(Line{}));
  EXPECT_TRUE(rec.Records("", 0).lines.empty());
  EXPECT_TRUE(rec.RecordsTail("", 0, 10).lines.empty());
  EXPECT_EQ(rec.LastFrom("x").first, 0);
  EXPECT_FALSE(rec.Last());
  EXPECT_FALSE(rec.HostSink());
  EXPECT_FALSE(rec.ChokeSink(nullptr));
  rec.Sample("p", Point{});
  rec.OnSample([](std::string_view, const Point&) {});
  EXPECT_TRUE(rec.Ring("p").empty());
  EXPECT_TRUE(rec.RingPeers().empty());
}

}  // namespace
}  // namespace vantrel::diag
