// The debug endpoint, asked with curl.
#include <gtest/gtest.h>

#include <regex>

#include "internal/daemon/app/curl_test.h"
#include "internal/daemon/app/daemon.h"

namespace vantrel::app {
namespace {

using testing::Answer;
using testing::Curl;

std::vector<std::string> Messages(const base::MemorySink& sink) {
  std::vector<std::string> out;
  for (const auto& l : sink.Lines()) out.push_back(l.message);
  return out;
}

TEST(Pprof, OnlyALiteralLoopbackAddressOpens) {
  struct Case {
    std::string value;
    std::string line;
  };
  const Case cases[] = {
      {"", ""},
      {"localhost:6060",
       "! VANTREL_PPROF=\"localhost:6060\" is not a loopback address; not opening it"},
      {":6060", "! VANTREL_PPROF=\":6060\" is not a loopback address; not opening it"},
      {"0.0.0.0:6060",
       "! VANTREL_PPROF=\"0.0.0.0:6060\" is not a loopback address; not opening it"},
      {"192.168.1.5:6060",
       "! VANTREL_PPROF=\"192.168.1.5:6060\" is not a loopback address; not opening it"},
      {"6060", "! VANTREL_PPROF=\"6060\" is not host:port; not opening it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto sink = std::make_shared<base::MemorySink>();
    EXPECT_FALSE(startPprof(base::Logger("daemon", sink), {}, c.value));
    auto lines = Messages(*sink);
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.line});
    }
  }
}

TEST(Pprof, RoutesAnswerWhatThisBuildHas) {
  auto sink = std::make_shared<base::MemorySink>();
  auto stop = startPprof(
      base::Logger("daemon", sink),
      [] {
        return std::pair<int64_t, uint64_t>{3, 17};
      },
      "127.0.0.1:0");
  ASSERT_TRUE(stop);
  auto lines = Messages(*sink);
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      lines[0], m, std::regex(R"(pprof is open on (127\.0\.0\.1:\d+) \(VANTREL_PPROF\))")))
      << lines[0];
  const std::string base = "http://" + m[1].str();

  struct Case {
    std::string path;
    int status;
    std::string body;  // a regular expression over the whole body
  };
  const Case cases[] = {
      {"/debug/flows", 200, "live 3\nclosed 17\n"},
      {"/debug/memlimit", 200, "-1\n"},
      {"/debug/memlimit?bytes=lots", 400, "bytes must be a number\n"},
      {"/debug/memlimit?bytes=1048576", 501,
       "this allocator has no soft memory limit; nothing was changed\n"},
      {"/debug/gcpercent", 200, "-1\n"},
      {"/debug/gcpercent?v=x1", 400, "v must be a number\n"},
      {"/debug/gcpercent?v=50", 501,
       "this allocator has no collector to tune; nothing was changed\n"},
      {"/debug/gc", 200, "heap_inuse \\d+ -> \\d+\nheap_released \\d+ -> \\d+\nsys \\d+ -> \\d+\n"},
      {"/debug/memstats", 200,
       "heap_inuse \\d+\nheap_idle \\d+\nheap_released \\d+\nsys [1-9]\\d*\nnum_gc [1-9]\\d*\n"
       "gc_percent -1\nmem_limit -1\n"},
      {"/debug/pprof/profile", 501, "CPU profiles are not available in this build\n"},
      {"/debug/pprof/symbol", 501, "symbol lookups are not available in this build\n"},
      {"/debug/pprof/trace", 501, "execution traces are not available in this build\n"},
      {"/debug/pprof/heap", 404, "Unknown profile\n"},
      {"/debug/pprof/", 200, "cmdline: [^]*"},
      {"/debug/pprof/cmdline", 200, ".*app_test.*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Answer a = Curl(base + c.path);
    EXPECT_EQ(a.status, c.status);
    EXPECT_TRUE(std::regex_match(a.body, std::regex(c.body))) << a.body;
  }
  // Nothing was set: the controls still read as absent.
  EXPECT_EQ(Curl(base + "/debug/memlimit").body, "-1\n");
  stop();
  stop();
  EXPECT_EQ(Curl(base + "/debug/flows").status, 0);
}

TEST(Pprof, FlowsWithoutARegistry) {
  auto sink = std::make_shared<base::MemorySink>();
  auto stop = startPprof(base::Logger("daemon", sink), {}, "127.0.0.1:0");
  ASSERT_TRUE(stop);
  const std::string line = Messages(*sink).at(0);
  const std::string addr = line.substr(17, line.find(' ', 17) - 17);
  Answer a = Curl("http://" + addr + "/debug/flows");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, "no registry\n");
  stop();
}

}  // namespace
}  // namespace vantrel::app
