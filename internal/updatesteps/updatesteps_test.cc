#include "internal/updatesteps/updatesteps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vantrel::updatesteps {
namespace {

TEST(LastTest, TheLastRecognisedLineWins) {
  struct Case {
    std::string bytes, step, detail;
  };
  const Case cases[] = {
      {"", "", ""},
      {"\n\n  \r\n", "", ""},
      {"close\r\ninstall\r\n", "install", ""},
      {"install\r\nfailed   disk  full  \n", "failed", "disk  full"},
      {"install\nfailed\n", "failed", ""},
      {"failed disk full\ndone\r\n", "done", ""},
      {"start and more words\n", "start", ""},
      {"close\nDone\nDONE\n", "close", ""},
      {"install\nfailed\treason\n", "install", ""},
      {"   start   \n", "start", ""},
      // Half written: the step before stays until the line is whole.
      {"close\r\ninst", "close", ""},
      {"close\r\ninstall", "install", ""},
      {"failed first reason\nfailed second\n", "failed", "second"},
      {"failed gone\nnonsense\n", "failed", "gone"},
  };
  for (const Case& c : cases) {
    const Step got = Last(c.bytes);
    EXPECT_EQ(got.step, c.step) << testing::PrintToString(c.bytes);
    EXPECT_EQ(got.detail, c.detail) << testing::PrintToString(c.bytes);
  }
}

TEST(OrderTest, IsTheInstallersOrder) {
  EXPECT_EQ(std::vector<std::string_view>(Order.begin(), Order.end()),
            (std::vector<std::string_view>{"close", "install", "start", "done"}));
}

class ReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vantrel_steps_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ReadTest, ReadsTheFileWhole) {
  std::ofstream(dir_ + "/update-steps") << "close\r\ninstall\r\n";
  auto got = Read(dir_ + "/update-steps");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "close\r\ninstall\r\n");
  EXPECT_FALSE(Read(dir_ + "/missing"));
  EXPECT_FALSE(Read(""));
}

// A link planted in the file's place is refused, whatever it leads to; so are a FIFO (which
// would block the poll), a folder, and a file in a folder others may write.
TEST_F(ReadTest, RefusesWhatIsNotAPlainFileInAFolderOfItsOwner) {
  std::ofstream(dir_ + "/secret") << "done\n";
  ASSERT_EQ(symlink((dir_ + "/secret").c_str(), (dir_ + "/update-steps").c_str()), 0);
  auto linked = Read(dir_ + "/update-steps");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().Message(), "open " + dir_ + "/update-steps: too many levels of symbolic links");

  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
  EXPECT_FALSE(Read(dir_ + "/fifo"));
  std::filesystem::create_directory(dir_ + "/folder");
  EXPECT_FALSE(Read(dir_ + "/folder"));

  std::filesystem::create_directory(dir_ + "/open");
  std::ofstream(dir_ + "/open/update-steps") << "done\n";
  chmod((dir_ + "/open").c_str(), 0777);
  auto shared = Read(dir_ + "/open/update-steps");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().Message(),
            dir_ + "/open may be written by others; its step file is not read");
  chmod((dir_ + "/open").c_str(), 0755);
  EXPECT_TRUE(Read(dir_ + "/open/update-steps"));
}

TEST_F(ReadTest, AFileTooLongForAStepFileIsRefused) {
  std::ofstream(dir_ + "/update-steps") << std::string(kMaxBytes + 1, 'x');
  EXPECT_FALSE(Read(dir_ + "/update-steps"));
}

}  // namespace
}  // namespace vantrel::updatesteps
