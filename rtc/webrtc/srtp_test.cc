// libsrtp's start-up on a thread of its own: a process that begins it and exits at once must end
// cleanly. Its crypto library's finalisers crash or hang the start-up when they run under it while
// it is still in progress, so exit has to wait for it, and a start asked for once exit is past
// that wait must not begin; short child processes that do nothing else show it.
#include "rtc/webrtc/srtp.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "base/eventually_test.h"
#include "base/net/conn.h"
#include "base/proc/proc.h"
#include "gtest/gtest.h"
#include "rtc/webrtc/mux/mux.h"

namespace vantrel::webrtc::srtp {
namespace {

constexpr char kChildEnv[] = "VANTREL_SRTP_START_CHILD";
constexpr char kChildMark[] = "libsrtp start-up begun";
constexpr char kFinalChildEnv[] = "VANTREL_SRTP_FINAL_CHILD";
constexpr char kFinalChildMark[] = "libsrtp asked for among the finalisers";

// The child: begins the start-up and exits straight away, while it is still running.
TEST(SRTPLibraryChild, BeginsAndExits) {
  if (!getenv(kChildEnv)) GTEST_SKIP() << "run by SRTPLibrary.ExitDuringStartUpIsClean";
  PrepareLibrary();
  std::printf("%s\n", kChildMark);
  std::exit(0);
}

// Run by the dynamic loader among the libraries' finalisers, after the program's exit handlers: where
// a task still running at exit, such as a closed connection's last queued operation, can ask for
// the library first. Only the child below asks.
__attribute__((destructor)) void AskAmongTheFinalisers() {
  if (!getenv(kFinalChildEnv)) return;
  PrepareLibrary();
  std::fputs(kFinalChildMark, stdout);
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// The child: exits at once without the library; the finaliser above asks for it.
TEST(SRTPLibraryChild, AsksWhileExiting) {
  if (!getenv(kFinalChildEnv)) GTEST_SKIP() << "run by SRTPLibrary.AskedForWhileExitingIsClean";
}

// Rounds of several children at once, each of which must end cleanly and print `mark`.
void RunChildren(const std::string& test, const char* env_name, const char* mark, int rounds,
                 int children_per_round) {
  base::proc::Options o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + test};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back(std::string(env_name) + "=1");
  o.env = env;
  o.timeout = std::chrono::seconds(120);
  o.combine_output = true;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<base::proc::Outcome>> children;
    for (int i = 0; i < children_per_round; ++i) {
      children.push_back(
          std::async(std::launch::async, [o] { return base::proc::Run(base::Background(), o); }));
    }
    for (auto& c : children) {
      base::proc::Outcome out = c.get();
      EXPECT_TRUE(out.Ok()) << out.stdout_data;
      EXPECT_NE(out.stdout_data.find(mark), std::string::npos) << out.stdout_data;
    }
  }
}

// Each child's start-up is still running when it exits; the crash, when exit does not wait for it,
// comes in some runs only.
TEST(SRTPLibrary, ExitDuringStartUpIsClean) {
  RunChildren("SRTPLibraryChild.BeginsAndExits", kChildEnv, kChildMark, 2, 8);
}

// A start asked for once exit has waited is not begun. Begun there, it ran under the finalisers,
// the crypto library's runtime forgot the starting thread, and the start-up waited for ever on a
// lock it held itself, and the exit waited with it: every child hung so.
TEST(SRTPLibrary, AskedForWhileExitingIsClean) {
  RunChildren("SRTPLibraryChild.AsksWhileExiting", kFinalChildEnv, kFinalChildMark, 1, 4);
}

// Two sessions of one kind over an in-memory path, each keyed with the same material both ways.
class SessionPair {
 public:
  explicit SessionPair(bool rtcp) {
    auto [a, b] = base::net::Pipe();
    for (auto& [mux, conn] : {std::pair{&a_mux_, a}, std::pair{&b_mux_, b}}) {
      mux::Config c;
      c.Conn = conn;
      *mux = mux::NewMux(c);
    }
    Config config;
    config.Profile = ProtectionProfileAes128CmHmacSha1_80;
    config.Keys.LocalMasterKey = config.Keys.RemoteMasterKey = std::vector<uint8_t>(16, 7);
    config.Keys.LocalMasterSalt = config.Keys.RemoteMasterSalt = std::vector<uint8_t>(14, 9);
    auto match = rtcp ? mux::MatchSRTCP : mux::MatchSRTP;
    sender = *Session::New(rtcp, a_mux_->NewEndpoint(match), config);
    receiver = *Session::New(rtcp, b_mux_->NewEndpoint(match), config);
  }
  ~SessionPair() {
    (void)sender->Close();
    (void)receiver->Close();
    (void)a_mux_->Close();
    (void)b_mux_->Close();
  }

