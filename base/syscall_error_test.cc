#include "base/syscall_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/format.h"

namespace vantrel::base {
namespace {

TEST(ErrnoError, TextsAreGoSpellingAndTheCodeSurvivesWrapping) {
  EXPECT_EQ(Errno(EACCES).Message(), "permission denied");
  EXPECT_EQ(Errno(ECONNREFUSED).Message(), "connection refused");
  EXPECT_EQ(Errno(ENOENT).Message(), "no such file or directory");
  EXPECT_EQ(Errno(EIO).Message(), "input/output error");
  EXPECT_EQ(Errno(99999).Message(), "errno 99999");

  Error wrapped = Errorf("dial tcp 127.0.0.1:1: connect: %w", Errno(ECONNREFUSED));
  EXPECT_EQ(ErrnoOf(wrapped), ECONNREFUSED);
  EXPECT_EQ(ErrnoOf(NewError("plain")), 0);
  EXPECT_EQ(ErrnoOf(Error()), 0);
}

}  // namespace
}  // namespace vantrel::base
