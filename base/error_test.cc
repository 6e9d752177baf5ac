#include "base/error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/context.h"

namespace vantrel::base {
namespace {

VANTREL_SENTINEL(kErrTestClosed, "file already closed");
VANTREL_SENTINEL(kErrTestOther, "other");

class StatusError final : public ErrorNode {
 public:
  StatusError(int status, Error cause) : status_(status), cause_(std::move(cause)) {}
  std::string Text() const override { return "status " + std::to_string(status_); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  std::string TypeName() const override { return "*client.StatusError"; }
  int status() const { return status_; }

 private:
  int status_;
  Error cause_;
};

TEST(Error, NilIsSuccess) {
  Error err;
  EXPECT_FALSE(err);
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(err.Message(), "<nil>");
  EXPECT_TRUE(Is(err, Error()));
  EXPECT_FALSE(Is(err, kErrTestClosed));
  EXPECT_EQ(As<StatusError>(err), nullptr);
}

TEST(Error, SentinelIdentityNotText) {
  Error same_text = NewError("file already closed");
  EXPECT_TRUE(Is(kErrTestClosed, kErrTestClosed));
  EXPECT_FALSE(Is(same_text, kErrTestClosed));
  EXPECT_EQ(same_text.Message(), kErrTestClosed.Message());
}

// A sentinel of a header is made by whichever unit's initialisation reaches it first, so a static
// of any unit may copy it while the program starts, and the copy is the sentinel itself.
const Error kCanceledAtStart = kCanceled;
const Error kClosedAtStart = kErrTestClosed;

TEST(Error, SentinelReadyForStaticsOfEveryUnit) {
  EXPECT_TRUE(kCanceledAtStart);
  EXPECT_EQ(kCanceledAtStart, kCanceled);
  EXPECT_EQ(kCanceled.Message(), "context canceled");
  EXPECT_EQ(kClosedAtStart, kErrTestClosed);
  EXPECT_EQ(kClosedAtStart.Message(), "file already closed");
}

TEST(Error, WrapChainsAndJoin) {
  Error inner = Wrap("read: file already closed", {kErrTestClosed});
  Error outer = Wrap("directory lookup: read: file already closed", {inner});
  EXPECT_TRUE(Is(outer, kErrTestClosed));
  EXPECT_TRUE(Is(outer, inner));
  EXPECT_FALSE(Is(outer, kErrTestOther));
  EXPECT_EQ(Unwrap(outer), inner);
  EXPECT_EQ(Unwrap(kErrTestClosed), Error());

  Error joined = Join(kErrTestOther, Error(), outer);
  EXPECT_EQ(joined.Message(), "other\ndirectory lookup: read: file already closed");
  EXPECT_TRUE(Is(joined, kErrTestOther));
  EXPECT_TRUE(Is(joined, kErrTestClosed));
  EXPECT_EQ(Unwrap(joined), Error()) << "a join has no single cause";
  EXPECT_FALSE(Join(Error(), Error())) << "joining only nils is nil";
  // A join of one is still a list: Is sees through it, Unwrap does not open it.
  Error join_of_one = Join(Error(), inner);
  EXPECT_TRUE(Is(join_of_one, kErrTestClosed));
  EXPECT_EQ(Unwrap(join_of_one), Error());
  EXPECT_EQ(Unwrap(Wrap("two, one nil", {inner, Error()})), Error());
}

TEST(Error, AsFindsTypedNodeInChain) {
  Error typed = MakeError<StatusError>(503, kErrTestOther);
  Error wrapped = Wrap("call: status 503", {typed});
  Error joined = Join(kErrTestClosed, wrapped);
  const StatusError* se = As<StatusError>(joined);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->status(), 503);
  EXPECT_TRUE(Is(joined, kErrTestOther)) << "a typed node's own causes are searched too";
}

class MatchesAll final : public ErrorNode {
 public:
  std::string Text() const override { return "timeout"; }
  bool Matches(const Error& target) const override { return target == kErrTestOther; }
};

TEST(Error, MatchesHook) {
  Error err = Wrap("dial: timeout", {MakeError<MatchesAll>()});
  EXPECT_TRUE(Is(err, kErrTestOther));
  EXPECT_FALSE(Is(err, kErrTestClosed));
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int n) -> Result<int> {
    if (n % 2) return Fail(Wrap("odd", {kErrTestOther}));
    return n / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  auto r = half(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrTestOther));
}

// A detached task may still copy a sentinel while the process exits. The probe below runs after
// every static destructor (it is registered before any static object is built) and lets a thread
// copy a sentinel then; a destroyed one is a use after free.
std::atomic<int> exit_probe{0};  // 1 armed, 2 the thread may copy, 3 it matched, 4 it did not

__attribute__((constructor(101))) void RegisterExitProbe() {
  std::atexit([] {
    int armed = 1;
    if (!exit_probe.compare_exchange_strong(armed, 2)) return;
    while (exit_probe.load() == 2) std::this_thread::yield();
    if (exit_probe.load() != 3) std::_Exit(1);
  });
}

TEST(ErrorDeathTest, SentinelOutlivesStaticDestruction) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::thread([] {
          while (exit_probe.load() != 2) std::this_thread::yield();
          Error copy = kErrTestClosed;
          exit_probe = Is(copy, kErrTestClosed) && copy.Message() == "file already closed" ? 3 : 4;
        }).detach();
        exit_probe = 1;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantrel::base