  // One RTP packet of the SSRC with a one-byte payload; sequence numbers rise per SSRC.
  void SendRTP(uint32_t ssrc, uint8_t payload) {
    uint16_t seq = ++seq_[ssrc];
    std::vector<uint8_t> p = {0x80,
                              96,
                              uint8_t(seq >> 8),
                              uint8_t(seq),
                              0,
                              0,
                              0,
                              1,
                              uint8_t(ssrc >> 24),
                              uint8_t(ssrc >> 16),
                              uint8_t(ssrc >> 8),
                              uint8_t(ssrc),
                              payload};
    ASSERT_TRUE(sender->Write(p));
  }

  std::shared_ptr<Session> sender, receiver;

 private:
  std::shared_ptr<mux::Mux> a_mux_, b_mux_;
  std::map<uint32_t, uint16_t> seq_;
};

uint8_t Payload(ReadStream& s) {
  std::vector<uint8_t> b(1500);
  auto n = s.Read(b);
  EXPECT_TRUE(n);
  return n && *n > 12 ? b[12] : 0;
}

// Packets of an SSRC nobody opened are offered once as a new stream that holds them; opened
// SSRCs are never offered; past the bound of waiting streams further sources are dropped until
// one is taken; closing the session ends a waiting accept.
TEST(SRTPSession, AcceptsStreamsOfUnknownSources) {
  SessionPair pair(false);
  auto opened = pair.receiver->OpenReadStream(3);
  ASSERT_TRUE(opened);
  pair.SendRTP(3, 30);
  pair.SendRTP(1, 10);
  pair.SendRTP(1, 11);
  auto first = pair.receiver->AcceptStream();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->SSRC(), 1u);
  EXPECT_EQ(Payload(**first), 10);
  EXPECT_EQ(Payload(**first), 11);
  EXPECT_EQ(Payload(**opened), 30);
  // Opening an offered SSRC gives the same stream.
  EXPECT_EQ(*pair.receiver->OpenReadStream(1), *first);

  // 20 new sources at once: 16 wait, 4 are dropped.
  for (uint32_t ssrc = 100; ssrc < 120; ++ssrc) pair.SendRTP(ssrc, 1);
  ASSERT_TRUE(base::testwait::Eventually([&] { return pair.receiver->Unclaimed() == 4; }));
  std::vector<std::shared_ptr<ReadStream>> taken;
  for (size_t i = 0; i < Session::kMaxPendingStreams; ++i) {
    auto s = pair.receiver->AcceptStream();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->SSRC(), 100 + i);
    taken.push_back(*s);
  }
  // Room again: a dropped source is offered on its next packet; a closed stream's source too.
  pair.SendRTP(117, 2);
  ASSERT_FALSE(taken[0]->Close());
  pair.SendRTP(100, 3);
  for (uint32_t want : {117u, 100u}) {
    auto s = pair.receiver->AcceptStream();
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->SSRC(), want);
    EXPECT_EQ(Payload(**s), want == 117 ? 2 : 3);
  }

  auto waiting = std::async(std::launch::async, [&] { return pair.receiver->AcceptStream(); });
  ASSERT_FALSE(pair.receiver->Close());
  auto ended = waiting.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(base::Is(ended.error(), base::kErrClosedPipe));
}

// An RTCP packet offers a stream for each source it names that nobody opened: its sender and the
// sources of its report blocks.
TEST(SRTPSession, AcceptsRTCPStreamsOfEveryNamedSource) {
  SessionPair pair(true);
  auto opened = pair.receiver->OpenReadStream(3);
  ASSERT_TRUE(opened);
  // A receiver report from SSRC 9 with blocks about 3 (opened) and 5.
  std::vector<uint8_t> rr = {0x82, 201, 0, 13, 0, 0, 0, 9};
  for (uint8_t source : {3, 5}) {
    std::vector<uint8_t> block(24, 0);
    block[3] = source;
    rr.insert(rr.end(), block.begin(), block.end());
  }
  ASSERT_TRUE(pair.sender->Write(rr));
  std::vector<uint32_t> offered;
  for (int i = 0; i < 2; ++i) {
    auto s = pair.receiver->AcceptStream();
    ASSERT_TRUE(s);
    offered.push_back((*s)->SSRC());
  }
  EXPECT_EQ(offered, (std::vector<uint32_t>{9, 5}));
  std::vector<uint8_t> b(1500);
  auto n = (*opened)->Read(b);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, rr.size());
}

}  // namespace
}  // namespace vantrel::webrtc::srtp
