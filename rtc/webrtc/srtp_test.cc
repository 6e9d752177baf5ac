// libsrtp's start-up on a thread of its own: a process that begins it and exits at once must end
// cleanly. Its crypto library's finalisers crash when they run under a start-up still in progress,
// so exit has to wait for it; a short child process that does nothing else shows it.
#include "rtc/webrtc/srtp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "base/proc/proc.h"
#include "gtest/gtest.h"

namespace vantrel::webrtc::srtp {
namespace {

constexpr char kChildEnv[] = "VANTREL_SRTP_START_CHILD";
constexpr char kChildMark[] = "libsrtp start-up begun";

// The child: begins the start-up and exits straight away, while it is still running.
TEST(SRTPLibraryChild, BeginsAndExits) {
  if (!getenv(kChildEnv)) GTEST_SKIP() << "run by SRTPLibrary.ExitDuringStartUpIsClean";
  PrepareLibrary();
  std::printf("%s\n", kChildMark);
  std::exit(0);
}

TEST(SRTPLibrary, ExitDuringStartUpIsClean) {
  base::proc::Options o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=SRTPLibraryChild.BeginsAndExits"};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(kChildEnv) + "=1");
  o.env = env;
  o.timeout = std::chrono::seconds(120);
  o.combine_output = true;
  // Rounds of several at once: each one's start-up is still running when it exits, and the
  // crash, when exit does not wait, comes in some runs only.
  constexpr int kRounds = 2, kChildren = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<base::proc::Outcome>> children;
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(
          std::async(std::launch::async, [o] { return base::proc::Run(base::Background(), o); }));
    }
    for (auto& c : children) {
      base::proc::Outcome out = c.get();
      EXPECT_TRUE(out.Ok()) << out.stdout_data;
      EXPECT_NE(out.stdout_data.find(kChildMark), std::string::npos) << out.stdout_data;
    }
  }
}

}  // namespace
}  // namespace vantrel::webrtc::srtp
