#include "internal/doorbuild/doorbuild.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace vantrel::doorbuild {
namespace {

TEST(DoorBuildTest, StampIsSizeAndModificationNanoseconds) {
  char tmpl[] = "/tmp/doorbuild-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "12345", 5), 5);
  close(fd);
  const timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, tmpl, times, 0), 0);
  EXPECT_EQ(StampOf(tmpl), "5-1700000000123456789");
  unlink(tmpl);
  EXPECT_EQ(StampOf(tmpl), "");

  struct stat st {};
  ASSERT_EQ(stat("/proc/self/exe", &st), 0);
  EXPECT_EQ(Stamp().substr(0, Stamp().find('-')), std::to_string(st.st_size));
}

}  // namespace
}  // namespace vantrel::doorbuild
